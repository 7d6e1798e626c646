// Makes the manual pages tul(1), tuli(1) and libtul(3) from man/manual.in and the effect and
// format registries this build holds, so that the lists in the pages are always the
// registries themselves: only the descriptions are written by hand.
//
//   make_manual SOURCE OUTDIR   writes OUTDIR/tul.1, OUTDIR/tuli.1 and OUTDIR/libtul.3
//   make_manual --check SOURCE  fails, naming them, when registered effects or formats have
//                               no description in SOURCE
//
// SOURCE is roff text in sections begun by "@page NAME SECTION" lines. In it, a line
// "@list effects", "@list library-effects", "@list formats" or "@list devices" stands for the
// generated list, and "@version" anywhere for the library's version. Lines
// "@effect NAME TEXT" and "@format NAME TEXT" (NAME: an effect's name, a format handler's
// first name) give the descriptions; they are not part of any page.
#include "tul_i.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct page_t {
  std::string name, section;
  std::vector<std::string> lines;
};

struct source_t {
  std::vector<page_t> pages;
  std::map<std::string, std::string> effects, formats;  // descriptions by name
};

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

bool read_source(const char *path, source_t *src) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "make_manual: cannot read %s\n", path);
    return false;
  }
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    if (starts_with(line, "@effect ") || starts_with(line, "@format ")) {
      std::istringstream words(line.substr(8));
      std::string name, text;
      words >> name;
      std::getline(words >> std::ws, text);
      if (name.empty() || text.empty()) {
        fprintf(stderr, "make_manual: %s:%u: a description needs a name and a text\n", path, number);
        return false;
      }
      (line[1] == 'e' ? src->effects : src->formats)[name] = text;
    } else if (starts_with(line, "@page ")) {
      std::istringstream words(line.substr(6));
      page_t page;
      words >> page.name >> page.section;
      src->pages.push_back(page);
    } else if (!src->pages.empty()) {
      src->pages.back().lines.push_back(line);
    }
  }
  return true;
}

// Text from a registry as roff: backslashes and hyphens escaped, no line taken for a request.
std::string roff(const std::string &text) {
  std::string r;
  for (char c : text) {
    if (c == '\\') r += "\\e";
    else if (c == '-') r += "\\-";
    else r += c;
  }
  if (!r.empty() && (r[0] == '.' || r[0] == '\'')) r.insert(0, "\\&");
  return r;
}

std::vector<const tul_effect_handler_t *> effects(bool library_only) {
  std::vector<const tul_effect_handler_t *> r;
  for (const tul_effect_fn_t *fn = tul_get_effect_fns(); *fn; ++fn) {
    const tul_effect_handler_t *e = (*fn)();
    if (e && e->name && ((e->flags & TUL_EFFECT_LIBRARY_ONLY) != 0) == library_only) r.push_back(e);
  }
  return r;
}

std::vector<const tul_format_handler_t *> formats(bool devices) {
  std::vector<const tul_format_handler_t *> r;
  const tul_format_tab_t *fns = tul_get_format_fns();
  for (size_t i = 0; fns[i].fn; ++i) {
    const tul_format_handler_t *h = fns[i].fn();
    if (h && h->names && h->names[0] && ((h->flags & TUL_FILE_DEVICE) != 0) == devices) r.push_back(h);
  }
  return r;
}

const char *description(const std::map<std::string, std::string> &texts, const char *name) {
  const auto it = texts.find(name);
  return it == texts.end() ? nullptr : it->second.c_str();
}

void list_effects(std::string &out, const source_t &src, bool library_only) {
  for (const tul_effect_handler_t *e : effects(library_only)) {
    out += ".TP\n.B " + roff(e->name) + "\n";
    if (e->usage && *e->usage) {
      out += ".nf\n";
      std::istringstream lines(e->usage);
      for (std::string line; std::getline(lines, line);) out += roff(line) + "\n";
      out += ".fi\n";
    }
    std::string notes;
    if (e->flags & TUL_EFFECT_DEPRECATED) notes += " Deprecated.";
    if (e->flags & TUL_EFFECT_EXPERIMENTAL) notes += " Experimental.";
    if (e->flags & TUL_EFFECT_PLOTS) notes += " With \\fB\\-\\-plot\\fR, prints its response.";
    const char *text = description(src.effects, e->name);
    out += (text ? std::string(text) : std::string()) + notes + "\n";
  }
}

void list_formats(std::string &out, const source_t &src, bool devices) {
  for (const tul_format_handler_t *h : formats(devices)) {
    out += ".TP\n.B " + roff(h->names[0]) + "\n";
    if (h->names[1]) {
      std::string aliases;
      for (const char *const *n = h->names + 1; *n; ++n) aliases += std::string(aliases.empty() ? "" : ", ") + roff(*n);
      out += "(also " + aliases + ")\n.br\n";
    }
    const bool reads = h->startread || h->read, writes = h->startwrite || h->write;
    const char *text = description(src.formats, h->names[0]);
    out += (text ? std::string(text) : std::string());
    if (!devices) out += reads && writes ? " Read and written." : reads ? " Read only." : " Written only.";
    out += "\n";
  }
}

std::string expand(const page_t &page, const source_t &src) {
  std::string out;
  for (std::string line : page.lines) {
    if (line == "@list effects") list_effects(out, src, false);
    else if (line == "@list library-effects") list_effects(out, src, true);
    else if (line == "@list formats") list_formats(out, src, false);
    else if (line == "@list devices") list_formats(out, src, true);
    else {
      for (size_t at; (at = line.find("@version")) != std::string::npos;) line.replace(at, 8, tul_version());
      out += line + "\n";
    }
  }
  return out;
}

// Every registered effect and format needs a description; returns how many have none.
unsigned check(const source_t &src, const char *path) {
  unsigned missing = 0;
  for (bool library_only : {false, true})
    for (const tul_effect_handler_t *e : effects(library_only))
      if (!description(src.effects, e->name)) {
        fprintf(stderr, "make_manual: effect `%s' has no description: add a line \"@effect %s TEXT\" to %s\n",
                e->name, e->name, path);
        ++missing;
      }
  for (bool devices : {false, true})
    for (const tul_format_handler_t *h : formats(devices))
      if (!description(src.formats, h->names[0])) {
        fprintf(stderr, "make_manual: format `%s' has no description: add a line \"@format %s TEXT\" to %s\n",
                h->names[0], h->names[0], path);
        ++missing;
      }
  return missing;
}

int run(int argc, char **argv) {
  const bool checking = argc == 3 && strcmp(argv[1], "--check") == 0;
  if (argc != 3) {
    fprintf(stderr, "usage: make_manual SOURCE OUTDIR | make_manual --check SOURCE\n");
    return 2;
  }
  source_t src;
  if (!read_source(argv[checking ? 2 : 1], &src)) return 1;
  if (checking) return check(src, argv[2]) ? 1 : 0;
  // A missing description is named here too, but the pages are made all the same: the
  // manual test is what fails on it.
  check(src, argv[1]);
  for (const page_t &page : src.pages) {
    const std::string path = std::string(argv[2]) + "/" + page.name + "." + page.section;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << expand(page, src);
    if (!out.flush()) {
      fprintf(stderr, "make_manual: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (tul_init() != TUL_SUCCESS || tul_format_init() != TUL_SUCCESS) {
    fprintf(stderr, "make_manual: the library did not initialise\n");
    return 1;
  }
  const int status = run(argc, argv);
  tul_quit();
  return status;
}

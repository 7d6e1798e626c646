// M3U and PLS playlists: lists of input names, from files or URLs, possibly nested.
#define TUL_MODULE "formats"
#include "tul_i.h"

#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

enum class list_kind { none, m3u, pls };

// Nesting beyond this is almost certainly a list that includes itself by another road
// (through URLs, which cannot be recognised as the same file).
constexpr int max_depth = 16;
// An entry longer than this is not a name; refuse it rather than grow without bound.
constexpr size_t max_entry = 64 * 1024;

list_kind kind_of(const char *name) {
  if (!name || *name == '|') return list_kind::none;
  const size_t n = strlen(name);
  if (n >= 4 && !tli_strcasecmp(name + n - 4, ".m3u")) return list_kind::m3u;
  if (n >= 4 && !tli_strcasecmp(name + n - 4, ".pls")) return list_kind::pls;
  const char *q = strrchr(name, '?');
  if (q) {
    std::string before(name, (size_t)(q - name));
    return kind_of(before.c_str());
  }
  return list_kind::none;
}

bool is_url(const char *s) {
  return !tli_strncasecmp(s, "http:", 5) || !tli_strncasecmp(s, "https:", 6) ||
         !tli_strncasecmp(s, "ftp:", 4);
}

// "File<number>=<name>", any case; the name is not empty.
bool is_pls_entry(const std::string &line) {
  if (line.size() < 6 || tli_strncasecmp(line.c_str(), "file", 4)) return false;
  size_t i = 4;
  if (!isdigit((unsigned char)line[i])) return false;
  while (i < line.size() && isdigit((unsigned char)line[i])) ++i;
  return i + 1 < line.size() && line[i] == '=';
}

bool is_trailing_blank(int c) { return c == ' ' || c == '\t' || c == '\f' || c == '\0'; }

// A list file being read, so that one that includes itself is recognised at once.
struct open_list {
  dev_t dev;
  ino_t ino;
};

struct parse_state {
  tul_playlist_callback_t callback;
  void *context;
  bool stopped;  // the callback asked to end the parse
  std::vector<open_list> open;
};

int parse(parse_state *st, const char *listname, int depth) {
  if (depth > max_depth) {
    tli_fail("playlist `%s' is nested more than %d levels deep", listname, max_depth);
    return TUL_EOF;
  }
  const list_kind kind = kind_of(listname);
  const int comment_char = kind == list_kind::pls ? ';' : '#';
  // Relative entries are taken from the list's directory: its name up to the last '/'.
  // A URL's query string is not part of its path.
  std::string path = listname;
  if (is_url(listname)) path = path.substr(0, path.find('?'));
  std::string prefix;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) prefix = path.substr(0, slash + 1);

  // Names inside lists are never commands; a URL may still be fetched.
  tul_io_kind_t io_kind = TUL_IO_FILE;
  const unsigned flags = depth > 0 && !is_url(listname) ? TLI_OPEN_LITERAL : 0u;
  FILE *file = tli_xfopen(listname, "r", flags, &io_kind);
  if (!file) {
    tli_fail("Can't open playlist file `%s': %s", listname, strerror(errno));
    return TUL_EOF;
  }

  struct stat sb;
  const bool regular = io_kind == TUL_IO_FILE && fstat(fileno(file), &sb) == 0 && S_ISREG(sb.st_mode);
  if (regular) {
    for (const open_list &o : st->open)
      if (o.dev == sb.st_dev && o.ino == sb.st_ino) {
        tli_fail("playlist `%s' includes itself", listname);
        tli_xfclose(file, io_kind, nullptr, 0);
        return TUL_EOF;
      }
    st->open.push_back({sb.st_dev, sb.st_ino});
  }

  int result = TUL_SUCCESS;
  std::string line;
  int c = 0;
  while (result == TUL_SUCCESS && !st->stopped) {
    do c = getc(file);
    while (c != EOF && isspace(c));
    if (c == EOF) break;

    // Keep at most max_entry characters; blanks beyond them may still be trailing ones.
    line.clear();
    bool too_long = false;
    while (c != EOF && c != '\r' && c != '\n' && c != '\0' && c != comment_char) {
      if (line.size() < max_entry) line.push_back((char)c);
      else if (!is_trailing_blank(c)) too_long = true;
      c = getc(file);
    }
    size_t end = line.size();
    while (end && is_trailing_blank((unsigned char)line[end - 1])) --end;
    line.resize(end);
    if (c == comment_char)
      do c = getc(file);
      while (c != EOF && c != '\r' && c != '\n');
    if (ferror(file)) break;

    // Only PLS "File" lines name entries; the others are ignored, however long.
    if (kind == list_kind::pls && !is_pls_entry(line)) continue;
    if (too_long) {
      tli_fail("playlist `%s' has an entry longer than %zu bytes", listname, max_entry);
      result = TUL_EOF;
      break;
    }
    std::string entry = kind == list_kind::pls ? line.substr(line.find('=', 5) + 1) : line;
    if (entry.empty()) continue;
    if (!prefix.empty() && !is_url(entry.c_str()) && entry[0] != '/') entry.insert(0, prefix);

    if (tul_is_playlist(entry.c_str())) {
      if (parse(st, entry.c_str(), depth + 1) != TUL_SUCCESS) result = TUL_EOF;
    } else if (st->callback(st->context, entry.c_str())) {
      st->stopped = true;
    }
  }

  if (ferror(file)) {
    tli_fail("error reading playlist file `%s': %s", listname, strerror(errno));
    result = TUL_EOF;
  }
  if (regular) st->open.pop_back();
  char why[128] = "";
  if (tli_xfclose(file, io_kind, why, sizeof why) != 0 && io_kind == TUL_IO_URL && result == TUL_SUCCESS) {
    tli_fail("error reading playlist file URL `%s'", listname);
    result = TUL_EOF;
  }
  return result;
}

}  // namespace

bool tul_is_playlist(const char *filename) { return kind_of(filename) != list_kind::none; }

int tul_parse_playlist(tul_playlist_callback_t callback, void *p, const char *listname) {
  if (!callback || !listname) return TUL_EOF;
  parse_state st{callback, p, false, {}};
  return parse(&st, listname, 0);
}

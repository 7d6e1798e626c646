// M3U and PLS playlists: lists of input names, from files or URLs, possibly nested.
#define TUL_MODULE "formats"
#include "tul_i.h"

#include <cctype>
#include <string>

namespace {

enum class list_kind { none, m3u, pls };

// Nesting beyond this is almost certainly a list that includes itself.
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

bool is_pls_entry(const std::string &line) {
  if (line.size() < 6 || tli_strncasecmp(line.c_str(), "file", 4)) return false;
  size_t i = 4;
  if (i >= line.size() || !isdigit((unsigned char)line[i])) return false;
  while (i < line.size() && isdigit((unsigned char)line[i])) ++i;
  return i + 1 < line.size() && line[i] == '=';
}

int parse(tul_playlist_callback_t callback, void *context, const char *listname, int depth,
          bool *stopped) {
  if (depth > max_depth) {
    tli_fail("playlist `%s' is nested more than %d levels deep", listname, max_depth);
    return TUL_EOF;
  }
  const list_kind kind = kind_of(listname);
  const int comment_char = kind == list_kind::pls ? ';' : '#';
  std::string dir;
  if (const char *slash = strrchr(listname, '/')) dir.assign(listname, (size_t)(slash - listname));

  // Names inside lists are never commands; a URL may still be fetched.
  tul_io_kind_t io_kind = TUL_IO_FILE;
  unsigned flags = depth > 0 && !is_url(listname) ? TLI_OPEN_LITERAL : 0u;
  FILE *file = tli_xfopen(listname, "r", flags, &io_kind);
  if (!file) {
    tli_fail("Can't open playlist file `%s': %s", listname, strerror(errno));
    return TUL_EOF;
  }

  int result = TUL_SUCCESS;
  std::string line;
  int c = 0;
  while (result == TUL_SUCCESS && !*stopped) {
    do c = getc(file);
    while (c != EOF && isspace(c));
    if (c == EOF) break;

    line.clear();
    bool too_long = false;
    while (c != EOF && c != '\r' && c != '\n' && c != '\0' && c != comment_char) {
      if (line.size() < max_entry) line.push_back((char)c);
      else too_long = true;
      c = getc(file);
    }
    size_t end = line.size();
    while (end && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\f'))
      --end;
    line.resize(end);
    if (c == comment_char)
      do c = getc(file);
      while (c != EOF && c != '\r' && c != '\n');
    if (ferror(file)) break;
    if (too_long) {
      tli_fail("playlist `%s' has an entry longer than %zu bytes", listname, max_entry);
      result = TUL_EOF;
      break;
    }

    std::string entry;
    if (kind == list_kind::pls) {
      if (!is_pls_entry(line)) continue;
      entry = line.substr(line.find('=', 5) + 1);
    } else {
      entry = line;
    }
    if (entry.empty()) continue;
    if (!dir.empty() && !is_url(entry.c_str()) && entry[0] != '/') entry = dir + "/" + entry;

    if (tul_is_playlist(entry.c_str())) {
      if (parse(callback, context, entry.c_str(), depth + 1, stopped) != TUL_SUCCESS) result = TUL_EOF;
    } else if (callback(context, entry.c_str())) {
      *stopped = true;
    }
  }

  if (ferror(file)) {
    tli_fail("error reading playlist file `%s': %s", listname, strerror(errno));
    result = TUL_EOF;
  }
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
  bool stopped = false;
  return parse(callback, p, listname, 0, &stopped);
}

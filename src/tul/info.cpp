// The information mode (tuli, tul --info): the properties of audio files, one property per
// file for scripts or everything known, optionally totalled; and the property display that
// the processing modes show for their inputs and output (compact for the player).
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <unistd.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What to print per file: a property's number is its letter's position in tuli_options + 1.
enum {
  SEL_ALL = 0,
  SEL_TYPE,
  SEL_RATE,
  SEL_CHANNELS,
  SEL_SAMPLES,
  SEL_DURATION,
  SEL_DURATION_SECONDS,
  SEL_BITS,
  SEL_BITRATE,
  SEL_PRECISION,
  SEL_ENCODING,
  SEL_ANNOTATION,
  SEL_HELP,
};

constexpr char tuli_options[] = "trcsdDbBpea?TV::";

// -1 no totals; >= 0 the running total (seconds, or frames for -s); -2 a file of unknown
// length was met, so no total can be given.
double tuli_total = -1;
unsigned tuli_file_count = 0;  // files opened successfully

const char *const no_yes[] = {"no", "yes"};

bool length_known(uint64_t length) { return length != 0 && length < TUL_IGNORE_LENGTH; }

uint64_t frames_of(const tul_format_t *ft) {
  const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
  return length_known(ft->signal.length) ? ft->signal.length / channels : 0;
}


// Average bits per second over the whole file, in three significant figures; "0" when it
// cannot be known.
const char *bit_rate(tul_format_t *ft) {
  const uint64_t frames = frames_of(ft);
  if (!frames || !ft->signal.channels || !(ft->signal.rate > 0)) return "0";
  return tli_sigfigs3((double)tli_filelength(ft) * 8 / ((double)frames / ft->signal.rate));
}

const char *encoding_desc(tul_encoding_t e) {
  const tul_encodings_info_t *info = tul_get_encodings_info();
  return info[(unsigned)e < TUL_ENCODINGS ? e : TUL_ENCODING_UNKNOWN].desc;
}

const char *encoding_name(tul_encoding_t e) {
  const tul_encodings_info_t *info = tul_get_encodings_info();
  return info[(unsigned)e < TUL_ENCODINGS ? e : TUL_ENCODING_UNKNOWN].name;
}

const char *rg_mode_name(int source) {
  const tli_enum_item *item = tli_find_enum_value(source, rg_modes);
  return item ? item->text : "track";
}

bool is_device(const tul_format_t *ft) { return (ft->handler.flags & TUL_FILE_DEVICE) != 0; }

const char *first_name(const tul_format_t *ft) {
  return ft->handler.names && ft->handler.names[0] ? ft->handler.names[0] : "";
}

// The file name already says the type when its extension is one of the handler's names.
bool extension_names_handler(const tul_format_t *ft) {
  const char *ext = tli_find_file_extension(ft->filename);
  if (!ext || !ft->handler.names) return false;
  for (const char *const *n = ft->handler.names; *n; ++n)
    if (tli_strcasecmp(ext, *n) == 0) return true;
  return false;
}

// The player's short form, on standard error.
void display_compact(tul_format_t *ft, const file_entry_t *f) {
  FILE *out = stderr;
  tul_comments_t comments = ft->oob.comments;
  const char *name = ft->filename ? ft->filename : "";
  char text[128];

  fputc('\n', out);
  if (*name) {
    fprintf(out, "%s:", printable(name, out).c_str());
    if (strcmp(name, "-") == 0 || is_device(ft)) fprintf(out, " (%s)", first_name(ft));
    fputs("\n\n", out);
  }

  fprintf(out, " File Size: %-10s", tli_sigfigs3((double)tli_filelength(ft)));
  if (length_known(ft->signal.length)) fprintf(out, "Bit Rate: %s", bit_rate(ft));
  fputc('\n', out);

  fprintf(out, "  Encoding: %-14s", encoding_name(ft->encoding.encoding));
  const char *info = tul_find_comment(comments, "Comment");
  if (!info) info = tul_find_comment(comments, "Description");
  if (!info) info = tul_find_comment(comments, "Year");
  if (info) fprintf(out, "Info: %s", printable(info, out).c_str());
  fputc('\n', out);

  snprintf(text, sizeof text, "  Channels: %u @ %u-bit", ft->signal.channels, ft->signal.precision);
  fprintf(out, "%-25s", text);
  if (const char *track = tul_find_comment(comments, "Tracknumber")) {
    fprintf(out, "Track: %s", printable(track, out).c_str());
    if (const char *total = tul_find_comment(comments, "Tracktotal"))
      fprintf(out, " of %s", printable(total, out).c_str());
  }
  fputc('\n', out);

  snprintf(text, sizeof text, "Samplerate: %gHz", ft->signal.rate);
  fprintf(out, "%-25s", text);
  if (const char *album = tul_find_comment(comments, "Album"))
    fprintf(out, "Album: %s", printable(album, out).c_str());
  fputc('\n', out);

  if (f->replay_gain_db == HUGE_VAL) {
    snprintf(text, sizeof text, "Replaygain: off");
  } else {
    const char *mode = rg_mode_name(f->replay_gain_source);
    snprintf(text, sizeof text, "%c%s gain: %+.1fdB", toupper((unsigned char)mode[0]), mode + 1,
             f->replay_gain_db);
  }
  fprintf(out, "%-24s", text);
  if (const char *artist = tul_find_comment(comments, "Artist"))
    fprintf(out, "Artist: %s", printable(artist, out).c_str());
  fputc('\n', out);

  const double seconds = (double)frames_of(ft) / ft->signal.rate;
  fprintf(out, "  Duration: %-13s",
          length_known(ft->signal.length) && ft->signal.rate > 0 ? str_time(seconds) : "unknown");
  if (const char *title = tul_find_comment(comments, "Title"))
    fprintf(out, "Title: %s", printable(title, out).c_str());
  fputs("\n\n", out);
}

// ---------------------------------------------------------------------------
// One file of the information mode

// Opens, prints and closes one file: 0 success, 1 failure. `literal`: a playlist entry,
// which is a plain path and never a command.
int tuli1(int selector, const char *filename, bool literal) {
  tul_format_t *ft =
      tli_open_read_flags(filename, nullptr, nullptr, nullptr, literal ? TLI_OPEN_LITERAL : 0u);
  if (!ft) return 1;

  const uint64_t frames = frames_of(ft);
  const double rate = ft->signal.rate > 1 ? ft->signal.rate : 1;
  const double seconds = (double)frames / rate;
  ++tuli_file_count;

  if (tuli_total >= 0) {
    if (frames == 0) tuli_total = -2;
    else tuli_total += selector == SEL_SAMPLES ? (double)frames : seconds;
  }

  const bool totals = tuli_total != -1;
  switch (selector) {
    case SEL_ALL: display_file_info(ft, nullptr, false); break;
    case SEL_TYPE: printf("%s\n", ft->filetype ? ft->filetype : ""); break;
    case SEL_RATE: printf("%g\n", ft->signal.rate); break;
    case SEL_CHANNELS: printf("%u\n", ft->signal.channels); break;
    case SEL_SAMPLES:
      if (!totals) printf("%llu\n", (unsigned long long)frames);
      break;
    case SEL_DURATION:
      if (!totals) printf("%s\n", str_time(seconds));
      break;
    case SEL_DURATION_SECONDS:
      if (!totals) printf("%f\n", seconds);
      break;
    case SEL_BITS: printf("%u\n", ft->encoding.bits_per_sample); break;
    case SEL_BITRATE: printf("%s\n", bit_rate(ft)); break;
    case SEL_PRECISION: printf("%u\n", ft->signal.precision); break;
    case SEL_ENCODING: printf("%s\n", encoding_desc(ft->encoding.encoding)); break;
    case SEL_ANNOTATION:
      if (ft->oob.comments)
        for (char **p = ft->oob.comments; *p; ++p) printf("%s\n", printable(*p, stdout).c_str());
      break;
    default: break;
  }
  return tul_close(ft) == TUL_SUCCESS ? 0 : 1;
}

// Playlist entries: a bad entry is counted and the list goes on.
struct list_context {
  int selector;
  unsigned failures;
};

int tuli_entry(void *context, const char *filename) {
  auto *c = (list_context *)context;
  c->failures += (unsigned)tuli1(c->selector, filename, true);
  return 0;
}

// ---------------------------------------------------------------------------
// Machine-readable information (--json)

// The length of the well-formed UTF-8 sequence at s[i] (of n bytes), or 0 when the byte there
// starts none (overlong forms, surrogates, values beyond U+10FFFF and cut-off sequences
// included); the code point in *cp.
size_t utf8_sequence(const unsigned char *s, size_t i, size_t n, uint32_t *cp) {
  const unsigned b = s[i];
  size_t len = 0;
  uint32_t c = 0;
  if (b < 0x80) len = 1, c = b;
  else if (b >= 0xc2 && b <= 0xdf) len = 2, c = b & 0x1f;
  else if (b >= 0xe0 && b <= 0xef) len = 3, c = b & 0x0f;
  else if (b >= 0xf0 && b <= 0xf4) len = 4, c = b & 0x07;
  if (!len || i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xc0) != 0x80) return 0;
    c = c << 6 | (s[i + k] & 0x3fu);
  }
  if ((len == 3 && c < 0x800) || (c >= 0xd800 && c <= 0xdfff) ||
      (len == 4 && (c < 0x10000 || c > 0x10ffff)))
    return 0;
  *cp = c;
  return len;
}

// Any text as a JSON string. Well-formed UTF-8 is kept as it is, except that '"' and '\',
// control characters (C0, DEL and C1) and the line and paragraph separators U+2028 and
// U+2029 are escaped; each byte that is not part of well-formed UTF-8 becomes U+FFFD
// (written \ufffd), so the output is always valid UTF-8 and valid JSON.
void json_string(std::string &out, const char *text) {
  out += '"';
  const auto *s = (const unsigned char *)(text ? text : "");
  const size_t n = strlen((const char *)s);
  char esc[8];
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s, i, n, &cp);
    if (!len) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
          snprintf(esc, sizeof esc, "\\u%04x", (unsigned)cp);
          out += esc;
        } else {
          out.append((const char *)s + i, len);
        }
    }
    i += len;
  }
  out += '"';
}

// A number in its shortest exact form; JSON has no infinities or NaN, so those are null.
void json_number(std::string &out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void json_key(std::string &out, const char *key) {
  out += ", ";
  json_string(out, key);
  out += ": ";
}

// The comments as an object: "key=value" gives "key": "value"; a comment without '=' has
// an empty value. A key that appears more than once gets an array of its values, in order.
void json_comments(std::string &out, tul_comments_t comments) {
  struct entry {
    std::string key;
    std::vector<const char *> values;
  };
  std::vector<entry> entries;
  for (char **p = comments; p && *p; ++p) {
    const char *eq = strchr(*p, '=');
    std::string key = eq ? std::string(*p, (size_t)(eq - *p)) : std::string(*p);
    const char *value = eq ? eq + 1 : "";
    entry *found = nullptr;
    for (auto &e : entries)
      if (e.key == key) found = &e;
    if (!found) found = &entries.emplace_back(entry{std::move(key), {}});
    found->values.push_back(value);
  }
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    json_string(out, entries[i].key.c_str());
    out += ": ";
    if (entries[i].values.size() == 1) {
      json_string(out, entries[i].values[0]);
      continue;
    }
    out += '[';
    for (size_t k = 0; k < entries[i].values.size(); ++k) {
      if (k) out += ", ";
      json_string(out, entries[i].values[k]);
    }
    out += ']';
  }
  out += '}';
}

// One file as a JSON object (without a line end): its properties, or its name and why it
// could not be read. Returns 0 on success, 1 on failure, as tuli1.
int tuli_json1(std::string &out, const char *filename, bool literal) {
  std::string why;
  failure_text = &why;
  tul_format_t *ft =
      tli_open_read_flags(filename, nullptr, nullptr, nullptr, literal ? TLI_OPEN_LITERAL : 0u);
  std::string object = "{\"file\": ";
  json_string(object, filename);
  int status = 1;
  if (ft) {
    ++tuli_file_count;
    const tul_signalinfo_t *s = &ft->signal;
    const bool known = length_known(s->length) && s->channels && s->rate > 0;
    const uint64_t frames = frames_of(ft);
    const double seconds = known ? (double)frames / s->rate : 0;
    const uint64_t size = tli_filelength(ft);
    json_key(object, "type");
    json_string(object, ft->filetype);
    json_key(object, "encoding");
    if (ft->encoding.encoding == TUL_ENCODING_UNKNOWN) object += "null";
    else json_string(object, encoding_desc(ft->encoding.encoding));
    json_key(object, "bits_per_sample");
    object += std::to_string(ft->encoding.bits_per_sample);
    json_key(object, "rate");
    json_number(object, s->rate);
    json_key(object, "channels");
    object += std::to_string(s->channels);
    json_key(object, "precision");
    object += std::to_string(s->precision);
    json_key(object, "samples");
    object += known ? std::to_string(frames) : "null";
    json_key(object, "duration");
    if (known) json_number(object, seconds);
    else object += "null";
    json_key(object, "bit_rate");
    if (known && size && frames) json_number(object, std::round((double)size * 8 / seconds));
    else object += "null";
    json_key(object, "size");
    object += size ? std::to_string(size) : "null";
    json_key(object, "comments");
    json_comments(object, ft->oob.comments);
    status = tul_close(ft) == TUL_SUCCESS ? 0 : 1;
    if (status) {
      object = "{\"file\": ";
      json_string(object, filename);
    }
  }
  if (status) {
    json_key(object, "error");
    json_string(object, why.empty() ? "cannot read the file" : why.c_str());
  }
  failure_text = nullptr;
  out += object;
  out += '}';
  return status;
}

// Prints the objects of --json: one object alone for a single file named on the command
// line, else (several names, or a playlist) an array of one object per file.
struct json_printer {
  bool array;
  size_t count = 0;
  void print(const std::string &object) {
    if (array) fputs(count ? ",\n  " : "[\n  ", stdout);
    fputs(object.c_str(), stdout);
    if (!array) fputc('\n', stdout);
    ++count;
  }
  void finish() {
    if (array) fputs(count ? "\n]\n" : "[]\n", stdout);
  }
};

struct json_list_context {
  json_printer *printer;
  unsigned failures;
};

int tuli_json_entry(void *context, const char *filename) {
  auto *c = (json_list_context *)context;
  std::string object;
  c->failures += (unsigned)tuli_json1(object, filename, true);
  c->printer->print(object);
  return 0;
}

// tuli --json FILE...: the exit status is the count of failures, as without --json.
int tuli_json_main(int first, int argc, char *argv[]) {
  json_printer printer{argc - first != 1 || (first < argc && tul_is_playlist(argv[first]))};
  unsigned failures = 0;
  for (int i = first; i < argc; ++i) {
    std::string object;
    if (tul_is_playlist(argv[i])) {
      json_list_context context = {&printer, 0};
      std::string why;
      failure_text = &why;
      const int r = tul_parse_playlist(tuli_json_entry, &context, argv[i]);
      failure_text = nullptr;
      failures += context.failures;
      if (r == TUL_SUCCESS) continue;
      ++failures;
      object = "{\"file\": ";
      json_string(object, argv[i]);
      json_key(object, "error");
      json_string(object, why.empty() ? "cannot read the playlist" : why.c_str());
      object += '}';
    } else {
      failures += (unsigned)tuli_json1(object, argv[i], false);
    }
    printer.print(object);
  }
  printer.finish();
  return failures > 255 ? 255 : (int)failures;
}

[[noreturn]] void tuli_usage(int status) {
  display_Tul_version(stdout);
  puts("\nUsage: tuli [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a] infile1 ...\n\n"
       "-V[n]\tIncrement or set verbosity level (default is 2)\n"
       "-T\tWith -s, -d or -D, display the total across all given files\n\n"
       "-t\tShow detected file-type\n"
       "-r\tShow sample-rate\n"
       "-c\tShow number of channels");
  puts("-s\tShow number of samples (0 if unavailable)\n"
       "-d\tShow duration in hours, minutes and seconds (0 if unavailable)\n"
       "-D\tShow duration in seconds (0 if unavailable)\n"
       "-b\tShow number of bits per sample (0 if not applicable)\n"
       "-B\tShow the bitrate averaged over the whole file (0 if unavailable)\n"
       "-p\tShow estimated sample precision in bits\n"
       "-e\tShow the name of the audio encoding\n"
       "-a\tShow file comments (annotations) if available\n\n"
       "With no options, as much information as is available is shown for\n"
       "each given file.");
  success = true;
  exit(status);
}

}  // namespace

// Text from a file (comments, names) as it may be printed: control characters become '?'
// so that a tag cannot move the cursor or send escape sequences. On a terminal, C1 controls
// in UTF-8 form and bytes that are not UTF-8 are replaced too, since a terminal may take a
// lone byte such as 0x9b for the start of a control sequence.
std::string printable(const char *text, FILE *out) {
  std::string r;
  if (!text) return r;
  const bool tty = isatty(fileno(out));
  const auto *s = (const unsigned char *)text;
  const size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    const unsigned b = s[i];
    if (b < 0x20 || b == 0x7f) {
      r += '?';
      ++i;
      continue;
    }
    if (b < 0x80 || !tty) {
      r += (char)b;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s, i, n, &cp);
    if (!len) {
      r += '?';
      ++i;
      continue;
    }
    if (cp < 0xa0) r += '?';
    else r.append(text + i, len);
    i += len;
  }
  return r;
}

// ---------------------------------------------------------------------------
// The information mode

int tuli_main(int argc, char *argv[]) {
  tul_globals_t *g = tul_get_globals();
  if (argc < 2) tuli_usage(0);
  // A request for help among the options, before the first file name.
  for (int i = 1; i < argc && argv[i][0] == '-' && argv[i][1]; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) tuli_usage(0);

  // --json among the options, before the first file name: taken out before the scan.
  bool json = false;
  for (int i = 1; i < argc && argv[i][0] == '-' && argv[i][1] && strcmp(argv[i], "--") != 0;) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
      for (int k = i; k < argc; ++k) argv[k] = argv[k + 1];
      --argc;
    } else {
      ++i;
    }
  }

  tli_getopt_t state;
  tli_getopt_init(argc, argv, tuli_options, nullptr, TLI_GETOPT_FLAG_ERR, 1, &state);
  int selector = SEL_ALL;
  bool do_total = false;
  for (int opt; (opt = tli_getopt(&state)) != -1;) {
    if (opt == 'V') {
      if (state.arg) {
        int level;
        char extra;
        if (sscanf(state.arg, "%d %c", &level, &extra) != 1 || level < 0) {
          g->verbosity = 2;
          tli_fail("Verbosity value `%s' is not a non-negative integer", state.arg);
          exit(1);
        }
        g->verbosity = (unsigned)level;
      } else {
        ++g->verbosity;
      }
    } else if (opt == 'T') {
      do_total = true;
    } else {
      const char *p = opt > 0 ? strchr(tuli_options, opt) : nullptr;
      selector = p ? (int)(p - tuli_options) + 1 : SEL_HELP;
    }
  }
  if (selector >= SEL_HELP) tuli_usage(1);
  if (json) {
    if (selector != SEL_ALL || do_total) {
      tli_fail("--json gives every property of each file; it takes no property option or -T");
      return 1;
    }
    return tuli_json_main(state.ind, argc, argv);
  }

  const bool totals_apply =
      selector == SEL_SAMPLES || selector == SEL_DURATION || selector == SEL_DURATION_SECONDS;
  if (selector == SEL_ALL) {
    do_total = true;
  } else if (do_total && !totals_apply) {
    fputs("tuli: ignoring -T; n/a with other given option\n", stderr);
    do_total = false;
  }
  tuli_total = do_total ? 0 : -1;

  unsigned failures = 0;
  for (int i = state.ind; i < argc; ++i) {
    if (tul_is_playlist(argv[i])) {
      list_context context = {selector, 0};
      if (tul_parse_playlist(tuli_entry, &context, argv[i]) != TUL_SUCCESS) ++failures;
      failures += context.failures;
    } else {
      failures += (unsigned)tuli1(selector, argv[i], false);
    }
  }

  if (selector == SEL_ALL) {
    if (tuli_file_count > 1 && tuli_total > 0)
      printf("Total Duration of %u files: %s\n", tuli_file_count, str_time(tuli_total));
  } else if (do_total) {
    if (tuli_total < 0) puts("0");
    else if (selector == SEL_DURATION) printf("%s\n", str_time(tuli_total));
    else printf("%f\n", tuli_total);
  }
  // The count of failures is the exit status, which holds at most 255.
  return failures > 255 ? 255 : (int)failures;
}

// ---------------------------------------------------------------------------
// The property display

void display_file_info(tul_format_t *ft, const file_entry_t *f, bool full) {
  if (!ft) return;
  if (is_player && f && tul_get_globals()->verbosity <= 2) {
    display_compact(ft, f);
    return;
  }
  FILE *out = tul_mode == TUL_MODE_INFO ? stdout : stderr;
  const tul_signalinfo_t *s = &ft->signal;
  const tul_encodinginfo_t *e = &ft->encoding;

  fprintf(out, "\n%s: '%s'", ft->mode == 'r' ? "Input File     " : "Output File    ",
          printable(ft->filename, out).c_str());
  if (!extension_names_handler(ft)) fprintf(out, " (%s)", first_name(ft));
  fputc('\n', out);

  fprintf(out, "Channels       : %u\nSample Rate    : %g\nPrecision      : %u-bit\n", s->channels,
          s->rate, s->precision);

  if (length_known(s->length) && s->channels && s->rate > 0) {
    const uint64_t frames = frames_of(ft);
    const double seconds = (double)frames / s->rate;
    fprintf(out, "Duration       : %s = %llu samples %c %g CDDA sectors\n", str_time(seconds),
            (unsigned long long)frames, s->rate == 44100 ? '=' : '~', seconds * 44100 / 588);
    if (ft->mode == 'r') {
      fprintf(out, "File Size      : %s\n", tli_sigfigs3((double)tli_filelength(ft)));
      fprintf(out, "Bit Rate       : %s\n", bit_rate(ft));
    }
  }

  if (e->encoding != TUL_ENCODING_UNKNOWN) {
    char bits[32] = "";
    if (e->bits_per_sample) snprintf(bits, sizeof bits, "%u-bit ", e->bits_per_sample);
    fprintf(out, "Sample Encoding: %s%s\n", bits, encoding_desc(e->encoding));
  }

  if (full) {
    if (e->bits_per_sample > 8 || (ft->handler.flags & TUL_FILE_ENDIAN)) {
      // Samples are byte-reversed relative to this machine's own order.
      const bool reversed = e->reverse_bytes == TUL_OPTION_YES;
      const bool big = reversed != (std::endian::native == std::endian::big);
      fprintf(out, "Endian Type    : %s\n", big ? "big" : "little");
    }
    if (e->bits_per_sample)
      fprintf(out, "Reverse Nibbles: %s\nReverse Bits   : %s\n",
              no_yes[e->reverse_nibbles == TUL_OPTION_YES], no_yes[e->reverse_bits == TUL_OPTION_YES]);
  }

  if (f) {
    if (f->replay_gain_db != HUGE_VAL)
      fprintf(out, "Replay gain    : %+g dB (%s)\n", f->replay_gain_db, rg_mode_name(f->replay_gain_source));
    if (f->volume_factor != HUGE_VAL) fprintf(out, "Level adjust   : %g (linear gain)\n", f->volume_factor);
  }

  const size_t ncomments = tul_num_comments(ft->oob.comments);
  if (!is_device(ft) && ncomments) {
    if (ncomments == 1) {
      fprintf(out, "Comment        : '%s'\n", printable(ft->oob.comments[0], out).c_str());
    } else {
      fputs("Comments       : \n", out);
      for (size_t i = 0; i < ncomments; ++i) fprintf(out, "%s\n", printable(ft->oob.comments[i], out).c_str());
    }
  }
  fputc('\n', out);
}

// Command-line options of tul: global and per-file options, help and version output, splitting
// option text (TUL_OPTS, effects files), the effects file and the comment file.
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <sys/utsname.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Shared scanner state: parse_gopts_and_fopts() reads options through it, and read_user_effects()
// moves its index back before each line of an effects file, so its position must not be relied on
// after that call.
tli_getopt_t optstate;

// In getopt notation, the leading + stops the scan at the first word that is not an option, one
// colon means a required argument and two an optional one, so V may come without a value.
const char tul_shortopts[] = "+b:c:de:hmnpqr:t:v:xBC:DGLMNRSTV::X";

// Long options; those with a short equivalent return that letter, the others their own code.
enum {
  // Numbering starts above the range of an unsigned char, so no code here can equal an option
  // letter in the one switch that handles both.
  OPT_ADD_COMMENT = 256,
  OPT_BUFFER,
  OPT_COMBINE,
  OPT_COMMENT_FILE,
  OPT_COMMENT,
  OPT_ENDIAN,
  OPT_INPUT_BUFFER,
  OPT_INTERACTIVE,
  OPT_HELP_EFFECT,
  OPT_HELP_FORMAT,
  OPT_NO_GLOB,
  OPT_PLOT,
  OPT_REPLAY_GAIN,
  OPT_VERSION,
  OPT_OUTPUT,
  OPT_EFFECTS_FILE,
  OPT_TEMP,
  OPT_SINGLE_THREADED,
  OPT_IGNORE_LENGTH,
  OPT_NORM,
  OPT_MAGIC,
  OPT_PLAY_RATE_ARG,
  OPT_CLOBBER,
  OPT_NO_CLOBBER,
  OPT_MULTI_THREADED,
  OPT_DFT_MIN,
};

// The second field says whether an argument is absent (0), required (1) or optional (2). An entry
// returning a letter shares the switch case of the short option: --bits 16 and -b 16 both arrive
// as 'b'. The row with a null name ends the table.
const tli_option_t tul_long_options[] = {
    {"add-comment", 1, nullptr, OPT_ADD_COMMENT},
    {"buffer", 1, nullptr, OPT_BUFFER},
    {"combine", 1, nullptr, OPT_COMBINE},
    {"comment-file", 1, nullptr, OPT_COMMENT_FILE},
    {"comment", 1, nullptr, OPT_COMMENT},
    {"endian", 1, nullptr, OPT_ENDIAN},
    {"input-buffer", 1, nullptr, OPT_INPUT_BUFFER},
    {"interactive", 0, nullptr, OPT_INTERACTIVE},
    {"help-effect", 1, nullptr, OPT_HELP_EFFECT},
    {"help-format", 1, nullptr, OPT_HELP_FORMAT},
    {"no-glob", 0, nullptr, OPT_NO_GLOB},
    {"plot", 1, nullptr, OPT_PLOT},
    {"replay-gain", 1, nullptr, OPT_REPLAY_GAIN},
    {"version", 0, nullptr, OPT_VERSION},
    {"output", 1, nullptr, OPT_OUTPUT},
    {"effects-file", 1, nullptr, OPT_EFFECTS_FILE},
    {"temp", 1, nullptr, OPT_TEMP},
    {"single-threaded", 0, nullptr, OPT_SINGLE_THREADED},
    {"ignore-length", 0, nullptr, OPT_IGNORE_LENGTH},
    {"norm", 2, nullptr, OPT_NORM},
    {"magic", 0, nullptr, OPT_MAGIC},
    {"play-rate-arg", 1, nullptr, OPT_PLAY_RATE_ARG},
    {"clobber", 0, nullptr, OPT_CLOBBER},
    {"no-clobber", 0, nullptr, OPT_NO_CLOBBER},
    {"multi-threaded", 0, nullptr, OPT_MULTI_THREADED},
    {"dft-min", 1, nullptr, OPT_DFT_MIN},
    {"bits", 1, nullptr, 'b'},
    {"channels", 1, nullptr, 'c'},
    {"compression", 1, nullptr, 'C'},
    {"default-device", 0, nullptr, 'd'},
    {"no-dither", 0, nullptr, 'D'},
    {"encoding", 1, nullptr, 'e'},
    {"help", 0, nullptr, 'h'},
    {"null", 0, nullptr, 'n'},
    {"no-show-progress", 0, nullptr, 'q'},
    {"pipe", 0, nullptr, 'p'},
    {"rate", 1, nullptr, 'r'},
    {"reverse-bits", 0, nullptr, 'X'},
    {"reverse-nibbles", 0, nullptr, 'N'},
    {"show-progress", 0, nullptr, 'S'},
    {"type", 1, nullptr, 't'},
    {"volume", 1, nullptr, 'v'},
    {"guard", 0, nullptr, 'G'},
    {nullptr, 0, nullptr, 0},
};

// Like the other name tables here, this one ends with a null text. enum_option() depends on that,
// as it walks the items without a count when it builds its error message.
const tli_enum_item combine_methods[] = {
    {"sequence", COMBINE_SEQUENCE}, {"concatenate", COMBINE_CONCATENATE},
    {"mix", COMBINE_MIX},           {"mix-power", COMBINE_MIX_POWER},
    {"merge", COMBINE_MERGE},       {"multiply", COMBINE_MULTIPLY},
    {nullptr, 0},
};

// Both the --endian table and the short options -L, -B and -x produce these values, so
// set_endian() has one set of cases to handle.
enum { ENDIAN_LITTLE, ENDIAN_BIG, ENDIAN_SWAP };
static const tli_enum_item endian_options[] = {
    {"little", ENDIAN_LITTLE}, {"big", ENDIAN_BIG}, {"swap", ENDIAN_SWAP}, {nullptr, 0}};

static const tli_enum_item plot_methods[] = {
    {"off", tul_plot_off},
    {"octave", tul_plot_octave},
    {"gnuplot", tul_plot_gnuplot},
    {"data", tul_plot_data},
    {nullptr, 0},
};

const tli_enum_item rg_modes[] = {
    {"off", RG_OFF}, {"track", RG_TRACK}, {"album", RG_ALBUM}, {nullptr, 0}};

// Two names may share a value: u-law and mu-law both select TUL_ENCODING_ULAW.
static const tli_enum_item encodings[] = {
    {"signed-integer", TUL_ENCODING_SIGNED},  {"unsigned-integer", TUL_ENCODING_UNSIGNED},
    {"floating-point", TUL_ENCODING_FLOAT},   {"ms-adpcm", TUL_ENCODING_MS_ADPCM},
    {"ima-adpcm", TUL_ENCODING_IMA_ADPCM},    {"oki-adpcm", TUL_ENCODING_OKI_ADPCM},
    {"gsm-full-rate", TUL_ENCODING_GSM},      {"u-law", TUL_ENCODING_ULAW},
    {"mu-law", TUL_ENCODING_ULAW},            {"a-law", TUL_ENCODING_ALAW},
    {nullptr, 0},
};

// Upper bounds that keep buffers and frames within reason.
static const long long max_channels = 65535;
// That is 16777216 bytes, the largest size parse_buffer_size() accepts; one more is refused.
static const long long max_bufsiz = 1LL << 24;

// ---------------------------------------------------------------------------
// Number parsing: one number, then only blanks (the "%d %c" rule with exactly one item).

static bool only_blanks(const char *s) {
  while (*s && isspace((unsigned char)*s)) ++s;
  // An empty tail passes too, so a number that ends its text needs no special case.
  return *s == '\0';
}

// Accepts a whole number that fits an int, with blanks allowed around it. "16" and "16 " pass;
// "16x", an empty text and "3000000000" fail. Base 0 lets the prefix choose, so "0x10" is 16. On
// failure *value keeps what it had.
static bool parse_int(const char *text, int base, long long *value) {
  if (!text) return false;
  // strtoll() reports overflow through errno but does not clear it on success, so a stale ERANGE
  // would make a good number fail.
  errno = 0;
  char *end;
  long long v = strtoll(text, &end, base);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX || !only_blanks(end))
    return false;
  *value = v;
  return true;
}

// Leaves the text after the number to the caller through *rest, which is how -r can take a suffix.
// Infinity and NaN are let through, so callers have to test for them.
static bool parse_double(const char *text, double *value, const char **rest) {
  if (!text) return false;
  char *end;
  double v = strtod(text, &end);
  if (end == text) return false;
  *value = v;
  *rest = end;
  return true;
}

// A finite number with nothing but blanks after it. *value may already be overwritten when this
// returns false, so it must be read only on success.
static bool parse_real(const char *text, double *value) {
  const char *rest;
  return parse_double(text, value, &rest) && std::isfinite(*value) && only_blanks(rest);
}

// Used after a message has been printed; it ends the whole program, so the option code needs no
// error returns.
[[noreturn]] static void fail_exit(void) { exit(1); }

// The value of an enumeration option, or the failure naming the long option.
static int enum_option(const char *text, const char *long_name, const tli_enum_item *items) {
  // Returns only for a known name; otherwise it lists the accepted names and exits, so callers can
  // use the result unchecked.
  const tli_enum_item *p = tli_find_enum_text(text, items, 0);
  if (!p) {
    // One byte for the terminator plus two per item for ", ". The first item has no separator, so
    // this is two bytes more than needed: little, big and swap give 1 + 13 + 6 = 20, while
    // "little, big, swap" takes 18.
    size_t len = 1;
    for (const tli_enum_item *i = items; i->text; ++i) len += strlen(i->text) + 2;
    char *set = (char *)tli_malloc(len);
    set[0] = '\0';
    for (const tli_enum_item *i = items; i->text; ++i) {
      if (i != items) strcat(set, ", ");
      strcat(set, i->text);
    }
    tli_fail("--%s: `%s' is not one of: %s.", long_name, text, set);
    free(set);
    fail_exit();
  }
  return p->value;
}

// ---------------------------------------------------------------------------
// Version, usage and help

void display_Tul_version(FILE *file) {
  // An extra version part is joined with a hyphen, so version "1.2" with extra "rc" prints as
  // v1.2-rc; without one neither the hyphen nor the text appears.
  const tul_version_info_t *info = tul_version_info();
  fprintf(file, "%s:      Tul v%s%s%s\n", myname, info->version, info->version_extra ? "-" : "",
          info->version_extra ? info->version_extra : "");
  // Options take effect in the order given, so -V4 --version prints these details while --version
  // -V4 exits before the level is raised.
  if (tul_get_globals()->verbosity > 3) {
    if (info->time) fprintf(file, "time:     %s\n", info->time);
    if (info->distro) fprintf(file, "issue:    %s\n", info->distro);
    struct utsname uts;
    if (uname(&uts) == 0)
      fprintf(file, "uname:    %s %s %s %s %s\n", uts.sysname, uts.nodename, uts.release,
              uts.version, uts.machine);
    if (info->compiler) fprintf(file, "compiler: %s\n", info->compiler);
    if (info->arch) fprintf(file, "arch:     %s\n", info->arch);
  }
}

// qsort() hands over pointers to the array elements, which are themselves string pointers, hence
// the extra dereference before comparing.
static int strcmp_p(const void *p1, const void *p2) {
  return strcmp(*(const char *const *)p1, *(const char *const *)p2);
}

// Prints the names of the handlers that are (or are not) devices, sorted.
static void print_format_names(bool devices) {
  // Works in two passes: the first counts the names of all handlers, devices or not, which is an
  // upper bound for the array; the second stores only the wanted ones, and count says how many
  // slots are filled.
  const tul_format_tab_t *fns = tul_get_format_fns();
  size_t total = 0;
  for (size_t i = 0; fns[i].fn; ++i) {
    const tul_format_handler_t *h = fns[i].fn();
    if (h && h->names)
      for (const char *const *n = h->names; *n; ++n) ++total;
  }
  const char **names = (const char **)tli_malloc(total * sizeof *names);
  size_t count = 0;
  for (size_t i = 0; fns[i].fn; ++i) {
    const tul_format_handler_t *h = fns[i].fn();
    if (!h || !h->names) continue;
    bool is_device = (h->flags & TUL_FILE_DEVICE) != 0;
    // Phony handlers are left out of the device list only. In the file list it is names containing
    // a slash that are dropped, one by one, so a handler can appear there with some of its names.
    if (devices ? (is_device && !(h->flags & TUL_FILE_PHONY)) : !is_device)
      for (const char *const *n = h->names; *n; ++n)
        if (devices || !strchr(*n, '/')) names[count++] = *n;
  }
  qsort(names, count, sizeof *names, strcmp_p);
  for (size_t i = 0; i < count; ++i) printf(" %s", names[i]);
  free(names);
}

void display_supported_formats(void) {
  tul_format_init();
  printf("AUDIO FILE FORMATS:");
  print_format_names(false);
  putchar('\n');
  printf("PLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:");
  print_format_names(true);
  puts("\n");
}

void display_supported_effects(void) {
  printf("EFFECTS:");
  // The table holds functions that return a handler, and ends with a null function. A null or
  // unnamed handler is skipped without ending the list.
  for (const tul_effect_fn_t *fn = tul_get_effect_fns(); *fn; ++fn) {
    const tul_effect_handler_t *e = (*fn)();
    // One mark at most is shown: an effect that is both deprecated and experimental gets only the
    // asterisk.
    if (e && e->name)
      printf(" %s%s", e->name,
             (e->flags & TUL_EFFECT_DEPRECATED)     ? "*"
             : (e->flags & TUL_EFFECT_EXPERIMENTAL) ? "+"
             : (e->flags & TUL_EFFECT_LIBRARY_ONLY) ? "#"
                                                    : "");
  }
  puts("\n  * Deprecated effect    + Experimental effect    # LibTul-only effect");
}

// Never returns. With a message it reports that as a failure before the help and exits with status
// 1; with null, as for -h, it exits with 0. Callers such as set_endian() and the option switch
// rely on this and have no code to recover.
void usage(const char *message) {
  const tul_version_info_t *info = tul_version_info();
  static const char *const lines1[] = {
      "SPECIAL FILENAMES (infile, outfile):",
      "-                        Pipe/redirect input/output (stdin/stdout); may need -t",
      "-d, --default-device     Use the default audio device (where available)",
      "-n, --null               Use the `null' file handler; e.g. with synth effect",
      "-p, --tul-pipe           Alias for `-t tul -'",
  };
  static const char *const lines2[] = {
      "GLOBAL OPTIONS (gopts) (can be specified at any point before the first effect):",
      "--buffer BYTES           Set the size of all processing buffers (default 8192)",
      "--clobber                Don't prompt to overwrite output file (default)",
      "--combine concatenate    Concatenate all input files (default for tul, rec)",
      "--combine sequence       Sequence all input files (default for play)",
      "-D, --no-dither          Don't dither automatically",
      "--dft-min NUM            Minimum size (log2) for DFT processing (default 10)",
      "--effects-file FILENAME  File containing effects and options",
      "-G, --guard              Use temporary files to guard against clipping",
      "-h, --help               Display version number and usage information",
      "--help-effect NAME       Show usage of effect NAME, or NAME=all for all",
      "--help-format NAME       Show info on format NAME, or NAME=all for all",
      "--i, --info              Behave as tuli(1)",
      "--input-buffer BYTES     Override the input buffer size (default: as --buffer)",
      "--no-clobber             Prompt to overwrite output file",
      "-m, --combine mix        Mix multiple input files (instead of concatenating)",
      "--combine mix-power      Mix to equal power (instead of concatenating)",
      "-M, --combine merge      Merge multiple input files (instead of concatenating)",
  };
  static const char *const lines3[] = {
      "--norm                   Guard (see --guard) & normalise",
      "--play-rate-arg ARG      Default `rate' argument for auto-resample with `play'",
      "--plot gnuplot|octave    Generate script to plot response of filter effect",
      "-q, --no-show-progress   Run in quiet mode; opposite of -S",
      "--replay-gain track|album|off  Default: off (tul, rec), track (play)",
      "-R                       Use default random numbers (same on each run of Tul)",
      "-S, --show-progress      Display progress while processing audio data",
      "--single-threaded        Disable parallel effects channels processing",
      "--temp DIRECTORY         Specify the directory to use for temporary files",
      "-T, --combine multiply   Multiply samples of corresponding channels from all",
      "                         input files (instead of concatenating)",
      "--version                Display version number of Tul and exit",
      "-V[LEVEL]                Increment or set verbosity level (default 2); levels:",
      "                           1: failure messages",
      "                           2: warnings",
      "                           3: details of processing",
      "                           4-6: increasing levels of debug messages",
      "FORMAT OPTIONS (fopts):",
      "Input file format options need only be supplied for files that are headerless.",
      "Output files will have the same format as the input file where possible and not",
      "overridden by any of various means including providing output format options.",
      "",
      "-v|--volume FACTOR       Input file volume adjustment factor (real number)",
      "--ignore-length          Ignore input file length given in header; read to EOF",
      "-t|--type FILETYPE       File type of audio",
      "-e|--encoding ENCODING   Set encoding (ENCODING may be one of signed-integer,",
      "                         unsigned-integer, floating-point, mu-law, a-law,",
      "                         ima-adpcm, ms-adpcm, gsm-full-rate)",
      "-b|--bits BITS           Encoded sample size in bits",
      "-N|--reverse-nibbles     Encoded nibble-order",
      "-X|--reverse-bits        Encoded bit-order",
      "--endian little|big|swap Encoded byte-order; swap means opposite to default",
      "-L/-B/-x                 Short options for the above",
      "-c|--channels CHANNELS   Number of channels of audio data; e.g. 2 = stereo",
      "-r|--rate RATE           Sample rate of audio",
      "-C|--compression FACTOR  Compression factor for output format",
      "--add-comment TEXT       Append output file comment",
      "--comment TEXT           Specify comment text for the output file",
      "--comment-file FILENAME  File containing comment text for the output file",
      "--no-glob                Don't `glob' wildcard match the following filename",
      "",
  };

  if (tul_get_globals()->verbosity <= 2) {
    display_Tul_version(stdout);
    puts("");
  }
  if (message) tli_fail("%s\n", message);
  printf("Usage summary: [gopts] [[fopts] infile]... [fopts]%s [effect [effopt]]...\n\n",
         tul_mode == TUL_MODE_PLAYER ? "" : " outfile");
  for (const char *l : lines1) puts(l);
  // The bits of info->flags select the help for optional features: 1 for URL and pipe input, 2 for
  // --magic, 4 for --multi-threaded. Bit 2 is also what the --magic option tests, so help and
  // behaviour agree.
  if (info->flags & 1u) {
    puts("\nSPECIAL FILENAMES (infile only):");
    puts("\"|program [options] ...\" Pipe input from external program (where supported)");
    printf("%-25s%s\n", "http://server/file", "Use the given URL as input file (where supported)");
  }
  puts("");
  for (const char *l : lines2) puts(l);
  // The option text is split into lines2 and lines3 so that these two conditional entries land
  // between --combine merge and --norm, within the list of global options.
  if (info->flags & 2u) puts("--magic                  Use `magic' file-type detection");
  if (info->flags & 4u) puts("--multi-threaded         Enable parallel effects channels processing");
  for (const char *l : lines3) puts(l);
  display_supported_formats();
  display_supported_effects();
  puts("EFFECT OPTIONS (effopts): effect dependent; see --help-effect");
  exit(message ? 1 : 0);
}

// Shows one effect, or each named effect in the table for "all". An unknown name gets the list of
// effects instead. Both outcomes exit with status 1.
[[noreturn]] static void usage_effect(const char *name) {
  display_Tul_version(stdout);
  putchar('\n');
  bool all = strcmp("all", name) == 0;
  if (!all && !tul_find_effect(name)) {
    printf("Cannot find an effect called `%s'.\n", name);
    display_supported_effects();
  } else {
    puts("Effect usage:\n");
    for (const tul_effect_fn_t *fn = tul_get_effect_fns(); *fn; ++fn) {
      const tul_effect_handler_t *e = (*fn)();
      if (!e || !e->name || (!all && strcmp(e->name, name) != 0)) continue;
      printf("%s %s\n", e->name, e->usage ? e->usage : "");
      unsigned f = e->flags;
      // The blank line separates the usage text from the status notes. Unlike the one-mark list in
      // display_supported_effects(), every status that applies gets its own line here.
      if (f & (TUL_EFFECT_DEPRECATED | TUL_EFFECT_EXPERIMENTAL | TUL_EFFECT_LIBRARY_ONLY))
        putchar('\n');
      if (f & TUL_EFFECT_DEPRECATED) printf("`%s' is deprecated\n", e->name);
      if (f & TUL_EFFECT_EXPERIMENTAL) printf("`%s' is experimental/incomplete\n", e->name);
      if (f & TUL_EFFECT_LIBRARY_ONLY) printf("`%s' is libTul-only\n", e->name);
      printf("\n\n");
    }
  }
  exit(1);
}

// The first name is the format's main one and any others are listed as aliases. Restrictions on
// channels and rates are printed only if the handler declares them.
static void usage_format1(const tul_format_handler_t *h) {
  const char *const *names = h->names;
  printf("\nFormat: %s\n", names && names[0] ? names[0] : "");
  printf("Description: %s\n", h->description ? h->description : "");
  if (names && names[0] && names[1]) {
    printf("Also handles:");
    for (const char *const *n = names + 1; *n; ++n) printf(" %s", *n);
    putchar('\n');
  }
  if (h->flags & TUL_FILE_CHANNELS) {
    printf("Channels restricted to:");
    if (h->flags & TUL_FILE_MONO) printf(" mono");
    if (h->flags & TUL_FILE_STEREO) printf(" stereo");
    if (h->flags & TUL_FILE_QUAD) printf(" quad");
    putchar('\n');
  }
  if (h->write_rates) {
    printf("Sample-rate restricted to:");
    // A rate of zero ends the list.
    for (const double *r = h->write_rates; *r != 0; ++r) printf(" %g", *r);
    putchar('\n');
  }
  printf("Reads: %s\n", h->startread || h->read ? "yes" : "no");
  if (!h->startwrite && !h->write)
    puts("Writes: no");
  else if (!h->write_encodings)
    puts("Writes: yes");
  else {
    puts("Writes:");
    const tul_encodings_info_t *enc_info = tul_get_encodings_info();
    // The list is a run of groups, each an encoding followed by its sizes and a zero, with another
    // zero in place of an encoding at the end. For example E, 16, 24, 0, F, 0, 0 describes E at 16
    // and 24 bits and F with no size given.
    for (const unsigned *e = h->write_encodings; *e;) {
      unsigned enc = *e++;
      unsigned size;
      // The closing zero of a group is looked up as well before the loop ends. This is how an
      // encoding with no listed size gets printed: if tul_precision() gives a nonzero result for
      // size 0, the line appears without an "N-bit" prefix.
      do {
        size = *e++;
        unsigned precision = tul_precision((tul_encoding_t)enc, size);
        if (precision) {
          printf("  ");
          if (size) printf("%2u-bit ", size);
          printf("%s (%u-bit precision)\n", enc < TUL_ENCODINGS ? enc_info[enc].desc : "",
                 precision);
        }
      } while (size);
    }
  }
}

// For "all" it walks the format table and leaves out phony handlers; a single name goes through
// tul_find_format(), so a phony one can still be shown. An unknown name gets the list of formats.
// The exit status is 1 in each case.
[[noreturn]] static void usage_format(const char *name) {
  display_Tul_version(stdout);
  if (strcmp("all", name) == 0) {
    tul_format_init();
    const tul_format_tab_t *fns = tul_get_format_fns();
    for (size_t i = 0; fns[i].fn; ++i) {
      const tul_format_handler_t *h = fns[i].fn();
      if (h && !(h->flags & TUL_FILE_PHONY)) usage_format1(h);
    }
  } else {
    const tul_format_handler_t *h = tul_find_format(name, false);
    if (h)
      usage_format1(h);
    else {
      printf("Cannot find a format called `%s'.\n", name);
      display_supported_formats();
    }
  }
  exit(1);
}

// ---------------------------------------------------------------------------
// Comment file

static void read_comment_file(tul_comments_t *comments, const char *filename) {
  // Appends one comment per non-empty line. A line ends at a newline, carriage return, NUL or end
  // of file, so a CR LF pair gives one line plus an empty one that is skipped, and a last line
  // without a newline still counts.
  FILE *file = fopen(filename, "r");
  if (!file) {
    tli_fail("Cannot open comment file `%s'", filename);
    fail_exit();
  }
  size_t text_length = 100;
  char *text = (char *)tli_malloc(text_length + 1);
  int c;
  do {
    size_t i = 0;
    while ((c = getc(file)) != EOF && c != '\0' && c != '\n' && c != '\r') {
      // The allocation is always one byte larger than text_length, which keeps room for the
      // terminator written below. At 100 characters the buffer grows to 201 bytes, enough for 200.
      if (i == text_length) text = (char *)tli_realloc(text, (text_length <<= 1) + 1);
      text[i++] = (char)c;
    }
    // Checked before the append, because a read error also shows up as EOF and would otherwise add
    // a line that was cut short.
    if (ferror(file)) {
      tli_fail("Error reading comment file `%s'", filename);
      free(text);
      fclose(file);
      fail_exit();
    }
    if (i) {
      text[i] = '\0';
      tul_append_comment(comments, text);
    }
  } while (c != EOF);
  fclose(file);
  free(text);
}

// ---------------------------------------------------------------------------
// Splitting option text into words, in place

char **strtoargv(char *s, int *argc) {
  // Quoting and escaping state persists across the whole text.
  bool squote = false, dquote = false, esc = false;
  char **argv = nullptr;
  size_t capacity = 0;
  *argc = 0;
  for (;;) {
    while (isspace((unsigned char)*s)) ++s;
    // Blank or empty text ends here at once with *argc at 0.
    if (!*s) break;
    // Keeps one slot spare for the closing null. With a capacity of 8 the array grows when the
    // eighth word arrives, since 7 + 1 reaches the capacity.
    if ((size_t)*argc + 1 >= capacity) {
      capacity = capacity ? capacity * 2 : 8;
      argv = (char **)tli_realloc(argv, capacity * sizeof *argv);
    }
    argv[(*argc)++] = s;
    // t writes the unquoted word while s reads. Dropped quotes and backslashes leave t behind s,
    // never ahead, so the word can be built in the same memory without overwriting unread text.
    char *t = s;
    for (; *s; ++s) {
      char ch = *s;
      if (esc) {
        *t++ = ch;
        esc = false;
      } else if (squote) {
        if (ch == '\'')
          squote = false;
        else
          *t++ = ch;
      } else if (!dquote && isspace((unsigned char)ch)) {
        // Only a blank outside quotes ends the word. Quotes just switch state, so a"b c"d is the
        // single word ab cd, and "" yields an empty word.
        break;
      } else if (ch == '"') {
        dquote = !dquote;
      } else if (ch == '\'' && !dquote) {
        // Inside single quotes everything up to the next one is literal, backslashes included;
        // inside double quotes a single quote is ordinary text.
        squote = true;
      } else if (ch == '\\' && s[1] && (!dquote || s[1] == '"')) {
        esc = true;  // removed; the next character is kept whatever it is
      } else {
        *t++ = ch;  // includes a backslash at the very end, or before other text in "..."
      }
    }
    // Must be worked out before the terminator is written. When nothing was dropped from the word,
    // t equals s and the terminator replaces the blank itself; testing *s afterwards would look
    // like the end of the text and lose the remaining words.
    char *next = *s ? s + 1 : s;
    *t = '\0';
    s = next;
  }
  // Without any words nothing has been allocated yet, but callers still get an array holding just
  // the null.
  if (!argv) argv = (char **)tli_malloc(sizeof *argv);
  argv[*argc] = nullptr;
  return argv;
}

// ---------------------------------------------------------------------------
// Global and file options

static void set_endian(file_entry_t *f, int which) {
  // Either field being set means an endian option was already given for this file. Even repeating
  // the same one is refused, as the test does not compare values.
  if (f->encoding.reverse_bytes != TUL_OPTION_DEFAULT || f->encoding.opposite_endian)
    usage("only one endian option per file is allowed");
  // Little and big are turned into "reverse or not" relative to the host: on a little-endian
  // machine --endian big sets YES and --endian little sets NO. Swap is kept in its own field and
  // leaves reverse_bytes at its default.
  constexpr bool big_host = std::endian::native == std::endian::big;
  switch (which) {
    case ENDIAN_LITTLE: f->encoding.reverse_bytes = big_host ? TUL_OPTION_YES : TUL_OPTION_NO; break;
    case ENDIAN_BIG: f->encoding.reverse_bytes = big_host ? TUL_OPTION_NO : TUL_OPTION_YES; break;
    case ENDIAN_SWAP: f->encoding.opposite_endian = true; break;
  }
}

// Accepts 17 up to max_bufsiz, in decimal, octal or hexadecimal: 0x4000 gives 16384. On failure it
// prints the reason and leaves *size alone; the caller decides to exit.
static bool parse_buffer_size(const char *arg, size_t *size) {
  // The whole number first, whatever its size: one beyond any integer type is too large.
  char *end = nullptr;
  errno = 0;
  // On overflow strtoll() returns the largest or smallest long long, so the range tests below
  // catch it without looking at errno: a number of thirty digits is reported as too large, not as
  // malformed.
  const long long v = arg ? strtoll(arg, &end, 0) : 0;
  const bool number = arg && end != arg && only_blanks(end);
  if (!number || v <= 16) {
    tli_fail("Buffer size `%s' must be > %d", arg, 16);
    return false;
  }
  if (v > max_bufsiz) {
    tli_fail("Buffer size `%s' must be at most %lld", arg, max_bufsiz);
    return false;
  }
  *size = (size_t)v;
  return true;
}

// Replaces an owned string, or clears it if text is null. The slot must hold null or heap memory,
// and text must not point into the old string, which is freed before the copy is made.
static void set_text(char **slot, const char *text) {
  free(*slot);
  *slot = text ? tli_strdup(text) : nullptr;
}

// Handles options until the scanner returns -1, giving 0, or until -d, -n or -p, whose letter is
// returned because it stands in for a filename. File options are stored in *f and global ones take
// effect at once. Bad values end the program, so a return means that all options read so far were
// accepted.
char parse_gopts_and_fopts(file_entry_t *f) {
  tul_globals_t *globals = tul_get_globals();
  for (;;) {
    int c = tli_getopt(&optstate);
    const char *arg = optstate.arg;
    long long i;
    double d;
    const char *rest;
    switch (c) {
      case -1:
        return 0;
      case 'd':
      case 'n':
      case 'p':
        return (char)c;

      case OPT_BUFFER:
        if (!parse_buffer_size(arg, &globals->bufsiz)) fail_exit();
        break;
      case OPT_INPUT_BUFFER:
        if (!parse_buffer_size(arg, &globals->input_bufsiz)) fail_exit();
        break;
      case OPT_COMBINE:
        combine_method = enum_option(arg, "combine", combine_methods);
        break;
      case OPT_INTERACTIVE:
        interactive = true;
        break;
      case OPT_HELP_EFFECT:
        // usage_effect() and usage_format() do not return, so control cannot run on into the next
        // case.
        usage_effect(arg);
      case OPT_HELP_FORMAT:
        usage_format(arg);
      case OPT_PLOT:
        tul_get_effects_globals()->plot = (tul_plot_t)enum_option(arg, "plot", plot_methods);
        break;
      case OPT_REPLAY_GAIN:
        replay_gain_mode = enum_option(arg, "replay-gain", rg_modes);
        break;
      case OPT_VERSION:
        display_Tul_version(stdout);
        exit(0);
      case OPT_OUTPUT:
        break;  // accepted for compatibility; the argument has no function
      case OPT_EFFECTS_FILE:
        set_text(&effects_filename, arg);
        break;
      case OPT_TEMP:
        set_text(&globals->temp_directory, arg);
        break;
      case OPT_SINGLE_THREADED:
        globals->use_threads = false;
        break;
      case OPT_MULTI_THREADED:
        globals->use_threads = true;
        break;
      case OPT_NORM:
        // --norm turns on guarding as well. Its argument is optional: --norm=-3 stores "-3", while
        // plain --norm clears any level stored earlier.
        is_guarded = do_guarded_norm = true;
        set_text(&norm_level, arg);
        break;
      case OPT_MAGIC:
        if (tul_version_info()->flags & 2u)
          globals->use_magic = true;
        else
          tli_warn("this build of Tul does not include `magic'");
        break;
      case OPT_PLAY_RATE_ARG:
        set_text(&play_rate_arg, arg);
        break;
      case OPT_CLOBBER:
        no_clobber = false;
        break;
      case OPT_NO_CLOBBER:
        no_clobber = true;
        break;
      case OPT_DFT_MIN:
        // Base 0 means a leading zero selects octal: 010 is 8 and is accepted, while 08 is refused
        // because parsing stops at the 8.
        if (!parse_int(arg, 0, &i) || i < 8 || i > 16) {
          tli_fail("Min DFT size must be in range 8 to 16");
          fail_exit();
        }
        globals->dft_min_log2 = (size_t)i;
        break;

      case OPT_ADD_COMMENT:
        tul_append_comment(&f->oob.comments, arg);
        break;
      case OPT_COMMENT:
        // The empty entry added first is what separates --comment and --comment-file from
        // --add-comment, which appends its text alone. With an empty argument only that entry is
        // added.
        tul_append_comment(&f->oob.comments, "");
        if (*arg) tul_append_comment(&f->oob.comments, arg);
        break;
      case OPT_COMMENT_FILE:
        tul_append_comment(&f->oob.comments, "");
        read_comment_file(&f->oob.comments, arg);
        break;
      case OPT_ENDIAN:
        set_endian(f, enum_option(arg, "endian", endian_options));
        break;
      case OPT_NO_GLOB:
        f->literal_name = true;
        break;
      case OPT_IGNORE_LENGTH:
        f->signal.length = TUL_IGNORE_LENGTH;
        break;

      case 'm':
        combine_method = COMBINE_MIX;
        break;
      case 'M':
        combine_method = COMBINE_MERGE;
        break;
      case 'T':
        combine_method = COMBINE_MULTIPLY;
        break;
      case 'R':
        globals->repeatable = true;
        break;
      case 'S':
        show_progress = TUL_OPTION_YES;
        break;
      case 'q':
        show_progress = TUL_OPTION_NO;
        break;
      case 'D':
        no_dither = true;
        break;
      case 'G':
        is_guarded = true;
        break;
      case 'h':
        // Exits with status 0, so the -V case below is not reached from here.
        usage(nullptr);
      case 'V':
        if (!arg)
          ++globals->verbosity;
        else if (parse_int(arg, 10, &i) && i >= 0)
          globals->verbosity = (unsigned)i;
        else {
          // Set before reporting, since an earlier -V0 would lie below level 1, which the help
          // text gives for failure messages.
          globals->verbosity = 2;
          tli_fail("Verbosity value `%s' is not a non-negative integer", arg);
          fail_exit();
        }
        break;

      case 'b':
        if (!parse_int(arg, 10, &i) || i <= 0) {
          tli_fail("Bits value `%s' is not a positive integer", arg);
          fail_exit();
        }
        f->encoding.bits_per_sample = (unsigned)i;
        break;
      case 'c':
        if (!parse_int(arg, 10, &i) || i <= 0) {
          tli_fail("Channels value `%s' is not a positive integer", arg);
          fail_exit();
        }
        if (i > max_channels) {
          tli_fail("Channels value `%s' is too large (at most %lld)", arg, max_channels);
          fail_exit();
        }
        f->signal.channels = (unsigned)i;
        break;
      case 'C':
        if (!parse_real(arg, &d)) {
          tli_fail("Compression value `%s' is not a number", arg);
          fail_exit();
        }
        f->encoding.compression = d;
        break;
      case 'e':
        f->encoding.encoding = (tul_encoding_t)enum_option(arg, "encoding", encodings);
        // These encodings imply 8 bits, but a size given earlier with -b is kept. A later -b also
        // replaces the 8.
        if ((f->encoding.encoding == TUL_ENCODING_ULAW || f->encoding.encoding == TUL_ENCODING_ALAW) &&
            f->encoding.bits_per_sample == 0)
          f->encoding.bits_per_sample = 8;
        break;
      case 'r': {
        // Accepts a positive number with an optional k for thousands: 44.1k and 44.1 k both give
        // 44100, while 0, -8000 and 44.1kk fail.
        bool ok = parse_double(arg, &d, &rest) && std::isfinite(d) && d > 0;
        if (ok) {
          while (isspace((unsigned char)*rest)) ++rest;
          if (*rest == 'k') {
            d *= 1000;
            ++rest;
          }
          // The second finiteness test is for the multiplication: 1e308 is finite but 1e308k
          // overflows to infinity.
          ok = only_blanks(rest) && std::isfinite(d);
        }
        if (!ok) {
          tli_fail("Rate value `%s' is not a positive number", arg);
          fail_exit();
        }
        f->signal.rate = d;
        break;
      }
      case 't':
        // One leading dot is dropped, so .wav and wav select the same type.
        set_text(&f->filetype, arg[0] == '.' ? arg + 1 : arg);
        break;
      case 'v':
        if (!parse_real(arg, &d)) {
          tli_fail("Volume value `%s' is not a number", arg);
          fail_exit();
        }
        // Records that a volume was given explicitly, which the factor alone cannot show. Negative
        // factors are valid and only reported.
        uservolume = true;
        if (d < 0) tli_report("Volume adjustment is negative; this will result in a phase change");
        f->volume_factor = d;
        break;
      case 'N':
        f->encoding.reverse_nibbles = TUL_OPTION_YES;
        break;
      case 'X':
        f->encoding.reverse_bits = TUL_OPTION_YES;
        break;
      case 'B':
        set_endian(f, ENDIAN_BIG);
        break;
      case 'L':
        set_endian(f, ENDIAN_LITTLE);
        break;
      case 'x':
        set_endian(f, ENDIAN_SWAP);
        break;

      default:  // '?' or ':': the scanner has said why
        usage("invalid option");
    }
  }
}

// ---------------------------------------------------------------------------
// Effects file: every line is a chain of its own

void read_user_effects(const char *filename) {
  FILE *file = fopen(filename, "r");
  // Saved at once, because the chain calls below run before the message is printed and may change
  // errno.
  int open_errno = errno;

  // The effects file replaces the chains of the command line.
  free_eff_chains();
  add_eff_chain();

  if (!file) {
    tli_fail("Cannot open effects file `%s': %s", filename, strerror(open_errno));
    fail_exit();
  }
  tli_report("Reading effects from file `%s'", filename);

  size_t size = 1024;
  char *line = (char *)tli_malloc(size);
  bool last_was_colon = false;
  bool read_error = false;
  for (;;) {
    // One line; the buffer grows while a read fills it without reaching the line end.
    size_t len = 0;
    bool complete = false, bad = false;
    // Each pass continues at line + len, over the previous terminator. With 1024 bytes a long line
    // first yields 1023 characters, so len + 1 equals size, the buffer grows to 2048 and reading
    // goes on in the same line.
    while (fgets(line + len, (int)(size - len), file)) {
      len += strlen(line + len);
      if (len && line[len - 1] == '\n') {
        line[len - 1] = '\0';
        complete = true;
        break;
      }
      if (len + 1 < size) {  // stopped short: end of input without a line end, or a NUL
        bad = true;
        break;
      }
      size += 1024;
      line = (char *)tli_realloc(line, size);
    }
    if (!complete) {
      if (ferror(file)) {
        read_error = true;
        break;
      }
      // Each line, the last included, must end with a newline. bad is tested besides len because a
      // line starting with a NUL leaves len at 0 and would otherwise pass for the end of the file.
      if (bad || len) {
        tli_fail("Error reading effects file `%s' (not a text file?)", filename);
        free(line);
        fclose(file);
        fail_exit();
      }
      break;  // end of the file
    }
    int argc;
    char **argv = strtoargv(line, &argc);
    // Describes the latest line only, so it is recomputed for blank lines too and tells, after the
    // loop, whether the file ended in a lone colon.
    last_was_colon = argc == 1 && strcmp(argv[0], ":") == 0;
    if (argc) {
      // Only the first word is checked here, before parse_effects() is given the line; a lone or
      // leading colon is allowed.
      if (!tul_find_effect(argv[0]) && !is_pseudo_effect(argv[0]) && strcmp(argv[0], ":") != 0) {
        tli_fail("Cannot find an effect called `%s'.", argv[0]);
        free(argv);
        free(line);
        fclose(file);
        fail_exit();
      }
      // The index still refers to whatever argument array was scanned before, so it goes back to
      // the first word of this one.
      optstate.ind = 0;
      parse_effects(argc, argv);
      // A line that put no effects in the current chain leaves it open, and the next line fills it
      // instead of starting after an empty one.
      if (nuser_effects[eff_chain_count] > 0) add_eff_chain();
    }
    // Only the array is released; the words lie in line, which the next read overwrites.
    free(argv);
  }
  // Taken before free() and fclose(), either of which could replace the cause of a read error.
  int read_errno = errno;
  free(line);
  fclose(file);
  if (read_error) {
    tli_fail("Error reading effects file `%s': %s", filename, strerror(read_errno));
    fail_exit();
  }
  if (last_was_colon || eff_chain_count == 0)
    ++eff_chain_count;  // the empty chain at the end counts as a chain
  else {
    // The chain left open after the last line has no effects and is not counted. Its argument
    // array is released, and the pointer and size are cleared so that nothing refers to the freed
    // memory.
    free(user_effargs[eff_chain_count]);
    user_effargs[eff_chain_count] = nullptr;
    user_effargs_size[eff_chain_count] = 0;
  }
}

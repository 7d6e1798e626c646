// Process-wide settings, message dispatch, error texts, version, library start and end,
// anonymous temporary files.
#define TUL_MODULE "libtul"
#include "tul_i.h"

#include <cmath>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <new>

static void default_output_message_handler(unsigned level, const char *filename, const char *fmt,
                                           va_list ap);

static tul_globals_t tul_globals = {
    2,                               // verbosity
    default_output_message_handler,  // output_message_handler
    false,                           // repeatable
    8192,                            // bufsiz
    0,                               // input_bufsiz
    0,                               // random_state
    nullptr,                         // stdin_in_use_by
    nullptr,                         // stdout_in_use_by
    nullptr,                         // subsystem
    nullptr,                         // temp_directory
    false,                           // use_magic
    false,                           // use_threads
    10,                              // dft_min_log2
};

static tul_effects_globals_t tul_effects_globals = {tul_plot_off, &tul_globals};

tul_globals_t *tul_get_globals(void) { return &tul_globals; }
tul_effects_globals_t *tul_get_effects_globals(void) { return &tul_effects_globals; }

// ---------------------------------------------------------------------------
// Messages

// Shows the module's base name, then the message, when the verbosity allows the level.
static void default_output_message_handler(unsigned level, const char *filename, const char *fmt,
                                           va_list ap) {
  if (tul_globals.verbosity < level) return;
  char base[128];
  tul_basename(base, sizeof base, filename ? filename : "");
  fprintf(stderr, "%s: ", base);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

static void dispatch(unsigned level, const char *fmt, va_list ap) {
  tul_output_message_handler_t handler = tul_globals.output_message_handler;
  if (handler) handler(level, tul_globals.subsystem, fmt, ap);
}

#define TLI_LEVEL_FN(name, level)      \
  void name(const char *fmt, ...) {    \
    va_list ap;                        \
    va_start(ap, fmt);                 \
    dispatch(level, fmt, ap);          \
    va_end(ap);                        \
  }

TLI_LEVEL_FN(tli_fail_impl, 1)
TLI_LEVEL_FN(tli_warn_impl, 2)
TLI_LEVEL_FN(tli_report_impl, 3)
TLI_LEVEL_FN(tli_debug_impl, 4)
TLI_LEVEL_FN(tli_debug_more_impl, 5)
TLI_LEVEL_FN(tli_debug_most_impl, 6)

void tli_fail_errno(tul_format_t *ft, int code, const char *fmt, ...) {
  ft->error_code = code;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ft->error_text, sizeof ft->error_text, fmt, ap);
  va_end(ap);
}

int tli_check_header_fields(tul_format_t *ft, double max_rate, unsigned max_channels) {
  // The type as the output was named (ogg, nist), else the handler's own name.
  const char *type = ft->filetype && *ft->filetype                     ? ft->filetype
                     : ft->handler.names && ft->handler.names[0] ? ft->handler.names[0]
                                                                 : "";
  const double rate = std::floor(ft->signal.rate + 0.5);  // as the writers store it
  if (!(rate >= 1 && rate <= max_rate)) {
    tli_fail_errno(ft, TUL_E_FORMAT,
                   "a .%s header cannot hold a sample rate of %.15g Hz (1 to %.0f Hz)", type,
                   ft->signal.rate, max_rate);
    return TUL_EOF;
  }
  if (max_channels && (ft->signal.channels < 1 || ft->signal.channels > max_channels)) {
    tli_fail_errno(ft, TUL_E_FORMAT, "a .%s header cannot hold %u channels (1 to %u)", type,
                   ft->signal.channels, max_channels);
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Errors, version, names

const char *tul_strerror(int code) {
  static const char *const texts[] = {
      "Invalid Audio Header",   "Unsupported data format", "Can't allocate memory",
      "Operation not permitted", "Operation not supported", "Invalid argument",
  };
  if (code < TUL_E_HEADER) return strerror(code);
  if (code <= TUL_E_INVAL) return texts[code - TUL_E_HEADER];
  return "Unknown error";
}

const char *tul_version(void) {
  static char text[20];
  snprintf(text, sizeof text, "%d.%d.%d", (int)((TUL_LIB_VERSION_CODE >> 16) & 0xff),
           (int)((TUL_LIB_VERSION_CODE >> 8) & 0xff), (int)(TUL_LIB_VERSION_CODE & 0xff));
  return text;
}

// The build passes the compiler's identification in TUL_COMPILER.
#ifdef TUL_COMPILER
#define TLI_COMPILER_TEXT TUL_COMPILER
#elif defined(__VERSION__)
#define TLI_COMPILER_TEXT __VERSION__
#else
#define TLI_COMPILER_TEXT "unknown"
#endif

const tul_version_info_t *tul_version_info(void) {
  static char arch[30];
  static tul_version_info_t info = {
      sizeof(tul_version_info_t),
      1,  // pipes and URL inputs; no content-type library, threads or memory streams
      TUL_LIB_VERSION_CODE,
      nullptr,
      nullptr,
      nullptr,  // no build time: a build of the same sources gives the same binary
      nullptr,
      TLI_COMPILER_TEXT,
      nullptr,
  };
  if (!info.version) {
    info.version = tul_version();
    const uint16_t probe = 1;
    const bool little = *(const unsigned char *)&probe == 1;
    snprintf(arch, sizeof arch, "%lu%lu%lu%lu %lu%lu %lu%lu %c %s", (unsigned long)sizeof(char),
             (unsigned long)sizeof(short), (unsigned long)sizeof(long),
             (unsigned long)sizeof(long long), (unsigned long)sizeof(float),
             (unsigned long)sizeof(double), (unsigned long)sizeof(void *),
             (unsigned long)sizeof(void (*)(void)), little ? 'L' : 'B',
             (info.flags & 4) ? "OMP" : "");
    info.arch = arch;
  }
  return &info;
}

size_t tul_basename(char *dst, size_t size, const char *path) {
  if (!dst || !size) return 0;
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char *dot = strrchr(base, '.');
  size_t len = dot ? (size_t)(dot - base) : strlen(base);
  if (len > size - 1) len = size - 1;
  memcpy(dst, base, len);
  dst[len] = '\0';
  return len;
}

// ---------------------------------------------------------------------------
// Library start and end

int tul_init(void) {
  // Allocation failure inside standard containers ends the process like any other.
  std::set_new_handler(tli_out_of_memory);
  return tli_effects_init();
}

int tul_quit(void) {
  tul_format_quit();
  return tli_effects_quit();
}

// ---------------------------------------------------------------------------
// Temporary files

// On failure errno holds the reason: the debug message, whose printer may touch errno,
// comes between the call and the caller's report.
FILE *tli_tmpfile(void) {
  const char *dir = tul_globals.temp_directory;
  if (dir && *dir) {
    static const char pattern[] = "/libTul.tmp.XXXXXX";
    size_t dirlen = strlen(dir);
    char *name = (char *)tli_malloc(dirlen + sizeof pattern);
    memcpy(name, dir, dirlen);
    memcpy(name + dirlen, pattern, sizeof pattern);
    const int fd = mkstemp(name);  // creates the file with mode 0600
    const int why = errno;
    tli_debug("mkstemp, name=%s (unlinked)", name);
    if (fd >= 0) unlink(name);  // the file lives only as long as it is open
    tli_free(name);
    if (fd < 0) {
      errno = why;
      return nullptr;
    }
    FILE *f = fdopen(fd, "w+b");
    if (!f) {
      const int fdopen_why = errno;
      close(fd);
      errno = fdopen_why;
    }
    return f;
  }
  tli_debug("tmpfile()");
  return tmpfile();
}

// The private interface shared by the library's modules, format handlers and effects.
#pragma once

#include "tul.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <type_traits>

// Every source file names its module before including this header:
//   #define TUL_MODULE "wav"
// so that messages carry the module name whatever the file is called.
#ifndef TUL_MODULE
#define TUL_MODULE "libtul"
#endif

// ---------------------------------------------------------------------------
// Messages

void tli_fail_impl(const char *fmt, ...) TUL_PRINTF(1, 2);
void tli_warn_impl(const char *fmt, ...) TUL_PRINTF(1, 2);
void tli_report_impl(const char *fmt, ...) TUL_PRINTF(1, 2);
void tli_debug_impl(const char *fmt, ...) TUL_PRINTF(1, 2);
void tli_debug_more_impl(const char *fmt, ...) TUL_PRINTF(1, 2);
void tli_debug_most_impl(const char *fmt, ...) TUL_PRINTF(1, 2);

#define tli_message_(level_fn, ...) (tul_get_globals()->subsystem = TUL_MODULE, level_fn(__VA_ARGS__))
#define tli_fail(...) tli_message_(tli_fail_impl, __VA_ARGS__)
#define tli_warn(...) tli_message_(tli_warn_impl, __VA_ARGS__)
#define tli_report(...) tli_message_(tli_report_impl, __VA_ARGS__)
#define tli_debug(...) tli_message_(tli_debug_impl, __VA_ARGS__)
#define tli_debug_more(...) tli_message_(tli_debug_more_impl, __VA_ARGS__)
#define tli_debug_most(...) tli_message_(tli_debug_most_impl, __VA_ARGS__)

// Effects speak with their own name as module, whatever file they live in.
#define tli_eff_message_(effp, level_fn, ...) \
  (tul_get_globals()->subsystem = (effp)->handler.name, level_fn(__VA_ARGS__))
#define tli_effect_fail(effp, ...) tli_eff_message_(effp, tli_fail_impl, __VA_ARGS__)
#define tli_effect_warn(effp, ...) tli_eff_message_(effp, tli_warn_impl, __VA_ARGS__)
#define tli_effect_report(effp, ...) tli_eff_message_(effp, tli_report_impl, __VA_ARGS__)
#define tli_effect_debug(effp, ...) tli_eff_message_(effp, tli_debug_impl, __VA_ARGS__)
#define tli_effect_debug_more(effp, ...) tli_eff_message_(effp, tli_debug_more_impl, __VA_ARGS__)
#define tli_effect_debug_most(effp, ...) tli_eff_message_(effp, tli_debug_most_impl, __VA_ARGS__)

void tli_fail_errno(tul_format_t *ft, int code, const char *fmt, ...) TUL_PRINTF(3, 4);
// For a writer: fails (giving the value; the caller names the file) unless the output's rate, rounded as
// headers store it, is from 1 to max_rate and its channel count from 1 to max_channels (not
// checked when max_channels is 0).
int tli_check_header_fields(tul_format_t *ft, double max_rate, unsigned max_channels);
// The largest value a 32-bit size field of a .wav header being written may hold (2^32 - 1);
// past it the writer goes 64-bit (RF64). Lowered only by tests, to make such files small.
extern uint64_t tli_wav_size_limit;

FILE *tli_tmpfile(void);

// ---------------------------------------------------------------------------
// Allocation: never returns null; exhaustion ends the process with status 2.

void *tli_malloc(size_t size);
// Reports "out of memory" and ends the process with status 2.
[[noreturn]] void tli_out_of_memory(void);
void *tli_calloc(size_t count, size_t size);
void *tli_realloc(void *ptr, size_t size);
char *tli_strdup(const char *s);
#define tli_free(p) free(p)

// ---------------------------------------------------------------------------
// Option scanner

typedef struct tli_option_t {
  const char *name;
  int has_arg;  // 0 none, 1 required, 2 optional
  int *flag;
  int val;
} tli_option_t;

#define TLI_GETOPT_FLAG_ERR 1
#define TLI_GETOPT_FLAG_MINUS 2

typedef struct tli_getopt_t {
  int argc;
  char *const *argv;
  const char *shortopts;
  const tli_option_t *longopts;
  int flags;
  const char *curpos;
  int ind;
  int opt;
  const char *arg;
  int lngind;
} tli_getopt_t;

tli_getopt_t *tli_getopt_init(int argc, char *const *argv, const char *shortopts,
                              const tli_option_t *longopts, int flags, int first,
                              tli_getopt_t *state);
int tli_getopt(tli_getopt_t *state);

// ---------------------------------------------------------------------------
// Enumerations, number formatting, strings, optional libraries

typedef struct tli_enum_item {
  const char *text;
  int value;
} tli_enum_item;

#define TLI_ENUM_ITEM(prefix, item) {#item, prefix##item},
#define TLI_FIND_ENUM_CASE_SENSITIVE 1

const tli_enum_item *tli_find_enum_text(const char *text, const tli_enum_item *items, int flags);
const tli_enum_item *tli_find_enum_value(int value, const tli_enum_item *items);
int tli_enum_option(int c, const char *arg, const tli_enum_item *items);

const char *tli_sigfigs3(double number);
const char *tli_sigfigs3p(double percentage);

int tli_strcasecmp(const char *s1, const char *s2);
int tli_strncasecmp(const char *s1, const char *s2, size_t n);
bool tli_strends(const char *str, const char *end);
const char *tli_find_file_extension(const char *pathname);
char *tli_cat_comments(tul_comments_t comments);

typedef void (*tli_dlptr)(void);
typedef struct tli_dlfunction_info {
  const char *name;
  tli_dlptr static_func;
  tli_dlptr stub_func;
} tli_dlfunction_info;
typedef void *tli_dlhandle;
int tli_open_dllibrary(int show_error_on_failure, const char *library_description,
                       const char *const library_names[], const tli_dlfunction_info functions[],
                       tli_dlptr selected_functions[], tli_dlhandle *pdl);
void tli_close_dllibrary(tli_dlhandle dl);

// Private state of handlers and effects is zero-filled and byte-copied by the framework, so
// it must be plain data. A record names its private size through tli_priv_size<T>(), which
// refuses any other type; handler code reaches the state through tli_priv<T>().
template <class T>
inline constexpr bool tli_is_plain_priv_v =
    std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;

#define TLI_PLAIN_PRIV(T) static_assert(tli_is_plain_priv_v<T>, #T " must be plain data")

template <class T> constexpr size_t tli_priv_size() {
  static_assert(tli_is_plain_priv_v<T>, "private state must be plain data");
  return sizeof(T);
}

template <class T> inline T *tli_priv(tul_effect_t *effp) {
  static_assert(tli_is_plain_priv_v<T>, "private state must be plain data");
  return static_cast<T *>(effp->priv);
}

template <class T> inline T *tli_priv(tul_format_t *ft) {
  static_assert(tli_is_plain_priv_v<T>, "private state must be plain data");
  return static_cast<T *>(ft->priv);
}

// An effect that is another effect under a new name (norm is gain -n, oops is a remix):
// the base record with the name, usage and argument parser replaced. Call it from the new
// entry function through a function-local static, so the base record is complete first.
tul_effect_handler_t tli_effect_alias(const tul_effect_handler_t *base, const char *name,
                                      const char *usage,
                                      int (*getopts)(tul_effect_t *, int, char *[]));

// The entry functions of every registered handler, declared once from the registries.
#define TUL_EFFECT(name) const tul_effect_handler_t *tli_##name##_effect_fn(void);
#include "effects_registry.h"
#undef TUL_EFFECT
#define TUL_FORMAT(name) const tul_format_handler_t *tli_##name##_format_fn(void);
#include "formats_registry.h"
#undef TUL_FORMAT

#define TUL_ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

// ---------------------------------------------------------------------------
// The rest of the private interface, one header per module.
#include "formats_i.h"       // byte I/O and raw sample codecs
#include "formats_detect.h"  // type detection, byte-order resolution, output negotiation
#include "input_pipes.h"     // opening files, commands and URLs; stream buffers
#include "effects_i.h"   // effect argument parsing and shared effect helpers
#include "dsp.h"         // FFT, windows, FIR design

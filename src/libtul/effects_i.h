// Helpers shared by effects: usage failures, time/position/frequency parsing, wave tables,
// auxiliary input files, and the chain engine's entry points that effects may call.
// Included by tul_i.h; do not include directly.
#pragma once

#include "tul.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct tli_enum_item;

// ---------------------------------------------------------------------------
// Usage

// Fails with "usage: <usage text>" (or "this effect takes no parameters"), reported with the
// effect's name as module. Always returns TUL_EOF, so getopts can `return tli_usage(effp);`.
int tli_usage(tul_effect_t *effp);

// Joins n lines with "\n" into *usage on the first call (while *usage is null) and returns it;
// later calls return the stored text. Typical use in an entry function:
//   static char *usage; handler.usage = tli_usage_lines(&usage, lines, TUL_ARRAY_LEN(lines));
const char *tli_usage_lines(char **usage, const char *const *lines, size_t n);

// A parameter that must be a number within [lo, hi] and the whole of arg: true with *value
// set, else false after the failure "parameter `NAME' must be between LO and HI" (also for a
// null arg). Not-a-number is never within range.
bool tli_parameter_in_range(tul_effect_t *effp, const char *arg, const char *name, double lo,
                            double hi, double *value);

// ---------------------------------------------------------------------------
// Numeric parameters, derived lengths and rounding

// One of a run of optional numeric parameters: when *argc > 0 and **argv begins with a number,
// that argument is consumed and must be, as a whole, a finite number from lo to hi, stored in
// *value; otherwise fails with "parameter `<name>' must be between <lo> and <hi>" and returns
// TUL_EOF (the caller then fails through tli_usage). An argument that does not begin with a
// number is left for the next parameter and *value keeps its default.
int tli_numeric_parameter(tul_effect_t *effp, int *argc, char ***argv, const char *name,
                          double lo, double hi, double *value);

// A run of optional numeric parameters in their order, each read as by tli_numeric_parameter;
// TUL_EOF at the first that fails.
struct tli_numeric_param_t {
  const char *name;
  double lo, hi;
  double *value;
};
int tli_numeric_parameters(tul_effect_t *effp, int *argc, char ***argv,
                           const tli_numeric_param_t *params, size_t n);

// The most entries of a delay line, ring or modulation table that an effect sizes from the
// rate and its arguments.
inline constexpr uint64_t TLI_MAX_EFFECT_TABLE = uint64_t(1) << 25;

// A delay line or table length worked out in double precision (already rounded as the effect
// wants; truncated here): succeeds with it in *out when it is from 1 to TLI_MAX_EFFECT_TABLE,
// else fails with "<what> of <n> samples is out of range (1 to <max>)" and returns false.
bool tli_table_length(tul_effect_t *effp, const char *what, double length, size_t *out);

// Rounds half away from zero to a sample; values from 2^31 - 0.5 up, and from -2^31 - 0.5
// down, saturate and are counted in clips. NaN gives 0.
// Without branches: the sign of audio is not predictable, and the loops can vectorise.
inline tul_sample_t tli_round_clip(double d, uint64_t &clips) {
  const bool high = d >= 2147483647.5, low = d <= -2147483648.5;
  clips += high | low;
  double e = d + std::copysign(0.5, d);
  e = high ? 2147483647.0 : e;
  e = low ? -2147483648.0 : e;
  e = d != d ? 0 : e;
  return (tul_sample_t)e;
}

// ---------------------------------------------------------------------------
// Chain engine entry points for effects

// The default flow: copies min(*isamp, *osamp) samples and reports that count for both.
int tli_flow_copy(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf,
                  size_t *isamp, size_t *osamp);

// Asks the engine to call flow only when at least imin input samples are pending. Fails with
// "tul_bufsiz not big enough" and returns TUL_EOF when one channel's segment cannot hold them.
int tli_effect_set_imin(tul_effect_t *effp, size_t imin);

// ---------------------------------------------------------------------------
// Times and positions
//
// Both return a pointer to the first character after the parsed expression, or null when the
// text does not parse (also for non-finite numbers and counts that do not fit in 64 bits).
// Counts are frames (one sample per channel) at the given rate.

// A sum/difference of terms, each a time ("1:30", "1.5", "2t") or a sample count ("1000s",
// "1e3" when def is 's'). def is the default unit of a bare number: 't' time, 's' samples.
// *samples is set only on success.
const char *tli_parsesamples(double rate, const char *str, uint64_t *samples, int def);

// A position: an optional anchor '=' (from the start), '+' (after latest) or '-' (before end)
// followed by an expression with default unit 't'. def_anchor is the anchor when the text has
// none. With samples null only the syntax is checked. With end == TUL_UNKNOWN_LEN and anchor
// '-', only "-0" is accepted and *samples is set to TUL_UNKNOWN_LEN.
const char *tli_parseposition(double rate, const char *str, uint64_t *samples, uint64_t latest,
                              uint64_t end, int def_anchor);

// ---------------------------------------------------------------------------
// Notes and frequencies

// A note name ("A", "C#5", "Bb3") as semitones from A4; INT_MAX (and *end_ptr = text) when
// the text does not start with 'A'...'G'. end_ptr may be null.
int tli_parse_note(const char *text, char **end_ptr);

// A frequency in Hz: a number with optional 'k' suffix, a note name, or '%' followed by a
// number of semitones from A4. Notes use just intonation in `key` (semitones from A4) unless key
// is INT_MAX (equal temperament). Returns -1 on failure (no number, negative, not finite).
double tli_parse_frequency_k(const char *text, char **end_ptr, int key);
#define tli_parse_frequency(text, end_ptr) tli_parse_frequency_k(text, end_ptr, INT_MAX)

// The frequency of a note (semitones from A4, fractions allowed), equal-tempered when key is
// INT_MAX, else just intonation in that key.
double calc_note_freq(double note, int key);

// ---------------------------------------------------------------------------
// Wave tables

typedef enum { TLI_WAVE_SINE = 0, TLI_WAVE_TRIANGLE = 1 } tli_wave_t;
typedef enum { TLI_SHORT = 0, TLI_INT = 1, TLI_FLOAT = 2, TLI_DOUBLE = 3 } tli_data_t;

// "SINE" 0, "TRIANGLE" 1, null-terminated (for tli_find_enum_text).
const struct tli_enum_item *tli_get_wave_enum(void);

// Fills table (table_size entries of data_type: int16_t, int32_t, float or double) with one
// period of the wave between min and max, starting at phase radians (any sign). Returns
// TUL_SUCCESS, or TUL_EOF for a table size of 0 (nothing is stored).
int tli_generate_wave_table(tli_wave_t wave_type, tli_data_t data_type, void *table,
                            size_t table_size, double min, double max, double phase);

// ---------------------------------------------------------------------------
// Auxiliary input files

// Opens name ("r" when text_mode, else "rb"); a null name or "-" hands out standard input, once
// per process. Failures are reported with the effect's name and give null. A stream other than
// stdin is closed by the caller with fclose.
FILE *tli_open_input_file(tul_effect_t *effp, const char *name, bool text_mode);

// ---------------------------------------------------------------------------
// Temporary sample stores: an effect that must see its whole input before giving any output
// keeps the samples as they came, in the machine's byte order, in an anonymous temporary file.

// tli_tmpfile, failing with "can't create temporary file: <reason>" when it gives null.
FILE *tli_effect_tmpfile(tul_effect_t *effp);

// Appends n samples; false after the failure "error writing temporary file: <reason>".
bool tli_effect_store(tul_effect_t *effp, FILE *f, const tul_sample_t *buf, size_t n);

// Reads up to *n samples, setting *n to the number read (fewer at the end of the file).
// TUL_SUCCESS, or TUL_EOF after the failure "error reading temporary file: <reason>" (the
// samples read before the error are still counted in *n).
int tli_effect_load(tul_effect_t *effp, FILE *f, tul_sample_t *buf, size_t *n);

// ---------------------------------------------------------------------------
// Library start-up and shut-down of the effects framework (called by tul_init and tul_quit).
int tli_effects_init(void);
int tli_effects_quit(void);

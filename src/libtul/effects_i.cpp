// Helpers shared by effects: usage failures, time, position, note and frequency parsing, wave
// tables and auxiliary input files.
#define TUL_MODULE "effects_i"
#include "tul_i.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

// ---------------------------------------------------------------------------
// Usage

int tli_usage(tul_effect_t *effp) {
  if (effp->handler.usage)
    tli_effect_fail(effp, "usage: %s", effp->handler.usage);
  else
    tli_effect_fail(effp, "this effect takes no parameters");
  return TUL_EOF;
}

const char *tli_usage_lines(char **usage, const char *const *lines, size_t n) {
  if (!*usage) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      // The separator goes before each line but the first, so the joined text has no trailing
      // newline.
      if (i) text += '\n';
      text += lines[i];
    }
    *usage = tli_strdup(text.c_str());
  }
  return *usage;
}

bool tli_parameter_in_range(tul_effect_t *effp, const char *arg, const char *name, double lo,
                            double hi, double *value) {
  char *end = nullptr;
  const double d = arg ? strtod(arg, &end) : NAN;
  // The end == arg test refuses text that holds no number, and *end refuses anything left after
  // it, as in "5x". The range test is written as a negation because a NaN fails both comparisons
  // and must be refused too.
  if (!arg || end == arg || *end || !(d >= lo && d <= hi)) {
    tli_effect_fail(effp, "parameter `%s' must be between %g and %g", name, lo, hi);
    return false;
  }
  *value = d;
  return true;
}

// ---------------------------------------------------------------------------
// Numeric parameters and derived lengths

int tli_numeric_parameter(tul_effect_t *effp, int *argc, char ***argv, const char *name,
                          double lo, double hi, double *value) {
  if (*argc <= 0) return TUL_SUCCESS;
  char *end;
  const double d = strtod(**argv, &end);
  // An empty argument ends here as well, since strtod consumes nothing from it.
  if (end == **argv) return TUL_SUCCESS;
  // strtod reads "nan" and "inf" too: the range test refuses them.
  if (*end || !(d >= lo && d <= hi) || !std::isfinite(d)) {
    tli_effect_fail(effp, "parameter `%s' must be between %g and %g", name, lo, hi);
    return TUL_EOF;
  }
  *value = d;
  // The caller's argument list moves on only after the value is accepted, so after a failure it
  // still points at the refused argument.
  --*argc, ++*argv;
  return TUL_SUCCESS;
}

int tli_numeric_parameters(tul_effect_t *effp, int *argc, char ***argv,
                           const tli_numeric_param_t *params, size_t n) {
  // Values stored by earlier entries stay in place when a later one fails. An argument that is not
  // a number passes through every remaining entry unread and is left to the caller.
  for (size_t i = 0; i < n; ++i)
    if (tli_numeric_parameter(effp, argc, argv, params[i].name, params[i].lo, params[i].hi,
                              params[i].value) != TUL_SUCCESS)
      return TUL_EOF;
  return TUL_SUCCESS;
}

bool tli_table_length(tul_effect_t *effp, const char *what, double length, size_t *out) {
  // The upper bound is exclusive and one above the limit because the length is truncated
  // afterwards: 33554432.9 is accepted as 33554432, while 0.9 is refused. A NaN fails the
  // comparison and is refused.
  if (!(length >= 1 && length < (double)TLI_MAX_EFFECT_TABLE + 1)) {
    // The length is truncated for the message because %.0f rounds: 0.9 would otherwise be reported
    // as 1, which looks like a valid length.
    tli_effect_fail(effp, "%s of %.0f samples is out of range (1 to %llu)", what,
                    std::isfinite(length) ? std::trunc(length) : length,
                    (unsigned long long)TLI_MAX_EFFECT_TABLE);
    return false;
  }
  *out = (size_t)length;
  return true;
}

// ---------------------------------------------------------------------------
// Times and positions

namespace {

// UINT64_MAX has no exact double and would round up to this value, so the bound must be exclusive.
// Casting a double at or above it to uint64_t is undefined.
constexpr double two_to_64 = 18446744073709551616.0;

// The count a double stands for, if it is finite, not negative and fits in 64 bits.
bool to_count(double v, uint64_t *out) {
  if (!std::isfinite(v) || v < 0 || v >= two_to_64) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// One term: a time or a sample count. Returns the end of what was parsed, or null.
const char *parse_term(double rate, const char *term, const char *term_end, int def,
                       uint64_t *value) {
  bool has_colon = false, has_dot = false, has_e = false;
  for (const char *c = term; c < term_end; ++c) {
    has_colon |= *c == ':';
    has_dot |= *c == '.';
    has_e |= *c == 'e';
  }
  // parse_expression refuses an empty term before calling, so there is a last character to read.
  char last = term_end[-1];
  // A colon, or a point without an exponent, makes a time whatever the default unit. With def 's',
  // "1.5" is a time and "1e3" a count; with def 't', "100" is a time and "100s" a count. "1.5e3s"
  // is a count of 1500.
  bool is_time = has_colon || (has_dot && !has_e) || last == 't' || (def == 't' && last != 's');
  char *end;
  if (!is_time) {
    double v = strtod(term, &end);
    // Adding a half before the truncation in to_count rounds a fractional count to the nearest
    // sample.
    if (end == term || !to_count(v + 0.5, value)) return nullptr;
    if (*end == 's') ++end;
    return end;
  }
  if (has_e) return nullptr;
  const char *p = term;
  uint64_t v = 0;
  if (*p != '.') {
    // Up to three fields separated by colons are folded into v, which is held in samples
    // throughout. For "1:30" at 44100, the 1 gives 44100, the colon makes it 2646000, and 30 more
    // seconds give 3969000.
    for (int i = 0; i < 3; ++i) {
      errno = 0;
      long number = strtol(p, &end, 10);
      // Only the first field must have digits. After a colon the field may be empty, so "1:.5" is
      // one minute and a half second.
      if (end == p) {
        if (i == 0) return nullptr;
        break;
      }
      // strtol takes a sign and does not know where the term ends, so in "1:-5" it would read the
      // -5 that follows the term.
      if (errno == ERANGE || number < 0) return nullptr;
      p = end;
      if (!to_count(std::floor(static_cast<double>(v) + static_cast<double>(number) * rate), &v))
        return nullptr;
      if (i == 2 || *p != ':') break;
      ++p;
      // The check has to come before the multiplication, because unsigned overflow would wrap
      // silently to a small position.
      if (v > UINT64_MAX / 60) return nullptr;
      v *= 60;
    }
  }
  if (*p == '.') {
    // Parsing starts at the point itself, so a point without digits, as in "5.", is refused. The
    // fraction is rounded to the nearest sample, whereas the whole fields above are rounded down.
    double fraction = strtod(p, &end);
    if (end == p || !std::isfinite(fraction)) return nullptr;
    p = end;
    if (!to_count(std::floor(static_cast<double>(v) + fraction * rate + 0.5), &v)) return nullptr;
  }
  if (*p == 't') ++p;
  *value = v;
  return p;
}

// A sequence of terms joined by '+' or '-', combined into *result starting with operator op.
const char *parse_expression(double rate, const char *str, uint64_t *result, int def, int op) {
  static const char term_chars[] = "0123456789:.ets";
  uint64_t total = *result;
  for (;;) {
    while (*str == ' ') ++str;
    // The test for the terminating null must come first: strchr also finds the null that ends
    // term_chars, and the scan would run past the end of the text.
    const char *term_end = str;
    while (*term_end && strchr(term_chars, *term_end)) ++term_end;
    if (term_end == str) return nullptr;
    uint64_t value;
    const char *end = parse_term(rate, str, term_end, def, &value);
    // The number parsers may stop short of the term, as at the 's' of "1.5s", or read beyond it,
    // as in "1e-3" where the scan stops at '-'. Both cases are refused here.
    if (end != term_end) return nullptr;
    if (op == '+') {
      if (value > UINT64_MAX - total) return nullptr;
      total += value;
    } else {
      // Subtraction stops at zero at each step, so order matters: "1000s-2000s+5s" gives 5, not a
      // negative intermediate result.
      total = value > total ? 0 : total - value;
    }
    // Any other character ends the expression and is left for the caller to judge through the
    // returned pointer.
    if (*end != '+' && *end != '-') {
      *result = total;
      return end;
    }
    op = *end;
    str = end + 1;
  }
}

}  // namespace

const char *tli_parsesamples(double rate, const char *str, uint64_t *samples, int def) {
  uint64_t value = 0;
  const char *end = parse_expression(rate, str, &value, def, '+');
  // The sum is built in a local variable, so the caller's count survives a failed parse.
  if (end) *samples = value;
  return end;
}

const char *tli_parseposition(double rate, const char *str, uint64_t *samples, uint64_t latest,
                              uint64_t end, int def_anchor) {
  if (def_anchor != '=' && def_anchor != '+' && def_anchor != '-') return nullptr;
  int anchor = def_anchor;
  if (*str == '=' || *str == '+' || *str == '-') anchor = *str++;
  int op = anchor == '=' ? '+' : anchor;
  // A second sign sets the direction apart from the anchor: "+-200s" means 200 samples before
  // latest. After '=' a sign is not taken here, so parse_expression finds an empty term and
  // refuses it.
  if (anchor != '=' && (*str == '+' || *str == '-')) op = *str++;

  // With a rate of 0 each time term counts as zero samples, so a syntax check needs no real rate
  // and long times cannot fail for their size.
  if (!samples) {
    uint64_t scratch = 0;
    return parse_expression(0., str, &scratch, 't', op);
  }
  // The anchor is the starting total to which the expression is applied. With latest at 1000,
  // "+200s" gives 1200 and "+-200s" gives 800.
  uint64_t value = anchor == '+' ? latest : anchor == '-' ? end : 0;
  if (anchor == '-' && end == TUL_UNKNOWN_LEN) {
    // Only "-0", the end itself, has a meaning while the end is not known.
    if (str[0] != '0' || (str[1] && strchr("0123456789:.ets+-", str[1]))) return nullptr;
    *samples = TUL_UNKNOWN_LEN;
    return str + 1;
  }
  const char *result = parse_expression(rate, str, &value, 't', op);
  if (result) *samples = value;
  return result;
}

// ---------------------------------------------------------------------------
// Notes and frequencies

int tli_parse_note(const char *text, char **end_ptr) {
  if (end_ptr) *end_ptr = const_cast<char *>(text);
  if (*text < 'A' || *text > 'G') return INT_MAX;
  // Maps the letter to semitones from A within an octave running from C up to B. C gives 3.33 +
  // 9.5, cut to 12, then 0 after the modulo, hence -9; A gives 0 and B gives 2.
  int result = static_cast<int>((*text - 'A') * 5 / 3. + 9.5) % 12 - 9;
  ++text;
  if (*text == 'b') {
    --result;
    ++text;
  } else if (*text == '#') {
    ++result;
    ++text;
  }
  // A single octave digit is read, and without one the note stays in octave 4. "C5" is -9 + 12 =
  // 3.
  if (*text >= '0' && *text <= '9') {
    result += 12 * (*text - '4');
    ++text;
  }
  if (end_ptr) *end_ptr = const_cast<char *>(text);
  return result;
}

namespace {

// Just intonation: log2 of each semitone's ratio above the key, j[0] = 0 ... j[12] = 1.
const std::array<double, 13> &just_table() {
  static const std::array<double, 13> j = [] {
    static const int n[] = {16, 9, 6, 5, 4, 7};
    static const int d[] = {15, 8, 5, 4, 3, 5};
    std::array<double, 13> t{};
    for (int i = 1; i <= 6; ++i) t[i] = std::log2(static_cast<double>(n[i - 1]) / d[i - 1]);
    // The upper half mirrors the lower within the octave: entry 7 is 1 - log2(4/3), which is
    // log2(3/2). Entry 12 becomes 1, so calc_note_freq can read j[s + 1] when s is 11.
    for (int i = 7; i <= 12; ++i) t[i] = 1 - t[12 - i];
    return t;
  }();
  return j;
}

}  // namespace

double calc_note_freq(double note, int key) {
  // Beyond any audible note the integer arithmetic below would overflow.
  if (key == INT_MAX || !(std::fabs(note) < 1e9)) return 440 * std::pow(2., note / 12);
  const std::array<double, 13> &j = just_table();
  double m = std::floor(note), f = note - m;
  // s is the distance above the nearest keynote at or below the note. The remainder of a negative
  // number is negative in C++, so it is moved into 0 to 11 before it indexes the table.
  long long s = (static_cast<long long>(m) - key) % 12;
  if (s < 0) s += 12;
  // The keynote m - s is placed by equal temperament and the just interval added to it, with
  // fractions interpolated between neighbouring entries. Note 7 in key 0 gives 440 * 3/2 = 660 Hz.
  return 440 * std::pow(2., (m - static_cast<double>(s)) / 12 + j[s] + (j[s + 1] - j[s]) * f);
}

double tli_parse_frequency_k(const char *text, char **end_ptr, int key) {
  char *end = const_cast<char *>(text);
  double result = -1;
  if (*text == '%') {
    double note = strtod(text + 1, &end);
    if (end == text + 1 || !std::isfinite(note) || std::fabs(note) > 1e6)
      end = const_cast<char *>(text);
    else
      result = calc_note_freq(note, key);
  } else if (*text >= 'A' && *text <= 'G') {
    int note = tli_parse_note(text, &end);
    result = calc_note_freq(note, key);
  } else {
    double v = strtod(text, &end);
    if (end == text || !std::isfinite(v)) {
      end = const_cast<char *>(text);
    } else {
      if (*end == 'k') {
        v *= 1000;
        ++end;
      }
      // A negative number fails through the result alone: end stays after the number, so callers
      // can't detect this failure from end_ptr.
      result = v < 0 ? -1 : v;
    }
  }
  // A large note passes the limit above yet overflows the power, as "%20000" does, and is turned
  // into a failure here.
  if (!std::isfinite(result)) result = -1;
  if (end_ptr) *end_ptr = end;
  return result;
}

// ---------------------------------------------------------------------------
// Wave tables

static const tli_enum_item s_tli_wave_enum[] = {
    {"SINE", TLI_WAVE_SINE},
    {"TRIANGLE", TLI_WAVE_TRIANGLE},
    {nullptr, 0},
};

const tli_enum_item *tli_get_wave_enum(void) { return s_tli_wave_enum; }

namespace {

// Rounds half away from zero, so -2.5 becomes -3, and saturates at the limits of T. The
// comparisons are negated so that a NaN takes the first return and never reaches the cast.
template <typename T>
T round_to(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  v = v < 0 ? v - 0.5 : v + 0.5;
  if (!(v > lo)) return std::numeric_limits<T>::min();
  if (!(v < hi)) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

static constexpr double two_pi = 2 * std::numbers::pi;

int tli_generate_wave_table(tli_wave_t wave_type, tli_data_t data_type, void *table,
                            size_t table_size, double min, double max, double phase) {
  if (table_size == 0 || !std::isfinite(phase)) return TUL_EOF;
  // fmod keeps the sign of its argument, so a negative phase is moved up by one turn before it
  // becomes an unsigned offset.
  phase = std::fmod(phase, two_pi);
  if (phase < 0) phase += two_pi;
  // The phase is rounded to the nearest entry. Just below a full turn this can equal table_size,
  // which the modulo in the loop brings back to 0.
  size_t offset = static_cast<size_t>(static_cast<double>(table_size) * phase / (two_pi) + 0.5);
  for (size_t i = 0; i < table_size; ++i) {
    size_t p = (offset + i) % table_size;
    double t = static_cast<double>(p) / static_cast<double>(table_size);
    double d = 0;
    if (wave_type == TLI_WAVE_SINE) {
      d = (std::sin(two_pi * t) + 1) / 2;
    } else if (wave_type == TLI_WAVE_TRIANGLE) {
      // The triangle is built by quarters and, like the sine, starts at its midpoint rising: d
      // goes from 0.5 to 1 at a quarter, down to 0 at three quarters, and back to 0.5.
      switch (static_cast<int>(4 * static_cast<double>(p) / static_cast<double>(table_size))) {
        case 0: d = 2 * t + 0.5; break;
        case 1:
        case 2: d = 1.5 - 2 * t; break;
        default: d = 2 * t - 1.5; break;
      }
    }
    double v = d * (max - min) + min;
    switch (data_type) {
      case TLI_DOUBLE: static_cast<double *>(table)[i] = v; break;
      case TLI_FLOAT: static_cast<float *>(table)[i] = static_cast<float>(v); break;
      case TLI_INT: static_cast<int32_t *>(table)[i] = round_to<int32_t>(v); break;
      case TLI_SHORT: static_cast<int16_t *>(table)[i] = round_to<int16_t>(v); break;
      default: break;
    }
  }
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Auxiliary input files

FILE *tli_open_input_file(tul_effect_t *effp, const char *name, bool text_mode) {
  if (name && strcmp(name, "-") != 0) {
    FILE *file = fopen(name, text_mode ? "r" : "rb");
    if (!file) tli_effect_fail(effp, "couldn't open file %s: %s", name, strerror(errno));
    return file;
  }
  // Prefers the globals reached through the effect and falls back on the library's own when either
  // pointer is null.
  tul_globals_t *globals =
      effp->globals && effp->globals->globals ? effp->globals->globals : tul_get_globals();
  if (globals->stdin_in_use_by) {
    tli_effect_fail(effp, "stdin already in use by `%s'", globals->stdin_in_use_by);
    return nullptr;
  }
  globals->stdin_in_use_by = effp->handler.name;
  return stdin;
}

// ---------------------------------------------------------------------------
// Temporary sample stores

FILE *tli_effect_tmpfile(tul_effect_t *effp) {
  FILE *f = tli_tmpfile();
  if (!f) tli_effect_fail(effp, "can't create temporary file: %s", strerror(errno));
  return f;
}

bool tli_effect_store(tul_effect_t *effp, FILE *f, const tul_sample_t *buf, size_t n) {
  // Writing nothing succeeds without touching the file, so buf is not read when n is 0.
  if (!n || fwrite(buf, sizeof *buf, n, f) == n) return true;
  tli_effect_fail(effp, "error writing temporary file: %s", strerror(errno));
  return false;
}

int tli_effect_load(tul_effect_t *effp, FILE *f, tul_sample_t *buf, size_t *n) {
  const size_t want = *n;
  *n = fread(buf, sizeof *buf, want, f);
  // A short count without a stream error is simply the end of the file, so callers must look at *n
  // rather than the return value to notice it.
  if (*n == want || !ferror(f)) return TUL_SUCCESS;
  tli_effect_fail(effp, "error reading temporary file: %s", strerror(errno));
  return TUL_EOF;
}

// ---------------------------------------------------------------------------
// Start-up and shut-down of the effects framework: the transforms' shared table cache.

int tli_effects_init(void) {
  init_fft_cache();
  return TUL_SUCCESS;
}

int tli_effects_quit(void) {
  clear_fft_cache();
  return TUL_SUCCESS;
}

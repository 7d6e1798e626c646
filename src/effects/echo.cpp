// echo and echos: up to seven echoes of each channel. echo takes every echo from one delay
// line; echos keeps one line per delay, and feeds each line from the one before it.
#define TUL_MODULE "echo"
#include "echo.h"

#include <algorithm>
#include <cstdio>

// ---------------------------------------------------------------------------
// Shared with chorus

bool tli_echo_argument(const char *text, float *value) {
  float v;
  // Only the leading number counts: "0.8abc" reads as 0.8, and "abc" as 0, which still returns
  // true and is left to the later range checks.
  if (sscanf(text, "%f", &v) != 1) v = 0;
  *value = v;
  return std::isfinite(v);
}

// Both gains must already be finite, which parse_args ensures through tli_echo_argument: every
// comparison here is false for a NaN, so it would pass. gain_out has no upper limit;
// warn_saturation deals with large values.
bool tli_echo_check_gains(tul_effect_t *effp, float gain_in, float gain_out) {
  const char *name = effp->handler.name;
  if (gain_in < 0) {
    tli_effect_fail(effp, "%s: gain-in must be positive!", name);
    return false;
  }
  if (gain_in > 1) {
    tli_effect_fail(effp, "%s: gain-in must be less than 1.0!", name);
    return false;
  }
  if (gain_out < 0) {
    tli_effect_fail(effp, "%s: gain-out must be positive!", name);
    return false;
  }
  return true;
}

namespace {

// The longest delay, in samples.
constexpr double max_delay_samples = 2560000;

// The arguments of both effects: gains and delay/decay pairs.
struct args_t {
  // Pairs filled in the two arrays below: 1 to 7 once parse_args has succeeded.
  int delay_count;
  float gain_in, gain_out;
  float delay[TLI_ECHO_MAX_DELAYS];  // ms
  float decay[TLI_ECHO_MAX_DELAYS];
};
TLI_PLAIN_PRIV(args_t);

int parse_args(tul_effect_t *effp, int argc, char **argv, args_t *a) {
  a->delay_count = 0;
  if (argc < 5 || argc % 2 == 0) return tli_usage(effp);
  if (!tli_echo_argument(argv[1], &a->gain_in) || !tli_echo_argument(argv[2], &a->gain_out))
    return tli_usage(effp);
  for (int i = 3; i < argc; i += 2) {
    // Tested before a slot is claimed, so k stays within 0 to 6 and an eighth pair fails here.
    if (a->delay_count >= TLI_ECHO_MAX_DELAYS) {
      tli_effect_fail(effp, "%s: to many delays, use less than %i delays", effp->handler.name,
                      TLI_ECHO_MAX_DELAYS);
      return TUL_EOF;
    }
    const int k = a->delay_count++;
    if (!tli_echo_argument(argv[i], &a->delay[k]) ||
        !tli_echo_argument(argv[i + 1], &a->decay[k]))
      return tli_usage(effp);
  }
  return TUL_SUCCESS;
}

// The checks of start: gains, then each delay and decay; fills samples[] with the delays in
// samples.
bool check_args(tul_effect_t *effp, const args_t *a, int64_t *samples) {
  const char *name = effp->handler.name;
  const double rate = effp->in_signal.rate;
  if (!tli_echo_check_gains(effp, a->gain_in, a->gain_out)) return false;
  for (int i = 0; i < a->delay_count; ++i) {
    // Truncated in double precision: a huge delay must not overflow the integer first.
    const double n = std::trunc(a->delay[i] * rate / 1000);
    // At 44100 Hz, 100 ms gives 4410 samples, while 0.02 ms gives 0.882, truncated to 0 and
    // refused. The step functions rely on at least one sample. The negated test also refuses a
    // NaN.
    if (!(n >= 1)) {
      tli_effect_fail(effp, "%s: delay must be positive!", name);
      return false;
    }
    // Bounds the memory as well: one line takes at most 2560000 doubles. At 44100 Hz the limit is
    // about 58 seconds.
    if (n > max_delay_samples) {
      tli_effect_fail(effp, "%s: delay must be less than %g seconds!", name,
                      max_delay_samples / rate);
      return false;
    }
    if (a->decay[i] < 0) {
      tli_effect_fail(effp, "%s: decay must be positive!", name);
      return false;
    }
    if (a->decay[i] > 1) {
      tli_effect_fail(effp, "%s: decay must be less than 1.0!", name);
      return false;
    }
    samples[i] = (int64_t)n;
  }
  return true;
}

// Counts the input and each echo at full scale. With gains 0.8 and 0.9 and one decay of 0.4, 1.4 *
// 0.8 = 1.12 exceeds 1 / 0.9 = 1.11, so it warns. Processing goes on regardless; tli_echo_output
// limits the samples.
void warn_saturation(tul_effect_t *effp, const args_t *a) {
  double sum = 1;
  for (int i = 0; i < a->delay_count; ++i) sum += a->decay[i];
  if (sum * a->gain_in > 1.0 / a->gain_out)
    tli_effect_warn(effp, "%s: warning >>> gain-out can cause saturation of output <<<",
                    effp->handler.name);
}

// ---------------------------------------------------------------------------
// echo

struct echo_t {
  args_t a;
  int64_t counter;  // ring position
  double *delay_line;
  int64_t samples[TLI_ECHO_MAX_DELAYS];
  int64_t ring_len;  // the longest delay
  // Set by echo_start and counted down by tli_echo_drain through a member pointer.
  int64_t tail_left;
};
TLI_PLAIN_PRIV(echo_t);

int echo_getopts(tul_effect_t *effp, int argc, char **argv) {
  return parse_args(effp, argc, argv, &tli_priv<echo_t>(effp)->a);
}

int echo_start(tul_effect_t *effp) {
  echo_t *p = tli_priv<echo_t>(effp);
  // Has to come first: it fills samples[], from which the ring length is taken, and a refusal
  // returns before anything is allocated.
  if (!check_args(effp, &p->a, p->samples)) return TUL_EOF;
  p->ring_len = *std::max_element(p->samples, p->samples + p->a.delay_count);
  // Zeroed, so that each echo is silent until its delay has passed.
  p->delay_line = (double *)tli_calloc((size_t)p->ring_len, sizeof *p->delay_line);
  warn_saturation(effp, &p->a);
  p->counter = 0;
  // The longest echo of the last input sample ends this many samples after it.
  p->tail_left = p->ring_len;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// n steps of the echo: the input (scaled to 24 bits) or silence when in is null.
void echo_steps(echo_t *p, const tul_sample_t *in, tul_sample_t *out, size_t n,
                uint64_t &clips) {
  const int count = p->a.delay_count;
  const double gain_in = p->a.gain_in, gain_out = p->a.gain_out;
  const int64_t len = p->ring_len;
  double *line = p->delay_line;
  int64_t counter = p->counter;
  for (size_t i = 0; i < n; ++i) {
    const double d_in = in ? in[i] / 256.0 : 0;
    double v = d_in * gain_in;
    for (int j = 0; j < count; ++j) {
      // 1 <= samples[j] <= len: one correction brings the position into the ring.
      int64_t k = counter - p->samples[j];
      // With len 4410, counter 100 and a delay of 2205, k is -2105, corrected to 2305.
      if (k < 0) k += len;
      v += p->a.decay[j] * line[k];
    }
    out[i] = tli_echo_output(v * gain_out, clips);
    // Written only after the reads: for the longest delay k equals counter, and that slot must
    // still hold the value from len steps ago. The plain input is stored, not v, so echoes are not
    // fed back.
    line[counter] = d_in;
    if (++counter == len) counter = 0;
  }
  p->counter = counter;
}

int echo_stop(tul_effect_t *effp) {
  echo_t *p = tli_priv<echo_t>(effp);
  tli_free(p->delay_line);
  p->delay_line = nullptr;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// echos

struct echos_t {
  args_t a;
  // Runs from 0 to samples[j] - 1, relative to line_start[j].
  int64_t counter[TLI_ECHO_MAX_DELAYS];  // per line
  double *delay_line;                    // every line, one after the other
  int64_t samples[TLI_ECHO_MAX_DELAYS];
  int64_t line_start[TLI_ECHO_MAX_DELAYS];
  int64_t total_len;  // after start, the tail samples still to come
};
TLI_PLAIN_PRIV(echos_t);

int echos_getopts(tul_effect_t *effp, int argc, char **argv) {
  echos_t *p = tli_priv<echos_t>(effp);
  p->total_len = 0;
  return parse_args(effp, argc, argv, &p->a);
}

int echos_start(tul_effect_t *effp) {
  echos_t *p = tli_priv<echos_t>(effp);
  if (!check_args(effp, &p->a, p->samples)) return TUL_EOF;
  p->total_len = 0;
  for (int i = 0; i < p->a.delay_count; ++i) {
    p->counter[i] = 0;
    // The running total is the offset of the next line: delays of 4410 and 8820 samples start at 0
    // and 4410, and total 13230.
    p->line_start[i] = p->total_len;
    p->total_len += p->samples[i];
  }
  p->delay_line = (double *)tli_calloc((size_t)p->total_len, sizeof *p->delay_line);
  warn_saturation(effp, &p->a);
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

void echos_steps(echos_t *p, const tul_sample_t *in, tul_sample_t *out, size_t n,
                 uint64_t &clips) {
  const int count = p->a.delay_count;
  const double gain_in = p->a.gain_in, gain_out = p->a.gain_out;
  double *line = p->delay_line;
  for (size_t i = 0; i < n; ++i) {
    const double d_in = in ? in[i] / 256.0 : 0;
    double v = d_in * gain_in;
    // Every line is read before it is written below, so each slot gives the value stored
    // samples[j] steps ago.
    for (int j = 0; j < count; ++j) v += p->a.decay[j] * line[p->line_start[j] + p->counter[j]];
    out[i] = tli_echo_output(v * gain_out, clips);
    // Line 0 takes the input; each further line the value just stored into the line before
    // it, plus the input.
    double stored = d_in;
    line[p->line_start[0] + p->counter[0]] = stored;
    for (int j = 1; j < count; ++j) {
      // An input of 100 stores 100, 200, 300 in the first three lines. The value is passed on
      // within the same step, so the delays do not add up.
      stored += d_in;
      line[p->line_start[j] + p->counter[j]] = stored;
    }
    // Each line wraps at its own length, so the positions drift apart.
    for (int j = 0; j < count; ++j)
      if (++p->counter[j] == p->samples[j]) p->counter[j] = 0;
  }
}

int echos_stop(tul_effect_t *effp) {
  echos_t *p = tli_priv<echos_t>(effp);
  tli_free(p->delay_line);
  p->delay_line = nullptr;
  return TUL_SUCCESS;
}

constexpr const char *usage = "gain-in gain-out delay decay [ delay decay ... ]";

}  // namespace

// Flow and drain share one step function, so the tail continues from the ring position the last
// input left.
const tul_effect_handler_t *tli_echo_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "echo",
      .usage = usage,
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_HANDLES_GAIN,
      .getopts = echo_getopts,
      .start = echo_start,
      .flow = tli_echo_flow<echo_t, echo_steps>,
      .drain = tli_echo_drain<echo_t, echo_steps, &echo_t::tail_left>,
      .stop = echo_stop,
      .priv_size = tli_priv_size<echo_t>(),
  };
  return &handler;
}

// The drain counts total_len down, so it stops being the size of the lines; echos_steps does not
// use it, and echos_start computes it afresh.
const tul_effect_handler_t *tli_echos_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "echos",
      .usage = usage,
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_HANDLES_GAIN,
      .getopts = echos_getopts,
      .start = echos_start,
      .flow = tli_echo_flow<echos_t, echos_steps>,
      .drain = tli_echo_drain<echos_t, echos_steps, &echos_t::total_len>,
      .stop = echos_stop,
      .priv_size = tli_priv_size<echos_t>(),
  };
  return &handler;
}

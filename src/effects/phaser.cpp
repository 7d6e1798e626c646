// phaser: each channel fed back into itself through a delay swept by a sine or a triangle.
#define TUL_MODULE "phaser"
#include "tul_i.h"

#include <algorithm>
#include <cstdio>

namespace {

struct priv_t {
  double in_gain, out_gain, delay_ms, decay, mod_speed;
  int modulation;  // tli_wave_t
  // An offset of line_len reads the newest sample and an offset of 1 the oldest, so a larger
  // offset means a shorter delay.
  int32_t *sweep_table;  // read offsets into the line, 1 .. line_len
  size_t sweep_len, sweep_pos;
  double *delay_line;
  // write_pos is the index last written, since flow advances it before storing.
  size_t line_len, write_pos;
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Defaults go in first, so a number left off the command line keeps its value here.
  p->in_gain = 0.4;
  p->out_gain = 0.74;
  p->delay_ms = 3;
  p->decay = 0.4;
  p->mod_speed = 0.5;
  p->modulation = TLI_WAVE_SINE;
  --argc, ++argv;
  const tli_numeric_param_t numbers[] = {{"in_gain", 0, 1, &p->in_gain},
                                         {"out_gain", 0, 1e9, &p->out_gain},
                                         {"delay_ms", 0, 5, &p->delay_ms},
                                         {"decay", 0, 0.99, &p->decay},
                                         {"mod_speed", 0.1, 2, &p->mod_speed}};
  if (tli_numeric_parameters(effp, &argc, &argv, numbers, TUL_ARRAY_LEN(numbers)) != TUL_SUCCESS)
    return tli_usage(effp);
  char chars[2], dummy;
  // The trailing %c rejects longer words: "-s" converts one item and matches, "-sx" converts two
  // and is left over, which ends in the usage message below.
  if (argc && sscanf(*argv, "-%1[st]%c", chars, &dummy) == 1) {
    p->modulation = *chars == 's' ? TLI_WAVE_SINE : TLI_WAVE_TRIANGLE;
    --argc, ++argv;
  }
  if (p->in_gain > 1 - p->decay * p->decay)
    tli_effect_warn(effp, "warning: gain-in might cause clipping");
  // Full-scale input repeated through the feedback sums to at most in_gain / (1 - decay). The
  // defaults give 0.4 / 0.6 = 0.67, under 1 / 0.74 = 1.35, so there is no warning. The 0.99 limit
  // on decay keeps the divisor above zero.
  if (p->in_gain / (1 - p->decay) > 1 / p->out_gain)
    tli_effect_warn(effp, "warning: gain-out might cause clipping");
  return argc ? tli_usage(effp) : TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  // A delay too short for one sample at this rate gets the shortest line there is.
  const double line = std::max(p->delay_ms * 0.001 * rate + 0.5, 1.0);
  // Both lengths are settled before anything is allocated, so a refusal here leaves nothing to
  // free. At 48000 Hz the defaults ask for 144.5 and 96000.5.
  if (!tli_table_length(effp, "delay line", line, &p->line_len) ||
      !tli_table_length(effp, "sweep table", rate / p->mod_speed + 0.5, &p->sweep_len))
    return TUL_EOF;
  // The line must start zeroed, because flow reads cells before it has written them.
  p->delay_line = (double *)tli_calloc(p->line_len, sizeof *p->delay_line);
  p->sweep_table = (int32_t *)tli_malloc(p->sweep_len * sizeof *p->sweep_table);
  tli_generate_wave_table((tli_wave_t)p->modulation, TLI_INT, p->sweep_table, p->sweep_len, 1,
                          (double)p->line_len, M_PI / 2);
  p->sweep_pos = p->write_pos = 0;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  const size_t len = p->line_len, sweep_len = p->sweep_len;
  const double decay = p->decay, in_gain = p->in_gain, out_gain = p->out_gain;
  double *line = p->delay_line;
  const int32_t *table = p->sweep_table;
  size_t w = p->write_pos, sp = p->sweep_pos;
  uint64_t clips = 0;
  for (size_t i = 0; i < n; ++i) {
    // 1 <= table[sp] <= len, so one correction brings the position into the line.
    size_t k = w + (size_t)table[sp];
    if (k >= len) k -= len;
    // This read must come before the write below: offset 1 names the very cell about to be
    // overwritten. With len 144, offset 1 gives a delay of 144 samples and offset 144 a delay of
    // 1.
    const double m = line[k];
    if (++sp == sweep_len) sp = 0;
    if (++w == len) w = 0;
    const double v = m * decay + ibuf[i] * in_gain;
    // The value is stored before out_gain and clipping, so neither affects the feedback.
    line[w] = v;
    obuf[i] = tli_round_clip(v * out_gain, clips);
  }
  p->write_pos = w;
  p->sweep_pos = sp;
  effp->clips += clips;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->delay_line);
  tli_free(p->sweep_table);
  // start overwrites both pointers without freeing them, so stop has to run before another start.
  p->delay_line = nullptr;
  p->sweep_table = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_phaser_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "phaser",
      .usage = "gain-in gain-out delay decay speed [ -s | -t ]",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

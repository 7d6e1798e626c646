// flanger: mixes each channel with a copy of itself delayed by a swept amount, with optional
// regeneration, a sine or triangle sweep whose phase may differ from channel to channel, and
// linear or quadratic interpolation of the delay line.
#define TUL_MODULE "flanger"
#include "tul_i.h"

#include <algorithm>
#include <cmath>

namespace {

// Sizes the per-channel arrays in priv_t. start refuses a larger channel count before it indexes
// any of them, so run needs no bounds check of its own.
constexpr int max_channels = 4;

enum { interp_linear, interp_quadratic };

// Read both ways: getopts looks words up by text and finds the name for its report by value. The
// null text ends the list.
const tli_enum_item interp_enum[] = {
    {"LINEAR", interp_linear}, {"QUADRATIC", interp_quadratic}, {nullptr, 0}};

struct priv_t {
  // The parameters, kept as parsed (seconds and fractions) so that the instance can be started
  // again with the same settings.
  double delay_min, delay_depth, feedback_gain, delay_gain, speed;
  int wave_shape;  // tli_wave_t
  double channel_phase;
  int interpolation;
  // What start derives from them.
  double in_gain, mix_gain;  // of the direct and of the delayed signal
  double *delay_lines[max_channels];
  size_t delay_buf_length;
  // One write position serves every channel's line, since all channels advance by one entry per
  // frame.
  size_t write_pos;
  // The delayed value of the previous frame, which run feeds back into the line; start clears it.
  double last_delayed[max_channels];
  // One period of the sweep, shared by the channels; each reads it at sweep_pos plus its own
  // lfo_offset.
  float *lfo;  // the sweep, in samples of delay
  size_t lfo_length;
  size_t lfo_offset[max_channels];  // each channel's phase, in lfo entries
  size_t sweep_pos;
};
TLI_PLAIN_PRIV(priv_t);

// Parameters are positional: five numbers, the shape, the phase, then the interpolation. They are
// parsed in the user's units (ms and percent), reported in those, and only then converted.
int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->delay_min = 0;
  p->delay_depth = 2;
  p->feedback_gain = 0;
  p->delay_gain = 71;
  p->speed = 0.5;
  p->wave_shape = TLI_WAVE_SINE;
  p->channel_phase = 25;
  p->interpolation = interp_linear;
  --argc, ++argv;
  const tli_numeric_param_t numbers[] = {{"delay_min", 0, 30, &p->delay_min},
                                         {"delay_depth", 0, 10, &p->delay_depth},
                                         {"feedback_gain", -95, 95, &p->feedback_gain},
                                         {"delay_gain", 0, 100, &p->delay_gain},
                                         {"speed", 0.1, 10, &p->speed}};
  if (tli_numeric_parameters(effp, &argc, &argv, numbers, TUL_ARRAY_LEN(numbers)) != TUL_SUCCESS)
    return tli_usage(effp);
  if (argc) {
    // A word that names no shape is left in place rather than refused, because it may be the phase
    // or the interpolation; the steps below then judge it.
    const tli_enum_item *shape = tli_find_enum_text(*argv, tli_get_wave_enum(), 0);
    if (shape) {
      p->wave_shape = shape->value;
      --argc, ++argv;
    }
  }
  if (tli_numeric_parameter(effp, &argc, &argv, "channel_phase", 0, 100, &p->channel_phase) !=
      TUL_SUCCESS)
    return tli_usage(effp);
  if (argc) {
    const tli_enum_item *interp = tli_find_enum_text(*argv, interp_enum, 0);
    if (!interp) return tli_usage(effp);
    p->interpolation = interp->value;
    --argc, ++argv;
  }
  if (argc) return tli_usage(effp);

  tli_effect_report(
      effp,
      "parameters:\ndelay = %gms\ndepth = %gms\nregen = %g%%\nwidth = %g%%\nspeed = %gHz\n"
      "shape = %s\nphase = %g%%\ninterp= %s",
      p->delay_min, p->delay_depth, p->feedback_gain, p->delay_gain, p->speed,
      tli_find_enum_value(p->wave_shape, tli_get_wave_enum())->text, p->channel_phase,
      tli_find_enum_value(p->interpolation, interp_enum)->text);
  // Must follow the report, which prints ms and percent. With the defaults, delay_depth goes from
  // 2 to 0.002 s, delay_gain from 71 to 0.71 and channel_phase from 25 to 0.25.
  p->feedback_gain /= 100;
  p->delay_gain /= 100;
  p->channel_phase /= 100;
  p->delay_min /= 1000;
  p->delay_depth /= 1000;
  return TUL_SUCCESS;
}

// Nulls each pointer after freeing it, so that start and stop may both call this in any order
// without freeing a block twice.
void free_buffers(priv_t *p) {
  for (double *&line : p->delay_lines) {
    tli_free(line);
    line = nullptr;
  }
  tli_free(p->lfo);
  p->lfo = nullptr;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels;
  const double rate = effp->in_signal.rate;
  if (channels > max_channels) {
    tli_effect_fail(effp, "Can not operate with more than %i channels", max_channels);
    return TUL_EOF;
  }
  free_buffers(p);  // a start after a start without a stop between them
  // The two gains share full scale: with a width of 0.71 and no feedback they are 1/1.71 = 0.585
  // and 0.71/1.71 = 0.415. Feedback g can build the line's level up to 1/(1 - |g|) times the
  // input, so the delayed part is scaled by 1 - |g| to make up for it.
  p->in_gain = 1 / (1 + p->delay_gain);
  p->mix_gain = p->delay_gain / (1 + p->delay_gain) * (1 - std::fabs(p->feedback_gain));
  tli_effect_debug(effp, "in_gain=%g feedback_gain=%g delay_gain=%g\n", p->in_gain,
                   p->feedback_gain, p->mix_gain);
  // At 48000 Hz the default 2 ms depth gives trunc(96.5) + 2 = 98 entries: the longest delay of 96
  // samples plus two for the neighbouring points the interpolation reads. The sweep table holds
  // one period, 48000 / 0.5 = 96000 entries. Both lengths are settled before anything is
  // allocated.
  size_t lfo_length;
  if (!tli_table_length(effp, "delay line",
                        std::trunc((p->delay_min + p->delay_depth) * rate + 0.5) + 2,
                        &p->delay_buf_length) ||
      !tli_table_length(effp, "sweep table", rate / p->speed, &lfo_length))
    return TUL_EOF;
  p->lfo_length = lfo_length;
  for (unsigned c = 0; c < channels; ++c)
    p->delay_lines[c] = (double *)tli_calloc(p->delay_buf_length, sizeof(double));
  p->lfo = (float *)tli_malloc(lfo_length * sizeof *p->lfo);
  // The sweep runs between the base delay and the line length less 2, here 0 and 96 samples. run
  // depends on that upper limit to keep its reads within the line.
  tli_generate_wave_table((tli_wave_t)p->wave_shape, TLI_FLOAT, p->lfo, lfo_length,
                          std::floor(p->delay_min * rate + 0.5),
                          (double)(p->delay_buf_length - 2), 3 * M_PI_2);
  tli_effect_debug(effp, "delay_buf_length=%lu lfo_length=%lu\n",
                   (unsigned long)p->delay_buf_length, (unsigned long)lfo_length);
  for (unsigned c = 0; c < channels; ++c) {
    // With 96000 entries and a phase of 0.25, channel 1 starts 24000 entries ahead. A phase of 1
    // gives a whole period, which the modulo turns into 0; run needs offsets below lfo_length
    // because it subtracts the length at most once.
    p->lfo_offset[c] = (size_t)((double)c * (double)lfo_length * p->channel_phase + 0.5) %
                       lfo_length;
    p->last_delayed[c] = 0;
  }
  p->write_pos = p->sweep_pos = 0;
  return TUL_SUCCESS;
}

// Processes interleaved frames, keeping the positions in locals and storing them at the end so
// that the next block carries on where this one stopped. The interpolation is a template argument,
// so the sample loop does not test it at run time.
template <bool Quadratic>
void run(priv_t *p, const tul_sample_t *in, tul_sample_t *out, size_t frames, unsigned channels,
         uint64_t &clips) {
  const size_t len = p->delay_buf_length, lfo_len = p->lfo_length;
  const double feedback = p->feedback_gain, mix = p->mix_gain, in_gain = p->in_gain;
  size_t w = p->write_pos, sweep = p->sweep_pos;
  for (size_t f = 0; f < frames; ++f) {
    // Because of this, a sample written n frames ago lies at w + n, and a delay is simply added to
    // w.
    w = w ? w - 1 : len - 1;  // the write position moves backwards
    for (unsigned c = 0; c < channels; ++c) {
      size_t at = sweep + p->lfo_offset[c];
      if (at >= lfo_len) at -= lfo_len;
      const double d = p->lfo[at];
      const double whole = std::floor(d), frac = d - whole;
      // d <= len - 2: the three points read lie within one turn of the line.
      size_t k = w + (size_t)whole;
      if (k >= len) k -= len;
      size_t k1 = k + 1;
      if (k1 >= len) k1 -= len;
      double *line = p->delay_lines[c];
      const double x = *in++;
      // Written before the line is read, so a delay of 0 yields the current input. The feedback
      // has to come from the previous frame, as this frame's delayed value is not yet known.
      line[w] = x + p->last_delayed[c] * feedback;
      const double a = line[k], b = line[k1] - a;
      double delayed;
      if constexpr (Quadratic) {
        // At d = len - 2 this index comes round to w, the newest sample, but frac is then 0 and
        // the point has no effect.
        size_t k2 = k1 + 1;
        if (k2 >= len) k2 -= len;
        const double c2 = (line[k2] - a) / 2;
        // The parabola through the three points at 0, 1 and 2. For values 0, 1 and 4, b is 1 and
        // c2 is 2, so frac = 0.5 gives 0.5 * (2 - 2 + 1 * 0.5) = 0.25, the square of 0.5.
        delayed = a + frac * (2 * b - c2 + (c2 - b) * frac);
      } else {
        delayed = a + frac * b;
      }
      p->last_delayed[c] = delayed;
      *out++ = tli_round_clip(delayed * mix + x * in_gain, clips);
    }
    if (++sweep == lfo_len) sweep = 0;
  }
  p->write_pos = w;
  p->sweep_pos = sweep;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  // The counts are in samples, so only whole frames are taken: with 10 in, room for 7 and 2
  // channels, 3 frames or 6 samples pass, and the rest is reported as not consumed.
  const size_t frames = std::min(*isamp, *osamp) / channels;
  uint64_t clips = 0;
  if (p->interpolation == interp_quadratic)
    run<true>(p, ibuf, obuf, frames, channels, clips);
  else
    run<false>(p, ibuf, obuf, frames, channels, clips);
  effp->clips += clips;
  *isamp = *osamp = frames * channels;
  return TUL_SUCCESS;
}

// The buffers go; the parameters stay for another start.
int stop(tul_effect_t *effp) {
  free_buffers(tli_priv<priv_t>(effp));
  return TUL_SUCCESS;
}

const char *const usage_lines[] = {
    "[delay depth regen width speed shape phase interp]",
    "                  .",
    "                 /|regen",
    "                / |",
    "            +--(  |------------+",
    "            |   \\ |            |   .",
    "           _V_   \\|  _______   |   |\\ width   ___",
    "          |   |   ' |       |  |   | \\       |   |",
    "   In -+->| + |---->| DELAY |--+-->|  )----->|   |",
    "       |  |___|     |_______|      | /       |   |",
    "       |           delay : depth   |/        |   |",
    "       |               interp      '         | + |---> Out",
    "       |                 ^                   |   |",
    "       |             ____|____               |   |",
    "       |            |         | speed        |   |",
    "       |            |   OSC   | shape        |   |",
    "       |            |_________| phase        |___|",
    "       +---------------------------------------^",
    "       RANGE DEFAULT DESCRIPTION",
    "delay   0 30    0    base delay in milliseconds",
    "depth   0 10    2    added swept delay in milliseconds",
    "regen -95 +95   0    percentage regeneration (delayed signal feedback)",
    "width   0 100   71   percentage of delayed signal mixed with original",
    "speed  0.1 10  0.5   sweeps per second (Hz) ",
    "shape    --    sin   swept wave shape: sine|triangle",
    "phase   0 100   25   swept wave percentage phase-shift for multi-channel",
    "                     (e.g. stereo) flange; 0 = 100 = same phase on each channel",
    "interp   --    lin   delay-line interpolation: linear|quadratic",
};
// A comma lost between two strings would silently join them into one line; the count catches that.
static_assert(TUL_ARRAY_LEN(usage_lines) == 28);

}  // namespace

const tul_effect_handler_t *tli_flanger_effect_fn(void) {
  static char *usage;
  static const tul_effect_handler_t handler = {
      .name = "flanger",
      .usage = tli_usage_lines(&usage, usage_lines, TUL_ARRAY_LEN(usage_lines)),
      .flags = TUL_EFFECT_MULTICHANNEL,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

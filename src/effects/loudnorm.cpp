// loudnorm: brings the whole input to a target integrated loudness (EBU R128 / ITU-R BS.1770)
// with one gain, limited so that the true peak stays under a ceiling. The measurement is
// libebur128's; the audio is kept in a temporary file, as `gain -n` keeps it, until the
// measurement is complete. With -n the audio passes unchanged and only the measurement is
// reported.
#define TUL_MODULE "loudnorm"
#include "tul_i.h"

#include "library_loader.h"

#include <ebur128.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

// The library is loaded when the effect first starts.
#define TLI_EBUR128_FUNCTIONS(X)                                                            \
  X(ebur128_init) X(ebur128_set_channel) X(ebur128_destroy) X(ebur128_add_frames_int)       \
  X(ebur128_loudness_global) X(ebur128_loudness_range) X(ebur128_true_peak)                 \
  X(ebur128_sample_peak)

TLI_LIBRARY_DEFINE(tli_ebur128_library, "EBU R128", TUL_EBUR128_LIBRARY, TLI_EBUR128_FUNCTIONS,
                   r128);

namespace {

struct priv_t {
  double target;       // LUFS
  double ceiling;      // dBTP
  bool report_only;    // -n
  bool measured;       // the measurement is complete and reported
  double factor;       // linear gain applied while draining
  ebur128_state *meter;
  FILE *temp_file;     // the stored audio; null with -n
};
TLI_PLAIN_PRIV(priv_t);

// The library's own samples are 32-bit values at full scale, as tul's are.
static_assert(sizeof(tul_sample_t) == sizeof(int) && INT_MIN == TUL_SAMPLE_MIN);

constexpr double default_target = -23, default_ceiling = -1;

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->target = default_target;
  p->ceiling = default_ceiling;
  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+i:t:n", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    switch (c) {
      case 'i':
        if (!tli_parameter_in_range(effp, opt.arg, "target", -70, 0, &p->target))
          return tli_usage(effp);
        break;
      case 't':
        if (!tli_parameter_in_range(effp, opt.arg, "true-peak", -70, 0, &p->ceiling))
          return tli_usage(effp);
        break;
      case 'n':
        p->report_only = true;
        break;
      default:
        if (c != '?' || !opt.opt || !strchr("itn", opt.opt))
          tli_effect_fail(effp, "invalid option `-%c'", opt.opt);
        return tli_usage(effp);
    }
  }
  return opt.ind == argc ? TUL_SUCCESS : tli_usage(effp);
}

// The loudness weight of each channel follows the usual layout of that many channels in a
// file (front left, front right, centre, LFE, back, side); the LFE channel does not count. Any
// other count weighs every channel as a front channel, so that none is left out.
void set_channel_map(ebur128_state *meter, unsigned channels) {
  static const int layouts[8][8] = {
      {EBUR128_LEFT},
      {EBUR128_LEFT, EBUR128_RIGHT},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND,
       EBUR128_RIGHT_SURROUND},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
       EBUR128_RIGHT_SURROUND},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_Mp180,
       EBUR128_Mp090, EBUR128_Mm090},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_Mp135,
       EBUR128_Mm135, EBUR128_Mp090, EBUR128_Mm090},
  };
  for (unsigned c = 0; c < channels; ++c)
    r128.ebur128_set_channel(meter, c, channels <= 8 ? layouts[channels - 1][c] : EBUR128_LEFT);
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels;
  const double rate = effp->in_signal.rate;
  p->meter = nullptr;
  p->temp_file = nullptr;
  p->measured = false;
  p->factor = 1;
  if (!tli_library_load(&tli_ebur128_library)) {
    tli_effect_fail(effp, "%s", tli_library_error());
    return TUL_EOF;
  }
  if (channels && rate >= 1 && rate <= (double)ULONG_MAX)
    p->meter = r128.ebur128_init(channels, (unsigned long)std::lround(rate),
                            EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  if (!p->meter) {
    tli_effect_fail(effp, "can't measure the loudness of %u channels at %g Hz", channels, rate);
    return TUL_EOF;
  }
  set_channel_map(p->meter, channels);
  if (p->report_only) {
    // The audio passes unchanged, so its precision and headroom pass on with it.
    effp->out_signal.precision = effp->in_signal.precision;
    effp->out_signal.mult = effp->in_signal.mult;
    return TUL_SUCCESS;
  }
  effp->out_signal.mult = nullptr;
  p->temp_file = tli_effect_tmpfile(effp);
  if (!p->temp_file) {
    r128.ebur128_destroy(&p->meter);
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels;
  size_t n = *isamp - *isamp % channels;  // the meter takes whole frames
  if (p->report_only) {
    if (*osamp < n) n = *osamp - *osamp % channels;
    memcpy(obuf, ibuf, n * sizeof *ibuf);
    *osamp = n;
  } else {
    *osamp = 0;
    if (!tli_effect_store(effp, p->temp_file, ibuf, n)) return TUL_EOF;
  }
  *isamp = n;
  if (r128.ebur128_add_frames_int(p->meter, (const int *)ibuf, n / channels) != EBUR128_SUCCESS) {
    tli_effect_fail(effp, "loudness measurement failed");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

double dB(double amplitude) { return 20 * std::log10(amplitude); }

// Reports the measurement and chooses the gain.
void finish_measurement(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  double integrated = -HUGE_VAL, range = 0, peak = 0;
  r128.ebur128_loudness_global(p->meter, &integrated);
  r128.ebur128_loudness_range(p->meter, &range);
  for (unsigned c = 0; c < effp->in_signal.channels; ++c) {
    double true_peak = 0, sample_peak = 0;
    r128.ebur128_true_peak(p->meter, c, &true_peak);
    r128.ebur128_sample_peak(p->meter, c, &sample_peak);
    // No interpolation may report less than the samples themselves reach.
    peak = std::fmax(peak, std::fmax(true_peak, sample_peak));
  }
  const double peak_dB = dB(peak);
  double gain_dB = 0;
  if (!std::isfinite(integrated)) {
    if (!p->report_only)
      tli_effect_warn(effp, "integrated loudness is -inf (silence, or less than 0.4 s of "
                            "audio): no gain applied");
  } else {
    gain_dB = p->target - integrated;
    if (peak_dB + gain_dB > p->ceiling) {
      gain_dB = p->ceiling - peak_dB;
      tli_effect_debug(effp, "gain limited by the true-peak ceiling of %g dBTP", p->ceiling);
    }
    if (p->report_only) {
      tli_effect_debug(effp, "gain to reach the target: %.2f dB", gain_dB);
      gain_dB = 0;
    }
  }
  p->factor = std::pow(10, gain_dB / 20);
  fprintf(stderr, "Integrated loudness: %.1f LUFS\n", integrated);
  fprintf(stderr, "Loudness range: %.1f LU\n", range);
  fprintf(stderr, "True peak: %.1f dBTP\n", peak_dB);
  fprintf(stderr, "Gain applied: %.2f dB\n", gain_dB);
  p->measured = true;
  if (p->temp_file) rewind(p->temp_file);
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (!p->measured) finish_measurement(effp);
  if (!p->temp_file) {
    *osamp = 0;
    return TUL_EOF;
  }
  *osamp -= *osamp % effp->in_signal.channels;
  const int result = tli_effect_load(effp, p->temp_file, obuf, osamp);
  const double factor = p->factor;
  const size_t n = *osamp;
  uint64_t clips = 0;
  for (size_t i = 0; i < n; ++i) obuf[i] = tli_round_clip(obuf[i] * factor, clips);
  effp->clips += clips;
  return result;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->temp_file) fclose(p->temp_file);
  p->temp_file = nullptr;
  if (p->meter) r128.ebur128_destroy(&p->meter);
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_loudnorm_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "loudnorm",
      .usage = "[-i target_LUFS] [-t true_peak_dBTP] [-n]\n"
               "\t-i\tintegrated loudness to reach (default -23 LUFS)\n"
               "\t-t\tceiling of the true peak (default -1 dBTP)\n"
               "\t-n\tonly measure and report; the audio passes unchanged",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

// gain: applies a gain in dB; by first storing the whole input in a temporary file it can also
// normalise, equalise or balance channels and reclaim headroom left by an earlier `gain -h`.
// The same handler serves `norm` (gain -n under its own name).
#define TUL_MODULE "gain"
#include "tul_i.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The option flags and fixed_gain come from getopts and outlive a run; start resets the
// measurements and multipliers. In a scanning mode without given peaks, flow stores and measures
// the input, and the first drain turns the measurements into scan_multiplier.
struct priv_t {
  bool equalise;          // -e
  bool balance;           // -B
  bool balance_guarded;   // -b
  bool use_limiter;       // -l
  bool reclaim_headroom;  // -r
  bool give_headroom;     // -h
  bool normalise;         // -n
  bool scan;              // all input is read before any output
  bool multiplier_ready;  // scan_multiplier has been computed (it may legitimately be 0)
  double fixed_gain;      // linear factor of the user's gain
  // The complete factor for the stored samples, with fixed_gain already included.
  double scan_multiplier;
  double reclaim_factor;
  double sum_squares;
  double limiter_constant;
  uint64_t sum_count;
  // Start at -1 and 1 rather than 0, so that silence never causes a division by zero when the
  // multipliers are computed.
  tul_sample_t min, max;
  FILE *temp_file;
  bool peaks_given;  // the peaks of the whole input came before the start: a single pass
  tul_sample_t given_min, given_max;
};
TLI_PLAIN_PRIV(priv_t);

const char *const usage_lines[] = {
    "[-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]",
    "-e\t Equalise channels: peak to that with max peak;",
    "-B\t Balance channels: rms to that with max rms; no clip protection",
    "-b\t Balance channels: rms to that with max rms; clip protection",
    "\t   Note -Bn = -bn",
    "-r\t Reclaim headroom (as much as possible without clipping); see -h",
    "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0",
    "-l\t Use simple limiter",
    "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if",
    "\t   present, is subject to reclaim by a subsequent gain -r",
    "gain-dB\t Apply gain in dB",
};

// Tells options from negative gains: "-n" is an option, while "-6", "-.5" and a lone "-" are not.
bool is_option_word(const char *arg) {
  return arg[0] == '-' && arg[1] && !isdigit((unsigned char)arg[1]) && arg[1] != '.';
}

// Option letters may be joined, as in "-nl". Each mode that must know the whole input before its
// first output also sets scan.
int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  p->fixed_gain = 1;
  for (; argc && is_option_word(*argv); --argc, ++argv)
    for (const char *c = *argv + 1; *c; ++c) switch (*c) {
        case 'e':
          p->scan = p->equalise = true;
          break;
        case 'B':
          p->scan = p->balance = true;
          break;
        case 'b':
          p->scan = p->balance_guarded = true;
          break;
        case 'r':
          p->scan = p->reclaim_headroom = true;
          break;
        case 'n':
          p->scan = p->normalise = true;
          break;
        case 'l':
          p->use_limiter = true;
          break;
        case 'h':
          p->give_headroom = true;
          break;
        default:
          tli_effect_fail(effp, "invalid option `-%c'", *c);
          return tli_usage(effp);
      }
  // The flags add up as 0 or 1, so the sum is the number of modes given.
  if (p->equalise + p->balance + p->balance_guarded + p->reclaim_headroom > 1) {
    tli_effect_fail(effp, "only one of -e, -B, -b, -r may be given");
    return TUL_EOF;
  }
  if (p->normalise && p->reclaim_headroom) {
    tli_effect_fail(effp, "only one of -n, -r may be given");
    return TUL_EOF;
  }
  if (p->use_limiter && p->give_headroom) {
    tli_effect_fail(effp, "only one of -l, -h may be given");
    return TUL_EOF;
  }
  if (argc) {
    char *end;
    const double dB = strtod(*argv, &end);
    // A word that does not begin with a number is left unconsumed and ends in the usage message
    // below; a number with trailing text is refused here.
    if (end != *argv) {
      // Also refuses NaN, which lies between no two bounds.
      if (*end || !(dB >= -HUGE_VAL && dB <= HUGE_VAL)) {
        tli_effect_fail(effp, "parameter `%s' must be between %g and %g", "fixed_gain", -HUGE_VAL,
                  HUGE_VAL);
        return tli_usage(effp);
      }
      // Converts dB to a linear factor, 10^(dB/20): -6 dB becomes about 0.501.
      p->fixed_gain = std::exp(dB * M_LN10 * 0.05);
      --argc, ++argv;
    }
  }
  return argc ? tli_usage(effp) : TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Settings that concern the effect as a whole are made by the first instance only.
  if (!effp->flow_index) {
    if (p->reclaim_headroom) {
      // Reclaiming needs a known attenuation below 1 on the input: a mult of 0.5 gives a
      // reclaim_factor of 2.
      if (!effp->in_signal.mult || *effp->in_signal.mult >= 1) {
        tli_effect_fail(effp, "can't reclaim headroom");
        return TUL_EOF;
      }
      p->reclaim_factor = 1 / *effp->in_signal.mult;
    }
    // The signal keeps a pointer into this instance's state, not a copy, so the state must live as
    // long as a later effect may read it.
    effp->out_signal.mult = p->give_headroom ? &p->fixed_gain : nullptr;
    // Without coupling between channels a single instance sees all of them, so they share one peak
    // and one multiplier. The coupled modes keep an instance per channel to measure each
    // separately.
    if (!p->equalise && !p->balance && !p->balance_guarded) effp->flow_count = 1;
  }
  p->multiplier_ready = false;
  p->scan_multiplier = 0;
  p->max = 1;
  p->min = -1;
  p->sum_squares = 0;
  p->sum_count = 0;
  p->temp_file = nullptr;
  // Known peaks replace the measuring pass, so no temporary file is opened and flow can give
  // output at once.
  if (p->scan && p->peaks_given) {
    p->min = p->given_min;
    p->max = p->given_max;
  } else if (p->scan) {
    p->temp_file = tli_effect_tmpfile(effp);
    if (!p->temp_file) return TUL_EOF;
  }
  // For a gain of 2 the constant is 0.5 / TUL_SAMPLE_MAX. Without the limiter or a scan, a
  // whole-number factor such as 1 or 2 adds no fractional bits, so the input's precision is
  // carried over.
  if (p->use_limiter)
    p->limiter_constant = (1 - 1 / p->fixed_gain) * (1. / TUL_SAMPLE_MAX);
  else if (p->fixed_gain == std::floor(p->fixed_gain) && !p->scan)
    effp->out_signal.precision = effp->in_signal.precision;
  return TUL_SUCCESS;
}

// The soft limiter curve: full scale at the fixed gain comes out at full scale. Beyond the
// curve's pole (reached only with a larger scan multiplier) the output stays at full scale.
inline tul_sample_t limit(double d, double constant) {
  if (d > 0) {
    // With a gain of 2, a full-scale input arrives as d = 2 * MAX, and 0.5/MAX + 0.5/MAX gives
    // back MAX; a half-scale input arrives as MAX and comes out at about 0.667 * MAX.
    const double den = 1 / d + constant;
    const double r = den > 0 ? 1 / den + 0.5 : HUGE_VAL;
    // Compared before the cast, since converting a double outside the integer's range is
    // undefined.
    return r >= TUL_SAMPLE_MAX ? TUL_SAMPLE_MAX : (tul_sample_t)r;
  }
  if (d < 0) {
    const double den = 1 / d - constant;
    const double r = den < 0 ? 1 / den - 0.5 : -HUGE_VAL;
    return r <= TUL_SAMPLE_MIN ? TUL_SAMPLE_MIN : (tul_sample_t)r;
  }
  return 0;
}

// Works in place as well, as drain uses it, because each sample is read before its slot is
// written. The limiter path counts no clips.
void scale(const priv_t *p, double mult, const tul_sample_t *in, tul_sample_t *out, size_t n,
           uint64_t &clips) {
  if (p->use_limiter) {
    const double constant = p->limiter_constant;
    for (size_t i = 0; i < n; ++i) out[i] = limit(in[i] * mult, constant);
  } else
    for (size_t i = 0; i < n; ++i) out[i] = tli_round_clip(in[i] * mult, clips);
}

void compute_multipliers(tul_effect_t *effp);

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (!p->scan || p->peaks_given) {
    // The peaks were given before the start, so the multiplier can be computed on the first block.
    if (p->scan && !p->multiplier_ready) compute_multipliers(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    uint64_t clips = 0;
    scale(p, p->scan ? p->scan_multiplier : p->fixed_gain, ibuf, obuf, n, clips);
    effp->clips += clips;
    *isamp = *osamp = n;
    return TUL_SUCCESS;
  }
  // A scanning pass consumes the whole block and gives nothing out; drain delivers the samples
  // later.
  const size_t n = *isamp;
  *osamp = 0;
  if (!tli_effect_store(effp, p->temp_file, ibuf, n)) return TUL_EOF;
  const bool squares = p->balance || p->balance_guarded;
  // Plain -B uses no peak, so the peak search is skipped for it alone.
  const bool peaks = !(p->balance && !p->normalise);
  if (squares) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = ibuf[i] * (1. / 2147483648.);
      sum += x * x;
    }
    p->sum_squares += sum;
    p->sum_count += n;
  }
  if (peaks) {
    tul_sample_t lo = p->min, hi = p->max;
    for (size_t i = 0; i < n; ++i) {
      lo = ibuf[i] < lo ? ibuf[i] : lo;
      hi = ibuf[i] > hi ? ibuf[i] : hi;
    }
    p->min = lo;
    p->max = hi;
  }
  return TUL_SUCCESS;
}

// The larger of the two extremes, each relative to full scale on its own side, as the negative
// side reaches further than the positive; 1 means full scale.
double peak_of(const priv_t *q) {
  const double up = q->max / (double)TUL_SAMPLE_MAX, down = q->min / (double)TUL_SAMPLE_MIN;
  return up > down ? up : down;
}

// Computes the multipliers once, for every instance the mode couples.
void compute_multipliers(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // The instances of one effect lie next to each other, so stepping back by flow_index finds the
  // first. Whichever drains first computes for all, which requires every instance to have stored
  // its input by then.
  tul_effect_t *first = effp - effp->flow_index;
  const size_t count = effp->flow_count;
  if (p->balance || p->balance_guarded) {
    double max_rms = 0, max_peak = 0;
    for (size_t i = 0; i < count; ++i) {
      priv_t *q = (priv_t *)first[i].priv;
      const double rms = q->sum_count ? std::sqrt(q->sum_squares / (double)q->sum_count) : 0;
      q->scan_multiplier = rms;  // held here until max_rms is known
      if (rms > max_rms) max_rms = rms;
      // Also makes the switch from writing to reading, for which C streams require a reposition or
      // a flush.
      rewind(q->temp_file);
    }
    for (size_t i = 0; i < count; ++i) {
      priv_t *q = (priv_t *)first[i].priv;
      const double rms = q->scan_multiplier;
      // Channels with rms 0.1 and 0.2 get 2 and 1. A silent channel keeps 1, avoiding a division
      // by zero.
      q->scan_multiplier = rms != 0 ? max_rms / rms : 1;
      const double peak = q->scan_multiplier * peak_of(q);
      if (peak > max_peak) max_peak = peak;
      // Applied after the peak is taken, so the division by max_peak below ignores the user's
      // gain, which then acts on top of the normalised or guarded level.
      q->scan_multiplier *= p->fixed_gain;
    }
    // Normalising always brings the highest balanced peak to full scale; the guard only lowers it,
    // so a max_peak of 1.2 is divided out and one of 0.8 is left alone.
    if (p->normalise || (p->balance_guarded && max_peak > 1))
      for (size_t i = 0; i < count; ++i) ((priv_t *)first[i].priv)->scan_multiplier /= max_peak;
    for (size_t i = 0; i < count; ++i) ((priv_t *)first[i].priv)->multiplier_ready = true;
  } else if (p->equalise && !p->normalise) {
    double max_peak = 0;
    for (size_t i = 0; i < count; ++i) {
      priv_t *q = (priv_t *)first[i].priv;
      const double peak = peak_of(q);
      if (peak > max_peak) max_peak = peak;
      // Half of the factor: once max_peak is known, the second loop completes it. Peaks of 0.5 and
      // 0.25 end up with 1 and 2 times fixed_gain.
      q->scan_multiplier = p->fixed_gain / peak;
      rewind(q->temp_file);
    }
    for (size_t i = 0; i < count; ++i) {
      priv_t *q = (priv_t *)first[i].priv;
      q->scan_multiplier *= max_peak;
      q->multiplier_ready = true;
    }
  } else {
    // Also serves -e with -n, where each channel goes to full scale by itself and needs nothing
    // from the others. The smaller ratio wins: if the positive side allows 2 and the negative
    // 1.25, m is 1.25.
    double m = TUL_SAMPLE_MAX / (double)p->max;
    const double m_low = TUL_SAMPLE_MIN / (double)p->min;
    if (m_low < m) m = m_low;
    // Reclaims no more than the peaks allow: with a factor of 2 and m at 1.25, m stays and 4.08 dB
    // is reported as not reclaimed.
    if (p->reclaim_headroom) {
      if (p->reclaim_factor > m)
        tli_effect_report(effp, "%.3gdB not reclaimed", 20 * std::log10(p->reclaim_factor / m));
      else
        m = p->reclaim_factor;
    }
    p->scan_multiplier = m * p->fixed_gain;
    p->multiplier_ready = true;
    if (p->temp_file) rewind(p->temp_file);
  }
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Whole frames when one instance handles all channels; a per-channel instance's request is
  // already one channel's share and must not be cut further.
  if (effp->flow_count == 1 && effp->in_signal.channels)
    *osamp -= *osamp % effp->in_signal.channels;
  // These modes gave out every sample in flow, so nothing is held back.
  if (!p->scan || p->peaks_given) {
    *osamp = 0;
    return TUL_EOF;
  }
  if (!p->multiplier_ready) compute_multipliers(effp);
  // Loads stored samples into obuf and scales them there; osamp then holds the number to scale.
  const int result = tli_effect_load(effp, p->temp_file, obuf, osamp);
  uint64_t clips = 0;
  scale(p, p->scan_multiplier, obuf, obuf, *osamp, clips);
  effp->clips += clips;
  return result;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->temp_file) fclose(p->temp_file);
  p->temp_file = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

// True for the modes that need only one pair of peaks for the whole input, -n and -r. The coupled
// modes need figures for each channel, so they must scan.
bool tul_gain_wants_peaks(const tul_effect_t *effp) {
  if (!effp || effp->handler.flow != flow) return false;  // gain and norm share the flow
  const priv_t *p = static_cast<const priv_t *>(effp->priv);
  return p->scan && !p->equalise && !p->balance && !p->balance_guarded;
}

// Has to be called before start, which looks at peaks_given to decide whether to open the
// temporary file. The given values are kept apart from min and max, so a later start can use them
// again.
void tul_gain_set_peaks(tul_effect_t *effp, tul_sample_t min, tul_sample_t max) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->peaks_given = true;
  p->given_min = min;
  p->given_max = max;
}

const tul_effect_handler_t *tli_gain_effect_fn(void) {
  static char *usage;
  static const tul_effect_handler_t handler = {
      .name = "gain",
      .usage = tli_usage_lines(&usage, usage_lines, TUL_ARRAY_LEN(usage_lines)),
      .flags = TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

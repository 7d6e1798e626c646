// vad: voice activity detection. Removes everything before the first activity: until then it
// keeps a ring of recent input and, at regular instants, measures per channel a noise-reduced,
// band-limited spectrum and from it a cepstral power, smoothed over time. When a channel's
// smoothed measure reaches the trigger level the ring's relevant tail is output and from then
// on all input passes through unchanged.
#define TUL_MODULE "vad"
#include "tul_i.h"

#include <cmath>

namespace {

// Per-channel state. work is scratch that every measurement overwrites; the other members carry
// over from one measurement to the next. history is indexed by historyPos in priv_t, which all
// channels share, so the entries at one index belong to the same instant.
struct chan_t {
  double *work;         // dft_len doubles
  double *magnitude;    // dft_len doubles
  double *noise_floor;  // dft_len doubles
  double *history;      // history_len measures
  double level;
};

// Phases only move forward, and one call can pass through all three: flow_trigger calls flow_flush
// itself, which goes on to copy input once the ring is empty.
enum phase_t { phase_trigger, phase_flush, phase_copy };

struct priv_t {
  // Options.
  double bootTime, noiseTcUp, noiseTcDown, noiseReductionAmount;
  double measureFreq, measureDuration, measureTc, preTriggerTime;
  double triggerTc, triggerLevel, searchTime, gapTime;
  double filterLowHz, filterHighHz, lifterLowHz, lifterHighHz;

  // Derived at start; sizes in samples over all channels (ns) or frames (ws).
  uint64_t measureLen_ws, measureLen_ns, measureSpan_ns, dftLen_ws, measureStep_ns;
  // historyLen and gapMeasures count measurements, not samples.
  uint64_t historyLen, gapMeasures, ringLen_ns;
  uint64_t specFirst, specLimit, cepFirst, cepLimit;
  int bootMeasures;
  double noiseUpMult, noiseDownMult, smoothMult, triggerMult;
  double *specWindow, *cepWindow;

  unsigned channels;
  chan_t *chans;
  tul_sample_t *ring;
  // ringPos_ns is the next write position while listening and the next read position while
  // flushing. flushed_ns counts ring samples already dealt with, including those skipped as
  // irrelevant. measureCountdown_ns stays a multiple of the channel count so that it hits zero
  // exactly.
  uint64_t ringPos_ns, flushed_ns, measureCountdown_ns, historyPos;
  // Index of the current boot measurement, or -1 once booting is over.
  int bootIndex;
  phase_t phase;
};
TLI_PLAIN_PRIV(priv_t);

// The defaults shown here repeat the values set in getopts; change both together.
const char *const usage_lines[] = {
    "[options]",
    "\t-t trigger-level                (7)",
    "\t-T trigger-time-constant        (0.25 s)",
    "\t-s search-time                  (1 s)",
    "\t-g allowed-gap                  (0.25 s)",
    "\t-p pre-trigger-time             (0 s)",
    "Advanced options:",
    "\t-b noise-est-boot-time          (0.35 s)",
    "\t-N noise-est-time-constant-up   (0.1 s)",
    "\t-n noise-est-time-constant-down (0.01 s)",
    "\t-r noise-reduction-amount       (1.35)",
    "\t-f measurement-frequency        (20 Hz)",
    "\t-m measurement-duration         (0.1 s)",
    "\t-M measurement-time-constant    (0.4 s)",
    "\t-h high-pass-filter             (50 Hz)",
    "\t-l low-pass-filter              (6000 Hz)",
    "\t-H high-pass-lifter             (150 Hz)",
    "\t-L low-pass-lifter              (2000 Hz)",
};

bool number_option(tul_effect_t *effp, const char *arg, const char *name, double lo, double hi,
                   double *value) {
  char *end;
  const double d = strtod(arg, &end);
  // Written as a negated range test so that NaN is rejected too. end == arg catches text without a
  // number, *end trailing characters.
  if (end == arg || *end || !(d >= lo && d <= hi)) {
    tli_effect_fail(effp, "parameter `%s' must be between %g and %g", name, lo, hi);
    return false;
  }
  *value = d;
  return true;
}

bool frequency_option(const char *arg, double min, double *value) {
  char *end;
  const double d = tli_parse_frequency_k(arg, &end, INT_MAX);
  // Prints no message, since the caller answers false with the usage text. There is no upper bound
  // here; start clamps the band to the spectrum.
  if (!(d >= min) || !std::isfinite(d) || *end) return false;
  *value = d;
  return true;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->bootTime = .35;
  p->noiseTcUp = .1;
  p->noiseTcDown = .01;
  p->noiseReductionAmount = 1.35;
  p->measureFreq = 20;
  p->measureDuration = .1;
  p->measureTc = .4;
  p->triggerTc = .25;
  p->triggerLevel = 7;
  p->searchTime = 1;
  p->gapTime = .25;
  p->preTriggerTime = 0;
  p->filterLowHz = 50;
  p->filterHighHz = 6000;
  p->lifterLowHz = 150;
  p->lifterHighHz = 2000;

  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+b:N:n:r:f:m:M:h:l:H:L:T:t:s:g:p:", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    const char *arg = opt.arg;
    bool ok = true;
    switch (c) {
      case 'b': ok = number_option(effp, arg, "p->bootTime", .1, 10, &p->bootTime); break;
      case 'N': ok = number_option(effp, arg, "p->noiseTcUp", .1, 10, &p->noiseTcUp); break;
      case 'n': ok = number_option(effp, arg, "p->noiseTcDown", .001, .1, &p->noiseTcDown); break;
      case 'r':
        ok = number_option(effp, arg, "p->noiseReductionAmount", 0, 2, &p->noiseReductionAmount);
        break;
      case 'f': ok = number_option(effp, arg, "p->measureFreq", 5, 50, &p->measureFreq); break;
      case 'm':
        ok = number_option(effp, arg, "p->measureDuration", .01, 1, &p->measureDuration);
        break;
      case 'M': ok = number_option(effp, arg, "p->measureTc", .1, 1, &p->measureTc); break;
      case 'T': ok = number_option(effp, arg, "p->triggerTc", .01, 1, &p->triggerTc); break;
      case 't': ok = number_option(effp, arg, "p->triggerLevel", 0, 20, &p->triggerLevel); break;
      case 's': ok = number_option(effp, arg, "p->searchTime", .1, 4, &p->searchTime); break;
      case 'g': ok = number_option(effp, arg, "p->gapTime", .1, 1, &p->gapTime); break;
      case 'p':
        ok = number_option(effp, arg, "p->preTriggerTime", 0, 4, &p->preTriggerTime);
        break;
      case 'h': ok = frequency_option(arg, 10, &p->filterLowHz); break;
      case 'l': ok = frequency_option(arg, 1000, &p->filterHighHz); break;
      case 'H': ok = frequency_option(arg, 10, &p->lifterLowHz); break;
      case 'L': ok = frequency_option(arg, 1000, &p->lifterHighHz); break;
      default:
        tli_effect_fail(effp, "invalid option `-%c'", opt.opt);
        ok = false;
        break;
    }
    // Options parsed before a bad one have already been stored, so the state is a mix of defaults
    // and new values on failure.
    if (!ok) return tli_usage(effp);
  }
  return opt.ind != argc ? tli_usage(effp) : TUL_SUCCESS;
}

void free_all(priv_t *p) {
  if (p->chans)
    for (unsigned i = 0; i < p->channels; ++i) {
      tli_free(p->chans[i].work);
      tli_free(p->chans[i].magnitude);
      tli_free(p->chans[i].noise_floor);
      tli_free(p->chans[i].history);
    }
  tli_free(p->chans);
  tli_free(p->ring);
  tli_free(p->specWindow);
  tli_free(p->cepWindow);
  // Clearing the pointers keeps a second call from walking chans or freeing the same memory again.
  p->chans = nullptr;
  p->ring = nullptr;
  p->specWindow = p->cepWindow = nullptr;
}

// The largest ring accepted: beyond this the sizes come from an absurd rate or channel count.
constexpr uint64_t max_ring_samples = (uint64_t)1 << 28;

// Derives all sizes from the rate, then allocates. Each failing return comes before the first
// allocation, so there is nothing to release on those paths. For 48 kHz stereo with default
// options: 4800 frames measured, 8192-point spectra, a step of 2400 frames, 20 measures of history
// and a ring of 4800 * 20 + 9600 = 105600 samples.
int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  const uint64_t c = effp->in_signal.channels;
  if (!(rate > 0) || !c) {
    tli_effect_fail(effp, "needs a known rate and channel count");
    return TUL_EOF;
  }
  p->channels = (unsigned)c;
  p->measureLen_ws = (uint64_t)(rate * p->measureDuration + .5);
  if (!p->measureLen_ws) p->measureLen_ws = 1;
  p->measureLen_ns = p->measureLen_ws * c;
  for (p->dftLen_ws = 16; p->dftLen_ws < p->measureLen_ws; p->dftLen_ws <<= 1) {
  }
  tli_effect_debug(effp, "dftLen_ws=%llu measureLen_ws=%llu", (unsigned long long)p->dftLen_ws,
                   (unsigned long long)p->measureLen_ws);
  uint64_t step_ws = (uint64_t)(rate / p->measureFreq + .5);
  // A step of zero would make the unsigned countdown wrap instead of reaching zero again.
  if (!step_ws) step_ws = 1;
  p->measureStep_ns = step_ws * c;
  p->measureSpan_ns = p->measureLen_ns;
  p->historyLen = (uint64_t)std::ceil(p->searchTime * p->measureFreq);
  p->gapMeasures = (uint64_t)(p->measureFreq * p->gapTime + .5);
  // Room for the whole search time, the pre-trigger time and one measurement. Each term is a
  // multiple of the channel count, so a frame never straddles the end of the ring.
  p->ringLen_ns = p->measureStep_ns * p->historyLen + (uint64_t)(p->preTriggerTime * rate + .5) * c +
                  p->measureSpan_ns;
  // The bound also keeps the later casts of the transform and window lengths to int in range.
  if (p->ringLen_ns > max_ring_samples || p->dftLen_ws > max_ring_samples) {
    tli_effect_fail(effp, "the detection buffer for %g Hz and %llu channels is too large", rate,
                    (unsigned long long)c);
    return TUL_EOF;
  }

  const double dft = (double)p->dftLen_ws;
  const double first = std::floor(p->filterLowHz / rate * dft + .5);
  const double limit = std::floor(p->filterHighHz / rate * dft + .5);
  // Starting at bin 1 or above matters to measure, which writes result k over the spectrum while
  // still reading pairs at 2k. The upper limit of dft / 2 keeps 2k + 1 inside work. At 48 kHz the
  // default band is bins 9 to 1023.
  p->specFirst = first < 1 ? 1 : (uint64_t)std::min(first, dft);
  p->specLimit = (uint64_t)std::min(limit, dft / 2);
  if (p->specFirst >= p->specLimit) {
    tli_effect_fail(effp,
                    "the filter band -h %g Hz to -l %g Hz is empty at %g Hz with %llu-point "
                    "spectra",
                    p->filterLowHz, p->filterHighHz, rate, (unsigned long long)p->dftLen_ws);
    return TUL_EOF;
  }
  p->cepFirst = (uint64_t)std::ceil(rate / 2 / p->lifterHighHz);
  // The second transform has dft / 2 values, hence dft / 4 pairs. An empty band would make measure
  // divide by zero. The defaults at 48 kHz give 12 to 159.
  p->cepLimit = (uint64_t)std::min(std::floor(rate / 2 / p->lifterLowHz), dft / 4);
  if (p->cepFirst >= p->cepLimit) {
    tli_effect_fail(effp, "the lifter band -H %g Hz to -L %g Hz is empty at %g Hz",
                    p->lifterLowHz, p->lifterHighHz, rate);
    return TUL_EOF;
  }
  // Booting covers indices 0 to bootMeasures inclusive: the defaults give 20 * 0.35 - 0.5, cut to
  // 6, so seven measurements.
  p->bootMeasures = (int)(p->measureFreq * p->bootTime - .5);
  // Weights of the old value in one-pole smoothing, per measurement. With the defaults the noise
  // floor keeps exp(-0.5), about 0.61, when rising but exp(-5), about 0.007, when falling, so it
  // climbs slowly and drops almost at once.
  p->noiseUpMult = std::exp(-1 / (p->noiseTcUp * p->measureFreq));
  p->noiseDownMult = std::exp(-1 / (p->noiseTcDown * p->measureFreq));
  p->smoothMult = std::exp(-1 / (p->measureTc * p->measureFreq));
  p->triggerMult = std::exp(-1 / (p->triggerTc * p->measureFreq));

  p->specWindow = (double *)tli_malloc(p->measureLen_ws * sizeof(double));
  for (uint64_t i = 0; i < p->measureLen_ws; ++i)
    p->specWindow[i] = std::ldexp(1.0, -30) / std::sqrt((double)p->measureLen_ws);
  tli_apply_hann(p->specWindow, (int)p->measureLen_ws);
  const uint64_t cep_n = p->specLimit - p->specFirst;
  p->cepWindow = (double *)tli_malloc(cep_n * sizeof(double));
  for (uint64_t i = 0; i < cep_n; ++i) p->cepWindow[i] = 2 / std::sqrt((double)cep_n);
  tli_apply_hann(p->cepWindow, (int)cep_n);

  // Zeroed because a trigger before the ring has filled can output positions not yet written.
  p->ring = (tul_sample_t *)tli_calloc(p->ringLen_ns, sizeof *p->ring);
  p->chans = (chan_t *)tli_calloc(c, sizeof *p->chans);
  for (uint64_t i = 0; i < c; ++i) {
    chan_t *ch = &p->chans[i];
    ch->work = (double *)tli_calloc(p->dftLen_ws, sizeof(double));
    ch->magnitude = (double *)tli_calloc(p->dftLen_ws, sizeof(double));
    ch->noise_floor = (double *)tli_calloc(p->dftLen_ws, sizeof(double));
    ch->history = (double *)tli_calloc(p->historyLen, sizeof(double));
  }
  // The first measurement waits until a full measurement length is in the ring; later ones follow
  // at measureStep_ns.
  p->measureCountdown_ns = p->measureSpan_ns;
  p->ringPos_ns = p->flushed_ns = p->historyPos = 0;
  p->bootIndex = 0;
  p->phase = phase_trigger;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// Measures channel ch from the ring (the sample just stored is its newest); returns how many
// measurement steps of history to keep if the trigger level is reached, else 0, and sets
// *triggered.
uint64_t measure(priv_t *p, unsigned ch, bool *triggered) {
  chan_t *c = &p->chans[ch];
  double *work = c->work;
  const uint64_t chans = p->channels;
  // The newest sample of this channel sits just before ringPos_ns, the oldest measured one
  // measureLen_ws - 1 frames before it.
  uint64_t i = (p->ringPos_ns + p->ringLen_ns - p->measureLen_ns + chans - 1) % p->ringLen_ns;
  // In the 48 kHz stereo example, after 4800 frames ringPos_ns is 9600 for channel 1 and i starts
  // at 105601 % 105600 = 1, that channel's first sample.
  for (uint64_t j = 0; j < p->measureLen_ws; ++j) {
    work[j] = p->ring[i] * p->specWindow[j];
    i += chans;
    if (i >= p->ringLen_ns) i -= p->ringLen_ns;
  }
  // The padding must be cleared each time, as work still holds the previous measurement's results.
  std::fill(work + p->measureLen_ws, work + p->dftLen_ws, 0.0);
  tli_safe_rdft((int)p->dftLen_ws, 1, work);

  std::fill(work, work + p->specFirst, 0.0);
  const bool booting = p->bootIndex >= 0;
  // While booting this gives a plain running mean: index 0 ignores the old value, index 3 weighs
  // it 3/4 and the new one 1/4.
  const double a = booting ? (double)p->bootIndex / (p->bootIndex + 1) : p->smoothMult;
  for (uint64_t k = p->specFirst; k < p->specLimit; ++k) {
    const double re = work[2 * k], im = work[2 * k + 1];
    c->magnitude[k] = std::sqrt(re * re + im * im) * (1 - a) + a * c->magnitude[k];
    double d = c->magnitude[k] * c->magnitude[k];
    // With b at 0 the floor simply follows the averaged power. A noise reduction amount of 1 or
    // more, as by default, then leaves nothing after the subtraction, and boot measures come out
    // as 0.
    const double b = booting ? 0 : d > c->noise_floor[k] ? p->noiseUpMult : p->noiseDownMult;
    c->noise_floor[k] = (1 - b) * d + b * c->noise_floor[k];
    d -= c->noise_floor[k] * p->noiseReductionAmount;
    work[k] = std::sqrt(std::max(d, 0.0)) * p->cepWindow[k - p->specFirst];
  }
  // Removes what the first transform left above the band, which the half-length transform would
  // otherwise take in.
  std::fill(work + p->specLimit, work + p->dftLen_ws / 2, 0.0);
  tli_safe_rdft((int)(p->dftLen_ws / 2), 1, work);

  double s = 0;
  for (uint64_t k = p->cepFirst; k < p->cepLimit; ++k)
    s += work[2 * k] * work[2 * k] + work[2 * k + 1] * work[2 * k + 1];
  double m = std::log(s / (double)(p->cepLimit - p->cepFirst)) + 21;
  // Also turns the minus infinity of a silent spectrum, and NaN, into 0. The search below relies
  // on exact zeros to recognise silence.
  if (!(m > 0)) m = 0;
  c->history[p->historyPos] = m;
  // Smoothing delays the trigger: with the defaults, a steady m of 10 starting from 0 gives 1.8,
  // 3.3, 4.5, 5.5, 6.3, 6.99 and then 7.5, crossing level 7 at the seventh measurement.
  c->level = (1 - p->triggerMult) * m + p->triggerMult * c->level;

  uint64_t keep = 0;
  *triggered = *triggered || c->level >= p->triggerLevel;
  // Walks back from the newest measure. T is the oldest loud one found, where each may lie at most
  // gapMeasures before the last; Z is the first silent one before T, or T itself if none is found.
  // With a gap of 5, measures 9, 8, 3, 7.5, 2, 0, 0 (newest first) give T = 3 and Z = 5, so five
  // steps are kept. Since triggered is shared, channels measured after the triggering one search
  // their history too.
  if (*triggered) {
    uint64_t T = p->historyLen, Z = p->historyLen;
    uint64_t j = p->historyPos;
    for (uint64_t k = 0; k < p->historyLen; ++k) {
      const double h = c->history[j];
      if (h >= p->triggerLevel && k <= T + p->gapMeasures)
        T = Z = k;
      else if (h == 0 && T >= Z)
        Z = k;
      j = j ? j - 1 : p->historyLen - 1;
    }
    keep = std::min(Z, p->historyLen);
  }
  tli_debug_more("%12g %12g %llu", m, c->level, (unsigned long long)keep);
  return keep;
}

// Outputs the rest of the ring, oldest sample first. No input is consumed until the ring is empty,
// which keeps the audio in order.
int flow_flush(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
               size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const uint64_t n = std::min<uint64_t>(*osamp, p->ringLen_ns - p->flushed_ns);
  for (uint64_t done = 0; done < n;) {
    // Stops at the end of the ring; the next pass continues from its start.
    const uint64_t run = std::min(n - done, p->ringLen_ns - p->ringPos_ns);
    memcpy(obuf + done, p->ring + p->ringPos_ns, run * sizeof *obuf);
    done += run;
    p->ringPos_ns += run;
    if (p->ringPos_ns == p->ringLen_ns) p->ringPos_ns = 0;
  }
  p->flushed_ns += n;
  if (p->flushed_ns == p->ringLen_ns) {
    p->phase = phase_copy;
    // Whatever output room is left goes to the input in the same call.
    size_t in = *isamp, out = *osamp - n;
    tli_flow_copy(effp, ibuf, obuf + n, &in, &out);
    *isamp = in;
    *osamp = n + out;
  } else {
    *isamp = 0;
    *osamp = n;
  }
  return TUL_SUCCESS;
}

int flow_trigger(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                 size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned chans = p->channels;
  const size_t frames = *isamp / chans;
  uint64_t keep = 0;
  bool triggered = false;
  size_t f = 0;
  // Stops right after the triggering frame, which is already in the ring; f counts it, so the
  // input passed on below begins with the next frame.
  while (f < frames && !triggered) {
    const tul_sample_t *frame = ibuf + f * chans;
    ++f;
    p->measureCountdown_ns -= chans;
    const bool measuring = p->measureCountdown_ns == 0;
    for (unsigned i = 0; i < chans; ++i) {
      // The measurement must come between storing this channel's sample and the next one's,
      // because measure finds its channel from ringPos_ns.
      p->ring[p->ringPos_ns++] = frame[i];
      if (measuring) keep = std::max(keep, measure(p, i, &triggered));
    }
    if (p->ringPos_ns == p->ringLen_ns) p->ringPos_ns = 0;
    if (measuring) {
      p->measureCountdown_ns = p->measureStep_ns;
      // Advanced only after all channels have written their measure to the same history slot.
      p->historyPos = (p->historyPos + 1) % p->historyLen;
      if (p->bootIndex >= 0) p->bootIndex = p->bootIndex == p->bootMeasures ? -1 : p->bootIndex + 1;
    }
  }
  if (triggered) {
    // After a full turn ringPos_ns points at the oldest sample, so skipping moves it forward.
    // Keeping 5 of 20 steps in the stereo example skips 15 * 4800 = 72000 samples and leaves
    // 33600: five steps plus the 9600 measured. Any pre-trigger time is kept on top.
    p->flushed_ns = (p->historyLen - keep) * p->measureStep_ns;
    p->ringPos_ns = (p->ringPos_ns + p->flushed_ns) % p->ringLen_ns;
    p->phase = phase_flush;
    size_t in = *isamp - f * chans, out = *osamp;
    flow_flush(effp, ibuf + f * chans, obuf, &in, &out);
    *isamp = f * chans + in;
    *osamp = out;
    return TUL_SUCCESS;
  }
  *isamp = frames * chans;
  *osamp = 0;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  switch (tli_priv<priv_t>(effp)->phase) {
    case phase_trigger: return flow_trigger(effp, ibuf, obuf, isamp, osamp);
    case phase_flush: return flow_flush(effp, ibuf, obuf, isamp, osamp);
    default: return tli_flow_copy(effp, ibuf, obuf, isamp, osamp);
  }
}

// Runs flow without input, which empties the ring if a trigger has occurred. Without one nothing
// is output and the ring's contents are dropped.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  size_t isamp = 0;
  return flow(effp, nullptr, obuf, &isamp, osamp);
}

// Frees only what start allocated; the options stay in place.
int stop(tul_effect_t *effp) {
  free_all(tli_priv<priv_t>(effp));
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_vad_effect_fn(void) {
  static char *usage;
  // There is no kill handler because getopts stores plain numbers only. The effect handles all
  // channels together, as activity in one of them opens the output for all.
  static const tul_effect_handler_t handler = {
      .name = "vad",
      .usage = tli_usage_lines(&usage, usage_lines, TUL_ARRAY_LEN(usage_lines)),
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

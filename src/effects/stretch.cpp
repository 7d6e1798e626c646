// stretch: changes the duration without changing the pitch. Fixed segments of the input are
// laid out at a different spacing and joined by linear cross-fades, with no search for the
// best join; one instance per channel.
#define TUL_MODULE "stretch"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using float_codec = tli_raw_codec<tli_raw_t::suf>;

enum { FILLING, EMITTING, EMITTING_TAIL };

struct priv_t {
  double factor;  // duration ratio, > 1 lengthens
  double window;  // segment length in ms
  double shift;   // segment spacing as a fraction of the segment
  double fading;  // cross-fade length as a fraction of the segment
  int state;
  size_t segment;  // samples per segment
  size_t index;    // fill position in in_segment
  tul_sample_t *in_segment;
  size_t ishift;  // input samples advanced per segment
  size_t oindex;  // read position in out_accum
  double *out_accum;
  size_t oshift;  // output samples released per segment
  size_t overlap;  // cross-fade length in samples
  double *fade_ramp;  // falling, overlap values
  size_t tail;  // out_accum[0 .. tail) holds what the input has added
};
TLI_PLAIN_PRIV(priv_t);

// A segment at most this many samples: the buffers stay a modest allocation.
constexpr double MAX_SEGMENT = 16777216.0;  // 2^24

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  p->factor = 1;
  p->window = 20;
  auto refuse = [effp](const char *why) {
    tli_effect_fail(effp, "%s", why);
    return tli_usage(effp);
  };
  if (argc > 0 && sscanf(argv[0], "%lf", &p->factor) != 1)
    return refuse("error while parsing factor");
  // A factor that is not a positive number would give negative or endless segment spacings.
  if (!(p->factor > 0) || !std::isfinite(p->factor)) return refuse("error with factor value");
  if (argc > 1 && sscanf(argv[1], "%lf", &p->window) != 1)
    return refuse("error while parsing window size");
  if (!(p->window > 0) || !std::isfinite(p->window)) return refuse("error with window size value");
  if (argc > 2 && argv[2][0] != 'l' && argv[2][0] != 'L')
    return refuse("error while parsing fade type");
  p->shift = p->factor <= 1 ? 1 : 0.8;
  if (argc > 3 && sscanf(argv[3], "%lf", &p->shift) != 1)
    return refuse("error while parsing shift ratio");
  if (!(p->shift > 0 && p->shift <= 1)) return refuse("error with shift ratio value");
  p->fading = std::min(0.5, 1 - (p->factor < 1 ? p->shift * p->factor : p->shift));
  if (argc > 4 && sscanf(argv[4], "%lf", &p->fading) != 1)
    return refuse("error while parsing fading ratio");
  if (!(p->fading >= 0 && p->fading <= 0.5)) return refuse("error with fading ratio value");
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->factor == 1) return TUL_EFFECT_NO_OP;
  const double rate = effp->in_signal.rate;
  const double segment = rate * 0.001 * p->window;
  if (!(segment >= 2)) {
    tli_effect_fail(effp, "a window of %g ms is under two samples at %g Hz", p->window, rate);
    return TUL_EOF;
  }
  if (!(segment <= MAX_SEGMENT)) {
    tli_effect_fail(effp, "a window of %g ms is over %g samples at %g Hz", p->window,
                    MAX_SEGMENT, rate);
    return TUL_EOF;
  }
  p->segment = (size_t)segment;
  const double s = (double)p->segment * p->shift;
  if (p->factor < 1) {
    p->ishift = (size_t)s;
    p->oshift = (size_t)((double)p->ishift * p->factor);
  } else {
    p->ishift = (size_t)(s / p->factor);
    p->oshift = (size_t)s;
  }
  // Each cycle must take some input and give some output.
  if (p->ishift == 0 || p->oshift == 0 || p->ishift > p->segment || p->oshift > p->segment) {
    tli_effect_fail(effp,
                    "factor %g with a window of %g ms and shift %g moves %zu input and %zu "
                    "output samples per segment; both must be 1 .. %zu",
                    p->factor, p->window, p->shift, p->ishift, p->oshift, p->segment);
    return TUL_EOF;
  }
  p->state = FILLING;
  p->index = p->segment / 2;  // the first segment begins with half a segment of silence
  p->oindex = p->index;       // which the output skips
  p->tail = 0;
  p->overlap = (size_t)((double)p->segment * p->fading);
  p->in_segment = static_cast<tul_sample_t *>(tli_calloc(p->segment, sizeof *p->in_segment));
  p->out_accum = static_cast<double *>(tli_calloc(p->segment, sizeof *p->out_accum));
  p->fade_ramp = static_cast<double *>(tli_calloc(std::max<size_t>(p->overlap, 1), sizeof(double)));
  if (p->overlap == 1) p->fade_ramp[0] = 1;
  for (size_t i = 0; p->overlap > 1 && i < p->overlap; ++i)
    p->fade_ramp[i] = (double)(p->overlap - 1 - i) / (double)(p->overlap - 1);

  tli_effect_debug(effp,
                   "start: (factor=%g segment=%g shift=%g overlap=%g)\nstate=%d\nsegment=%lu\n"
                   "index=%lu\nishift=%lu\noindex=%lu\noshift=%lu\noverlap=%lu",
                   p->factor, p->window, p->shift, p->fading, p->state,
                   (unsigned long)p->segment, (unsigned long)p->index, (unsigned long)p->ishift,
                   (unsigned long)p->oindex, (unsigned long)p->oshift, (unsigned long)p->overlap);
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// Adds the input segment into the accumulator, rising over the first overlap samples and
// falling over the last.
void combine(priv_t *p) {
  const size_t segment = p->segment, overlap = p->overlap;
  const tul_sample_t *in = p->in_segment;
  double *acc = p->out_accum;
  const double *ramp = p->fade_ramp;
  for (size_t i = 0; i < overlap; ++i) acc[i] += in[i] * ramp[overlap - 1 - i];
  for (size_t i = overlap; i < segment - overlap; ++i) acc[i] += in[i];
  for (size_t i = segment - overlap; i < segment; ++i)
    acc[i] += in[i] * ramp[i - (segment - overlap)];
}

// Truncated toward zero after rounding to single precision; full scale clamps.
inline tul_sample_t to_sample(double d, uint64_t &clips) {
  return float_codec::read((float)d * (1.0f / 2147483648.0f), clips);
}

// The full segment joins the output; the input moves on by ishift.
void segment_done(priv_t *p) {
  combine(p);
  std::copy(p->in_segment + p->ishift, p->in_segment + p->segment, p->in_segment);
  p->index -= p->ishift;
  p->tail = p->segment;
  p->state = EMITTING;
}

// The accumulator moves on by oshift once those samples are out.
void output_done(priv_t *p) {
  p->oindex -= p->oshift;
  std::copy(p->out_accum + p->oshift, p->out_accum + p->segment, p->out_accum);
  std::fill(p->out_accum + p->segment - p->oshift, p->out_accum + p->segment, 0.);
  p->tail -= std::min(p->tail, p->oshift);
  p->state = FILLING;
}

// Emits out_accum[oindex .. end) into obuf from *o while room remains.
void emit(priv_t *p, size_t end, tul_sample_t *obuf, size_t *o, size_t room, uint64_t &clips) {
  for (; p->oindex < end && *o < room; ++p->oindex) obuf[(*o)++] = to_sample(p->out_accum[p->oindex], clips);
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  size_t i = 0, o = 0;
  uint64_t clips = 0;
  while (i < *isamp && o < *osamp) {
    if (p->state == FILLING) {
      const size_t n = std::min(p->segment - p->index, *isamp - i);
      std::copy_n(ibuf + i, n, p->in_segment + p->index);
      p->index += n;
      i += n;
      if (p->index == p->segment) segment_done(p);
    } else {
      emit(p, p->oshift, obuf, &o, *osamp, clips);
      if (p->oindex >= p->oshift) output_done(p);
    }
  }
  effp->clips += clips;
  *isamp = i;
  *osamp = o;
  return TUL_SUCCESS;
}

// The pending output of the last full segment, then the partial segment padded with silence,
// then everything up to the end of what the input added.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  size_t o = 0;
  uint64_t clips = 0;
  if (p->state == EMITTING) {
    emit(p, p->oshift, obuf, &o, *osamp, clips);
    if (p->oindex >= p->oshift) output_done(p);
  }
  if (p->state == FILLING) {
    std::fill(p->in_segment + p->index, p->in_segment + p->segment, 0);
    combine(p);
    p->tail = std::max(p->tail, p->index);
    p->state = EMITTING_TAIL;
  }
  if (p->state == EMITTING_TAIL) emit(p, p->tail, obuf, &o, *osamp, clips);
  effp->clips += clips;
  *osamp = o;
  return p->state == EMITTING_TAIL && p->oindex >= p->tail ? TUL_EOF : TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->in_segment);
  tli_free(p->out_accum);
  tli_free(p->fade_ramp);
  p->in_segment = nullptr;
  p->out_accum = p->fade_ramp = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_stretch_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "stretch",
      .usage = "factor [window fade shift fading]\n"
               "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
               "       (defaults: 1.0 20 lin ...)",
      .flags = TUL_EFFECT_CHANGES_LENGTH,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

// fade: a fade-in from the start of the audio and, when a stop position is given, a fade-out
// ending there; audio after the stop position is dropped and audio ending before it is padded
// with silence. Five gain curves: linear, quarter sine, half sine, logarithmic, parabola.
#define TUL_MODULE "fade"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

struct priv_t {
  uint64_t in_start, in_stop, out_start, out_stop;  // wide samples from the start
  uint64_t samples_done;                            // wide samples processed
  char *in_length_text, *out_length_text, *stop_text;
  char in_type, out_type;
  bool do_out;
  int pad_warned;
};
TLI_PLAIN_PRIV(priv_t);

void free_texts(priv_t *p) {
  tli_free(p->in_length_text);
  tli_free(p->out_length_text);
  tli_free(p->stop_text);
  p->in_length_text = p->out_length_text = p->stop_text = nullptr;
}

// Whether `text` is a complete time.
bool is_time(const char *text) {
  uint64_t scratch;
  const char *end = tli_parsesamples(0., text, &scratch, 't');
  return end && !*end;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_texts(p);
  if (argc < 1 || argc > 4) return tli_usage(effp);
  p->in_type = 'l';
  char type[2];
  if (sscanf(argv[0], "%1[qhltp]", type) == 1) {
    p->in_type = type[0];
    --argc, ++argv;
  }
  p->out_type = p->in_type;
  if (argc < 1 || argc > 3) return tli_usage(effp);

  bool ok = is_time(argv[0]);
  if (argc > 1) {
    const char *end = tli_parseposition(0., argv[1], nullptr, 0, 0, '=');
    ok = ok && end && !*end;
  }
  if (argc > 2) ok = ok && is_time(argv[2]);
  if (!ok) return tli_usage(effp);

  p->in_length_text = tli_strdup(argv[0]);
  if (argc > 1) p->stop_text = tli_strdup(argv[1]);
  if (argc > 2) p->out_length_text = tli_strdup(argv[2]);
  return TUL_SUCCESS;
}

// A time of the argument `text` at the input rate, fully parsed.
bool resolve_time(const tul_effect_t *effp, const char *text, uint64_t *value) {
  const char *end = tli_parsesamples(effp->in_signal.rate, text, value, 't');
  return end && !*end;
}

// The output length start will give: the input's, or up to a stop position given as one.
uint64_t output_length(tul_effect_t *effp) {
  const priv_t *p = tli_priv<priv_t>(effp);
  const uint64_t length = effp->in_signal.length;
  if (!p->stop_text || length == TUL_UNKNOWN_LEN) return length;
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  uint64_t stop = 0;
  const char *end = tli_parseposition(effp->in_signal.rate, p->stop_text, &stop, 0, length / ch, '=');
  if (!end || *end || stop == TUL_UNKNOWN_LEN) return TUL_UNKNOWN_LEN;  // start refuses it
  if (stop == 0) return length;
  return stop > (TUL_UNKNOWN_LEN - 1) / ch ? TUL_UNKNOWN_LEN : stop * ch;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t length = effp->in_signal.length;
  const uint64_t in_wide = length == TUL_UNKNOWN_LEN ? TUL_UNKNOWN_LEN : length / ch;

  p->in_start = 0;
  if (!resolve_time(effp, p->in_length_text, &p->in_stop)) return tli_usage(effp);

  bool nonzero_stop = false;
  p->do_out = p->stop_text != nullptr;
  p->out_start = p->out_stop = 0;
  if (p->do_out) {
    uint64_t stop = 0;
    const char *end =
        tli_parseposition(effp->in_signal.rate, p->stop_text, &stop, 0, in_wide, '=');
    if (!end || *end || stop == TUL_UNKNOWN_LEN) {
      tli_effect_fail(effp, "audio length is unknown");
      return TUL_EOF;
    }
    nonzero_stop = stop != 0;
    if (!nonzero_stop) {  // the end of the audio
      if (in_wide == TUL_UNKNOWN_LEN || in_wide == 0) {
        tli_effect_fail(effp, "cannot fade out: audio length is neither known nor given");
        return TUL_EOF;
      }
      stop = in_wide;
    }
    p->out_stop = stop;
    uint64_t out_length = p->in_stop - p->in_start;
    if (p->out_length_text && !resolve_time(effp, p->out_length_text, &out_length))
      return tli_usage(effp);
    // A fade-out longer than the audio before its stop starts at the beginning.
    p->out_start = out_length < p->out_stop ? p->out_stop - out_length : 0;

    // Fades meeting within one sample are allowed: the fade-in gives up its last sample.
    if (p->out_start < p->in_stop) {
      --p->in_stop;
      if (p->out_start < p->in_stop) {
        tli_effect_fail(effp, "fade-out overlaps fade-in");
        return TUL_EOF;
      }
    }
  }

  p->samples_done = p->in_start;
  p->pad_warned = 0;
  tli_effect_debug(effp, "in_start = %llu in_stop = %llu out_start = %llu out_stop = %llu",
                   (unsigned long long)p->in_start, (unsigned long long)p->in_stop,
                   (unsigned long long)p->out_start, (unsigned long long)p->out_stop);

  if (!nonzero_stop && p->in_stop == p->in_start && p->out_start == p->out_stop)
    return TUL_EFFECT_NO_OP;

  if (nonzero_stop)
    effp->out_signal.length =
        p->out_stop > (TUL_UNKNOWN_LEN - 1) / ch ? TUL_UNKNOWN_LEN : p->out_stop * ch;
  else
    effp->out_signal.length = length;
  return TUL_SUCCESS;
}

// The gain of a curve at fade position x (0 silent end, 1 full level).
double gain(char type, double x) {
  x = std::clamp(x, 0., 1.);
  switch (type) {
    case 'q':
      return std::sin(x * (std::numbers::pi / 2));
    case 'h':
      return (1 - std::cos(x * std::numbers::pi)) / 2;
    case 'l':
      return std::pow(0.1, (1 - x) * 5);
    case 'p':
      return 1 - (1 - x) * (1 - x);
    default:  // 't'
      return x;
  }
}

// Scales n wide samples of ch channels by the curve over [from, to), starting at wide sample t.
// `rising` counts the position up from `from` (fade-in), else down to `to` (fade-out).
void apply(const tul_sample_t *in, tul_sample_t *out, size_t n, size_t ch, uint64_t t,
           uint64_t from, uint64_t to, char type, bool rising) {
  const double span = static_cast<double>(to - from);
  for (size_t k = 0; k < n; ++k, ++t) {
    const double x = rising ? static_cast<double>(t - from) / span
                            : static_cast<double>(to - t) / span;
    const double g = gain(type, x);
    for (size_t c = 0; c < ch; ++c)
      out[k * ch + c] = static_cast<tul_sample_t>(in[k * ch + c] * g);
  }
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t ilen = *isamp / ch, olen = *osamp / ch;
  uint64_t i = 0, o = 0;
  uint64_t &t = p->samples_done;
  while (i < ilen) {
    if (p->do_out && t >= p->out_stop) {
      i = ilen;  // past the stop position: consumed and dropped
      break;
    }
    if (o == olen) break;
    uint64_t n = std::min(ilen - i, olen - o);
    const tul_sample_t *in = ibuf + i * ch;
    tul_sample_t *out = obuf + o * ch;
    if (t < p->in_stop) {
      n = std::min(n, p->in_stop - t);
      apply(in, out, n, ch, t, p->in_start, p->in_stop, p->in_type, true);
    } else if (!p->do_out || t < p->out_start) {
      if (p->do_out) n = std::min(n, p->out_start - t);
      std::copy(in, in + n * ch, out);
    } else {
      n = std::min(n, p->out_stop - t);
      apply(in, out, n, ch, t, p->out_start, p->out_stop, p->out_type, false);
    }
    i += n;
    o += n;
    t += n;
  }
  *isamp = static_cast<size_t>(i * ch);
  *osamp = static_cast<size_t>(o * ch);
  return p->do_out && t >= p->out_stop ? TUL_EOF : TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  uint64_t n = 0;
  if (p->do_out && p->samples_done < p->out_stop) {
    if (!p->pad_warned) {
      tli_effect_warn(effp, "End time past end of audio. Padding with silence");
      p->pad_warned = 1;
    }
    n = std::min<uint64_t>(*osamp / ch, p->out_stop - p->samples_done);
    std::fill(obuf, obuf + n * ch, 0);
    p->samples_done += n;
  }
  *osamp = static_cast<size_t>(n * ch);
  return p->do_out && p->samples_done >= p->out_stop ? TUL_EOF : TUL_SUCCESS;
}

void kill(tul_effect_t *effp) { free_texts(tli_priv<priv_t>(effp)); }

}  // namespace

const tul_effect_handler_t *tli_fade_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "fade",
      .usage = "[ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n"
               "       Time is in hh:mm:ss.frac format.\n"
               "       Fade type one of q, h, t, l or p.",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
      .output_length = output_length,
  };
  return &handler;
}

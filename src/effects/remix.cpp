// remix: every output channel is a weighted sum of chosen input channels; channels: the
// fixed up- and down-mix to a channel count. Both (and oops, built on remix) share the
// private state, the flow and the kill.
#define TUL_MODULE "remix"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Channel numbers, and so channel counts, are bounded before anything is sized by them.
constexpr long max_channel = 65535;
// One output channel mixes at most this many entries (repeated items add up).
constexpr uint32_t max_terms = 65535;
// Larger (or non-finite) gains could make a mix of full-scale samples overflow to infinity, or
// to no number at all when terms of opposite signs meet; such a mix has no sample value.
constexpr double max_gain = 1e290;

enum gain_mode_t { default_gains, automatic_gains, manual_gains };

struct term_t {
  int32_t input;  // 0-based input channel
  double gain;
};
TLI_PLAIN_PRIV(term_t);

struct out_spec_t {
  char *text;
  uint32_t term_count;
  term_t *terms;
};
TLI_PLAIN_PRIV(out_spec_t);

struct priv_t {
  gain_mode_t gain_mode;
  bool power_mix;
  uint32_t output_count;
  uint32_t highest_input;
  out_spec_t *outputs;
  uint32_t requested_count;  // channels: the count given, 0 for the chain's
};
TLI_PLAIN_PRIV(priv_t);

void free_outputs(priv_t *p) {
  for (uint32_t i = 0; p->outputs && i < p->output_count; ++i) {
    tli_free(p->outputs[i].text);
    tli_free(p->outputs[i].terms);
  }
  tli_free(p->outputs);
  p->outputs = nullptr;
  p->output_count = 0;
}

// A channel number with automatic base; null unless it is a number within 0 ... max_channel.
const char *read_channel(const char *text, long *value) {
  char *end;
  errno = 0;
  const long long v = strtoll(text, &end, 0);
  if (end == text || errno == ERANGE || v < 0 || v > max_channel) return nullptr;
  *value = static_cast<long>(v);
  return end;
}

// The separator after a number: the next character when it is one of `allowed' (and is
// consumed), ',' at the end of the text; 0 for anything else.
char read_separator(const char **text, const char *allowed) {
  if (!**text) return ',';
  const char c = **text;
  if (!strchr(allowed, c)) return 0;
  ++*text;
  return c;
}

// Parses every output channel's description against `in_channels' input channels. In syntax mode
// (store false) nothing is allocated; in store mode the entries are built. Returns
// TUL_SUCCESS or TUL_EOF (after reporting).
int parse(tul_effect_t *effp, unsigned in_channels, bool store) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->highest_input = 0;
  for (uint32_t j = 0; j < p->output_count; ++j) {
    out_spec_t *out = &p->outputs[j];
    const char *s = out->text;
    uint32_t count = 0, capacity = 0;
    bool gain_given = false, first_item = true;
    if (store) capacity = out->term_count;  // the array from an earlier start is reused
    out->term_count = 0;
    while (*s) {
      long first = 1, last = static_cast<long>(in_channels);
      double gain = HUGE_VAL;
      char sep;
      if (strchr("-vpi,", *s)) {
        sep = *s++;
      } else {
        s = read_channel(s, &first);
        if (!s) return tli_usage(effp);
        if (first == 0) {
          // A silent output channel: `0' is the whole description.
          if (!first_item || *s) return tli_usage(effp);
          break;
        }
        sep = read_separator(&s, "-vpi,");
        if (!sep) return tli_usage(effp);
      }
      if (sep == '-') {
        if (!*s) {
          sep = ',';  // `n-': up to the highest input channel
        } else if (strchr("vpi,", *s)) {
          sep = *s++;
        } else {
          s = read_channel(s, &last);
          if (!s || last == 0) return tli_usage(effp);  // there is no channel 0
          sep = read_separator(&s, "vpi,");
          if (!sep) return tli_usage(effp);
        }
      } else {
        last = first;
      }
      if (sep != ',') {
        double value = sep == 'v' ? 1 : 0;
        if (*s == ',') {
          ++s;
        } else if (*s) {
          char *end;
          value = strtod(s, &end);
          if (end == s) return tli_usage(effp);
          s = end;
          if (*s) {
            if (*s != ',') return tli_usage(effp);
            ++s;
          }
        }
        gain_given = true;
        if (sep != 'v') value = std::exp(value * M_LN10 * 0.05);
        if (sep == 'i') value = -value;
        if (!(std::fabs(value) <= max_gain)) return tli_usage(effp);
        gain = value;
      }
      if (last < first) std::swap(first, last);
      if (store && static_cast<unsigned long>(last) > in_channels) {
        tli_effect_fail(effp, "too few input channels");
        return TUL_EOF;
      }
      const uint32_t n = static_cast<uint32_t>(last - first + 1);
      if (n > max_terms - count) {
        tli_effect_fail(effp, "output channel %u mixes more than %u inputs", j + 1, max_terms);
        return TUL_EOF;
      }
      if (store) {
        if (count + n > capacity) {
          capacity = std::max(count + n, capacity * 2 < max_terms ? capacity * 2 : max_terms);
          out->terms = static_cast<term_t *>(tli_realloc(out->terms, capacity * sizeof *out->terms));
        }
        for (long c = first; c <= last; ++c) out->terms[count++] = {static_cast<int32_t>(c - 1), gain};
      } else {
        count += n;
      }
      if (static_cast<uint32_t>(last) > p->highest_input)
        p->highest_input = static_cast<uint32_t>(last);
      first_item = false;
    }
    if (!store) continue;
    out->term_count = count;
    if (!count) continue;
    const double automatic = p->power_mix ? 1 / std::sqrt(static_cast<double>(count))
                                          : 1 / static_cast<double>(count);
    const double unspecified = p->gain_mode == automatic_gains ? automatic
                               : p->gain_mode == manual_gains  ? 1
                               : gain_given                    ? 1
                                                               : automatic;
    for (uint32_t t = 0; t < count; ++t)
      if (out->terms[t].gain == HUGE_VAL) out->terms[t].gain = unspecified;
  }
  effp->out_signal.channels = p->output_count;
  return TUL_SUCCESS;
}

// The mixing table, one line per output channel.
void show_table(tul_effect_t *effp) {
  const priv_t *p = tli_priv<priv_t>(effp);
  if (tul_get_globals()->verbosity < 4) return;
  for (uint32_t j = 0; j < p->output_count; ++j) {
    std::string line;
    char item[64];
    snprintf(item, sizeof item, "%i: ", static_cast<int>(j));
    line += item;
    for (uint32_t t = 0; t < p->outputs[j].term_count; ++t) {
      snprintf(item, sizeof item, "\t%i %g", p->outputs[j].terms[t].input,
               p->outputs[j].terms[t].gain);
      line += item;
    }
    tli_effect_debug(effp, "%s", line.c_str());
  }
}

// Both ends of the mix must hold at least one frame in a buffer.
bool channels_fit(tul_effect_t *effp, unsigned in_channels, unsigned out_channels) {
  const size_t bufsiz = effp->globals->globals->bufsiz;
  const unsigned most = std::max(in_channels, out_channels);
  if (most > bufsiz) {
    tli_effect_fail(effp, "%u channels do not fit in a buffer of %zu samples", most, bufsiz);
    return false;
  }
  return true;
}

int remix_getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_outputs(p);
  p->gain_mode = default_gains;
  p->power_mix = false;
  if (argc && strcmp(*argv, "-m") == 0) p->gain_mode = manual_gains, --argc, ++argv;
  if (argc && strcmp(*argv, "-a") == 0) p->gain_mode = automatic_gains, --argc, ++argv;
  if (argc && strcmp(*argv, "-p") == 0) p->power_mix = true, --argc, ++argv;
  if (!argc) {
    tli_effect_fail(effp, "must specify at least one output channel");
    return TUL_EOF;
  }
  if (argc > max_channel) return tli_usage(effp);
  p->output_count = static_cast<uint32_t>(argc);
  p->outputs = static_cast<out_spec_t *>(tli_calloc(argc, sizeof *p->outputs));
  for (int i = 0; i < argc; ++i) p->outputs[i].text = tli_strdup(argv[i]);
  if (parse(effp, 1, false) != TUL_SUCCESS) {
    free_outputs(p);
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int remix_start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned in_channels = effp->in_signal.channels;
  if (!in_channels) {
    tli_effect_fail(effp, "too few input channels");
    return TUL_EOF;
  }
  if (!channels_fit(effp, in_channels, p->output_count)) return TUL_EOF;
  if (parse(effp, in_channels, true) != TUL_SUCCESS) return TUL_EOF;
  if (p->highest_input > in_channels) {
    tli_effect_fail(effp, "too few input channels");
    return TUL_EOF;
  }
  double max_sum = 0;
  uint32_t fractional = 0;
  for (uint32_t j = 0; j < p->output_count; ++j) {
    double sum = 0;
    for (uint32_t t = 0; t < p->outputs[j].term_count; ++t) {
      const double m = p->outputs[j].terms[t].gain;
      sum += std::fabs(m);
      if (std::floor(m) != m) ++fractional;
    }
    max_sum = std::max(max_sum, sum);
  }
  // Attenuate upstream so that the mix cannot exceed full scale.
  if (max_sum > 1 && effp->in_signal.mult) *effp->in_signal.mult /= max_sum;
  effp->out_signal.precision = fractional ? 32 : effp->in_signal.precision;
  show_table(effp);
  return TUL_SUCCESS;
}

int remix_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
               size_t *osamp) {
  const priv_t *p = tli_priv<priv_t>(effp);
  const size_t ich = effp->in_signal.channels, och = p->output_count;
  const size_t n = std::min(*isamp / ich, *osamp / och);
  uint64_t clips = 0;
  // A block of frames at a time, one output channel and one term at a time, each sum in the
  // order of its terms: loops the compiler can vectorise.
  constexpr size_t block = 512;
  double sum[block];
  for (size_t k0 = 0; k0 < n; k0 += block) {
    const size_t m = std::min(block, n - k0);
    const tul_sample_t *in = ibuf + k0 * ich;
    tul_sample_t *out = obuf + k0 * och;
    for (size_t j = 0; j < och; ++j) {
      const out_spec_t &spec = p->outputs[j];
      std::fill(sum, sum + m, 0.0);
      for (uint32_t t = 0; t < spec.term_count; ++t) {
        const tul_sample_t *x = in + spec.terms[t].input;
        const double gain = spec.terms[t].gain;
        for (size_t k = 0; k < m; ++k) sum[k] += x[k * ich] * gain;
      }
      for (size_t k = 0; k < m; ++k) out[k * och + j] = tli_round_clip(sum[k], clips);
    }
  }
  effp->clips += clips;
  *isamp = n * ich;
  *osamp = n * och;
  return TUL_SUCCESS;
}

void remix_kill(tul_effect_t *effp) { free_outputs(tli_priv<priv_t>(effp)); }

int channels_getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  free_outputs(p);
  p->requested_count = 0;
  if (argc == 1) return TUL_SUCCESS;
  int n;
  char dummy;
  if (argc != 2 || sscanf(argv[1], "%d %c", &n, &dummy) != 1 || n <= 0 || n > max_channel)
    return tli_usage(effp);
  p->requested_count = static_cast<uint32_t>(n);
  effp->out_signal.channels = p->requested_count;
  return TUL_SUCCESS;
}

int channels_start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned c = effp->in_signal.channels;
  // The count asked for, else what the chain wants after this effect.
  const unsigned n = p->requested_count ? p->requested_count : effp->out_signal.channels;
  free_outputs(p);  // the table of an earlier start is rebuilt
  p->output_count = n;
  if (n == c || n == 0 || c == 0) return TUL_EFFECT_NO_OP;
  if (!channels_fit(effp, c, n)) return TUL_EOF;
  p->outputs = static_cast<out_spec_t *>(tli_calloc(n, sizeof *p->outputs));
  for (unsigned j = 0; j < n; ++j) {
    out_spec_t *out = &p->outputs[j];
    if (n > c) {
      out->term_count = 1;
      out->terms = static_cast<term_t *>(tli_malloc(sizeof *out->terms));
      out->terms[0] = {static_cast<int32_t>(j % c), 1.};
    } else {
      const unsigned count = (c + n - j - 1) / n;
      out->term_count = count;
      out->terms = static_cast<term_t *>(tli_malloc(count * sizeof *out->terms));
      for (unsigned t = 0; t < count; ++t)
        out->terms[t] = {static_cast<int32_t>(j + t * n), 1. / count};
    }
  }
  effp->out_signal.channels = n;
  effp->out_signal.precision = n < c ? 32 : effp->in_signal.precision;
  show_table(effp);
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_remix_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "remix",
      .usage = "[-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>",
      .flags = TUL_EFFECT_CHANGES_CHANNELS | TUL_EFFECT_CHANGES_PRECISION |
               TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN,
      .getopts = remix_getopts,
      .start = remix_start,
      .flow = remix_flow,
      .kill = remix_kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

const tul_effect_handler_t *tli_channels_effect_fn(void) {
  static const tul_effect_handler_t handler = [] {
    tul_effect_handler_t h =
        tli_effect_alias(tli_remix_effect_fn(), "channels", "number", channels_getopts);
    h.flags &= ~TUL_EFFECT_HANDLES_GAIN;
    h.start = channels_start;
    return h;
  }();
  return &handler;
}

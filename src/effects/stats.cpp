// stats: passes the audio through and, at the end, prints a table of per-channel measurements
// (DC offset, levels, peak and RMS in dB, windowed RMS extremes, crest and flat factors, peak
// counts, effective bit depth, length) with an overall column. One instance runs per channel;
// the first one prints for all of them.
#define TUL_MODULE "stats"
#include "tul_i.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace {

struct priv_t {
  int scale_bits;  // show levels as integers of this many bits; 0: as fractions
  int hex_bits;    // as scale_bits, in hexadecimal
  double time_constant, scale;

  double last, sum_x, sum_x2;
  double window_ms, window_ms_min, window_ms_max;
  double min, max, decay;
  double min_run, max_run, min_runs, max_runs;
  uint64_t num_samples, fill_samples, min_count, max_count;
  uint32_t mask;
};
TLI_PLAIN_PRIV(priv_t);

constexpr double to_unit = 1.0 / 2147483648.0;  // sample -> [-1, 1)

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->time_constant = 0.05;
  p->scale = 1;
  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+x:b:w:s:", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    double d;
    switch (c) {
      case 'x':
        if (!tli_parameter_in_range(effp, opt.arg, "p->hex_bits", 2, 32, &d)) return tli_usage(effp);
        p->hex_bits = (int)d;
        break;
      case 'b':
        if (!tli_parameter_in_range(effp, opt.arg, "p->scale_bits", 2, 32, &d))
          return tli_usage(effp);
        p->scale_bits = (int)d;
        break;
      case 'w':
        if (!tli_parameter_in_range(effp, opt.arg, "p->time_constant", .01, 10, &p->time_constant))
          return tli_usage(effp);
        break;
      case 's':
        if (!tli_parameter_in_range(effp, opt.arg, "p->scale", -99, 99, &p->scale))
          return tli_usage(effp);
        break;
      default:
        if (c != '?' || !opt.opt || !strchr("xbws", opt.opt))
          tli_effect_fail(effp, "invalid option `-%c'", opt.opt);
        return tli_usage(effp);
    }
  }
  if (p->hex_bits) p->scale_bits = p->hex_bits;
  return opt.ind == argc ? TUL_SUCCESS : tli_usage(effp);
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  p->last = 0;
  p->decay = std::exp(-1 / (p->time_constant * rate));
  p->fill_samples = (uint64_t)(5 * p->time_constant * rate + .5);
  p->sum_x = p->sum_x2 = 0;
  p->window_ms = p->window_ms_max = 0;
  p->window_ms_min = 2;
  p->min = 2;
  p->max = -2;
  p->min_run = p->max_run = p->min_runs = p->max_runs = 0;
  p->min_count = p->max_count = 0;
  p->num_samples = 0;
  p->mask = 0;
  return TUL_SUCCESS;
}

// Minimum and maximum tracking, sample by sample: counts and runs at the extremes.
void track_extremes(priv_t *p, const tul_sample_t *in, size_t n) {
  double last = p->last, min = p->min, max = p->max, min_run = p->min_run, max_run = p->max_run;
  double min_runs = p->min_runs, max_runs = p->max_runs;
  uint64_t min_count = p->min_count, max_count = p->max_count;
  for (size_t i = 0; i < n; ++i) {
    const double x = in[i] * to_unit;
    if (x < min) {
      min = x, min_count = 1, min_run = 1, min_runs = 0;
    } else if (x == min) {
      ++min_count;
      min_run = last == x ? min_run + 1 : 1;
    } else if (last == min)
      min_runs += min_run * min_run;  // a run at the minimum has ended
    if (x > max) {
      max = x, max_count = 1, max_run = 1, max_runs = 0;
    } else if (x == max) {
      ++max_count;
      max_run = last == x ? max_run + 1 : 1;
    } else if (last == max)
      max_runs += max_run * max_run;
    last = x;
  }
  p->min = min, p->max = max, p->min_run = min_run, p->max_run = max_run;
  p->min_runs = min_runs, p->max_runs = max_runs;
  p->min_count = min_count, p->max_count = max_count;
}

// Sums, and the windowed mean square with its extremes once the window has filled. The sums
// are kept in integers (exact; one rounding at the end of the chunk), and the window is
// stepped four samples at a time from the value before them, so that no chain of dependent
// floating-point operations runs through every sample.
template <bool track>
void accumulate(priv_t *p, const tul_sample_t *in, size_t n) {
  int64_t sum = 0;
  unsigned __int128 sum2 = 0;
  const double d = p->decay, d2 = d * d, d3 = d2 * d, d4 = d2 * d2;
  const double rise = (1 - d) * 0x1p-62;  // per squared sample
  double w = p->window_ms, wmin = p->window_ms_min, wmax = p->window_ms_max;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int64_t s0 = in[i], s1 = in[i + 1], s2 = in[i + 2], s3 = in[i + 3];
    sum += s0 + s1 + s2 + s3;
    const int64_t q0 = s0 * s0, q1 = s1 * s1, q2 = s2 * s2, q3 = s3 * s3;  // at most 2^62
    sum2 += (unsigned __int128)(uint64_t)q0 + (uint64_t)q1 + (uint64_t)q2 + (uint64_t)q3;
    const double a0 = (double)q0 * rise, a1 = (double)q1 * rise;
    const double a2 = (double)q2 * rise, a3 = (double)q3 * rise;
    const double b1 = a0 * d + a1, b2 = b1 * d + a2, b3 = b2 * d + a3;
    const double w0 = w * d + a0, w1 = w * d2 + b1, w2 = w * d3 + b2;
    w = w * d4 + b3;
    if (track) {
      wmin = std::min(wmin, std::min(std::min(w0, w1), std::min(w2, w)));
      wmax = std::max(wmax, std::max(std::max(w0, w1), std::max(w2, w)));
    }
  }
  for (; i < n; ++i) {
    const int64_t s = in[i];
    sum += s;
    const int64_t q = s * s;
    sum2 += (uint64_t)q;
    w = w * d + (double)q * rise;
    if (track) wmin = std::min(wmin, w), wmax = std::max(wmax, w);
  }
  p->sum_x += (double)sum * to_unit;
  p->sum_x2 += (double)sum2 * 0x1p-62;
  p->window_ms = w, p->window_ms_min = wmin, p->window_ms_max = wmax;
}

struct chunk_extremes_t {
  tul_sample_t lo, hi;
  uint32_t mask;
};

// In four independent lanes, so that no one comparison waits for the one before it.
chunk_extremes_t chunk_extremes(const tul_sample_t *in, size_t n) {
  tul_sample_t lo[4] = {in[0], in[0], in[0], in[0]}, hi[4] = {in[0], in[0], in[0], in[0]};
  uint32_t mask[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) {
      const tul_sample_t s = in[i + k];
      lo[k] = s < lo[k] ? s : lo[k];
      hi[k] = s > hi[k] ? s : hi[k];
      mask[k] |= (uint32_t)s;
    }
  for (; i < n; ++i) {
    lo[0] = std::min(lo[0], in[i]);
    hi[0] = std::max(hi[0], in[i]);
    mask[0] |= (uint32_t)in[i];
  }
  return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
          std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3])),
          mask[0] | mask[1] | mask[2] | mask[3]};
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  *isamp = *osamp = n;
  if (!n) return TUL_SUCCESS;
  std::copy(ibuf, ibuf + n, obuf);

  // The extremes of the chunk first: a chunk strictly inside the extremes so far changes no
  // count and no run, and at most ends a run at its start.
  const chunk_extremes_t e = chunk_extremes(ibuf, n);
  const tul_sample_t lo = e.lo, hi = e.hi;
  p->mask |= e.mask;
  if (lo * to_unit > p->min && hi * to_unit < p->max) {
    if (p->last == p->min) p->min_runs += p->min_run * p->min_run;
    if (p->last == p->max) p->max_runs += p->max_run * p->max_run;
  } else
    track_extremes(p, ibuf, n);
  p->last = ibuf[n - 1] * to_unit;

  // The window's extremes count from the sample that completes fill_samples.
  const size_t before = p->num_samples < p->fill_samples
                            ? (size_t)std::min<uint64_t>(n, p->fill_samples - p->num_samples)
                            : 0;
  accumulate<false>(p, ibuf, before);
  accumulate<true>(p, ibuf + before, n - before);
  p->num_samples += n;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->num_samples) {  // close the runs still open at the end
    if (p->last == p->min) p->min_runs += p->min_run * p->min_run;
    if (p->last == p->max) p->max_runs += p->max_run * p->max_run;
  }
  *osamp = 0;
  return TUL_EOF;
}

// ---------------------------------------------------------------------------
// The report

double dB(double amplitude) { return 20 * std::log10(amplitude); }

// A level as a fraction of full scale (times the -s factor), or as an integer of scale_bits
// bits, decimal or hexadecimal. Integers are worked in 64 bits, so 32-bit scales fit.
void print_level(const priv_t *p, double v) {
  if (!p->scale_bits) {
    fprintf(stderr, " %9.*f", std::fabs(p->scale) < 10 ? 6 : 5, p->scale * v);
    return;
  }
  const double b = std::ldexp(1.0, p->scale_bits - 1);
  const double r = std::min(std::floor(v * b + .5), b - 1);
  const long long n = std::isfinite(r) ? (long long)std::max(r, -b) : 0;
  if (!p->hex_bits)
    fprintf(stderr, " %9lld", n);
  else if (n >= 0)
    fprintf(stderr, " %9llx", n);
  else {
    char digits[20];
    const int len = snprintf(digits, sizeof digits, "%llx", -n);
    fprintf(stderr, " %*c%s", 9 - len, '-', digits);
  }
}

// The number of 32-bit sample bits in use (significant: down to the lowest set bit of the OR
// of all samples) and how many of those the range [lo, hi] actually reaches (effective).
struct bit_depth_t {
  unsigned effective, significant;
};

uint32_t rounded_bits(double v) {
  const double r = std::round(v * 2147483648.0);  // half away from zero
  if (!(r > -2147483648.0)) return 0x80000000u;
  if (r > 2147483647.0) return 0x7fffffffu;
  return (uint32_t)(int32_t)r;
}

bit_depth_t bit_depth(uint32_t mask, double lo, double hi) {
  bit_depth_t d{};
  d.significant = mask ? 32 - (unsigned)std::countr_zero(mask) : 0;
  uint32_t b = rounded_bits(hi);
  if (lo < 0) b |= ~(rounded_bits(lo) * 2u);
  d.effective = d.significant;
  while (d.effective > 0 && !(b & 0x80000000u)) {
    --d.effective;
    if (d.effective > 0) b *= 2;
  }
  return d;
}

double peak_of(const priv_t *c) { return std::max(c->max, -c->min); }

double crest_of(double peak, double sum_x2, double num) {
  return sum_x2 ? peak / std::sqrt(sum_x2 / num) : 1;
}

int stop(tul_effect_t *effp) {
  if (effp->flow_index) return TUL_SUCCESS;  // the first channel's instance prints for all
  tul_effect_t *first = effp;
  const size_t channels = effp->flow_count ? effp->flow_count : 1;
  const priv_t *p = tli_priv<priv_t>(first);

  double min = 2, max = -2, wmin = 2, wmax = 0, sum_x2 = 0, sum_x = 0, peaks = 0;
  double min_runs = 0, max_runs = 0;
  uint64_t num = 0, min_count = 0, max_count = 0;
  uint32_t mask = 0;
  for (size_t f = 0; f < channels; ++f) {
    priv_t *c = tli_priv<priv_t>(&first[f]);
    if (c->num_samples < c->fill_samples)  // too short for the window: the whole mean square
      c->window_ms_min = c->window_ms_max = c->sum_x2 / (double)c->num_samples;
    min = std::min(min, c->min);
    max = std::max(max, c->max);
    wmin = std::min(wmin, c->window_ms_min);
    wmax = std::max(wmax, c->window_ms_max);
    sum_x2 += c->sum_x2;
    num += c->num_samples;
    if (std::fabs(c->sum_x) > std::fabs(sum_x)) sum_x = c->sum_x;
    peaks += peak_of(c);
    min_count += c->min_count, max_count += c->max_count;
    min_runs += c->min_runs, max_runs += c->max_runs;
    mask |= c->mask;
  }
  if (!num) {
    tli_effect_warn(effp, "no audio");
    return TUL_SUCCESS;
  }

  const size_t K = channels >= 2 ? channels : 0;
  auto each = [&](auto &&print) {
    for (size_t f = 0; f < K; ++f) print(tli_priv<priv_t>(&first[f]));
  };
  if (K == 2)
    fprintf(stderr, "             Overall     Left      Right\n");
  else if (K) {
    fprintf(stderr, "             Overall");
    for (size_t f = 0; f < K; ++f) fprintf(stderr, "     Ch%-3i", (int)(f + 1));
    fprintf(stderr, "\n");
  }

  const double first_num = (double)p->num_samples;
  fprintf(stderr, "DC offset ");
  print_level(p, sum_x / first_num);
  each([&](const priv_t *c) { print_level(p, c->sum_x / (double)c->num_samples); });

  fprintf(stderr, "\nMin level ");
  print_level(p, min);
  each([&](const priv_t *c) { print_level(p, c->min); });

  fprintf(stderr, "\nMax level ");
  print_level(p, max);
  each([&](const priv_t *c) { print_level(p, c->max); });

  fprintf(stderr, "\nPk lev dB %10.2f", dB(std::max(max, -min)));
  each([](const priv_t *c) { fprintf(stderr, "%10.2f", dB(peak_of(c))); });

  fprintf(stderr, "\nRMS lev dB%10.2f", dB(std::sqrt(sum_x2 / (double)num)));
  each([](const priv_t *c) {
    fprintf(stderr, "%10.2f", dB(std::sqrt(c->sum_x2 / (double)c->num_samples)));
  });

  fprintf(stderr, "\nRMS Pk dB %10.2f", dB(std::sqrt(wmax)));
  each([](const priv_t *c) { fprintf(stderr, "%10.2f", dB(std::sqrt(c->window_ms_max))); });

  auto trough = [](double ms) {
    if (ms == 1)
      fprintf(stderr, "         -");
    else
      fprintf(stderr, "%10.2f", dB(std::sqrt(ms)));
  };
  fprintf(stderr, "\nRMS Tr dB ");
  trough(wmin);
  each([&](const priv_t *c) { trough(c->window_ms_min); });

  if (channels == 1)
    fprintf(stderr, "\nCrest factor %7.2f", crest_of(peaks, sum_x2, (double)num));
  else
    fprintf(stderr, "\nCrest factor       -");
  each([](const priv_t *c) {
    fprintf(stderr, "%10.2f", crest_of(peak_of(c), c->sum_x2, (double)c->num_samples));
  });

  auto flat = [](double runs, uint64_t count) { return dB(runs / (double)count); };
  fprintf(stderr, "\nFlat factor%9.2f", flat(max_runs + min_runs, min_count + max_count));
  each([&](const priv_t *c) {
    fprintf(stderr, " %9.2f", flat(c->min_runs + c->max_runs, c->max_count + c->min_count));
  });

  const double peak_count = (double)(min_count + max_count) / (double)channels;
  fprintf(stderr, "\nPk count   %9s", tli_sigfigs3(peak_count));
  each([](const priv_t *c) {
    fprintf(stderr, " %9s", tli_sigfigs3((double)(c->min_count + c->max_count)));
  });

  const bit_depth_t all = bit_depth(mask, min, max);
  fprintf(stderr, "\nBit-depth      %2u/%-2u", all.effective, all.significant);
  each([](const priv_t *c) {
    const bit_depth_t d = bit_depth(c->mask, c->min, c->max);
    fprintf(stderr, "     %2u/%-2u", d.effective, d.significant);
  });

  fprintf(stderr, "\nNum samples%9s", tli_sigfigs3(first_num));
  fprintf(stderr, "\nLength s   %9.3f", first_num / effp->in_signal.rate);
  fprintf(stderr, "\nScale max ");
  print_level(p, 1);
  fprintf(stderr, "\nWindow s   %9.3f\n", p->time_constant);
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_stats_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "stats",
      .usage = "[-b bits|-x bits|-s scale] [-w window-time]",
      .flags = TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

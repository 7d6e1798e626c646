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
        if (!tli_effect_number(effp, opt.arg, "p->hex_bits", 2, 32, &d)) return tli_usage(effp);
        p->hex_bits = (int)d;
        break;
      case 'b':
        if (!tli_effect_number(effp, opt.arg, "p->scale_bits", 2, 32, &d))
          return tli_usage(effp);
        p->scale_bits = (int)d;
        break;
      case 'w':
        if (!tli_effect_number(effp, opt.arg, "p->time_constant", .01, 10, &p->time_constant))
          return tli_usage(effp);
        break;
      case 's':
        if (!tli_effect_number(effp, opt.arg, "p->scale", -99, 99, &p->scale))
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

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  // The state lives in locals for the loop, so the compiler can keep it in registers.
  double last = p->last, sum_x = p->sum_x, sum_x2 = p->sum_x2;
  double window_ms = p->window_ms, wmin = p->window_ms_min, wmax = p->window_ms_max;
  double min = p->min, max = p->max, min_run = p->min_run, max_run = p->max_run;
  double min_runs = p->min_runs, max_runs = p->max_runs;
  uint64_t min_count = p->min_count, max_count = p->max_count, num = p->num_samples;
  const uint64_t fill = p->fill_samples;
  const double decay = p->decay, rise = 1 - p->decay;
  uint32_t mask = p->mask;
  for (size_t i = 0; i < n; ++i) {
    const tul_sample_t s = ibuf[i];
    const double x = s * to_unit;
    obuf[i] = s;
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
    const double x2 = x * x;
    window_ms = window_ms * decay + x2 * rise;
    if (num >= fill) {
      wmax = std::max(wmax, window_ms);
      wmin = std::min(wmin, window_ms);
    }
    mask |= (uint32_t)s;
    ++num;
    sum_x += x;
    sum_x2 += x2;
    last = x;
  }
  p->last = last, p->sum_x = sum_x, p->sum_x2 = sum_x2;
  p->window_ms = window_ms, p->window_ms_min = wmin, p->window_ms_max = wmax;
  p->min = min, p->max = max, p->min_run = min_run, p->max_run = max_run;
  p->min_runs = min_runs, p->max_runs = max_runs;
  p->min_count = min_count, p->max_count = max_count, p->num_samples = num;
  p->mask = mask;
  *isamp = *osamp = n;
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

  fprintf(stderr, "\nFlat factor%9.2f", dB((max_runs + min_runs) / (double)(min_count + max_count)));
  each([](const priv_t *c) {
    fprintf(stderr, " %9.2f", dB((c->min_runs + c->max_runs) / (double)(c->max_count + c->min_count)));
  });

  fprintf(stderr, "\nPk count   %9s", tli_sigfigs3((double)(min_count + max_count) / (double)channels));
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

// stat: passes the audio through and, at the end, prints amplitude and sample-difference
// statistics of all channels together, the volume adjustment that would bring the peak to full
// scale and a guess at 8-bit data read with the wrong encoding; optionally a power spectrum of
// every block of 4096 samples and a hexadecimal dump of the samples.
#define TUL_MODULE "stat"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// The mode decides what stop() prints: the full report, or the volume adjustment alone. In dump
// mode flow() also writes the samples, ahead of the full report. -v and -d set the same field, so
// the later one on the command line wins.
enum { report_normal, report_volume, report_dump };

// Levels are stored already divided by scale. The d fields describe absolute differences between
// neighbouring samples in the buffer, whichever channel they belong to.
struct priv_t {
  double min, max, mid;
  double sum_abs, sum_x, sum_x2;
  double dmin, dmax, dsum_x, dsum_x2;
  double scale;
  // Kept between calls of flow(), so the first difference of a buffer is taken against the end of
  // the previous one.
  double last;
  uint64_t count;
  int report_mode;
  int rms_scaled;
  int spectrum;
  // Sample counts for the four equal quarters of the 32-bit range, from most negative to most
  // positive.
  uint64_t bins[4];
  float *block_in;   // block_size samples
  float *block_out;  // block_size / 2 + 1 powers
  uint64_t block_size;
  uint64_t block_fill;
};
TLI_PLAIN_PRIV(priv_t);

constexpr int block_length = 4096;

// Text for standard error gathered into large writes: a power spectrum is thousands of lines
// and a dump a line per six samples, which unbuffered output would write a piece at a time.
class text_out {
 public:
  // The text is below limit before an append and a line adds at most 255 characters, so the
  // reserved space is never outgrown.
  text_out() { text_.reserve(limit + 256); }
  ~text_out() { flush(); }
  text_out(const text_out &) = delete;
  text_out &operator=(const text_out &) = delete;

  void printf(const char *fmt, ...) TUL_PRINTF(2, 3) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole line would have had, so a longer line is cut to the
    // 255 characters actually stored. A negative result is an error and adds nothing.
    if (len > 0) text_.append(line, std::min((size_t)len, sizeof line - 1));
    if (text_.size() >= limit) flush();
  }

  void flush() {
    if (!text_.empty()) fwrite(text_.data(), 1, text_.size(), stderr);
    text_.clear();
  }

 private:
  static constexpr size_t limit = 1 << 16;
  std::string text_;
};

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->scale = 2147483647.0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (!strcmp(a, "-v"))
      p->report_mode = report_volume;
    else if (!strcmp(a, "-d"))
      p->report_mode = report_dump;
    else if (!strcmp(a, "-rms"))
      p->rms_scaled = 1;
    else if (!strcmp(a, "-freq"))
      p->spectrum = 1;
    else if (!strcmp(a, "-s")) {
      // A divisor of zero or one that is not finite would turn every value into nonsense.
      if (++i >= argc || sscanf(argv[i], "%lf", &p->scale) != 1 || !std::isfinite(p->scale) ||
          p->scale == 0) {
        tli_effect_fail(effp, "-s option: invalid argument");
        return TUL_EOF;
      }
    } else {
      tli_effect_fail(effp, "Summary effect: unknown option");
      return TUL_EOF;
    }
  }
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->min = p->max = p->mid = 0;
  p->sum_abs = p->sum_x = p->sum_x2 = 0;
  p->dmin = p->dmax = p->dsum_x = p->dsum_x2 = 0;
  p->last = 0;
  p->count = 0;
  std::fill(std::begin(p->bins), std::end(p->bins), 0);
  p->block_size = block_length;
  // stop() hands both pointers to tli_free() without looking at spectrum, so they need a defined
  // value even when no block is allocated.
  p->block_in = p->block_out = nullptr;
  if (p->spectrum) {
    p->block_fill = 0;
    p->block_in = (float *)tli_calloc(block_length, sizeof(float));
    p->block_out = (float *)tli_calloc(block_length / 2 + 1, sizeof(float));
  }
  return TUL_SUCCESS;
}

// Expects block_in to hold a complete block: flow() calls it when the block is full, drain() after
// padding with zeros. Lines are rate / 4096 Hz apart, starting at 0 Hz.
void print_spectrum(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_power_spectrum_f(block_length, p->block_in, p->block_out);
  const double bin_width = effp->in_signal.rate / block_length;
  text_out out;
  for (int j = 0; j < block_length / 2; ++j)
    out.printf("%f  %f\n", j * bin_width, (double)p->block_out[j]);
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  // Starting from the first sample instead of zero lets a signal that stays above zero report its
  // true minimum. It also makes the first difference zero.
  if (n && p->count == 0) p->min = p->max = p->mid = p->last = ibuf[0] / p->scale;

  if (p->spectrum) {
    for (size_t i = 0; i < n; ++i) {
      const tul_sample_t s = ibuf[i];
      float v;
      // From 0x7fffffc0 upward, adding 64 would overflow 32 bits, so the value becomes 1 and
      // counts as a clip. Smaller samples are rounded to a multiple of 128, which a float holds
      // exactly: 200 becomes 264 & ~127 = 256.
      if (s >= 0x7fffffc0) {
        v = 1;
        ++effp->clips;
      } else
        v = (float)((double)((s + 64) & ~127) * (1.0 / 2147483648.0));
      p->block_in[p->block_fill++] = v;
      if (p->block_fill == p->block_size) {
        p->block_fill = 0;
        print_spectrum(effp);
      }
    }
  }

  if (p->report_mode == report_dump) {
    text_out out;
    for (size_t i = 0; i < n; ++i) {
      out.printf("%08llx ", (unsigned long long)(long long)ibuf[i]);
      if (i % 6 == 5) out.printf("\n");
    }
  }

  // The running totals live in locals during the loop and are written back after it, so a new
  // total needs both steps.
  double min = p->min, max = p->max, sum_x = p->sum_x, sum_x2 = p->sum_x2;
  double sum_abs = p->sum_abs, last = p->last;
  double dmin = p->dmin, dmax = p->dmax, dsum_x = p->dsum_x, dsum_x2 = p->dsum_x2;
  const double scale = p->scale;
  for (size_t i = 0; i < n; ++i) {
    const tul_sample_t s = ibuf[i];
    // The shift gives -2 to 1 and the offset makes it an index: -1 goes to bin 1, 0x50000000 to
    // bin 3.
    ++p->bins[(s >> 30) + 2];
    obuf[i] = s;
    const double x = s / scale;
    if (x < min)
      min = x;
    else if (x > max)
      max = x;
    sum_x += x;
    sum_x2 += x * x;
    sum_abs += std::fabs(x);
    const double d = std::fabs(x - last);
    if (d < dmin)
      dmin = d;
    else if (d > dmax)
      dmax = d;
    dsum_x += d;
    dsum_x2 += d * d;
    last = x;
  }
  p->min = min, p->max = max, p->mid = min / 2 + max / 2;
  p->sum_x = sum_x, p->sum_x2 = sum_x2, p->sum_abs = sum_abs, p->last = last;
  p->dmin = dmin, p->dmax = dmax, p->dsum_x = dsum_x, p->dsum_x2 = dsum_x2;
  // Must follow the seeding above, which takes a count of zero to mean that no sample has arrived.
  p->count += n;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->spectrum && p->block_fill) {
    // Clears what the previous block left behind the last samples.
    std::fill(p->block_in + p->block_fill, p->block_in + p->block_size, 0.f);
    p->block_fill = 0;
    print_spectrum(effp);
  }
  *osamp = 0;
  return TUL_EOF;
}

// The integer line of the report; a value that is not a number (silence gives 0 / 0) is
// printed as such rather than turned into an arbitrary integer.
void print_integer_line(const char *label, double v) {
  // Converting a double outside the range of int is undefined, so large values are printed as
  // doubles too.
  if (std::isfinite(v) && std::fabs(v) < 2147483647.0)
    fprintf(stderr, "%s%12d\n", label, (int)v);
  else
    fprintf(stderr, "%s%12.0f\n", label, v);
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double N = (double)p->count;
  const double rate = effp->in_signal.rate;
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  double r = 0;
  // Plain sums are divided by r, sums of squares by r * r. Multiplying scale by r keeps scale *
  // peak unchanged: with r = 0.25 a peak of 0.5 becomes 2, and the adjustment is still 2.
  if (p->rms_scaled) {
    r = std::sqrt(p->sum_x2 / N);
    p->min /= r, p->max /= r, p->mid /= r;
    p->sum_abs /= r, p->sum_x /= r;
    p->dmin /= r, p->dmax /= r, p->dsum_x /= r;
    p->sum_x2 /= r * r, p->dsum_x2 /= r * r;
    p->scale *= r;
  }
  // The larger magnitude of the two extremes: -0.8 and 0.5 give 0.8, and at the default scale an
  // adjustment of 1.25.
  const double peak = std::max(p->max, -p->min);
  const double adjustment = 2147483647.0 / (p->scale * peak);

  // Silence has peak 0, or not a number with -rms. Both fail this test, so -v then prints the full
  // report, without an adjustment line.
  if (p->report_mode == report_volume && peak > 0) {
    fprintf(stderr, "%.3f\n", adjustment);
  } else {
    if (p->report_mode == report_dump) fprintf(stderr, "\n\n");
    fprintf(stderr, "Samples read:      %12llu\n", (unsigned long long)p->count);
    // count covers all channels: 88200 samples in stereo at 44100 Hz last one second.
    fprintf(stderr, "Length (seconds):  %12.6f\n", N / rate / channels);
    if (p->rms_scaled)
      fprintf(stderr, "Scaled by rms:     %12.6f\n", r);
    else
      fprintf(stderr, "Scaled by:         %12.1f\n", p->scale);
    fprintf(stderr, "Maximum amplitude: %12.6f\n", p->max);
    fprintf(stderr, "Minimum amplitude: %12.6f\n", p->min);
    fprintf(stderr, "Midline amplitude: %12.6f\n", p->mid);
    fprintf(stderr, "Mean    norm:      %12.6f\n", p->sum_abs / N);
    fprintf(stderr, "Mean    amplitude: %12.6f\n", p->sum_x / N);
    fprintf(stderr, "RMS     amplitude: %12.6f\n", std::sqrt(p->sum_x2 / N));
    fprintf(stderr, "Maximum delta:     %12.6f\n", p->dmax);
    fprintf(stderr, "Minimum delta:     %12.6f\n", p->dmin);
    // The first sample was compared with itself, so N samples hold N - 1 real differences.
    fprintf(stderr, "Mean    delta:     %12.6f\n", p->dsum_x / (N - 1));
    fprintf(stderr, "RMS     delta:     %12.6f\n", std::sqrt(p->dsum_x2 / (N - 1)));
    // For a slow sine, RMS difference over RMS level is about 2 * pi * frequency / rate. A ratio
    // of 0.1 at 44100 Hz prints 701. The scale cancels out.
    print_integer_line("Rough   frequency: ",
                       std::sqrt(p->dsum_x2 / p->sum_x2) * rate / (2 * M_PI));
    if (peak > 0) fprintf(stderr, "Volume adjustment: %12.3f\n", adjustment);

    const uint64_t *b = p->bins;
    const tul_encoding_t encoding =
        effp->input_encoding ? effp->input_encoding->encoding : TUL_ENCODING_UNKNOWN;
    // No sample was zero or above, as when 7-bit text is read as unsigned bytes. Empty input also
    // ends up here.
    if (b[2] == 0 && b[3] == 0)
      fprintf(stderr, "\nProbably text, not sound\n");
    else {
      // Outer quarters against inner ones: 600 to 200 gives 3 and the first hint, while a ratio up
      // to 1/3 prints nothing. The test above rules out 0 / 0, and empty inner quarters give
      // infinity, which takes the first branch.
      const float q = (float)(b[0] + b[3]) / (float)(b[1] + b[2]);
      if (q >= 3)
        fprintf(stderr, encoding == TUL_ENCODING_UNSIGNED
                            ? "\nTry: -t raw -e signed-integer -b 8 \n"
                            : "\nTry: -t raw -e unsigned-integer -b 8 \n");
      else if (q <= 1.f / 3) {
      } else if (q >= .5f && q <= 2)
        fprintf(stderr, encoding == TUL_ENCODING_ULAW ? "\nTry: -t raw -e unsigned-integer -b 8 \n"
                                                      : "\nTry: -t raw -e mu-law -b 8 \n");
      else
        fprintf(stderr, "\nCan't guess the type\n");
    }
  }
  // Reached in every report mode, since start() allocates new blocks each time.
  tli_free(p->block_in);
  tli_free(p->block_out);
  p->block_in = p->block_out = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

// The handler is static, so the returned pointer stays valid after the call.
const tul_effect_handler_t *tli_stat_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "stat",
      .usage = "[ -s N ] [ -rms ] [-freq] [ -v ] [ -d ]",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

// rate through the chain engine: a source of tones synthesised here, rate, and a sink that
// keeps what it receives. Quality is measured against the analytic signals: least-squares
// fits of sines at chosen frequencies give gains, alias and image levels, and phase.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(tul_init(), TUL_SUCCESS); }  // builds the FFT cache
  void TearDown() override { tul_quit(); }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// ---------------------------------------------------------------------------
// A chain around rate

struct Harness {
  static Harness *current;
  std::vector<tul_sample_t> input, output;
  size_t position = 0;
  std::vector<std::string> messages;
  bool added = false;
  int flow_result = 0;
  uint64_t clips = 0;
  double out_rate = 0;  // what rate reported as its output rate
};
Harness *Harness::current;

int source_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  Harness &h = *Harness::current;
  size_t n = std::min(*osamp, h.input.size() - h.position);
  n -= n % effp->out_signal.channels;
  std::copy(h.input.begin() + (long)h.position, h.input.begin() + (long)(h.position + n), obuf);
  h.position += n;
  *osamp = n;
  return n ? TUL_SUCCESS : TUL_EOF;
}

int sink_flow(tul_effect_t *, const tul_sample_t *ibuf, tul_sample_t *, size_t *isamp,
              size_t *osamp) {
  Harness::current->output.insert(Harness::current->output.end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return TUL_SUCCESS;
}

const tul_effect_handler_t source_h = {"source", nullptr,
                                       TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES, nullptr,
                                       nullptr, nullptr, source_drain, nullptr, nullptr, 0};
const tul_effect_handler_t sink_h = {"sink", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     sink_flow, nullptr, nullptr, nullptr, 0};

void capture(unsigned, const char *module, const char *fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  Harness::current->messages.push_back(std::string(module ? module : "") + ": " + buf);
}

bool add(tul_effects_chain_t *chain, tul_effect_t *effp, tul_signalinfo_t *signal,
         const tul_signalinfo_t &want) {
  const int r = tul_add_effect(chain, effp, signal, &want);
  if (r != TUL_SUCCESS) tli_free(effp->priv);
  tli_free(effp);
  return r == TUL_SUCCESS;
}

// Runs interleaved input of `channels` channels at in_rate through `rate ARGS`, with the
// chain's output at out_rate. bufsiz 0 keeps the default buffer size.
Harness resample(std::vector<tul_sample_t> input, unsigned channels, double in_rate,
                 double out_rate, const std::vector<std::string> &args, size_t bufsiz = 0,
                 double *mult = nullptr) {
  Harness h;
  h.input = std::move(input);
  Harness::current = &h;
  tul_globals_t *g = tul_get_globals();
  const tul_globals_t saved = *g;
  g->output_message_handler = capture;
  g->verbosity = 4;
  if (bufsiz) g->bufsiz = bufsiz;

  tul_effects_chain_t *chain = tul_create_effects_chain(nullptr, nullptr);
  tul_signalinfo_t signal = {in_rate, channels, 32, h.input.size(), mult};
  tul_signalinfo_t want = {out_rate, channels, 32, 0, nullptr};
  bool ok = add(chain, tul_create_effect(&source_h), &signal, want);
  tul_effect_t *effp = tul_create_effect(tul_find_effect("rate"));
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  if (ok && tul_effect_options(effp, (int)argv.size(), argv.data()) == TUL_SUCCESS) {
    h.added = add(chain, effp, &signal, want);
  } else {
    tli_free(effp->priv);
    tli_free(effp);
  }
  h.out_rate = signal.rate;
  if (h.added && add(chain, tul_create_effect(&sink_h), &signal, signal)) {
    h.flow_result = tul_flow_effects(chain, nullptr, nullptr);
    h.clips = tul_effects_clips(chain);
  }
  tul_delete_effects_chain(chain);
  *g = saved;
  Harness::current = nullptr;
  return h;
}

bool has_message(const Harness &h, const std::string &text) {
  for (const auto &m : h.messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

std::string messages(const Harness &h) {
  std::string all;
  for (const auto &m : h.messages) all += m + "\n";
  return all;
}

// ---------------------------------------------------------------------------
// Signals and measurements

constexpr double AMPLITUDE = 1 << 30;  // -6 dBFS

double sine(double freq, double rate, double n, double amplitude = AMPLITUDE) {
  return amplitude * std::sin(2 * M_PI * freq * n / rate);
}

std::vector<tul_sample_t> tone(size_t frames, double rate, double freq,
                               double amplitude = AMPLITUDE) {
  std::vector<tul_sample_t> v(frames);
  for (size_t i = 0; i < frames; ++i) v[i] = (tul_sample_t)std::lround(sine(freq, rate, (double)i, amplitude));
  return v;
}

// Amplitudes of the sines at freqs in y[from, to), fitted jointly by least squares: exact for
// a sum of tones at those frequencies, whatever their spacing.
std::vector<double> amplitudes(const std::vector<tul_sample_t> &y, size_t stride, size_t channel,
                               double rate, const std::vector<double> &freqs, size_t from,
                               size_t to) {
  const size_t K = 2 * freqs.size();
  std::vector<double> A(K * (K + 1), 0.), r(K);
  for (size_t n = from; n < to; ++n) {
    for (size_t k = 0; k < freqs.size(); ++k) {
      const double w = 2 * M_PI * freqs[k] * (double)n / rate;
      r[2 * k] = std::cos(w), r[2 * k + 1] = std::sin(w);
    }
    const double v = y[n * stride + channel];
    for (size_t i = 0; i < K; ++i) {
      for (size_t j = 0; j < K; ++j) A[i * (K + 1) + j] += r[i] * r[j];
      A[i * (K + 1) + K] += r[i] * v;
    }
  }
  for (size_t c = 0; c < K; ++c) {  // Gauss-Jordan with partial pivoting
    size_t piv = c;
    for (size_t i = c + 1; i < K; ++i)
      if (std::fabs(A[i * (K + 1) + c]) > std::fabs(A[piv * (K + 1) + c])) piv = i;
    for (size_t j = 0; j <= K; ++j) std::swap(A[c * (K + 1) + j], A[piv * (K + 1) + j]);
    for (size_t i = 0; i < K; ++i) {
      if (i == c) continue;
      const double f = A[i * (K + 1) + c] / A[c * (K + 1) + c];
      for (size_t j = c; j <= K; ++j) A[i * (K + 1) + j] -= f * A[c * (K + 1) + j];
    }
  }
  std::vector<double> amp(freqs.size());
  for (size_t k = 0; k < freqs.size(); ++k)
    amp[k] = std::hypot(A[2 * k * (K + 1) + K] / A[2 * k * (K + 1) + 2 * k],
                        A[(2 * k + 1) * (K + 1) + K] / A[(2 * k + 1) * (K + 1) + 2 * k + 1]);
  return amp;
}

double amplitude_at(const std::vector<tul_sample_t> &y, double rate, double freq, size_t from,
                    size_t to) {
  return amplitudes(y, 1, 0, rate, {freq}, from, to)[0];
}

// Where a tone at f sampled at `rate' appears in the band 0 .. rate/2.
double folded(double f, double rate) {
  f = std::fmod(f, rate);
  return f > rate / 2 ? rate - f : f;
}

double dB(double ratio) { return 20 * std::log10(ratio); }

// The frames of a conversion that are free of the start and end transients.
struct Window {
  size_t from, to;
};
Window middle(size_t frames, size_t guard) { return {guard, frames - guard}; }

}  // namespace


// The contract every user-visible effect keeps, checked over the whole effect registry with one
// row per effect: with typical arguments, on silence, an impulse and a sine at 1, 2 and 6
// channels, the effect is added without a failure, its output is as long as the chain says
// (its flags decide whether that is derived from the input), its drain ends, a channel's
// output does not depend on the other channels unless the effect mixes them, silence clips
// nothing, and arguments that drive a full-scale sine past full scale have the clips counted.
// A new effect adds its row to `rows` below; the registry test fails until it does.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "library_environment.h"

namespace {

TUL_TEST_LIBRARY_ENVIRONMENT();

using tultest::ChainResult;
using tultest::ChainSetup;

struct Row {
  const char *name;
  // Typical arguments. "%new_file" stands for the name of a file the effect may create,
  // "%noise_profile" for a noise profile (from noiseprof) of the input's channel count,
  // "%knots" for a file of gain-curve knots.
  std::vector<std::string> args;
  // Whether each output channel depends only on the same input channel (per-channel
  // effects, and multichannel ones that still treat channels alike), or on others too.
  bool channels_independent = true;
  double rate = 48000;  // of the input
  unsigned precision = 32;  // of the input
  std::vector<unsigned> channel_counts = {1, 2, 6};
  // What the chain asks for after the effect, where its flags let it choose: rate, channels,
  // precision (0 leaves the input's).
  double want_rate = 0;
  unsigned want_channels = 0;
  unsigned want_precision = 0;
  // Arguments with which a full-scale sine must clip (and the clips be counted); empty for
  // an effect that cannot raise the level.
  std::vector<std::string> clip_args = {};
  // Frames out for frames in, where the effect decides the length itself; unset: as many as
  // the chain announced after the effect.
  std::function<uint64_t(uint64_t)> frames = nullptr;
};

// For test names and failure output.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

constexpr uint64_t kFrames = 2400;

// One row per user-visible effect, in the registry's order.
const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      {.name = "allpass", .args = {"1000", "100h"}},
      {.name = "band", .args = {"1000", "200h"}},
      {.name = "bandpass", .args = {"1000", "200h"}, .clip_args = {"-c", "1000", "10q"}},
      {.name = "bandreject", .args = {"1000", "200h"}},
      {.name = "bass", .args = {"6"}, .clip_args = {"20", "1000"}},
      {.name = "bend", .args = {"0.01,100,0.03"}},
      {.name = "biquad", .args = {"0.5", "0.25", "0", "1", "-0.2", "0"},
       .clip_args = {"4", "0", "0", "1", "0", "0"}},
      {.name = "chorus", .args = {"0.7", "0.9", "55", "0.4", "0.25", "2", "-t"}},
      {.name = "channels", .args = {"2"}, .channels_independent = false},
      {.name = "compand", .args = {"0.01,0.1", "-60,-60,-30,-15,0,-10"}, .channels_independent = false},
      {.name = "contrast", .args = {"50"}},
      {.name = "dcshift", .args = {"0.1"}, .clip_args = {"0.5"}},
      {.name = "deemph", .args = {}},
      {.name = "delay", .args = {"0.01"}},
      {.name = "dither", .args = {}, .want_precision = 16},
      {.name = "divide", .args = {}, .channels_independent = false},
      {.name = "dop", .args = {}, .rate = 2822400, .precision = 1, .want_rate = 176400, .want_precision = 24,
       .frames = [](uint64_t n) { return (n + 15) / 16; }},
      {.name = "downsample", .args = {"2"}, .frames = [](uint64_t n) { return (n + 1) / 2; }},
      {.name = "earwax", .args = {}, .channels_independent = false, .rate = 44100, .channel_counts = {2}},
      {.name = "echo", .args = {"0.8", "0.9", "10", "0.3"}},
      {.name = "echos", .args = {"0.8", "0.7", "10", "0.25", "20", "0.3"}},
      {.name = "equalizer", .args = {"1000", "1q", "6"}, .clip_args = {"1000", "1q", "20"}},
      {.name = "fade", .args = {"0.01", "0.05", "0.01"}},
      {.name = "fir", .args = {"0.25", "0.5", "0.25"}},
      {.name = "firfit", .args = {"%knots"}},
      {.name = "flanger", .args = {}, .channel_counts = {1, 2, 4}},  // at most 4 channels
      {.name = "gain", .args = {"-3"}, .clip_args = {"12"}},
      {.name = "highpass", .args = {"100"}},
      {.name = "hilbert", .args = {}},
      {.name = "loudness", .args = {}},
      // At 4000 Hz the 2400 frames hold a whole 0.4 s block, so a gain is measured and applied.
      {.name = "loudnorm", .args = {"-i", "-20"}, .channels_independent = false, .rate = 4000},
      {.name = "lowpass", .args = {"5000"}, .clip_args = {"1000", "20q"}},
      {.name = "mcompand", .args = {"0.005,0.1 -47,-40,-34,-34,-17,-33", "100", "0.003,0.05 -47,-40,-34,-34,-17,-33"}, .channels_independent = false},
      {.name = "noiseprof", .args = {"%new_file"}},
      {.name = "noisered", .args = {"%noise_profile", "0.3"},
       .frames = [](uint64_t n) { return n - 1024; }},  // one half window of 2048 less
      {.name = "norm", .args = {"-1"}, .channels_independent = false},  // one gain for all
      {.name = "oops", .args = {}, .channels_independent = false, .channel_counts = {2, 6}},
      {.name = "overdrive", .args = {"20", "20"}},
      {.name = "pad", .args = {"0.01", "0.02@0.03"},
       .frames = [](uint64_t n) { return n + 480 + 960; }},
      {.name = "phaser", .args = {"0.8", "0.74", "3", "0.4", "0.5", "-t"}},
      {.name = "pitch", .args = {"200"}},
      {.name = "rate", .args = {"44100"}},
      {.name = "remix", .args = {"1,2"}, .channels_independent = false,
       .channel_counts = {2, 6}, .clip_args = {"1v2,2v2"}},
      {.name = "repeat", .args = {"2"}, .frames = [](uint64_t n) { return 3 * n; }},
      {.name = "reverb", .args = {}, .channels_independent = false},
      {.name = "reverse", .args = {}},
      {.name = "riaa", .args = {}},
      {.name = "sdm", .args = {}, .rate = 2822400, .want_precision = 1},
      {.name = "silence", .args = {"0"}},
      {.name = "sinc", .args = {"3000"}},
      {.name = "spectrogram", .args = {"-o", "%new_file"}, .channels_independent = false},
      {.name = "speed", .args = {"1.5"}},
      {.name = "splice", .args = {"0.025"}, .channels_independent = false},  // one alignment
      {.name = "stat", .args = {}, .channels_independent = false},
      {.name = "stats", .args = {}},
      {.name = "stretch", .args = {"1.5"}},
      {.name = "swap", .args = {}, .channels_independent = false},
      {.name = "synth", .args = {"0.03", "sine", "440"}, .channels_independent = false,
       .frames = [](uint64_t) { return uint64_t(1440); }},
      {.name = "tempo", .args = {"1.25"}},
      {.name = "treble", .args = {"6"}, .clip_args = {"20", "1000"}},
      {.name = "tremolo", .args = {"5", "40"}},
      {.name = "trim", .args = {"0.01", "0.02"},
       .frames = [](uint64_t) { return uint64_t(960); }},
      {.name = "upsample", .args = {"2"}, .frames = [](uint64_t n) { return 2 * n; }},
      {.name = "vad", .args = {}, .channels_independent = false},  // any channel triggers all
      {.name = "vol", .args = {"0.5"}, .clip_args = {"4"}},
  };
  return table;
}

const Row *find_row(const std::string &name) {
  for (const Row &row : rows())
    if (name == row.name) return &row;
  return nullptr;
}

// The effects a user can name on the command line.
std::vector<const tul_effect_handler_t *> user_effects() {
  std::vector<const tul_effect_handler_t *> v;
  for (const tul_effect_fn_t *fn = tul_get_effect_fns(); *fn; ++fn) {
    const tul_effect_handler_t *h = (*fn)();
    if (h && h->name && !(h->flags & TUL_EFFECT_LIBRARY_ONLY)) v.push_back(h);
  }
  return v;
}

TEST(EffectContract, EveryUserVisibleEffectHasOneRow) {
  std::set<std::string> registered;
  for (const tul_effect_handler_t *h : user_effects()) {
    registered.insert(h->name);
    EXPECT_NE(find_row(h->name), nullptr) << "add a row for `" << h->name << "' to this test";
  }
  std::set<std::string> seen;
  for (const Row &row : rows()) {
    EXPECT_TRUE(registered.count(row.name)) << "a row for an effect not in the registry: " << row.name;
    EXPECT_TRUE(seen.insert(row.name).second) << "two rows for " << row.name;
  }
}

// ---------------------------------------------------------------------------
// Signals: every channel different, so that a channel carrying another's content shows.

enum class Signal { silence, impulse, sine, loud_sine };

const char *signal_name(Signal s) {
  switch (s) {
    case Signal::silence: return "silence";
    case Signal::impulse: return "impulse";
    case Signal::sine: return "sine";
    case Signal::loud_sine: return "full-scale sine";
  }
  return "";
}

std::vector<tul_sample_t> make_signal(Signal s, double rate, unsigned channels) {
  std::vector<tul_sample_t> v(kFrames * channels, 0);
  for (uint64_t i = 0; i < kFrames; ++i)
    for (unsigned c = 0; c < channels; ++c) {
      tul_sample_t &x = v[i * channels + c];
      if (s == Signal::impulse) {
        x = i == kFrames / 4 + 7 * c ? (1 << 30) - (tul_sample_t)c * (1 << 24) : 0;
      } else if (s != Signal::silence) {
        const double amplitude = s == Signal::loud_sine ? 2147483647.0 : 1073741824.0;
        const double f = 1000 * (1 + c / 8.0);
        x = (tul_sample_t)std::lround(amplitude * std::sin(2 * M_PI * f * (double)i / rate + c));
      }
    }
  return v;
}

// ---------------------------------------------------------------------------
// Running a row

// The files effects read or write in these tests, removed at the end of the program.
const tultest::TempDir &files() {
  static const tultest::TempDir dir;
  return dir;
}

// A profile of quiet noise over `channels` channels, made once for each count.
std::string noise_profile(unsigned channels) {
  const std::string path = files().file("profile" + std::to_string(channels));
  static std::set<unsigned> made;
  if (made.insert(channels).second) {
    ChainSetup setup;
    setup.channels = channels;
    uint32_t x = 1;
    for (size_t i = 0; i < 8192 * channels; ++i) {
      x = x * 1664525u + 1013904223u;
      setup.input.push_back((tul_sample_t)(x >> 12) - (1 << 19));
    }
    EXPECT_EQ(tultest::run_effect(setup, "noiseprof", {path}).flow, TUL_SUCCESS);
  }
  return path;
}

std::vector<std::string> expand(const std::vector<std::string> &args, unsigned channels) {
  static unsigned serial;
  std::vector<std::string> v;
  for (const std::string &a : args) {
    if (a == "%new_file")
      v.push_back(files().file("out" + std::to_string(++serial)));
    else if (a == "%noise_profile")
      v.push_back(noise_profile(channels));
    else if (a == "%knots") {  // a gain curve for firfit: frequency and dB per line
      const std::string path = files().file("knots");
      tultest::write_file(path, "100 0\n1000 -6\n10000 0\n");
      v.push_back(path);
    }
    else
      v.push_back(a);
  }
  return v;
}

ChainResult run_row(const Row &row, const std::vector<std::string> &args,
                    std::vector<tul_sample_t> input, unsigned channels) {
  ChainSetup setup;
  setup.input = std::move(input);
  setup.rate = row.rate;
  setup.precision = row.precision;
  setup.channels = channels;
  setup.verbosity = 2;
  setup.random_state = 1;
  // A drain that never ends is stopped here and shows as output far beyond any honest length.
  setup.cap = 64 * kFrames * std::max(channels, 2u) + 65536;
  setup.want = [&row](const tul_signalinfo_t &in) {
    tul_signalinfo_t w = in;
    w.mult = nullptr;
    if (row.want_rate) w.rate = row.want_rate;
    if (row.want_channels) w.channels = row.want_channels;
    if (row.want_precision) w.precision = row.want_precision;
    return w;
  };
  return tultest::run_effect(setup, row.name, expand(args, channels));
}

// Channel c of n interleaved channels.
std::vector<tul_sample_t> channel_of(const std::vector<tul_sample_t> &v, unsigned c, unsigned n) {
  std::vector<tul_sample_t> out;
  for (size_t i = c; i < v.size(); i += n) out.push_back(v[i]);
  return out;
}

// What an effect that can tell its output length ahead of start tells for `input`; what its
// options allocated is released again, as for an effect never started.
uint64_t told_length(const Row &row, const std::vector<std::string> &args, const tul_signalinfo_t &input) {
  tul_effect_t *effp = tul_create_effect(tul_find_effect(row.name));
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  uint64_t length = TUL_UNKNOWN_LEN - 1;  // not a length the chain can announce
  if (tul_effect_options(effp, (int)argv.size(), argv.data()) == TUL_SUCCESS) {
    effp->in_signal = input;
    length = effp->handler.output_length(effp);
  }
  effp->handler.kill(effp);
  tli_free(effp->priv);
  tli_free(effp);
  return length;
}

class EffectContract : public ::testing::TestWithParam<Row> {};

TEST_P(EffectContract, Holds) {
  const Row &row = GetParam();
  const tul_effect_handler_t *h = tul_find_effect(row.name);
  ASSERT_NE(h, nullptr);
  for (unsigned channels : row.channel_counts)
    for (Signal s : {Signal::silence, Signal::impulse, Signal::sine}) {
      SCOPED_TRACE(std::string(signal_name(s)) + ", " + std::to_string(channels) + " channels");
      const std::vector<tul_sample_t> input = make_signal(s, row.rate, channels);
      const ChainResult r = run_row(row, row.args, input, channels);

      ASSERT_TRUE(r.added) << r.messages.all();
      EXPECT_TRUE(r.messages.texts(1).empty()) << r.messages.all();
      const unsigned out_channels = r.after.channels;
      ASSERT_GT(out_channels, 0u);
      ASSERT_LT(r.output.size(), 64 * kFrames * std::max(channels, 2u)) << "the drain does not end";
      EXPECT_EQ(r.output.size() % out_channels, 0u) << "not whole frames";

      // Length: as the chain announced after the effect, which is the input's length carried
      // through rate and channel changes unless the effect decides the length itself.
      const bool own_length = h->flags & TUL_EFFECT_CHANGES_LENGTH;
      if (!own_length) {
        ASSERT_NE(r.after.length, TUL_UNKNOWN_LEN);
      }
      if (r.after.length != TUL_UNKNOWN_LEN) {
        EXPECT_EQ(r.output.size(), r.after.length);
      }
      // Told ahead of start, the output length is what the chain then announces.
      if (h->output_length) {
        const tul_signalinfo_t in{row.rate, channels, 32, input.size(), nullptr};
        EXPECT_EQ(told_length(row, expand(row.args, channels), in), r.after.length);
      }
      if (row.frames && r.in_chain) {
        EXPECT_EQ(r.output.size() / out_channels, row.frames(kFrames));
      }
      if (!own_length && !r.in_chain) {
        EXPECT_EQ(r.output, input) << "left out, yet the samples changed";
      }
      if (s == Signal::silence) {
        EXPECT_EQ(r.clips, 0u) << "silence clipped";
      }

      // Independence: silencing channel 0 leaves every other channel's output as it was.
      if (row.channels_independent && channels > 1 && s != Signal::silence) {
        EXPECT_EQ(out_channels, channels);
        std::vector<tul_sample_t> quieter = input;
        for (size_t i = 0; i < quieter.size(); i += channels) quieter[i] = 0;
        const ChainResult q = run_row(row, row.args, quieter, channels);
        ASSERT_TRUE(q.added);
        for (unsigned c = 1; c < channels; ++c)
          EXPECT_EQ(channel_of(q.output, c, channels), channel_of(r.output, c, channels))
              << "channel " << c << " changed with channel 0";
      }
    }

  // Clipping: a full-scale sine driven past full scale has every clip counted and reported.
  if (row.clip_args.empty()) return;
  for (unsigned channels : row.channel_counts) {
    SCOPED_TRACE("clipping, " + std::to_string(channels) + " channels");
    const ChainResult r =
        run_row(row, row.clip_args, make_signal(Signal::loud_sine, row.rate, channels), channels);
    ASSERT_TRUE(r.added) << r.messages.all();
    EXPECT_GT(r.clips, 0u);
    EXPECT_LE(r.clips, r.output.size());
    EXPECT_TRUE(r.messages.said(2, "clipped")) << r.messages.all();
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, EffectContract, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// Combining inputs (concatenate, mix, mix-power, merge, multiply), input volumes and replay
// gain with exact sample checks computed here, the clipping reports, the output's comments,
// numbered outputs and the automatic effects of the chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

std::vector<std::string> raw_opts(int channels, int bits = 16, int rate = 8000) {
  return {"-r", std::to_string(rate), "-c", std::to_string(channels), "-b", std::to_string(bits), "-e",
          "signed-integer"};
}

// Deterministic 16-bit test signal, loud enough to make sums clip.
std::vector<int16_t> signal16(size_t n, int seed, int amplitude = 30000) {
  std::vector<int16_t> v(n);
  uint32_t x = 12345u + (uint32_t)seed * 7919u;
  for (auto &s : v) {
    x = x * 1103515245u + 12345u;
    s = (int16_t)((int)((x >> 8) % (2u * (unsigned)amplitude + 1)) - amplitude);
  }
  return v;
}

// The 16-bit output of a 32-bit sample: round to nearest with ties up, clip at the top.
int16_t to16(int64_t s) {
  if (s >= 0x7FFF8000) return 32767;
  return (int16_t)((s + 0x8000) >> 16);
}

// The combiner's rounding: half away from zero, clipping counted.
int32_t clip_round(double v, uint64_t &clips) {
  if (v >= 2147483647.5) return ++clips, INT32_MAX;
  if (v <= -2147483648.5) return ++clips, INT32_MIN;
  return (int32_t)(v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5));
}

// The "bits" field of the combiner's line in the -V4 listing.
int combiner_bits(const std::string &err) {
  size_t p = err.find("effects chain: input");
  if (p == std::string::npos) return -1;
  size_t e = err.find(" bits", p);
  size_t s = err.rfind(' ', e - 1);
  return std::stoi(err.substr(s + 1, e - s - 1));
}

}  // namespace

// Mix of two inputs: each scaled by 1/2, so the 16-bit result is floor((a + b + 1) / 2), and
// after the shorter one ends, floor((a + 1) / 2).
TEST(Combine, MixOfTwoHalvesEach) {
  TempDir d;
  auto a = signal16(3000 * 2, 1), b = signal16(2000 * 2, 2);
  write_samples(d.file("a.raw"), a);
  write_samples(d.file("b.raw"), b);
  RunResult r = run_tul(cat(cat({"-D", "-m"}, raw_opts(2)),
                            cat(cat({d.file("a.raw")}, raw_opts(2)), {d.file("b.raw"), d.file("m.raw")})));
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = read_samples<int16_t>(d.file("m.raw"));
  ASSERT_EQ(m.size(), a.size());
  for (size_t i = 0; i < m.size(); ++i) {
    int sum = a[i] + (i < b.size() ? b[i] : 0) + 1;
    ASSERT_EQ(m[i], (int)std::floor(sum / 2.0)) << i;
  }
}

// -v on one input of a mix: that input is scaled, the other stays at 1; the clipped sums are
// counted and reported in the program's words.
TEST(Combine, MixWithUserVolumeAndClipping) {
  TempDir d;
  auto a = signal16(4000, 3), b = signal16(4000, 4);
  write_samples(d.file("a.raw"), a);
  write_samples(d.file("b.raw"), b);
  RunResult r = run_tul(cat(cat({"-D", "-m", "-v", "0.5"}, raw_opts(1)),
                            cat(cat({d.file("a.raw")}, raw_opts(1)), {d.file("b.raw"), "-b", "32", d.file("m.raw")})));
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = read_samples<int32_t>(d.file("m.raw"));
  ASSERT_EQ(m.size(), a.size());
  uint64_t clips = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    int32_t va = clip_round((double)(a[i] * 65536) * 0.5, clips);
    int32_t want = clip_round((double)va + (double)(b[i] * 65536), clips);
    ASSERT_EQ(m[i], want) << i;
  }
  EXPECT_GT(clips, 0u);
  EXPECT_TRUE(contains(r.err, "tul WARN tul: mix-combining clipped " + std::to_string(clips) +
                                  " samples; decrease volume?\n"))
      << r.err;
}

// Mix-power of four inputs scales each by 1/sqrt(4) = 1/2.
TEST(Combine, MixPowerOfFour) {
  TempDir d;
  std::vector<std::vector<int16_t>> in;
  std::vector<std::string> args = {"-D", "--combine", "mix-power"};
  for (int k = 0; k < 4; ++k) {
    in.push_back(signal16(1000, 10 + k, 8000));
    std::string name = d.file("i" + std::to_string(k) + ".raw");
    write_samples(name, in.back());
    args = cat(cat(args, raw_opts(1)), {name});
  }
  args = cat(args, {"-b", "32", d.file("m.raw")});
  RunResult r = run_tul(args);
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = read_samples<int32_t>(d.file("m.raw"));
  ASSERT_EQ(m.size(), 1000u);
  for (size_t i = 0; i < m.size(); ++i) {
    int64_t want = 0;
    for (int k = 0; k < 4; ++k) want += (int64_t)in[k][i] * 65536 / 2;
    ASSERT_EQ(m[i], want) << i;
  }
}

// Merge of a mono and a stereo input gives [mono, L, R]; the shorter is padded with zeros.
TEST(Combine, MergeSideBySide) {
  TempDir d;
  auto mono = signal16(500, 5), stereo = signal16(300 * 2, 6);
  write_samples(d.file("m.raw"), mono);
  write_samples(d.file("s.raw"), stereo);
  RunResult r = run_tul(cat(cat({"-D", "-M"}, raw_opts(1)),
                            cat(cat({d.file("m.raw")}, raw_opts(2)), {d.file("s.raw"), d.file("o.raw")})));
  ASSERT_EQ(r.status, 0) << r.err;
  auto o = read_samples<int16_t>(d.file("o.raw"));
  ASSERT_EQ(o.size(), 500u * 3);
  for (size_t w = 0; w < 500; ++w) {
    ASSERT_EQ(o[w * 3], mono[w]) << w;
    ASSERT_EQ(o[w * 3 + 1], w < 300 ? stereo[w * 2] : 0) << w;
    ASSERT_EQ(o[w * 3 + 2], w < 300 ? stereo[w * 2 + 1] : 0) << w;
  }
}

// Multiply: s0 * s1 / 2^31 per channel; silent once the shorter input has ended.
TEST(Combine, Multiply) {
  TempDir d;
  auto a = signal16(2000, 7), b = signal16(1500, 8);
  write_samples(d.file("a.raw"), a);
  write_samples(d.file("b.raw"), b);
  RunResult r = run_tul(cat(cat({"-D", "-T"}, raw_opts(1)),
                            cat(cat({d.file("a.raw")}, raw_opts(1)), {d.file("b.raw"), "-b", "32", d.file("o.raw")})));
  ASSERT_EQ(r.status, 0) << r.err;
  auto o = read_samples<int32_t>(d.file("o.raw"));
  ASSERT_EQ(o.size(), 2000u);
  uint64_t clips = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    double s1 = i < b.size() ? (double)(b[i] * 65536) : 0.0;
    ASSERT_EQ(o[i], clip_round((double)(a[i] * 65536) * s1 / 2147483648.0, clips)) << i;
  }
}

// Mismatched inputs: their messages, status 1, no output.
TEST(Combine, MismatchedInputs) {
  TempDir d;
  write_samples(d.file("a.raw"), signal16(100, 1));
  write_samples(d.file("b.raw"), signal16(100, 2));
  RunResult r = run_tul(cat(cat({"-m"}, raw_opts(1)),
                            cat(cat({d.file("a.raw")}, raw_opts(1, 16, 16000)), {d.file("b.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tul FAIL tul: Input files must have the same sample-rate\n");
  EXPECT_FALSE(file_exists(d.file("o.raw")));

  r = run_tul(cat(raw_opts(1), cat(cat({d.file("a.raw")}, raw_opts(2)), {d.file("b.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tul FAIL tul: Input files must have the same # channels\n");
  EXPECT_FALSE(file_exists(d.file("o.raw")));

  // Mixing different channel counts only warns; the output has the larger count.
  r = run_tul(cat(cat({"-V3", "-D", "-m"}, raw_opts(1)),
                  cat(cat({d.file("a.raw")}, raw_opts(2)), {d.file("b.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "tul WARN tul: Input files don't have the same # channels\n")) << r.err;
  EXPECT_TRUE(contains(r.err, chain_line("input", 8000, 2))) << r.err;
}

// A fractional input volume makes the combined stream 32-bit, decided over all inputs; a
// whole-number volume keeps the input's precision.
TEST(Combine, VolumeAndPrecision) {
  TempDir d;
  auto a = signal16(1000, 9, 10000);
  write_samples(d.file("a.raw"), a);
  write_samples(d.file("b.raw"), a);
  struct Case {
    std::vector<std::string> args;
    int bits;
  } cases[] = {
      {cat(cat({"-v", "1.5"}, raw_opts(1)), {d.file("a.raw")}), 32},
      {cat(cat({"-v", "2"}, raw_opts(1)), {d.file("a.raw")}), 16},
      // The second input's volume counts although the first one is read first.
      {cat(cat(raw_opts(1), {d.file("a.raw")}), cat(cat({"-v", "0.5"}, raw_opts(1)), {d.file("b.raw")})), 32},
  };
  for (const Case &c : cases) {
    RunResult r = run_tul(cat(cat({"-V4", "-D"}, c.args), {d.file("o.raw")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(combiner_bits(r.err), c.bits) << r.err;
  }
  // -v 2 on loud samples clips; the balancing clips are reported with the file name.
  auto loud = signal16(1000, 10, 30000);
  write_samples(d.file("loud.raw"), loud);
  RunResult r = run_tul(cat(cat({"-v", "2"}, raw_opts(1)), {d.file("loud.raw"), d.file("o.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  uint64_t clips = 0;
  for (int16_t s : loud) clip_round((double)(s * 65536) * 2.0, clips);
  ASSERT_GT(clips, 0u);
  EXPECT_TRUE(contains(r.err, "tul WARN tul: `" + d.file("loud.raw") + "' balancing clipped " +
                                  std::to_string(clips) + " samples; decrease volume?\n"))
      << r.err;
  auto o = read_samples<int16_t>(d.file("o.raw"));
  ASSERT_EQ(o.size(), loud.size());
  uint64_t unused = 0;
  for (size_t i = 0; i < o.size(); ++i)
    ASSERT_EQ(o[i], to16(clip_round((double)(loud[i] * 65536) * 2.0, unused))) << i;
}

// Replay gain from a comment of the input: -6 dB scales by 10^(-0.3).
TEST(Combine, ReplayGain) {
  TempDir d;
  auto a = signal16(800, 11, 20000);
  write_samples(d.file("a.raw"), a);
  RunResult r = run_tul(cat(raw_opts(1), {d.file("a.raw"), "--comment", "REPLAYGAIN_TRACK_GAIN=-6 dB",
                                          "--add-comment", "Title=t", d.file("g.tul")}));
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tul({"-D", "--replay-gain", "track", d.file("g.tul"), d.file("o.s32")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto o = read_samples<int32_t>(d.file("o.s32"));
  ASSERT_EQ(o.size(), a.size());
  uint64_t clips = 0;
  double factor = std::pow(10.0, -6.0 / 20);
  for (size_t i = 0; i < o.size(); ++i) ASSERT_EQ(o[i], clip_round((double)(a[i] * 65536) * factor, clips)) << i;
  // Album mode falls back to the track gain; off leaves the samples alone.
  r = run_tul({"-D", "--replay-gain", "album", d.file("g.tul"), d.file("o2.s32")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("o2.s32")), read_file(d.file("o.s32"))));
  r = run_tul({"-D", d.file("g.tul"), d.file("o3.s32")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto o3 = read_samples<int32_t>(d.file("o3.s32"));
  for (size_t i = 0; i < o3.size(); ++i) ASSERT_EQ(o3[i], a[i] * 65536) << i;
}

// The input's REPLAYGAIN_* comments go to the output only while its level is the input's:
// after the replay gain was applied, an input volume, or an effect that changes the values,
// a player would apply the gain twice. Other comments stay.
TEST(Combine, ReplayGainCommentsOnlyAtTheSameLevel) {
  TempDir d;
  write_samples(d.file("a.raw"), signal16(800, 11, 20000));
  RunResult r = run_tul(cat(raw_opts(1), {d.file("a.raw"), "--comment", "REPLAYGAIN_TRACK_GAIN=-6 dB",
                                          "--add-comment", "Title=t", d.file("g.tul")}));
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    std::vector<std::string> before, after;
    bool kept;
  } cases[] = {
      {{}, {}, true},
      {{}, {"trim", "0", "100s"}, true},
      {{"--replay-gain", "track"}, {}, false},
      {{"-v", "0.5"}, {}, false},
      {{}, {"vol", "0.5"}, false},
      {{}, {"gain", "-3"}, false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {d.file("g.tul"), d.file("o.tul")});
    args.insert(args.end(), c.after.begin(), c.after.end());
    r = run_tul(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string o = read_file(d.file("o.tul"));
    EXPECT_EQ(contains(o, "REPLAYGAIN_TRACK_GAIN"), c.kept) << args[0];
    EXPECT_TRUE(contains(o, "Title=t")) << args[0];
  }
}

// The output's comments: the input's, "Processed by Tul" when there are none, replaced by
// --comment, extended by --add-comment.
TEST(Combine, OutputComments) {
  TempDir d;
  write_samples(d.file("a.raw"), signal16(100, 12));
  RunResult r = run_tul(cat(raw_opts(1), {d.file("a.raw"), d.file("plain.tul")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(read_file(d.file("plain.tul")), "Processed by Tul"));

  r = run_tul(cat(raw_opts(1), {d.file("a.raw"), "--comment", "Artist=x", d.file("c.tul")}));
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tul({d.file("c.tul"), "--add-comment", "Title=y", d.file("add.tul")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string add = read_file(d.file("add.tul"));
  EXPECT_TRUE(contains(add, "Artist=x"));
  EXPECT_TRUE(contains(add, "Title=y"));
  r = run_tul({d.file("c.tul"), "--comment", "", d.file("none.tul")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string none = read_file(d.file("none.tul"));
  EXPECT_FALSE(contains(none, "Artist=x"));
  EXPECT_FALSE(contains(none, "Processed by Tul"));
  r = run_tul({d.file("c.tul"), "--comment", "Album=z", d.file("repl.tul")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string repl = read_file(d.file("repl.tul"));
  EXPECT_FALSE(contains(repl, "Artist=x"));
  EXPECT_TRUE(contains(repl, "Album=z"));
}

// More channels than a buffer holds are refused with a message, not taken as the end.
TEST(Combine, TooManyChannelsForTheBuffer) {
  TempDir d;
  write_samples(d.file("a.raw"), signal16(40 * 10, 17));
  RunResult r = run_tul(cat({"--buffer", "32"}, cat(raw_opts(40), {d.file("a.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: 40 channels do not fit in a buffer of 32 samples; use a "
                              "larger --buffer\n"))
      << r.err;
  EXPECT_FALSE(file_exists(d.file("o.raw")));
  r = run_tul(cat({"--buffer", "40"}, cat(raw_opts(40), {d.file("a.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("o.raw")), read_file(d.file("a.raw"))));
}

// In sequence mode a new format reopens the output: a numbered output takes the comments of
// the input it now holds.
TEST(Combine, ReopenedOutputTakesTheNewInputsComments) {
  TempDir d;
  write_samples(d.file("a.raw"), signal16(800, 18));
  ASSERT_EQ(run_tul(cat(raw_opts(1), {d.file("a.raw"), "--comment", "Title=first", d.file("a.tul")})).status, 0);
  ASSERT_EQ(run_tul(cat(raw_opts(1, 16, 16000), {d.file("a.raw"), "--comment", "Title=second", d.file("b.tul")})).status, 0);
  write_file(d.file("fx"), "newfile\n");  // a first chain of only newfile: numbered outputs
  RunResult r = run_tul({"--combine", "sequence", "--effects-file", d.file("fx"), d.file("a.tul"),
                         d.file("b.tul"), d.file("out.tul")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string one = read_file(d.file("out001.tul")), two = read_file(d.file("out002.tul"));
  EXPECT_TRUE(contains(one, "Title=first"));
  EXPECT_TRUE(contains(two, "Title=second"));
  EXPECT_FALSE(contains(two, "Title=first"));
  EXPECT_FALSE(file_exists(d.file("out003.tul")));
}

// Numbered output names: three digits before the extension of the last path component,
// "%n" with an optional width digit, "%%" for a percent sign.
TEST(Combine, NumberedOutputNames) {
  if (!have_effect("trim")) GTEST_SKIP() << "trim is not built in";
  TempDir d;
  write_samples(d.file("a.raw"), signal16(8000 * 2 + 10, 13));
  ASSERT_EQ(system(("mkdir -p " + d.file("d.x")).c_str()), 0);
  struct Case {
    std::string name, first, second;
  } cases[] = {
      {"out.wav", "out001.wav", "out002.wav"},
      {"take%3n.wav", "take001.wav", "take002.wav"},
      {"a%n%%b.wav", "a01%b.wav", "a02%b.wav"},
      {"noext", "noext001", "noext002"},
      {"d.x/piece", "d.x/piece001", "d.x/piece002"},
  };
  for (const Case &c : cases) {
    RunResult r = run_tul(cat(raw_opts(1), {d.file("a.raw"), "-t", "s16", d.file(c.name), "trim", "0", "1",
                                             ":", "newfile", ":", "restart"}));
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_TRUE(file_exists(d.file(c.first))) << c.first;
    EXPECT_TRUE(file_exists(d.file(c.second))) << c.second;
  }
}

// The automatic effects in their fixed order, for those built in.
TEST(Combine, AutomaticEffectsInOrder) {
  TempDir d;
  write_samples(d.file("m.raw"), signal16(4410, 14));
  write_samples(d.file("s.raw"), signal16(4800 * 2, 15));
  std::vector<int32_t> s24(4410);
  for (size_t i = 0; i < s24.size(); ++i) s24[i] = (int32_t)((i * 9973) % 1000000) * 256;
  write_samples(d.file("p24.raw"), s24);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> chain;
    std::vector<std::string> needs;
  } cases[] = {
      {cat(raw_opts(1, 16, 44100), {d.file("m.raw"), "-r", "48000", "-c", "2", d.file("o.s16")}),
       {"input", "rate", "channels", "dither", "output"},
       {"rate", "channels", "dither"}},
      {cat(raw_opts(2, 16, 48000), {d.file("s.raw"), "-r", "44100", "-c", "1", d.file("o.s16")}),
       {"input", "channels", "rate", "dither", "output"},
       {"rate", "channels", "dither"}},
      {cat(raw_opts(1, 32, 44100), {d.file("p24.raw"), "-b", "16", d.file("o.raw")}),
       {"input", "dither", "output"},
       {"dither"}},
      {cat({"-D"}, cat(raw_opts(1, 32, 44100), {d.file("p24.raw"), "-b", "16", d.file("o.raw")})),
       {"input", "output"},
       {}},
      {cat(raw_opts(1, 32, 44100), {d.file("p24.raw"), "-b", "24", d.file("o.raw")}),
       {"input", "output"},
       {}},
      // The user's dither, named in any case, replaces the automatic one.
      {cat(raw_opts(1, 32, 44100), {d.file("p24.raw"), "-b", "16", d.file("o.raw"), "DITHER"}),
       {"input", "dither", "output"},
       {"dither"}},
  };
  for (const Case &c : cases) {
    bool ok = true;
    for (const auto &n : c.needs) ok = ok && have_effect(n);
    if (!ok) continue;
    RunResult r = run_tul(cat({"-V3"}, c.args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_names(r.err), c.chain) << r.err;
  }
}

// -G: headroom before an effect that does not handle gain, reclaimed before one that does
// when headroom was used.
TEST(Combine, GuardGain) {
  if (!have_effect("gain") || !have_effect("vol") || !have_effect("trim")) GTEST_SKIP();
  TempDir d;
  write_samples(d.file("a.raw"), signal16(1000, 16));
  // trim uses no headroom: nothing to reclaim before vol, which handles gain itself.
  RunResult r = run_tul(cat({"-V3", "-G"}, cat(raw_opts(1), {d.file("a.raw"), "-b", "32", d.file("o.raw"),
                                                              "vol", "0.9", "trim", "0", "0.05", "vol", "0.9"})));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {"input", "vol", "gain", "trim", "vol", "gain", "output"};
  EXPECT_EQ(chain_names(r.err), want) << r.err;
  if (!have_effect("bass")) return;
  r = run_tul(cat({"-V3", "-G"}, cat(raw_opts(1), {d.file("a.raw"), "-b", "32", d.file("o.raw"), "vol", "0.9",
                                                   "bass", "3", "vol", "0.9"})));
  ASSERT_EQ(r.status, 0) << r.err;
  want = {"input", "vol", "gain", "bass", "gain", "vol", "gain", "output"};
  EXPECT_EQ(chain_names(r.err), want) << r.err;
}

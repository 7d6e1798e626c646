// compand, mcompand and reverb through the tul executable: the plot scripts rendered by
// gnuplot itself, and reverb turning a mono file into a stereo one of the same duration.
#include "cli_checks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tultest;

namespace {

// Renders a script on gnuplot's text terminal; the pause at its end reads an empty input.
void expect_gnuplot_renders(const std::string &script, const std::string &title) {
  TempDir dir;
  const std::string path = dir.file("plot.gp");
  write_file(path, script);
  const RunResult g = run_program({"gnuplot", "-e", "set terminal dumb 79 24", path});
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_FALSE(contains(g.err, "rror")) << g.err;
  EXPECT_TRUE(contains(g.out, title)) << g.out;
  EXPECT_TRUE(contains(g.out, "Input level (dB)")) << g.out;
}

TEST(DynamicsPlot, CompandAndMcompandScriptsRenderWithGnuplot) {
  if (!have_program("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (package gnuplot-nox)";
  const RunResult c = run_tul({"--plot", "gnuplot", "-n", "-n", "compand", "0.3,1", "6:-70,-60,-20", "-5"});
  EXPECT_NE(c.status, 0);  // the script is the result: no audio is processed
  expect_gnuplot_renders(c.out, "Tul effect: compand");
  const RunResult m = run_tul({"--plot", "gnuplot", "-n", "-n", "mcompand", "0.005,0.1 -47,-40,-34,-34,-17,-33",
                               "100", "0.003,0.05 -47,-40,-34,-34,-17,-33 0 -90"});
  EXPECT_NE(m.status, 0);
  expect_gnuplot_renders(m.out, "Tul effect: mcompand");
}

TEST(DynamicsCli, ReverbMakesMonoStereoOfTheSameDuration) {
  TempDir dir;
  Audio mono;
  mono.rate = 8000;
  mono.channels = 1;
  for (int n = 0; n < 8000; ++n) mono.samples.push_back(n % 800 == 0 ? 1 << 30 : 0);
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  ASSERT_TRUE(write_with_sndfile(in, mono, SF_FORMAT_WAV | SF_FORMAT_PCM_16));

  // Asked for stereo output: reverb makes it, and the chain knows its length.
  RunResult r = run_tul({"-V4", "-D", in, "-c", "2", out, "reverb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "reverb", "output"}));
  EXPECT_TRUE(contains(r.err, "effects chain: reverb        8000Hz  2 channels (multi) 32 bits 00:00:01.00"))
      << r.err;
  Audio a = read_audio(out);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples.size(), 2 * mono.samples.size());

  // A mono output: the stereo reverb is mixed down again.
  r = run_tul({"-V3", "-D", in, out, "reverb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "reverb", "channels", "output"}));
  a = read_audio(out);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.samples.size(), mono.samples.size());
}

TEST(DynamicsCli, CompandLookAheadKeepsTheDuration) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({"-n", "-r", "44100", "-c", "2", out, "synth", "1", "sine", "440",
                               "compand", "0.3,1", "6:-70,-60,-20", "-5", "-90", "0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples.size(), 2 * 44100u);
}

}  // namespace

// The FFT-convolution filters' plots through the executable: with --plot each effect prints
// its filter on standard output and the run processes no audio.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

namespace {

// Plots: the script on standard output and no audio processed, for every effect.
TEST(FftFilterPlot, EveryEffectPrintsItsFilterAndProcessesNothing) {
  tultest::TempDir dir;
  const std::string in = dir.file("in.wav");
  // The 44100 Hz rate returns in the expected output twice: as the "# rate" line and as half of
  // it, the 22050 that closes the range of "sinc 3000".
  ASSERT_EQ(tultest::run_tul({"-n", "-r", "44100", "-c", "1", "-b", "16", in, "synth", "0.1",
                              "sine", "1000"})
                .status,
            0);
  tultest::write_file(dir.file("coefs.txt"), "0.5\n0.5\n");
  tultest::write_file(dir.file("knots.txt"), "100 0\n1000 -6\n");
  // Here `title` is the whole first line of the data output, newline included, and `rows` the
  // number of coefficients announced for a one-column matrix: two for the two lines of coefs.txt,
  // 101 for "-n 101".
  struct Case {
    std::vector<std::string> effect;
    const char *title;
    int rows;
  } cases[] = {
      {{"sinc", "-n", "101", "3000"}, "# Tul effect: sinc filter freq=3000-22050\n", 101},
      {{"sinc", "-n", "101", "300-3000"}, "# Tul effect: sinc filter freq=300-3000\n", 101},
      {{"fir", dir.file("coefs.txt")}, "# Tul effect: fir (2 coefficients)\n", 2},
      {{"firfit", dir.file("knots.txt")}, "# Tul effect: firfit\n", 2047},
      {{"hilbert", "-n", "11"}, "# Tul effect: hilbert (11 taps)\n", 11},
      {{"loudness", "-10", "65", "127"}, "# Tul effect: loudness -10 (65)\n", 255},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--plot", "data", in, dir.file("out.wav")};
    args.insert(args.end(), c.effect.begin(), c.effect.end());
    const auto r = tultest::run_tul(args);
    // A plotting run ends with a non-zero status even when it succeeds, so the status alone can't
    // tell a plot from an error; the header comparison below does.
    EXPECT_NE(r.status, 0) << c.effect[0];
    const std::string head = std::string(c.title) + "# FIR filter\n# rate: 44100\n# name: b\n" +
                             "# type: matrix\n# rows: " + std::to_string(c.rows) +
                             "\n# columns: 1\n";
    // Only the header is compared, not the coefficients after it. If the output is shorter than
    // the header, substr returns what there is and the comparison fails with the program's
    // messages shown.
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.err;
    EXPECT_FALSE(tultest::file_exists(dir.file("out.wav"))) << c.effect[0];
  }
  // The octave and gnuplot scripts carry the same title.
  for (const char *mode : {"octave", "gnuplot"}) {
    const auto r = tultest::run_tul({"--plot", mode, in, "-n", "hilbert", "-n", "11"});
    EXPECT_NE(r.status, 0);
    // The newline at both ends of the pattern makes the title command fill a line of its own in
    // the script.
    const std::string title = std::string(mode) == "octave"
                                  ? "\ntitle('Tul effect: hilbert (11 taps)')\n"
                                  : "\nset title 'Tul effect: hilbert (11 taps)'\n";
    EXPECT_NE(r.out.find(title), std::string::npos) << mode << "\n" << r.out.substr(0, 300);
  }
}

TEST(FftFilterFiles, CoefficientsAndKnotsFromStandardInput) {
  tultest::TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  ASSERT_EQ(tultest::run_tul({"-n", "-r", "44100", "-c", "2", "-b", "16", in, "synth", "0.1",
                              "sine", "1000"})
                .status,
            0);
  // With no file name, fir takes its coefficients from standard input. The "# halve" line must not
  // count as a coefficient, hence the expected count of 1.
  const auto fir = tultest::run_tul({"-V3", in, out, "fir"}, "# halve\n0.5\n");
  EXPECT_EQ(fir.status, 0) << fir.err;
  EXPECT_NE(fir.err.find("fir: 1 coefficients"), std::string::npos) << fir.err;
  tultest::Audio a, b;
  ASSERT_TRUE(tultest::read_with_sndfile(in, a));
  ASSERT_TRUE(tultest::read_with_sndfile(out, b));
  // Stops the test before the loop can index past the end of `b`, and shows that filtering neither
  // lengthens nor shortens the audio.
  ASSERT_EQ(b.samples.size(), a.samples.size());
  // Samples are 16-bit values in the top half of 32 bits, so 1 << 16 is one 16-bit step. Halving
  // an odd value needs that room: 3 is stored as 196608, its half 98304 lies midway between the
  // steps 65536 and 131072.
  for (size_t i = 0; i < a.samples.size(); ++i)
    ASSERT_NEAR(b.samples[i], a.samples[i] / 2.0, 1 << 16) << i;
  // Unlike fir above, firfit is given "-" to name standard input. The output file is overwritten,
  // and just the status and the knot count are checked.
  const auto firfit = tultest::run_tul({"-V3", in, out, "firfit", "-"}, "100 0\n1000 -6\n");
  EXPECT_EQ(firfit.status, 0) << firfit.err;
  EXPECT_NE(firfit.err.find("firfit: 2 knots"), std::string::npos) << firfit.err;
  // Standard input already carrying the audio cannot carry the coefficients as well.
  const auto both = tultest::run_tul({"-t", "wav", "-", out, "fir"}, tultest::read_file(in));
  EXPECT_NE(both.status, 0);
  EXPECT_NE(both.err.find("stdin already in use"), std::string::npos) << both.err;
}

}  // namespace

// Command-line options of tul: values, their exact messages, help and version output,
// TUL_OPTS, the effects file and the comment file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

// Describes the input that make_input writes: 8000 Hz, mono, 16-bit signed. A headerless file
// carries none of this itself, so the tests put these options before the input name; file options
// apply to the file that follows them, and options placed after the input belong to the output.
const std::vector<std::string> kRaw = {"-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer"};

// A one-second mono ramp as headerless 16-bit audio.
std::string make_input(const TempDir &d, const std::string &name = "in.raw") {
  std::vector<int16_t> v(8000);
  // The sum is computed in size_t, and the cast reduces it modulo 65536: i = 0 gives -20000 and i
  // = 1 gives -19993. At i = 7539 the value would be 32773, which is stored as -32763, so the ramp
  // jumps down once near its end. Neighbouring samples differ, which lets the byte comparisons
  // notice a shifted, lost or repeated sample.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (int16_t)(i * 7 - 20000);
  write_file(d.file(name), to_bytes(v));
  return d.file(name);
}

}  // namespace

// Every invalid option value: the message word for word and exit status 1.
TEST(Options, InvalidValuesGiveTheirMessage) {
  // One directory and one output path serve the whole table, so a file left behind by one case
  // would also fail the existence check of the cases after it.
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.raw");
  struct Case {
    std::vector<std::string> opts;
    std::string message;
  } cases[] = {
      {{"-r", "44100Hz"}, "tul FAIL tul: Rate value `44100Hz' is not a positive number\n"},
      {{"-r", "0"}, "tul FAIL tul: Rate value `0' is not a positive number\n"},
      {{"-r", "-8000"}, "tul FAIL tul: Rate value `-8000' is not a positive number\n"},
      {{"-r", "inf"}, "tul FAIL tul: Rate value `inf' is not a positive number\n"},
      {{"-r", "nan"}, "tul FAIL tul: Rate value `nan' is not a positive number\n"},
      {{"-b", "16x"}, "tul FAIL tul: Bits value `16x' is not a positive integer\n"},
      {{"-b", "0"}, "tul FAIL tul: Bits value `0' is not a positive integer\n"},
      {{"-c", "0"}, "tul FAIL tul: Channels value `0' is not a positive integer\n"},
      {{"-c", "2 x"}, "tul FAIL tul: Channels value `2 x' is not a positive integer\n"},
      {{"-c", "65536"}, "tul FAIL tul: Channels value `65536' is too large (at most 65535)\n"},
      {{"-c", "99999999999"}, "tul FAIL tul: Channels value `99999999999' is not a positive integer\n"},
      {{"-v", "x"}, "tul FAIL tul: Volume value `x' is not a number\n"},
      {{"-v", "inf"}, "tul FAIL tul: Volume value `inf' is not a number\n"},
      {{"-C", "nan"}, "tul FAIL tul: Compression value `nan' is not a number\n"},
      {{"-C", "3 4"}, "tul FAIL tul: Compression value `3 4' is not a number\n"},
      {{"-Vx"}, "tul FAIL tul: Verbosity value `x' is not a non-negative integer\n"},
      {{"-V-1"}, "tul FAIL tul: Verbosity value `-1' is not a non-negative integer\n"},
      {{"--buffer", "16"}, "tul FAIL tul: Buffer size `16' must be > 16\n"},
      {{"--buffer", "17k"}, "tul FAIL tul: Buffer size `17k' must be > 16\n"},
      {{"--buffer", "16777217"}, "tul FAIL tul: Buffer size `16777217' must be at most 16777216\n"},
      // Beyond 32 and 64 bits: still too large, not too small.
      {{"--buffer", "4000000000"}, "tul FAIL tul: Buffer size `4000000000' must be at most 16777216\n"},
      {{"--input-buffer", "99999999999999999999"},
       "tul FAIL tul: Buffer size `99999999999999999999' must be at most 16777216\n"},
      {{"--buffer", "-99999999999999999999"}, "tul FAIL tul: Buffer size `-99999999999999999999' must be > 16\n"},
      {{"--input-buffer", "3"}, "tul FAIL tul: Buffer size `3' must be > 16\n"},
      {{"--dft-min", "7"}, "tul FAIL tul: Min DFT size must be in range 8 to 16\n"},
      {{"--dft-min", "17"}, "tul FAIL tul: Min DFT size must be in range 8 to 16\n"},
      {{"--combine", "mixpower"},
       "tul FAIL tul: --combine: `mixpower' is not one of: sequence, concatenate, mix, mix-power, "
       "merge, multiply.\n"},
      {{"--combine", "m"},  // ambiguous prefix
       "tul FAIL tul: --combine: `m' is not one of: sequence, concatenate, mix, mix-power, merge, "
       "multiply.\n"},
      {{"--endian", "middle"}, "tul FAIL tul: --endian: `middle' is not one of: little, big, swap.\n"},
      {{"--plot", "x"}, "tul FAIL tul: --plot: `x' is not one of: off, octave, gnuplot, data.\n"},
      {{"--replay-gain", "all"},
       "tul FAIL tul: --replay-gain: `all' is not one of: off, track, album.\n"},
      {{"-e", "pcm"},
       "tul FAIL tul: --encoding: `pcm' is not one of: signed-integer, unsigned-integer, "
       "floating-point, ms-adpcm, ima-adpcm, oki-adpcm, gsm-full-rate, u-law, mu-law, a-law.\n"},
  };
  for (const Case &c : cases) {
    // The bad option stands before kRaw, whose valid -r, -c, -b and -e follow for the same file. A
    // run therefore has to fail when the value is parsed; a program that let the later value
    // replace the earlier one would exit with 0 here.
    RunResult r = run_tul(cat(cat(c.opts, kRaw), {in, out}));
    EXPECT_EQ(r.status, 1) << c.opts[0];
    // Equality rather than a search: a second message, a usage text or a warning on standard error
    // fails the case as well.
    EXPECT_EQ(r.err, c.message) << c.opts[0];
    EXPECT_FALSE(file_exists(out)) << c.opts[0];
  }
}

// Accepted values, checked through the chain listing of -V3 (rate) or the output size.
TEST(Options, AcceptedValues) {
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.raw");
  // All four spellings have to come out as 44100: the k suffix multiplies by 1000, and blanks
  // before or after the number or before the suffix are accepted. Compare `2 x' and `3 4' in the
  // table of invalid values, where other text follows the blank.
  for (const char *rate : {"44.1k", "44.1 k", "44100", " 44100 "}) {
    // The format is spelled out instead of using kRaw, because the -r 8000 in kRaw would compete
    // with the rate under test.
    RunResult r = run_tul({"-V3", "-r", rate, "-c", "1", "-b", "16", "-e", "signed-integer", in, out});
    ASSERT_EQ(r.status, 0) << rate << r.err;
    EXPECT_TRUE(contains(r.err, chain_line("input", 44100, 1))) << rate << r.err;
  }
  for (const char *opt : {"--buffer", "--input-buffer"}) {
    // 17 is the smallest size allowed, one above the 16 that the invalid values reject with "must
    // be > 16".
    RunResult r = run_tul(cat({opt, "17"}, cat(kRaw, {in, out})));
    EXPECT_EQ(r.status, 0) << opt << r.err;
    EXPECT_TRUE(same_bytes(read_file(out), read_file(in))) << opt;  // tiny buffers copy exactly
  }
  // Both ends of the range are accepted; 7 and 17, just outside it, are in the table of invalid
  // values.
  for (const char *dft : {"8", "16"}) EXPECT_EQ(run_tul(cat({"--dft-min", dft}, cat(kRaw, {in, out}))).status, 0);
  // A long option may be shortened to a unique prefix.
  EXPECT_EQ(run_tul(cat({"--buf", "4096", "--comb", "conc"}, cat(kRaw, {in, out}))).status, 0);
  // -t skips a leading dot and matching ignores case.
  RunResult r = run_tul(cat(kRaw, {in, "-t", ".S16", d.file("noext")}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The name has no extension, so the output type has to come from -t alone. The format equals
  // that of the input, which makes a byte-for-byte copy the expected result.
  EXPECT_TRUE(same_bytes(read_file(d.file("noext")), read_file(in)));
}

TEST(Options, AmbiguousLongOptionIsRejected) {
  TempDir d;
  std::string in = make_input(d);
  // The prefix fits more than one long option, unlike --comb in the test above, which fits one and
  // is accepted.
  RunResult r = run_tul(cat({"--comm", "x"}, cat(kRaw, {in, d.file("o.raw")})));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "parameter `--comm' is ambiguous:")) << r.err;
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: invalid option\n")) << r.err;
  // The error messages go to standard error, but the usage text that follows them is expected on
  // standard output.
  EXPECT_TRUE(contains(r.out, "Usage summary:")) << r.out;
}

// -V raises the level by one, -V0 silences everything, -Vx resets to 2 so that its own
// failure is shown.
TEST(Options, Verbosity) {
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.raw");
  // From the default level 2, one -V gives level 3: INFO lines such as the effects chain appear,
  // while DBUG lines need level 4.
  RunResult r = run_tul(cat({"-V"}, cat(kRaw, {in, out})));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "tul INFO tul: effects chain: input")) << r.err;
  EXPECT_FALSE(contains(r.err, "DBUG")) << r.err;
  // The input does not exist, so this run fails while opening a file and ends with status 2,
  // unlike the status 1 of a bad option. With -V0 the status is the one sign of the failure.
  r = run_tul({"-V0", d.file("nosuch.raw"), out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  r = run_tul(cat({"-V4"}, cat(kRaw, {in, out})));
  EXPECT_TRUE(contains(r.err, "tul DBUG tul: start-up time = ")) << r.err;
  EXPECT_TRUE(contains(r.err, "tul:      Tul v14.4.2\n")) << r.err;  // version block at -V3+
}

// -e mu-law without -b stores 8-bit samples; -B then -L for one file is an error, for two
// files it is not.
TEST(Options, EncodingAndEndianOptions) {
  TempDir d;
  std::string in = make_input(d);
  // The second -e comes after the input and so applies to the output. The 16 bits of the input
  // must not carry over: 8000 samples at one byte each give 8000 bytes, where 16-bit output would
  // have 16000.
  RunResult r = run_tul(cat(kRaw, {in, "-e", "mu-law", d.file("u.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("u.raw")).size(), 8000u);

  // Both options come before the same file name, which is what makes them conflict; the next run
  // puts the input name between them.
  r = run_tul(cat(kRaw, {"-B", "-L", in, d.file("x.raw")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: only one endian option per file is allowed\n")) << r.err;

  // The input bytes are read as big-endian and the values written as little-endian, so the bytes
  // of each sample change places. For the first sample, -20000, the pair E0 B1 in a little-endian
  // input becomes B1 E0.
  r = run_tul(cat(kRaw, {"-B", in, "-L", d.file("swapped.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string a = read_file(in), b = read_file(d.file("swapped.raw"));
  ASSERT_EQ(a.size(), b.size());
  // Steps through the samples two bytes at a time. The sizes were compared first, so the index i +
  // 1 is valid in both strings.
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    ASSERT_EQ(a[i], b[i + 1]);
    ASSERT_EQ(a[i + 1], b[i]);
  }
  // Swapping the output alone must give the same bytes as the -B and -L pair above, so b serves as
  // the reference.
  r = run_tul(cat(kRaw, {in, "--endian", "swap", d.file("swapped2.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("swapped2.raw")), b));
}

TEST(Options, Version) {
  RunResult r = run_tul({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tul:      Tul v14.4.2\n");
  EXPECT_EQ(r.err, "");
}

TEST(Options, HelpShowsUsageAndSortedLists) {
  RunResult r = run_tul({"-h"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match at the start of the text and nowhere else, so a result of 0
  // means that the output begins with this text.
  EXPECT_EQ(r.out.rfind("tul:      Tul v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]... "
                        "[fopts] outfile [effect [effopt]]...\n\nSPECIAL FILENAMES (infile, outfile):\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n-V[LEVEL]                Increment or set verbosity level (default 2); levels:\n"));
  EXPECT_TRUE(contains(r.out, "\n--no-glob                Don't `glob' wildcard match the following filename\n\nAUDIO FILE FORMATS:"));
  EXPECT_TRUE(contains(r.out, "\nPLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:"));
  EXPECT_TRUE(contains(r.out, "\n  * Deprecated effect    + Experimental effect    # LibTul-only effect\n"
                              "EFFECT OPTIONS (effopts): effect dependent; see --help-effect\n"));
  // The format names are sorted with strcmp and hold no '/'.
  size_t p = r.out.find("AUDIO FILE FORMATS:");
  ASSERT_NE(p, std::string::npos);
  // 19 is the length of "AUDIO FILE FORMATS:". The rest of that line is kept up to its newline,
  // and it starts with the space before the first name.
  std::string line = r.out.substr(p + 19, r.out.find('\n', p) - p - 19);
  std::vector<std::string> names;
  // At the top of each round s is at the space before a name and e is the next space or the end of
  // the line. For " s16 sw" the first round has s = 0 and e = 4 and takes "s16"; the second has s
  // = 4 and e = 7 and takes "sw", after which s equals the size and the loop ends.
  for (size_t s = 0; s < line.size();) {
    size_t e = line.find(' ', s + 1);
    if (e == std::string::npos) e = line.size();
    names.push_back(line.substr(s + 1, e - s - 1));
    s = e;
  }
  // Without this check, an empty or nearly empty list would pass the two loops below, which
  // compare nothing in that case.
  ASSERT_GT(names.size(), 3u);
  // Strictly less, so a name listed twice fails too.
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(strcmp(names[i - 1].c_str(), names[i].c_str()), 0);
  for (const auto &n : names) EXPECT_EQ(n.find('/'), std::string::npos);
  // The spaces on both sides keep a longer name that contains s16 from matching.
  EXPECT_TRUE(contains(line, " s16 ")) << line;
  EXPECT_FALSE(contains(line, " null ")) << line;  // a device

  // The player's summary has no outfile.
  r = run_tul({"-h"}, {}, "play");
  EXPECT_TRUE(contains(r.out, "[fopts] [effect [effopt]]...\n")) << r.out;
}

TEST(Options, HelpEffectAndFormat) {
  RunResult r = run_tul({"--help-effect", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("tul:      Tul v14.4.2\n\nCannot find an effect called `nosuch'.\nEFFECTS:", 0), 0u)
      << r.out;

  // `input' is registered for library clients: listed with its mark and its note.
  r = run_tul({"--help-effect", "input"});
  // Status 1 is expected from the help options whether the name is found or not; the printed text
  // tells the two apart.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "\nEffect usage:\n\ninput ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n\n`input' is libTul-only\n\n\n")) << r.out;
  // Look-up ignores case, the listing does not.
  r = run_tul({"--help-effect", "INPUT"});
  EXPECT_EQ(r.status, 1);
  // The name is found, so the usage heading is printed instead of "Cannot find an effect", but the
  // case-sensitive listing then has no entry to show under it.
  EXPECT_TRUE(contains(r.out, "Effect usage:\n\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "libTul-only")) << r.out;

  r = run_tul({"--help-format", "s16"});
  EXPECT_EQ(r.status, 1);
  // s16 is an alias: the entry is headed by the format's first name, s2, and the name asked for
  // appears under "Also handles".
  EXPECT_TRUE(contains(r.out, "\nFormat: s2\nDescription: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nAlso handles: s16 sw\nReads: yes\nWrites:\n  16-bit Signed Integer PCM (16-bit precision)\n"))
      << r.out;
  r = run_tul({"--help-format", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Cannot find a format called `nosuch'.\nAUDIO FILE FORMATS:")) << r.out;
}

// TUL_OPTS applies with the command line; the file-giving options are refused there.
TEST(Options, TulOpts) {
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.raw");
  RunResult r = run_tul(cat(kRaw, {in, out}), {}, "tul", {"TUL_OPTS=-S -V3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "tul INFO tul: using TUL_OPTS=-S -V3\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "effects chain: input")) << r.err;
  // The size is tested first because size() - 6 would wrap around for a shorter text. The closing
  // "Done." belongs to the status display that -S in the variable turns on.
  EXPECT_TRUE(r.err.size() >= 6 && r.err.compare(r.err.size() - 6, 6, "Done.\n") == 0) << r.err;

  // -V is accepted from the variable, as the run above shows for -V3, so the refusal here comes
  // from -d.
  r = run_tul(cat(kRaw, {in, out}), {}, "tul", {"TUL_OPTS=-V -d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: invalid option for TUL_OPTS\n")) << r.err;
}

// The effects file: each line is a chain; words are split with quotes and escapes; every
// error has its message.
TEST(Options, EffectsFileErrors) {
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.raw");
  // Rewrites the same file fx on each call and runs the conversion with it, so a case sees its own
  // text and nothing from the case before.
  auto run_with = [&](const std::string &text) {
    write_file(d.file("fx"), text);
    return run_tul(cat({"--effects-file", d.file("fx")}, cat(kRaw, {in, out})));
  };
  struct Case {
    std::string text, message;
  } cases[] = {
      // Quoting: "b c", 'd e' and f\ g are single words.
      {"\"no such\" x\n", "tul FAIL tul: Cannot find an effect called `no such'.\n"},
      {"'d e' x\n", "tul FAIL tul: Cannot find an effect called `d e'.\n"},
      {"f\\ g\n", "tul FAIL tul: Cannot find an effect called `f g'.\n"},
      {"  \"a\\\"b\"\n", "tul FAIL tul: Cannot find an effect called `a\"b'.\n"},
      {"'a\\b'\n", "tul FAIL tul: Cannot find an effect called `a\\b'.\n"},
      {"\"a\\b\"\n", "tul FAIL tul: Cannot find an effect called `a\\b'.\n"},
      {"\n\nnosuch\n", "tul FAIL tul: Cannot find an effect called `nosuch'.\n"},
      {":\nnewfile\n", ""},
  };
  // An empty message marks a case that must succeed. It stands last in the table, so whatever its
  // run writes cannot upset the check of a failing case that no output exists.
  for (const Case &c : cases) {
    RunResult r = run_with(c.text);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << c.text << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_TRUE(contains(r.err, c.message)) << c.text << r.err;
    EXPECT_FALSE(file_exists(out)) << c.text;
  }

  // The final ":" would be a valid line if a newline followed it; the missing newline alone makes
  // the file unacceptable.
  RunResult r = run_with(":\n:");  // last line without a newline
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: Error reading effects file `" + d.file("fx") +
                                  "' (not a text file?)\n"))
      << r.err;
  // The length 6 is needed because a string built from the literal alone would stop at the NUL,
  // after three characters.
  r = run_with(std::string(":\n:\0x\n", 6));  // a NUL byte
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "(not a text file?)")) << r.err;
  // The blanks are skipped however many there are, and the quoted words after them must still
  // arrive whole in the message.
  r = run_with(std::string(3000, ' ') + "\"long line\"\n");  // longer than the first buffer
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Cannot find an effect called `long line'.")) << r.err;

  r = run_tul(cat({"--effects-file", d.file("missing")}, cat(kRaw, {in, out})));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: Cannot open effects file `" + d.file("missing") +
                                  "': No such file or directory\n"))
      << r.err;
}

// Each effects-file line is a chain of its own; later chains' names are checked too.
TEST(Options, EffectsFileChains) {
  if (!have_effect("vol")) GTEST_SKIP() << "vol is not built in";
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.raw");
  // The first line and the start of the second are valid; the unknown name comes after the ":" on
  // line two. The run must still fail before any output is created, so the names of later chains
  // have to be checked before the first chain processes audio.
  write_file(d.file("fx"), "vol 0.5\n\"vol\" 0.5 : nosuch\n");
  RunResult r = run_tul(cat({"--effects-file", d.file("fx")}, cat(kRaw, {in, out})));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tul FAIL tul: Cannot find an effect called `nosuch'.\n");
  EXPECT_FALSE(file_exists(out));

  // A plain return rather than a skip, because the first half of the test has already run and its
  // result should count.
  if (!have_effect("trim")) return;
  // Two chains of a quarter second each, one after the other on the same input and output.
  write_file(d.file("fx"), "trim 0 0.25\n:\ntrim 0 0.25\n");
  r = run_tul(cat({"-V3", "--effects-file", d.file("fx")}, cat(kRaw, {in, out})));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Reading effects from file `" + d.file("fx") + "'")) << r.err;
  std::vector<std::string> want = {"input", "trim", "output", "input", "trim", "output"};
  EXPECT_EQ(chain_names(r.err), want) << r.err;
  // The input lasts one second, 16000 bytes. The second trim takes up the input where the first
  // one stopped, so the two quarters join into the first 8000 bytes without a gap or a repeat.
  EXPECT_TRUE(same_bytes(read_file(out), read_file(in).substr(0, 8000)));  // 2 x 0.25 s of 16-bit mono
}

// --comment-file appends the mark and then each non-empty line; errors have messages.
TEST(Options, CommentFile) {
  TempDir d;
  std::string in = make_input(d);
  std::string out = d.file("out.tul");
  std::string long_line(250, 'x');
  // Covers a line ending in CR LF, an empty line, and a last line of 250 characters that ends
  // without a newline, which is accepted here although an effects file must end with one.
  write_file(d.file("c.txt"), "Title=one\r\n\nArtist=two\n" + long_line);
  // The option follows the input name, so the comments belong to the output, whose format has to
  // be one that stores them: the checks below search the bytes of the file itself.
  RunResult r = run_tul(cat(kRaw, {in, "--comment-file", d.file("c.txt"), out}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string data = read_file(out);
  EXPECT_TRUE(contains(data, "Title=one")) << data.substr(0, 200);
  EXPECT_TRUE(contains(data, "Artist=two"));
  EXPECT_TRUE(contains(data, long_line));
  // The program's own default comment must not be added when the user supplies a comment file.
  EXPECT_FALSE(contains(data, "Processed by Tul"));

  r = run_tul(cat(kRaw, {in, "--comment-file", d.file("none.txt"), out}));
  EXPECT_EQ(r.status, 1);
  // Unlike the message for a missing effects file, this one ends after the file name, with no
  // system error text.
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: Cannot open comment file `" + d.file("none.txt") + "'\n"))
      << r.err;
}

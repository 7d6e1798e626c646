// The information mode through the executable, called as tuli and as tul --info: every
// single property of raw-described, tul-format and WAV files, totals and the -T warning, the
// full display (also shown by tul -V3), the failure count as exit status, playlists as
// inputs (of tuli and of tul) and text from files printed without control characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

#include <sndfile.h>

using namespace tultest;

namespace {

// Three seconds of 44.1 kHz stereo, 16 bits.
constexpr size_t kFrames = 132300;

// These files are built once and then shared by the tests of the suite, so a test must not change
// them. Some tests put files of their own into dir, under names that must not clash with those
// used here.
struct Fixtures {
  TempDir dir;
  std::string raw, wav, tul, s16, wav48_dat, wav_upper, escaped;
  std::string tul_stream;  // a tul stream written to a pipe from a pipe: no length in its header
};
// Set only between SetUpTestSuite and TearDownTestSuite, so nothing may read it during static
// initialisation.
Fixtures *fx;

// Noise from a linear congruential generator with a fixed seed, so each run gets the same bytes.
// The arithmetic is unsigned and wraps by definition; the top eight bits are taken because the low
// bits of such a generator repeat quickly.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t seed = 12345;
  for (auto &c : s) c = (char)((seed = seed * 1664525u + 1013904223u) >> 24);
  return s;
}

// Reads the bytes as little-endian 16-bit samples and scales them to the 32-bit range of Audio. An
// odd byte at the end is dropped by the loop condition.
Audio from_s16(const std::string &bytes, int rate, int channels) {
  Audio a;
  a.rate = rate;
  a.channels = channels;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Going through uint8_t keeps a high byte from being sign-extended into the low one; the cast
    // to int16_t then brings back the sign, so bytes 00 80 give -32768.
    const int16_t v = (int16_t)((uint8_t)bytes[i] | (uint8_t)bytes[i + 1] << 8);
    // A multiplication because the value can be negative; -32768 * 65536 is exactly the lowest
    // int32_t, so nothing overflows.
    a.samples.push_back((int32_t)v * 65536);
  }
  return a;
}

// Holds the set-up and tear-down that run once for the whole suite. An ASSERT that fails in the
// set-up leaves the later members of fx empty.
class Info : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx = new Fixtures;
    // Two channels of two bytes make four bytes a frame: 529200 bytes in all, which the sizes and
    // bit rates expected below are derived from.
    const std::string bytes = pattern(kFrames * 4);
    fx->raw = fx->dir.file("a.raw");
    write_file(fx->raw, bytes);
    // WAV from an independent writer; the tul file from our own, with a known comment.
    fx->wav = fx->dir.file("a.wav");
    ASSERT_TRUE(write_with_sndfile(fx->wav, from_s16(bytes, 44100, 2), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    fx->tul = fx->dir.file("a.tul");
    // The input is raw, so its rate, channels, size and encoding must all be stated before its
    // name. The comment stands after the input and so applies to the output.
    const RunResult r = run_tul({"-t", "raw", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", fx->raw,
                                 "--comment", "Title=Three seconds", fx->tul});
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult p = run_tul({"-t", "raw", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-",
                                 "--comment", "Title=Three seconds", "-t", "tul", "-"},
                                bytes);
    ASSERT_EQ(p.status, 0) << p.err;
    fx->tul_stream = p.out;
    // Headerless, described by its extension alone: 8 kHz mono by default.
    fx->s16 = fx->dir.file("a.s16");
    // The same 529200 bytes now count as 264600 mono samples, which last 33.075 seconds at 8 kHz.
    write_file(fx->s16, bytes);
    // One second at 48 kHz, under a name whose extension is no name of its handler.
    fx->wav48_dat = fx->dir.file("b.dat");
    ASSERT_TRUE(write_with_sndfile(fx->wav48_dat, from_s16(bytes.substr(0, 48000 * 4), 48000, 2),
                                   SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    fx->wav_upper = fx->dir.file("C.WAV");
    write_file(fx->wav_upper, read_file(fx->wav));
    // The name holds an escape and a bell character, to show later that names are displayed
    // without them. Each hex escape is ended by a character that is no hex digit.
    fx->escaped = fx->dir.file("e\x1b]0;x\x07.wav");
    write_file(fx->escaped, read_file(fx->wav));
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }
};

RunResult tuli(const std::vector<std::string> &args, const std::string &input = {}) {
  return run_tul(args, input, "tuli");
}

// Takes args by value because it puts --info in front of them; the caller's list stays as it was.
RunResult tul_info(std::vector<std::string> args, const std::string &input = {}) {
  args.insert(args.begin(), "--info");
  return run_tul(args, input);
}

// Runs tuli or tul in `dir`, so that a list can be named without a directory.
RunResult run_in(const std::string &dir, const std::string &program, const std::string &args) {
  // Swaps the last component of the path for the program's name. Without a slash, rfind gives
  // npos, which plus one wraps to 0, so the name is used alone.
  std::string exe = TUL_EXE;
  exe = exe.substr(0, exe.rfind('/') + 1) + program;
  // args is pasted in unquoted so that the shell splits it into words. The directory and the
  // program path stand in single quotes and must contain none themselves.
  return run_program({"sh", "-c", "cd '" + dir + "' && exec '" + exe + "' " + args});
}

// The display expected for the three-second WAV file under any name. 132300 / 44100 gives 3
// seconds, at 75 sectors a second 225 sectors; 529200 bytes of samples and a small header show as
// 529k, and 44100 * 2 * 16 bits as 1.41M.
std::string wav_display(const std::string &name) {
  return "\nInput File     : '" + name +
         "'\n"
         "Channels       : 2\n"
         "Sample Rate    : 44100\n"
         "Precision      : 16-bit\n"
         "Duration       : 00:00:03.00 = 132300 samples = 225 CDDA sectors\n"
         "File Size      : 529k\n"
         "Bit Rate       : 1.41M\n"
         "Sample Encoding: 16-bit Signed Integer PCM\n"
         "\n";
}

// Runs each option on three files, through both tuli and tul --info, which must print the same.
// The bit rates follow from the format: 44100 * 2 * 32 is 2.82M for the tul file and 8000 * 16 is
// 128k for the raw one. Its 33.075 seconds read as 33.08 with -d, which keeps two decimals, but in
// full with -D.
TEST_F(Info, EverySingleProperty) {
  const struct {
    const char *option;
    std::string wav, tul, s16;
  } cases[] = {
      {"-t", "wav\n", "tul\n", "s16\n"},
      {"-r", "44100\n", "44100\n", "8000\n"},
      {"-c", "2\n", "2\n", "1\n"},
      {"-s", "132300\n", "132300\n", "264600\n"},  // frames, not samples over all channels
      {"-d", "00:00:03.00\n", "00:00:03.00\n", "00:00:33.08\n"},
      {"-D", "3.000000\n", "3.000000\n", "33.075000\n"},
      {"-b", "16\n", "32\n", "16\n"},
      {"-B", "1.41M\n", "2.82M\n", "128k\n"},
      {"-p", "16\n", "32\n", "16\n"},
      {"-e", "Signed Integer PCM\n", "Signed Integer PCM\n", "Signed Integer PCM\n"},
      {"-a", "", "Title=Three seconds\n", ""},
  };
  for (const auto &c : cases) {
    // Pointers to the strings avoid copying them; they point into fx and the current case, which
    // both outlive the list.
    const std::pair<const std::string *, const std::string *> files[] = {
        {&fx->wav, &c.wav}, {&fx->tul, &c.tul}, {&fx->s16, &c.s16}};
    for (const auto &[file, want] : files) {
      const RunResult r = tuli({c.option, *file});
      EXPECT_EQ(r.status, 0) << c.option << " " << *file << ": " << r.err;
      EXPECT_EQ(r.out, *want) << c.option << " " << *file;
      const RunResult i = tul_info({c.option, *file});
      EXPECT_EQ(i.status, 0);
      EXPECT_EQ(i.out, *want) << "tul --info " << c.option << " " << *file;
    }
  }
  // The headerless file says why it was read as 8 kHz mono.
  const RunResult r = tuli({"-r", fx->s16});
  // The warning goes to standard error, so the exact comparisons of standard output above are not
  // disturbed by it.
  EXPECT_NE(r.err.find("sample rate not specified"), std::string::npos) << r.err;
}

TEST_F(Info, TypeOfStandardInput) {
  // Here -t takes no argument and "-" is the input. That name has no extension, so the type has to
  // come from the content.
  const RunResult r = tuli({"-t", "-"}, read_file(fx->wav));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wav\n");
}

// Without -T each file gets its own line; with it only the sum is printed, as in 3 + 33.075 =
// 36.075. A sum of samples is printed with six decimals, unlike the count of a single file. One
// input of unknown length makes the whole total 0, wherever it stands in the list, and is not
// simply left out of the sum.
TEST_F(Info, Totals) {
  const std::string &unknown_length = fx->tul_stream;
  const struct {
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {{"-D", fx->wav, fx->tul}, "", "3.000000\n3.000000\n"},
      {{"-T", "-D", fx->wav, fx->tul}, "", "6.000000\n"},
      {{"-D", "-T", fx->wav, fx->s16}, "", "36.075000\n"},
      {{"-T", "-d", fx->wav, fx->tul}, "", "00:00:06.00\n"},
      {{"-T", "-s", fx->wav, fx->tul}, "", "264600.000000\n"},
      {{"-T", "-D", fx->wav, "-"}, unknown_length, "0\n"},
      {{"-T", "-s", "-", fx->wav}, unknown_length, "0\n"},
      {{"-s", "-"}, unknown_length, "0\n"},
  };
  for (const auto &c : cases) {
    const RunResult r = tuli(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // The message reads two arguments, so a new case needs at least two.
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(Info, TotalsWithAnotherOptionAreIgnored) {
  for (const std::string option : {"-r", "-c", "-t", "-b", "-B", "-p", "-e", "-a"}) {
    // The WAV file describes itself and so causes no warnings about missing raw settings; standard
    // error can be compared as a whole.
    const RunResult r = tuli({"-T", option, fx->wav});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tuli: ignoring -T; n/a with other given option\n") << option;
  }
  // The order of -T and the other option makes no difference. Each file still gets its own line,
  // and the message names tuli even when tul was run.
  const RunResult r = tul_info({"-r", "-T", fx->wav, fx->wav});
  EXPECT_EQ(r.out, "44100\n44100\n");
  EXPECT_EQ(r.err, "tuli: ignoring -T; n/a with other given option\n");
}

// One sample short of a minute reads as a minute: the time is rounded before it is split.
TEST_F(Info, DurationRoundsBeforeSplitting) {
  TempDir d;
  const std::string f = d.file("t.wav");
  // 479999 samples at 8 kHz last 59.999875 seconds, which rounds to 60.00. Split into minutes and
  // seconds first, that would read 00:00:60.00.
  ASSERT_EQ(run_tul({"-r", "8000", "-n", f, "synth", "479999s", "sine", "300"}).status, 0);
  EXPECT_EQ(tuli({"-d", f}).out, "00:01:00.00\n");
}

// A request for help prints the usage on standard output and succeeds.
TEST_F(Info, HelpPrintsUsage) {
  for (const std::string option : {"--help", "-h"}) {
    const RunResult r = tuli({option});
    EXPECT_EQ(r.status, 0) << option << r.err;
    EXPECT_NE(r.out.find("Usage: tuli"), std::string::npos) << option;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  // Help is also given when other options and a file are on the command line.
  const RunResult r = tuli({"-V3", "-h", fx->wav});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: tuli"), std::string::npos);
}

TEST_F(Info, FullDisplay) {
  RunResult r = tuli({fx->wav});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wav_display(fx->wav));

  // Two files and their total; the tul file's comment is shown.
  r = tul_info({fx->wav, fx->tul});
  EXPECT_EQ(r.status, 0) << r.err;
  // The tul file holds 32 bits a sample: 132300 frames of 8 bytes are 1058400 bytes, shown as
  // 1.06M. The total line appears here because there are two files, without -T being asked for.
  EXPECT_EQ(r.out, wav_display(fx->wav) +
                       "\nInput File     : '" + fx->tul +
                       "'\n"
                       "Channels       : 2\n"
                       "Sample Rate    : 44100\n"
                       "Precision      : 32-bit\n"
                       "Duration       : 00:00:03.00 = 132300 samples = 225 CDDA sectors\n"
                       "File Size      : 1.06M\n"
                       "Bit Rate       : 2.82M\n"
                       "Sample Encoding: 32-bit Signed Integer PCM\n"
                       "Comment        : 'Title=Three seconds'\n"
                       "\n"
                       "Total Duration of 2 files: 00:00:06.00\n");

  // A type the extension does not name is shown; at 48 kHz the sector count is approximate.
  r = tuli({fx->wav48_dat});
  // 48000 frames of 4 bytes are 192000 bytes, and eight times that is the bit rate, 1.536M, shown
  // as 1.54M.
  EXPECT_EQ(r.out, "\nInput File     : '" + fx->wav48_dat +
                       "' (wav)\n"
                       "Channels       : 2\n"
                       "Sample Rate    : 48000\n"
                       "Precision      : 16-bit\n"
                       "Duration       : 00:00:01.00 = 48000 samples ~ 75 CDDA sectors\n"
                       "File Size      : 192k\n"
                       "Bit Rate       : 1.54M\n"
                       "Sample Encoding: 16-bit Signed Integer PCM\n"
                       "\n");
  // No type is shown after the name: the extension is matched without regard to case, so WAV names
  // the handler.
  r = tuli({fx->wav_upper});
  EXPECT_EQ(r.out, wav_display(fx->wav_upper));

  // Without a length there is no duration, size or bit rate, and no total.
  r = tuli({fx->wav, "-"}, fx->tul_stream);
  // An unknown length is not a failure. The type is shown for "-", which has no extension to name
  // it.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wav_display(fx->wav) +
                       "\nInput File     : '-' (tul)\n"
                       "Channels       : 2\n"
                       "Sample Rate    : 44100\n"
                       "Precision      : 32-bit\n"
                       "Sample Encoding: 32-bit Signed Integer PCM\n"
                       "Comment        : 'Title=Three seconds'\n"
                       "\n");
}

// Processing sends the display to standard error and leaves standard output empty, as that may
// carry audio. The input's display ends with the level adjustment from -v; the output's goes from
// the duration straight to the encoding, with no file size or bit rate.
TEST_F(Info, ProcessingShowsTheDisplayAtVerbosity3) {
  const std::string out = fx->dir.file("v3.wav");
  const RunResult r = run_tul({"-V3", "-v", "0.5", fx->wav, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nInput File     : '" + fx->wav +
                       "'\n"
                       "Channels       : 2\n"
                       "Sample Rate    : 44100\n"
                       "Precision      : 16-bit\n"
                       "Duration       : 00:00:03.00 = 132300 samples = 225 CDDA sectors\n"
                       "File Size      : 529k\n"
                       "Bit Rate       : 1.41M\n"
                       "Sample Encoding: 16-bit Signed Integer PCM\n"
                       "Level adjust   : 0.5 (linear gain)\n\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nOutput File    : '" + out +
                       "'\n"
                       "Channels       : 2\n"
                       "Sample Rate    : 44100\n"
                       "Precision      : 16-bit\n"
                       "Duration       : 00:00:03.00 = 132300 samples = 225 CDDA sectors\n"
                       "Sample Encoding: 16-bit Signed Integer PCM\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
}

// A file that cannot be opened is counted and the run goes on. The same missing name given twice
// counts twice, so the status is 2 while both good files are still printed.
TEST_F(Info, ExitStatusCountsFailures) {
  const std::string missing = fx->dir.file("missing.wav");
  RunResult r = tuli({"-s", fx->wav, missing, fx->tul, missing});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "132300\n132300\n");
  EXPECT_NE(r.err.find("can't open input file `" + missing + "'"), std::string::npos) << r.err;

  std::vector<std::string> many = {"-c"};
  for (int i = 0; i < 300; ++i) many.push_back(missing);
  // The good file comes last, so its output shows that 300 failures did not end the run early.
  many.push_back(fx->wav);
  r = tuli(many);
  EXPECT_EQ(r.status, 255);  // clamped, not wrapped round to 44
  EXPECT_EQ(r.out, "2\n");
}

// The same usage text goes to standard output with status 0 when no arguments are given and with
// status 1 after an unknown option. A bad verbosity value instead gives only an error message.
TEST_F(Info, UsageAndOptionErrors) {
  RunResult r = tuli({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nUsage: tuli [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a] infile1 ...\n\n"
                       "-V[n]\tIncrement or set verbosity level (default is 2)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("-a\tShow file comments (annotations) if available\n\n"
                       "With no options, as much information as is available is shown for\n"
                       "each given file.\n"),
            std::string::npos);
  // Kept as a copy, because r is assigned again below.
  const std::string usage = r.out;

  for (const std::string option : {"-x", "-?"}) {
    r = tuli({option, fx->wav});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.out, usage) << option;
  }

  r = tuli({"-Vx", fx->wav});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Verbosity value `x' is not a non-negative integer"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  r = tuli({"-V1", "-r", fx->s16});  // failures only: the raw warnings are gone
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "8000\n");
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// Control characters become question marks one for one, tab and carriage return included; the
// printable rest of an escape sequence stays. The newline after each comment is tuli's own. With
// two comments the heading is the plural one, and each comment has its own line.
TEST_F(Info, TextFromFilesHasNoControlCharacters) {
  const std::string tagged = fx->dir.file("tagged.tul");
  RunResult r = run_tul({fx->wav, "--comment", "Title=a\x1b[31mred", "--add-comment", "Artist=b\tc\rd", tagged});
  ASSERT_EQ(r.status, 0) << r.err;

  r = tuli({"-a", tagged});
  EXPECT_EQ(r.out, "Title=a?[31mred\nArtist=b?c?d\n");
  r = tuli({tagged});
  EXPECT_NE(r.out.find("Comments       : \nTitle=a?[31mred\nArtist=b?c?d\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  r = tuli({fx->escaped});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the displayed name is changed; the file was opened under its real one.
  EXPECT_NE(r.out.find("Input File     : '" + fx->dir.path + "/e?]0;x?.wav'\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

// ---------------------------------------------------------------------------
// Playlists as inputs

TEST_F(Info, TuliReadsPlaylistsAndGoesOnAfterABadEntry) {
  TempDir d;
  write_file(d.file("a.wav"), read_file(fx->wav));
  // The comment and the blank line are skipped. a.wav is looked up beside the list and not in the
  // working directory, as the path in the error message below also shows.
  write_file(d.file("list.m3u"), "# three files, one missing\na.wav\nmissing.wav\n\n" + fx->tul + "\n");
  RunResult r = tuli({"-s", d.file("list.m3u"), fx->wav});
  EXPECT_EQ(r.status, 1);
  // Two lines come from the list and one from the file after it; the missing entry adds only to
  // the status.
  EXPECT_EQ(r.out, "132300\n132300\n132300\n");
  EXPECT_NE(r.err.find("can't open input file `" + d.file("missing.wav") + "'"), std::string::npos) << r.err;

  // Totals run through lists.
  r = tuli({"-T", "-D", d.file("list.m3u")});
  // 3 + 3 seconds: unlike an input of unknown length, an entry that cannot be opened does not turn
  // the total into 0.
  EXPECT_EQ(r.out, "6.000000\n");

  // A list that cannot be read counts as one failure.
  r = tuli({"-s", d.file("none.m3u"), fx->wav});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "132300\n");
  EXPECT_NE(r.err.find("Can't open playlist file `" + d.file("none.m3u") + "'"), std::string::npos) << r.err;

  // A list that includes itself: its entries once, and one failure for the list.
  write_file(d.file("self.pls"), "[playlist]\nFile1=a.wav\nFile2=self.pls\n");
  r = tuli({"-s", d.file("self.pls")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "132300\n");
  EXPECT_NE(r.err.find("includes itself"), std::string::npos) << r.err;
}

// A leading bar would ask for a command to be run. The list is named without a directory because
// entries are otherwise joined to the list's directory, and the entry would then no longer begin
// with the bar.
TEST_F(Info, PlaylistEntriesAreNeverRunAsCommands) {
  TempDir d;
  write_file(d.file("a.wav"), read_file(fx->wav));
  write_file(d.file("list.m3u"), "|touch made\na.wav\n");

  RunResult r = run_in(d.path, "tuli", "-s list.m3u");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "132300\n");
  EXPECT_NE(r.err.find("can't open input file `|touch made'"), std::string::npos) << r.err;
  // The shell changed into this directory first, so a command that ran would have left its file
  // here.
  EXPECT_FALSE(file_exists(d.file("made")));

  r = run_in(d.path, "tul", "list.m3u -n");
  // For tul the 2 is not a count, as it is for tuli: only one entry failed, and that ends the run.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("can't open input file `|touch made'"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(d.file("made")));
}

TEST_F(Info, TulConcatenatesAPlaylistsEntries) {
  TempDir d;
  write_file(d.file("a.wav"), read_file(fx->wav));
  // One entry is relative to the list and the other a path into the fixture directory. The count
  // and title keys are not taken as inputs.
  write_file(d.file("list.pls"), "[playlist]\nNumberOfEntries=2\nFile1=a.wav\nTitle1=A\nFile2=" + fx->wav + "\n");
  const std::string out = d.file("out.wav");
  const RunResult r = run_tul({d.file("list.pls"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(out, a));
  EXPECT_EQ(a.channels, 2);
  // Samples are counted over both channels, so two files of kFrames stereo frames make 4 * 132300
  // = 529200.
  EXPECT_EQ(a.samples.size(), 4 * kFrames);
}

}  // namespace

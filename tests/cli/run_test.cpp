// The tul run as a whole: modes by program name, the file list and its checks, wildcards,
// exact copies and concatenation, failures with their messages and exit statuses, and that a
// failed run leaves no partial output behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

const std::vector<std::string> kRaw2 = {"-r", "8000", "-c", "2", "-b", "16", "-e", "signed-integer"};

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Stereo 16-bit headerless audio of `frames` frames whose values depend on `seed`.
std::string make_raw(const std::string &path, size_t frames, int seed) {
  std::vector<int16_t> v(frames * 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = (int16_t)((int)(i * (37 + seed)) % 60001 - 30000);
  std::string data(reinterpret_cast<const char *>(v.data()), v.size() * 2);
  write_file(path, data);
  return data;
}

}  // namespace

// The mode comes from the base name, cut to five characters, compared ignoring case.
TEST(Run, ModeFromProgramName) {
  TempDir d;
  struct Case {
    std::string name;
    bool player;
  } cases[] = {{"PLAY", true}, {"Play", true}, {"play.exe", true}, {"player", false}, {"tul", false}};
  for (const Case &c : cases) {
    std::string link = d.file(c.name);
    ASSERT_EQ(symlink(TUL_EXE, link.c_str()), 0);
    RunResult r = run_program({link, "-h"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(contains(r.out, "[fopts] outfile [effect"), !c.player) << c.name;
  }
}

// --info as the first argument is the information mode; anywhere else it is rejected.
TEST(Run, InfoAsFirstArgument) {
  TempDir d;
  make_raw(d.file("a.s16"), 100, 1);
  RunResult as_tuli = run_tul({"-r", d.file("a.s16")}, {}, "tuli");
  RunResult as_info = run_tul({"--info", "-r", d.file("a.s16")});
  EXPECT_EQ(as_info.status, as_tuli.status);
  EXPECT_EQ(as_info.out, as_tuli.out);
  RunResult later = run_tul({d.file("a.s16"), "--info", d.file("b.s16")});
  EXPECT_EQ(later.status, 1);
  EXPECT_TRUE(contains(later.err, "tul FAIL tul: invalid option\n")) << later.err;
}

// A raw file described by options is copied exactly; several inputs concatenate exactly.
TEST(Run, ExactCopyAndConcatenation) {
  TempDir d;
  std::string a = make_raw(d.file("a.raw"), 20000, 1);
  std::string b = make_raw(d.file("b.raw"), 3001, 2);
  std::string c = make_raw(d.file("c.raw"), 5, 3);
  RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), d.file("out.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_bytes(read_file(d.file("out.raw")), a));

  r = run_tul(cat(cat(cat(cat(kRaw2, {d.file("a.raw")}), kRaw2), {d.file("b.raw")}),
                  cat(kRaw2, {d.file("c.raw"), d.file("abc.raw")})));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("abc.raw")), a + b + c));

  // Standard input and output.
  r = run_tul(cat(cat({"-t", "s16", "-c", "2", "-r", "8000", "-"}, {"-t", "s16", "-"}), {}), b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(r.out, b));
}

TEST(Run, MissingInputFailsWithoutOutput) {
  TempDir d;
  RunResult r = run_tul({d.file("nosuch.raw"), d.file("out.raw")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tul FAIL formats: can't open input file `" + d.file("nosuch.raw") +
                       "': No such file or directory\n");
  EXPECT_FALSE(file_exists(d.file("out.raw")));
}

// The checks of the file list, each with its usage message and status 1.
// A name quoted in a message cannot send escape sequences to the terminal.
TEST(Run, MessagesReplaceControlCharacters) {
  TempDir d;
  const std::string name = d.file("a\x1b[2Jb.raw");
  RunResult r = run_tul({name, d.file("out.raw")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(d.file("a?[2Jb.raw")), std::string::npos) << r.err;
}

TEST(Run, FileListChecks) {
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  make_raw(d.file("b.raw"), 100, 2);
  std::string a = d.file("a.raw"), b = d.file("b.raw"), out = d.file("out.raw");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {cat(kRaw2, {a}), "missing output file name (the last file name given is the output)"},
      {cat({"-m"}, cat(kRaw2, {a, out})), "Not enough input filenames specified"},
      {cat({"-C", "5"}, cat(kRaw2, {a, out})), "A compression factor can be given only for an output file"},
      {cat({"--comment", "x"}, cat(kRaw2, {a, out})), "Comments can be given only for an output file"},
      {cat(cat(kRaw2, {a}), cat(kRaw2, {b, "-v", "3", out})),
       "-v can be given only for an input file;\n\tuse the `gain' or `vol' effect to set the output "
       "file volume"},
      {cat(kRaw2, {a, "--ignore-length", out}), "--ignore-length can be given only for an input file"},
      {cat(kRaw2, {a, "-t", "s16"}), "format options must come before the file they apply to"},
      {cat(kRaw2, {a, "-t", "s16", out, "-r", "16000"}), "format options must come before the file they apply to"},
  };
  for (const Case &c : cases) {
    RunResult r = run_tul(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(contains(r.err, "tul FAIL tul: " + c.message + "\n\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "Usage summary:")) << c.message;
    EXPECT_FALSE(file_exists(out));
  }
}

// -n writes to the null file; a type given before it is ignored with a warning.
TEST(Run, NullOutput) {
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), "-n"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "wav", "-n"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tul WARN tul: ignoring `-t wav'.\n");
  // Quiet, no effects, null output: nothing is processed.
  r = run_tul(cat({"-q"}, cat(kRaw2, {d.file("a.raw"), "-n"})));
  EXPECT_EQ(r.status, 0);
}

// Wildcards: matches in order; no match leaves the word as typed; --no-glob keeps it.
TEST(Run, Wildcards) {
  TempDir d;
  std::string x1 = make_raw(d.file("x1.raw"), 300, 1);
  std::string x2 = make_raw(d.file("x2.raw"), 200, 2);
  RunResult r = run_tul(cat(kRaw2, {d.file("x*.raw"), d.file("out.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("out.raw")), x1 + x2));

  r = run_tul(cat(kRaw2, {d.file("{x2,x1}.raw"), d.file("out2.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("out2.raw")), x2 + x1));

  r = run_tul(cat(kRaw2, {d.file("nomatch*.raw"), d.file("out3.raw")}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "`" + d.file("nomatch*.raw") + "'")) << r.err;

  r = run_tul(cat(cat({"--no-glob"}, kRaw2), {d.file("x*.raw"), d.file("out4.raw")}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "`" + d.file("x*.raw") + "'")) << r.err;
}

// A file whose name looks like a pattern opens as itself, even when the pattern matches others.
TEST(Run, PatternThatNamesAFileOpensThatFile) {
  TempDir d;
  std::string literal = make_raw(d.file("x[1].raw"), 300, 1);
  make_raw(d.file("x1.raw"), 200, 2);
  RunResult r = run_tul(cat(kRaw2, {d.file("x[1].raw"), d.file("out.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("out.raw")), literal));
}

// A mistyped effect makes the words after it file names: the failure to open one of them is
// followed by a hint naming the word that is neither a file nor an effect.
TEST(Run, UnknownEffectWordIsNamed) {
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), d.file("out.raw"), "tirm", "0", "1"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "`tirm' is neither a file nor a known effect")) << r.err;
  // No hint when every word is a file.
  r = run_tul(cat(kRaw2, {d.file("missing.raw"), d.file("out.raw")}));
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(contains(r.err, "known effect")) << r.err;
}

// A wildcard match is a path: a file whose name starts with '|' is read, not run.
TEST(Run, WildcardMatchIsNeverACommand) {
  TempDir d;
  ASSERT_EQ(chdir(d.path.c_str()), 0);
  std::string audio = make_raw(d.file("|touch hacked"), 100, 4);
  RunResult r = run_tul(cat(cat({"-t", "raw"}, kRaw2), {"[|]touch*", "out.raw"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(file_exists(d.file("hacked")));
  EXPECT_TRUE(same_bytes(read_file(d.file("out.raw")), audio));
  ASSERT_EQ(chdir("/"), 0);
}

// The output must not be one of the inputs: nothing is truncated.
TEST(Run, OutputSameAsInputIsRefused) {
  TempDir d;
  std::string a = make_raw(d.file("a.raw"), 1000, 1);
  ASSERT_EQ(link(d.file("a.raw").c_str(), d.file("alias.raw").c_str()), 0);
  for (const std::string &out : {d.file("a.raw"), d.file("alias.raw")}) {
    RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "s16", out}));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "is the same file as input")) << r.err;
    EXPECT_TRUE(same_bytes(read_file(d.file("a.raw")), a));
  }
}

// A write error is a failure with the system's reason and status 2.
TEST(Run, WriteErrorOnFullDevice) {
  if (!file_exists("/dev/full")) GTEST_SKIP();
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);      // smaller than one output buffer: fails at close
  make_raw(d.file("b.raw"), 100000, 2);   // fails while writing
  for (const char *in : {"a.raw", "b.raw"}) {
    RunResult r = run_tul(cat(kRaw2, {d.file(in), "-t", "s16", "/dev/full"}));
    EXPECT_EQ(r.status, 2) << in;
    EXPECT_TRUE(contains(r.err, "No space left on device")) << in << r.err;
    EXPECT_TRUE(file_exists("/dev/full"));
  }
}

static size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Names in directory `dir`, to show that no temporary output is left behind.
static std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An input that fails after the output was opened: a new output is not left behind and an
// existing one (also through a symbolic link) keeps its contents; no temporary file remains.
TEST(Run, FailedRunLeavesNoOutput) {
  TempDir d;
  make_raw(d.file("a.raw"), 50000, 1);
  std::string cmd = "|head -c 100000 " + d.file("a.raw") + "; exit 3";
  const std::vector<std::string> raw = cat({"-t", "raw"}, kRaw2);
  RunResult r = run_tul(cat(raw, {cmd, d.file("out.raw")}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(file_exists(d.file("out.raw")));
  write_file(d.file("old.raw"), "old");
  r = run_tul(cat(raw, {cmd, d.file("old.raw")}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d.file("old.raw")), "old");
  write_file(d.file("target.raw"), "old");
  ASSERT_EQ(symlink("target.raw", d.file("link.raw").c_str()), 0);
  r = run_tul(cat(raw, {cmd, d.file("link.raw")}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d.file("target.raw")), "old");
  // A run that fails before any audio is written keeps the existing file too.
  if (have_effect("remix")) {
    r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "s16", d.file("old.raw"), "remix", "5"}));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(read_file(d.file("old.raw")), "old");
  }
  EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"a.raw", "link.raw", "old.raw", "target.raw"}));
  // A command that succeeds is an ordinary input.
  std::string ok = "|head -c 100000 " + d.file("a.raw");
  r = run_tul(cat(raw, {ok, d.file("ok.raw")}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("ok.raw")), read_file(d.file("a.raw")).substr(0, 100000)));
}

// A read the operating system refuses is not damaged data: the run fails and leaves nothing.
TEST(Run, ARefusedReadFailsTheRun) {
  TempDir d;
  std::filesystem::create_directory(d.file("dir"));
  const RunResult r = run_tul(cat(cat({"-t", "raw"}, kRaw2), {d.file("dir"), d.file("out.raw")}));
  EXPECT_EQ(r.status, 2) << r.err;
  // Refused when it is opened, for every type, with the system's reason.
  EXPECT_TRUE(contains(r.err, "FAIL formats: can't open input file `" + d.file("dir") + "': Is a directory")) << r.err;
  EXPECT_FALSE(contains(r.err, "tli_readbuf")) << r.err;
  EXPECT_FALSE(file_exists(d.file("out.raw")));
}

// A reader that goes away: tul (with the signal's default action, as a shell starts it) gets a
// failed write, reports it and ends with status 2; a terminal-less progress line that cannot be
// written is no reason to stop, and the output file is written whole.
TEST(Run, AClosedPipeIsAWriteFailure) {
  TempDir d;
  make_raw(d.file("a.raw"), 200000, 1);
  const std::string tul = TUL_EXE, in = "-t raw -r 8000 -c 2 -b 16 -e signed-integer " + d.file("a.raw");
  RunResult r = run_program(
      {"sh", "-c", "{ " + tul + " " + in + " -t wav - 2>" + d.file("err") + "; echo $? >" +
                       d.file("status") + "; } | head -c 100 >/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("status")), "2\n");
  EXPECT_TRUE(contains(read_file(d.file("err")), "FAIL tul: `-' error writing output file: Broken pipe"))
      << read_file(d.file("err"));

  r = run_program({"sh", "-c", "{ " + tul + " -S " + in + " " + d.file("out.raw") + " 2>&1; echo $? >" +
                                   d.file("status") + "; } | head -c 10 >/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("status")), "0\n");
  EXPECT_TRUE(same_bytes(read_file(d.file("out.raw")), read_file(d.file("a.raw"))));
}

// A successful run replaces an existing output whole, keeping its permissions; through a
// symbolic link the link stays and its target is replaced. A command input may read the file
// being replaced: it sees the old contents.
TEST(Run, ReplacedOutputKeepsPermissionsAndLinks) {
  TempDir d;
  std::string a = make_raw(d.file("a.raw"), 1000, 1);
  write_file(d.file("old.raw"), "old contents");
  ASSERT_EQ(chmod(d.file("old.raw").c_str(), 0604), 0);
  RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "s16", d.file("old.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("old.raw")), a));
  struct stat st {};
  ASSERT_EQ(stat(d.file("old.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  write_file(d.file("target.raw"), "old");
  ASSERT_EQ(symlink("target.raw", d.file("link.raw").c_str()), 0);
  r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "s16", d.file("link.raw")}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat(d.file("link.raw").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(same_bytes(read_file(d.file("target.raw")), a));

  const std::vector<std::string> raw = cat({"-t", "raw"}, kRaw2);
  r = run_tul(cat(raw, {"|cat " + d.file("old.raw"), "-t", "s16", d.file("old.raw"), "vol", "1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("old.raw")), a));
  EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"a.raw", "link.raw", "old.raw", "target.raw"}));
}

// Sequence into one ordinary file cannot change format; to the null device it may.
TEST(Run, SequenceOfDifferentFormats) {
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  make_raw(d.file("b.raw"), 100, 2);
  std::vector<std::string> b16 = {"-r", "16000", "-c", "2", "-b", "16", "-e", "signed-integer"};
  RunResult r = run_tul(cat({"--combine", "sequence"},
                            cat(cat(kRaw2, {d.file("a.raw")}), cat(b16, {d.file("b.raw"), d.file("out.raw")}))));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "can't sequence them into one output file")) << r.err;
  EXPECT_FALSE(file_exists(d.file("out.raw")));

  r = run_tul(cat({"-V3", "--combine", "sequence"},
                  cat(cat(kRaw2, {d.file("a.raw")}), cat(b16, {d.file("b.raw"), "-n"}))));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, chain_line("input", 8000, 2))) << r.err;
  EXPECT_TRUE(contains(r.err, chain_line("input", 16000, 2))) << r.err;
}

// The closing word follows -S; -q prints none.
TEST(Run, ClosingWord) {
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  RunResult r = run_tul(cat({"-S"}, cat(kRaw2, {d.file("a.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ends_with(r.err, "Done.\n")) << r.err;
  r = run_tul(cat({"-q"}, cat(kRaw2, {d.file("a.raw"), d.file("o.raw")})));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Effect names are checked in every chain before anything happens.
TEST(Run, EveryChainsEffectNamesAreChecked) {
  if (!have_effect("vol")) GTEST_SKIP() << "vol is not built in";
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), d.file("o.raw"), "vol", "1", ":", "nosuch"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tul FAIL tul: Cannot find an effect called `nosuch'.\n");
  EXPECT_FALSE(file_exists(d.file("o.raw")));
  // The checks of the file list come first.
  r = run_tul(cat({"-m"}, cat(kRaw2, {d.file("a.raw"), d.file("o.raw"), "vol", "1", ":", "nosuch"})));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "tul FAIL tul: Not enough input filenames specified\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "nosuch")) << r.err;
  // An empty trailing chain runs the rest of the input through no user effects.
  r = run_tul(cat(kRaw2, {d.file("a.raw"), d.file("o.raw"), "vol", "1", ":"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("o.raw")), read_file(d.file("a.raw"))));
}

// trim 0 1 : newfile : restart cuts the input into numbered one-second files that together
// are the input, bit for bit; a restart cycle that reads nothing stops with an error.
TEST(Run, NewfileAndRestart) {
  if (!have_effect("trim")) GTEST_SKIP() << "trim is not built in";
  TempDir d;
  std::string a = make_raw(d.file("a.raw"), 8000 * 3 + 1234, 5);
  RunResult r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "s16", d.file("out.xxx"), "trim", "0", "1",
                                    ":", "newfile", ":", "restart"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string joined;
  for (int i = 1; i <= 4; ++i) {
    char name[32];
    snprintf(name, sizeof name, "out%03d.xxx", i);
    ASSERT_TRUE(file_exists(d.file(name))) << name;
    std::string part = read_file(d.file(name));
    if (i < 4) {
      EXPECT_EQ(part.size(), 8000u * 4) << name;
    }
    joined += part;
  }
  EXPECT_FALSE(file_exists(d.file("out005.xxx")));
  EXPECT_TRUE(same_bytes(joined, a));

  // When the input ends exactly where a file ends, no empty file follows.
  std::string b = make_raw(d.file("b.raw"), 8000 * 2, 6);
  r = run_tul(cat(kRaw2, {d.file("b.raw"), "-t", "s16", d.file("two.xxx"), "trim", "0", "1", ":",
                          "newfile", ":", "restart"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("two001.xxx")) + read_file(d.file("two002.xxx")), b));
  EXPECT_FALSE(file_exists(d.file("two003.xxx")));

  r = run_tul(cat(kRaw2, {d.file("a.raw"), "-t", "s16", d.file("z.raw"), "trim", "0", "0", ":",
                          "newfile", ":", "restart"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "read no input")) << r.err;
}

// A numbered output that cannot be completed (here: beyond the file size limit, found when it
// is closed) ends the run with status 2 and is removed; no further output is started.
// Numbered output files need a file name: standard output is refused before anything runs.
TEST(Run, NewfileToStandardOutputIsRefused) {
  TempDir d;
  make_raw(d.file("a.raw"), 100, 1);
  RunResult r = run_program({"sh", "-c", "cd '" + d.path + "' && exec '" TUL_EXE
                                         "' -r 8000 -c 2 -b 16 -e signed-integer a.raw -t s16 - trim 0 0.001 : newfile"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "cannot write to standard output")) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"a.raw"}));
}

TEST(Run, NumberedOutputThatFailsIsRemoved) {
  if (!have_effect("trim") || !have_program("sh")) GTEST_SKIP();
  TempDir d;
  make_raw(d.file("a.raw"), 8000, 9);
  std::string cmd = "cd '" + d.path + "' && ulimit -f 1 && trap '' XFSZ && exec '" TUL_EXE
                    "' -r 8000 -c 2 -b 16 -e signed-integer a.raw -t s16 out.raw trim 0 0.1 : "
                    "newfile : restart";
  RunResult r = run_program({"sh", "-c", cmd});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "`out001.raw': File too large")) << r.err;
  EXPECT_FALSE(file_exists(d.file("out001.raw")));
  EXPECT_FALSE(file_exists(d.file("out002.raw")));
}

// A run from the null input with no length set never ends: into a file it says so once. (The
// endless runs here are stopped by a file size limit.)
TEST(Run, EndlessInputIsAnnounced) {
  if (!have_effect("synth") || !have_program("sh")) GTEST_SKIP();
  TempDir d;
  struct Case {
    std::string effects;
    bool endless;
  } cases[] = {{"synth 0", true}, {"synth 0 pad 0 1", true}, {"synth 0.01", false}, {"trim 0 0.01", false}};
  for (const Case &c : cases) {
    std::string cmd = "cd '" + d.path + "' && ulimit -f 8 && trap '' XFSZ && exec '" TUL_EXE
                      "' -r 8000 -n out.wav " + c.effects;
    RunResult r = run_program({"sh", "-c", cmd});
    EXPECT_EQ(r.status, c.endless ? 2 : 0) << c.effects << r.err;
    EXPECT_EQ(count_of(r.err, "input has no end; stop with Ctrl-C"), c.endless ? 1u : 0u) << c.effects << r.err;
  }
  // With the progress display the run shows itself.
  RunResult r = run_program({"sh", "-c", "cd '" + d.path + "' && ulimit -f 8 && trap '' XFSZ && exec '" TUL_EXE
                                         "' -S -r 8000 -n out.wav synth 0"});
  EXPECT_EQ(count_of(r.err, "input has no end"), 0u) << r.err;
}

// A single seekable input whose first effect is trim: reading starts at trim's start by a
// seek; with two inputs the skipped audio is read and dropped. The samples are the same.
TEST(Run, TrimStartBySeeking) {
  if (!have_effect("trim")) GTEST_SKIP() << "trim is not built in";
  TempDir d;
  std::string a = make_raw(d.file("a.raw"), 8000 * 2, 7);
  RunResult r = run_tul(cat({"-V4"}, cat(kRaw2, {d.file("a.raw"), d.file("t.raw"), "trim", "0.5"})));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "tul DBUG tul: optimize_trim successful\n")) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("t.raw")), a.substr(4000 * 4)));

  std::string b = make_raw(d.file("b.raw"), 100, 8);
  r = run_tul(cat({"-V4"}, cat(cat(kRaw2, {d.file("a.raw")}), cat(kRaw2, {d.file("b.raw"), d.file("t2.raw"), "trim", "0.5"}))));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "optimize_trim")) << r.err;
  EXPECT_TRUE(same_bytes(read_file(d.file("t2.raw")), a.substr(4000 * 4) + b));
}

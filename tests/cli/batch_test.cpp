// The batch recipes of README.md, taken from it word for word and run by the shell on a small
// tree of awkward names: every good file converted to the same relative path, each output
// the length of its own input (so no wildcard in a name picked another file), the broken one
// named on standard error with no output left, and the exit status telling of the failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"
#include "tools.h"

#include <sndfile.h>

using namespace tultest;

namespace {

// The indented block between "<!-- batch recipe: NAME -->" and "<!-- end -->", unindented.
std::string recipe(const std::string &name) {
  const std::string readme = read_file(std::string(TUL_SOURCE_DIR) + "/README.md");
  const std::string open = "<!-- batch recipe: " + name + " -->\n";
  const size_t start = readme.find(open);
  const size_t end = readme.find("<!-- end -->", start);
  EXPECT_NE(start, std::string::npos) << "README.md has no recipe " << name;
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string block = readme.substr(start + open.size(), end - start - open.size()), text;
  for (size_t at = 0; at < block.size();) {
    size_t nl = block.find('\n', at);
    if (nl == std::string::npos) nl = block.size();
    const std::string line = block.substr(at, nl - at);
    if (!line.empty()) text += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
    at = nl + 1;
  }
  return text;
}

std::string shell_quoted(const std::string &s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Relative names in the tree and the frames of each (all different).
const std::vector<std::pair<std::string, size_t>> kGood = {
    {"a.wav", 100},
    {"sub dir/b c.wav", 110},
    {"sub dir/deeper/-dash.wav", 120},
    {"quote's \"x\" \\.wav", 130},
    {"star*[1].wav", 140},
    {"star1.wav", 150},  // what the name above would match as a pattern
    {"new\nline.wav", 160},
    {"bad\xff byte.wav", 170},
    {"{a,b} ~x $HOME |echo.wav", 180},
};

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir.file("in");
    dst = dir.file("out tree");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub dir/deeper").c_str(), 0755), 0);
    for (const auto &[name, frames] : kGood) {
      Audio a;
      a.rate = 8000;
      a.channels = 1;
      a.samples.assign(frames, 1 << 24);
      ASSERT_TRUE(write_with_sndfile(src + "/" + name, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16)) << name;
    }
    write_file(src + "/sub dir/broken.wav", "RIFF junk, not audio");
    write_file(src + "/notes.txt", "not taken");
  }

  // Runs a recipe with the tree's directories set and the built tul first on PATH.
  RunResult run(const std::string &name) {
    const std::string exe = TUL_EXE, bin = exe.substr(0, exe.rfind('/'));
    const std::string script = "PATH=" + shell_quoted(bin) + ":\"$PATH\"\nsrc=" + shell_quoted(src) + " dst=" + shell_quoted(dst) +
                               "\n" + recipe(name);
    return run_program({"bash", "-c", script});
  }

  void expect_converted(const RunResult &r) {
    for (const auto &[name, frames] : kGood) {
      const std::string out = dst + "/" + name.substr(0, name.size() - 4) + ".flac";
      Audio a;
      ASSERT_TRUE(read_with_sndfile(out, a)) << "not converted: " << name << "\n" << r.err;
      EXPECT_EQ(a.samples.size(), frames) << name;
    }
    EXPECT_FALSE(file_exists(dst + "/sub dir/broken.flac"));
    EXPECT_FALSE(file_exists(dst + "/notes.flac"));
    EXPECT_NE(r.err.find("broken.wav"), std::string::npos) << r.err;
  }

  TempDir dir;
  std::string src, dst;
};

TEST_F(Batch, XargsRecipe) {
  const RunResult r = run("xargs");
  EXPECT_EQ(r.status, 123) << r.err;  // some file failed
  EXPECT_NE(r.err.find("failed: ./sub dir/broken.wav\n"), std::string::npos) << r.err;
  expect_converted(r);
}

TEST_F(Batch, ParallelRecipe) {
  TUL_SKIP_WITHOUT_PROGRAMS("parallel");
  const RunResult r = run("parallel");
  EXPECT_EQ(r.status, 1) << r.err;  // the number of files that failed
  expect_converted(r);
}

TEST_F(Batch, AllConvertedGivesStatusZero) {
  ASSERT_EQ(unlink((src + "/sub dir/broken.wav").c_str()), 0);
  EXPECT_EQ(run("xargs").status, 0);
  if (have_program("parallel")) {
    const RunResult r = run("parallel");
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace

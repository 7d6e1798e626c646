// tuli --json: every property of each file as JSON, read back with python's json module (an
// independent parser, strict about control characters in strings) from output that must
// also be valid UTF-8; awkward file names and comment texts; errors as objects; the exit
// status as without --json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"
#include "tools.h"

#include <sndfile.h>

using namespace tultest;

namespace {

RunResult tuli(const std::vector<std::string> &args, const std::string &input = {}) {
  return run_tul(args, input, "tuli");
}

// Decodes `json` (strictly, as UTF-8) and prints repr(EXPR) with d the decoded value.
std::string py(const std::string &json, const std::string &expr) {
  const RunResult r = run_program(
      {"python3", "-c",
       "import json, sys\n"
       "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
       "print(ascii(" + expr + "), end='')\n"},
      json);
  EXPECT_EQ(r.status, 0) << r.err << "\n" << json;
  return r.out;
}

// What python makes of these bytes as UTF-8 with each bad byte replaced: the expected text.
std::string decoded(const std::string &bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return py("0", "bytes.fromhex('" + hex + "').decode('utf-8', 'replace')");
}

Audio tone(int rate, int channels, size_t frames) {
  Audio a;
  a.rate = rate;
  a.channels = channels;
  for (size_t i = 0; i < frames * (size_t)channels; ++i) a.samples.push_back((int32_t)((i * 7919) % 65536 - 32768) * 65536);
  return a;
}

class InfoJson : public ::testing::Test {
 protected:
  void SetUp() override { TUL_SKIP_WITHOUT_PROGRAMS("python3"); }
  TempDir dir;
};

TEST_F(InfoJson, OneFileGivesOneObjectWithEveryProperty) {
  const std::string wav = dir.file("a.wav");
  ASSERT_TRUE(write_with_sndfile(wav, tone(48000, 2, 24000), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const std::string tul = dir.file("a.tul");
  RunResult r = run_tul({wav, "--comment", "Title=Half a second", "--add-comment", "Artist=A",
                         "--add-comment", "Artist=B", "--add-comment", "bare", tul});
  ASSERT_EQ(r.status, 0) << r.err;

  r = tuli({"--json", wav});
  EXPECT_EQ(r.status, 0) << r.err;
  const uint64_t size = read_file(wav).size();
  EXPECT_EQ(py(r.out, "[d['file'], d['type'], d['encoding'], d['bits_per_sample'], d['rate'], "
                      "d['channels'], d['precision'], d['samples'], d['duration'], d['bit_rate'], "
                      "d['size'], d['comments']]"),
            "['" + wav + "', 'wav', 'Signed Integer PCM', 16, 48000, 2, 16, 24000, 0.5, " +
                std::to_string(size * 16) + ", " + std::to_string(size) + ", {}]");

  // Comments as an object; a repeated key gives an array; one without '=' an empty value.
  r = run_tul({"--info", "--json", tul});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(py(r.out, "d['comments']"), "{'Title': 'Half a second', 'Artist': ['A', 'B'], 'bare': ''}");
  EXPECT_EQ(py(r.out, "d['type']"), "'tul'");
}

TEST_F(InfoJson, SeveralFilesGiveAnArrayWithErrorsAsObjects) {
  const std::string a = dir.file("a.wav"), b = dir.file("b.aiff"), bad = dir.file("bad.wav");
  ASSERT_TRUE(write_with_sndfile(a, tone(8000, 1, 800), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(write_with_sndfile(b, tone(44100, 2, 4410), SF_FORMAT_AIFF | SF_FORMAT_PCM_24));
  write_file(bad, std::string("RIFF\x10\0\0\0WAVEjunk", 16));
  const RunResult r = tuli({"--json", a, dir.file("missing.wav"), b, bad});
  EXPECT_EQ(r.status, 2) << r.err;  // the count of files that could not be read
  EXPECT_EQ(py(r.out, "[(sorted(o), o.get('samples')) for o in d]"),
            "[(['bit_rate', 'bits_per_sample', 'channels', 'comments', 'duration', 'encoding', 'file', "
            "'precision', 'rate', 'samples', 'size', 'type'], 800), "
            "(['error', 'file'], None), "
            "(['bit_rate', 'bits_per_sample', 'channels', 'comments', 'duration', 'encoding', 'file', "
            "'precision', 'rate', 'samples', 'size', 'type'], 4410), "
            "(['error', 'file'], None)]");
  // The reason is the one reported on standard error, which still gets it.
  EXPECT_EQ(py(r.out, "[len(o['error']) > 0 for o in d if 'error' in o]"), "[True, True]");
  const std::string reason = py(r.out, "d[1]['error']");
  EXPECT_NE(r.err.find(reason.substr(1, reason.size() - 2)), std::string::npos) << reason << "\n" << r.err;
  EXPECT_EQ(py(r.out, "[d[0]['file'], d[1]['file']]"), "['" + a + "', '" + dir.file("missing.wav") + "']");

  // No files at all: an empty array.
  const RunResult none = tuli({"--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(py(none.out, "d"), "[]");
}

TEST_F(InfoJson, AnyNameAndCommentTextGivesValidJson) {
  // Quotes, backslashes, C0 and C1 controls, DEL, a line separator, text in UTF-8 and bytes
  // that are not UTF-8 (each becomes U+FFFD).
  const std::string name = "q\"b\\n\nt\tesc\x1b[1m del\x7f c1\xc2\x9b ls\xe2\x80\xa8 \xc3\xa9 bad\xff\x80.tul";
  const std::string wav = dir.file("in.wav"), path = dir.file(name);
  ASSERT_TRUE(write_with_sndfile(wav, tone(8000, 1, 80), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const std::string comment = "Title=say \"hi\"\\ \x01\x1b]0;x\x07 \xc3\xa9\xfe";
  RunResult r = run_tul({wav, "--comment", comment, path});
  ASSERT_EQ(r.status, 0) << r.err;

  r = tuli({"--json", path});
  EXPECT_EQ(r.status, 0) << r.err;
  for (unsigned char c : r.out) EXPECT_TRUE(c >= 0x20 || c == '\n') << "raw control byte " << (int)c;
  EXPECT_EQ(py(r.out, "d['file']"), decoded(path));
  EXPECT_EQ(py(r.out, "d['comments']['Title']"), decoded(comment.substr(6)));
}

TEST_F(InfoJson, StreamsAndPlaylists) {
  const std::string wav = dir.file("a.wav");
  ASSERT_TRUE(write_with_sndfile(wav, tone(8000, 1, 80), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // A tul stream written to a pipe from a pipe has no length: what depends on it is null.
  RunResult p = run_tul({"-t", "raw", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-",
                         "-t", "tul", "-"},
                        std::string(160, '\x01'));
  ASSERT_EQ(p.status, 0) << p.err;
  RunResult r = tuli({"--json", "-"}, p.out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(py(r.out, "[d['type'], d['rate'], d['samples'], d['duration'], d['bit_rate'], d['size']]"),
            "['tul', 8000, None, None, None, None]");

  // A playlist stands for its entries: an array even when it is the only argument.
  write_file(dir.file("list.m3u"), "a.wav\nmissing.wav\n");
  r = tuli({"--json", dir.file("list.m3u")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(py(r.out, "[(o['file'], 'error' in o) for o in d]"),
            "[('" + wav + "', False), ('" + dir.file("missing.wav") + "', True)]");
}

TEST_F(InfoJson, TakesNoPropertyOption) {
  const std::string wav = dir.file("a.wav");
  ASSERT_TRUE(write_with_sndfile(wav, tone(8000, 1, 80), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  for (const char *option : {"-D", "-T", "-r"}) {
    const RunResult r = tuli({"--json", option, wav});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_NE(r.err.find("--json"), std::string::npos) << r.err;
  }
  // -V is no property: it still works.
  const RunResult r = tuli({"-V1", "--json", wav});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(py(r.out, "d['samples']"), "80");
}

}  // namespace

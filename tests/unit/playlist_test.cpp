// Playlists: which names are lists, how M3U and PLS lines become entries, relative entries
// against the list's directory, nesting with its limits, lists from URLs (through a stand-in
// downloader), and entries that look like commands, which are never run.
#define TUL_MODULE "playlist_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "fake_wget.h"
#include "messages.h"

namespace {

using Texts = std::vector<std::string>;

// State handed to collect() through the parser's untyped pointer. It gathers the names in the
// order they are delivered.
struct Collected {
  Texts entries;
  size_t stop_after = 0;  // non-zero: ask to stop after this many entries
};

// Copies the name and returns non-zero to ask the parser to stop. With stop_after at 0 it returns
// 0 each time, and the whole list is read.
int collect(void *p, const char *name) {
  auto *c = (Collected *)p;
  c->entries.push_back(name);
  return c->stop_after && c->entries.size() >= c->stop_after;
}

// Gives each test its own directory for lists and its own message capture. Tests write files with
// list(), read them through parse() and then compare entries, status and failure messages.
class Playlist : public ::testing::Test {
 protected:
  Texts fails() const { return messages.texts(1); }

  std::string list(const std::string &name, const std::string &content) {
    const std::string p = dir_.file(name);
    tultest::write_file(p, content);
    return p;
  }
  // Parses and returns the entries; `status` receives the result.
  Texts parse(const std::string &name, int *status = nullptr, size_t stop_after = 0) {
    // Entries are returned whatever the status, so tests can also check what was delivered before
    // a failure.
    Collected c;
    c.stop_after = stop_after;
    const int r = tul_parse_playlist(collect, &c, name.c_str());
    if (status) *status = r;
    return c.entries;
  }

  // Members are destroyed in reverse order, so saved_ outlives the message capture and the
  // directory declared after it.
  tultest::SavedGlobals saved_;
  tultest::MessageCapture messages;
  tultest::TempDir dir_;
};

// The extension counts in any letter case and needs its dot, so "m3u" is no list but ".m3u" is.
// For a URL the query is disregarded: "list.pls?sid=1&x=2" is a list, while "a.mp3?list.wav" is
// judged by its path.
TEST(PlaylistKind, ByName) {
  const struct {
    const char *name;
    bool is_list;
  } cases[] = {
      {"a.m3u", true},
      {"A.M3U", true},
      {"dir/b.Pls", true},
      {"|a.m3u", false},  // a command, whatever it ends in
      {"|cat x.pls", false},
      {"http://host/radio/list.pls?sid=1&x=2", true},
      {"http://host/a.mp3?list.wav", false},
      {"a.m3u.wav", false},
      {"m3u", false},
      {".m3u", true},
      {"a.wav", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(tul_is_playlist(c.name), c.is_list) << c.name;
  EXPECT_FALSE(tul_is_playlist(nullptr));
}

TEST_F(Playlist, M3uLinesBecomeTrimmedEntries) {
  const std::string longname(5000, 'n');
  // The part with the NUL is built with its length, 6 + 1 + 5 + 1 = 13, because a plain C string
  // would end at "before". The NUL must separate two entries, just as LF, CR LF and a lone CR do.
  const std::string text = "#EXTM3U\n"
                           "#EXTINF:123,Artist - Title\n"
                           "first.wav   \t\n"
                           "\n"
                           "   \t  \n"
                           "  leading and inner  blanks.wav\n"
                           "entry.wav   # a comment after it\n"
                           "dos.wav\r\n"
                           "mac.wav\r" +
                           longname + "\n" + std::string("before\0after\n", 13) +
                           "# only a comment\n"
                           "last.wav";  // no line end
  const std::string path = list("l.m3u", text);
  const std::string d = dir_.path + "/";
  int status = 1;
  // Blanks are trimmed at both ends, also where a comment is cut off, but kept inside a name. The
  // 5000-character name must arrive whole.
  EXPECT_EQ(parse(path, &status), (Texts{d + "first.wav", d + "leading and inner  blanks.wav", d + "entry.wav",
                                         d + "dos.wav", d + "mac.wav", d + longname, d + "before", d + "after",
                                         d + "last.wav"}));
  EXPECT_EQ(status, TUL_SUCCESS);
  EXPECT_TRUE(fails().empty());
}

TEST_F(Playlist, RelativeEntriesAreTakenFromTheListsDirectory) {
  mkdir(dir_.file("sub").c_str(), 0755);
  const std::string path = list("sub/l.m3u",
                                "x.wav\n"
                                "more/y.wav\n"
                                "/abs/z.wav\n"
                                "http://host/a.mp3\n"
                                "HTTPS://host/b.mp3\n"
                                "ftp://host/c.mp3\n"
                                "../up.wav\n");
  // The directory is put in front as text: "../up.wav" is not resolved. Absolute paths and URLs
  // stay unchanged, with the scheme recognized in upper case too.
  const std::string d = dir_.path + "/sub/";
  EXPECT_EQ(parse(path), (Texts{d + "x.wav", d + "more/y.wav", "/abs/z.wav", "http://host/a.mp3",
                                "HTTPS://host/b.mp3", "ftp://host/c.mp3", d + "../up.wav"}));

  // A list named without any directory leaves relative entries as they are.
  char old[4096];
  // The working directory is shared by the whole process, so it is saved here and restored before
  // the results are compared.
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  Texts plain = parse("sub/l.m3u");
  ASSERT_EQ(chdir("sub"), 0);
  Texts bare = parse("l.m3u");
  ASSERT_EQ(chdir(old), 0);
  // The prefix is the directory as the caller wrote it, so a relative list name gives relative
  // entries.
  EXPECT_EQ(plain.front(), "sub/x.wav");
  EXPECT_EQ(bare, (Texts{"x.wav", "more/y.wav", "/abs/z.wav", "http://host/a.mp3", "HTTPS://host/b.mp3",
                         "ftp://host/c.mp3", "../up.wav"}));
}

TEST_F(Playlist, PlsKeepsOnlyFileLines) {
  // An entry needs "File" in any letter case, digits directly followed by '=', and a value. The
  // first '=' ends the key, so File10 yields "a=b.wav". A semicolon starts a comment, both on its
  // own line and after a value.
  const std::string path = list("l.pls",
                                "[playlist]\n"
                                "NumberOfEntries=5\n"
                                "File1=one.mp3\n"
                                "Title1=One # not a comment in a pls\n"
                                "Length1=-1\n"
                                "file2=\n"          // nothing after '=': nothing
                                "FILE3=three.wav\n"
                                "File=nonumber.wav\n"
                                "Filex=letters.wav\n"
                                "File4 =blank.wav\n"
                                "File10=a=b.wav\n"
                                "; File5=commented.wav\n"
                                "File6=six.wav ; trailing comment\n"
                                "http://host/stream\n"  // a bare line is no entry in a pls
                                "Version=2\n");
  const std::string d = dir_.path + "/";
  EXPECT_EQ(parse(path), (Texts{d + "one.mp3", d + "three.wav", d + "a=b.wav", d + "six.wav"}));
  EXPECT_TRUE(fails().empty());
}

TEST_F(Playlist, NestedListsAreReadInTheirPlace) {
  mkdir(dir_.file("sub").c_str(), 0755);
  list("sub/inner.pls", "[playlist]\nFile1=deep.wav\nFile2=http://host/s.mp3\n");
  // inner.pls is named without a directory and must be found in sub, next to the list that names
  // it and not next to top.m3u.
  list("sub/middle.m3u", "m1.wav\ninner.pls\nm2.wav\n");
  const std::string top = list("top.m3u", "t1.wav\nsub/middle.m3u\nt2.wav\n");
  const std::string d = dir_.path + "/";
  int status = 1;
  EXPECT_EQ(parse(top, &status), (Texts{d + "t1.wav", d + "sub/m1.wav", d + "sub/deep.wav", "http://host/s.mp3",
                                        d + "sub/m2.wav", d + "t2.wav"}));
  EXPECT_EQ(status, TUL_SUCCESS);
}

TEST_F(Playlist, CallbackCanStopTheParseEvenInsideANestedList) {
  list("inner.m3u", "i1.wav\ni2.wav\ni3.wav\n");
  const std::string top = list("top.m3u", "t1.wav\ninner.m3u\nt2.wav\n");
  int status = 1;
  // The third entry, i2.wav, is reached inside the inner list. The stop must end the outer list as
  // well, so t2.wav does not arrive, and it counts as success.
  const Texts got = parse(top, &status, 3);
  EXPECT_EQ(got, (Texts{dir_.file("t1.wav"), dir_.file("i1.wav"), dir_.file("i2.wav")}));
  EXPECT_EQ(status, TUL_SUCCESS);
}

// Entries before the inclusion are still delivered, later ones are not. "./a.m3u" gives a
// different path text for the same file, so comparing names alone would not detect it.
TEST_F(Playlist, SelfInclusionFailsAtOnce) {
  const struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> lists;  // the first one is parsed
    Texts entries;
  } cases[] = {
      {"directly", {{"a.m3u", "one.wav\na.m3u\ntwo.wav\n"}}, {"one.wav"}},
      {"by another name", {{"a.m3u", "one.wav\n./a.m3u\n"}}, {"one.wav"}},
      {"through another list", {{"a.m3u", "one.wav\nb.pls\n"}, {"b.pls", "File1=two.wav\nFile2=a.m3u\n"}},
       {"one.wav", "two.wav"}},
  };
  for (const auto &c : cases) {
    // The cases share one message capture, and the count of failures below is for one case.
    messages.clear();
    for (const auto &l : c.lists) list(l.first, l.second);
    int status = 0;
    const Texts got = parse(dir_.file(c.lists[0].first), &status);
    Texts want;
    for (const auto &e : c.entries) want.push_back(dir_.file(e));
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(status, TUL_EOF) << c.what;
    // Exactly one message is expected, even where the failure passes back through two lists.
    ASSERT_EQ(fails().size(), 1u) << c.what;
    EXPECT_NE(fails()[0].find("includes itself"), std::string::npos) << fails()[0];
  }
}

TEST_F(Playlist, NestingIsLimitedTo16Levels) {
  // l0 includes l1 ... includes l<n-1>, which names one audio file.
  auto chain = [&](int n, const std::string &prefix) {
    for (int i = 0; i < n; ++i) {
      const std::string next = i + 1 < n ? prefix + std::to_string(i + 1) + ".m3u" : "end.wav";
      list(prefix + std::to_string(i) + ".m3u", next + "\n");
    }
    return dir_.file(prefix + "0.m3u");
  };
  int status = 1;
  // 17 lists run from ok0 to ok16, which is 16 levels below the top and still allowed. With 18 the
  // last one, deep17, is one level too far and is the file named in the message.
  EXPECT_EQ(parse(chain(17, "ok"), &status), Texts{dir_.file("end.wav")});  // 16 levels below the top
  EXPECT_EQ(status, TUL_SUCCESS);
  EXPECT_TRUE(fails().empty());

  EXPECT_TRUE(parse(chain(18, "deep"), &status).empty());
  EXPECT_EQ(status, TUL_EOF);
  EXPECT_EQ(fails(), Texts{"playlist `" + dir_.file("deep17.m3u") + "' is nested more than 16 levels deep"});
}

TEST_F(Playlist, EntryLengthIsLimited) {
  const size_t limit = 64 * 1024;
  // The slash replaces one character in the accepted entry, making exactly 65536 bytes. It is
  // added to the full string in the refused one, making 65537. Being absolute, the entries get no
  // directory prefix that could blur the count.
  const std::string at_limit(limit, 'a');
  int status = 1;
  // At the limit, also with blanks beyond it that are trailing ones.
  EXPECT_EQ(parse(list("ok.m3u", "/" + at_limit.substr(1) + "   \t \n"), &status), Texts{"/" + at_limit.substr(1)});
  EXPECT_EQ(status, TUL_SUCCESS);
  // Comments and pls lines that name no entry may be as long as they are.
  EXPECT_TRUE(parse(list("c.m3u", "#" + std::string(3 * limit, 'c') + "\n"), &status).empty());
  EXPECT_EQ(status, TUL_SUCCESS);
  // The title is three times the limit long but names no entry, so it must be passed over and the
  // File line after it still read.
  EXPECT_EQ(parse(list("t.pls", "Title1=" + std::string(3 * limit, 't') + "\nFile1=/x.wav\n"), &status),
            Texts{"/x.wav"});
  EXPECT_EQ(status, TUL_SUCCESS);
  EXPECT_TRUE(fails().empty());

  // The entry before the overlong one is delivered, the one after it is not: the parse ends at the
  // failure.
  const std::string path = list("long.m3u", "/first.wav\n/" + at_limit + "\n/after.wav\n");
  EXPECT_EQ(parse(path, &status), Texts{"/first.wav"});
  EXPECT_EQ(status, TUL_EOF);
  EXPECT_EQ(fails(), Texts{"playlist `" + path + "' has an entry longer than 65536 bytes"});
}

TEST_F(Playlist, CommandLikeNamesAreNeverRun) {
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  // Working inside the directory lets the top list be named without a path, so its entries keep
  // their leading '|'. A command run by mistake would also leave its file where the checks look.
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  mkdir("sub", 0755);
  tultest::write_file("top.m3u", "|touch made1\n|touch made2.m3u\nsub/in.m3u\n");
  // The prefix turns this entry into "sub/|touch made3.m3u". It no longer starts with '|' and ends
  // in .m3u, so it is taken for a nested list, and opening it as a file fails.
  tultest::write_file("sub/in.m3u", "|touch made3.m3u\n");
  int status = 0;
  const Texts got = parse("top.m3u", &status);
  // These names are relative, so they must be checked before changing back to the old directory.
  const bool made = tultest::file_exists("made1") || tultest::file_exists("made2.m3u") ||
                    tultest::file_exists("made3.m3u") || tultest::file_exists("sub/made3.m3u");
  ASSERT_EQ(chdir(old), 0);
  // The entries are handed on as names (the caller opens them as plain paths); a name in a
  // subdirectory that looks like a list is opened as a file, which does not exist.
  EXPECT_EQ(got, (Texts{"|touch made1", "|touch made2.m3u"}));
  EXPECT_EQ(status, TUL_EOF);
  EXPECT_EQ(fails(), Texts{"Can't open playlist file `sub/|touch made3.m3u': No such file or directory"});
  EXPECT_FALSE(made);
}

TEST_F(Playlist, OpenAndReadFailures) {
  int status = 0;
  EXPECT_TRUE(parse(dir_.file("missing.m3u"), &status).empty());
  EXPECT_EQ(status, TUL_EOF);
  EXPECT_EQ(fails(), Texts{"Can't open playlist file `" + dir_.file("missing.m3u") + "': No such file or directory"});

  messages.clear();
  // A directory can be opened for reading but not read, which reaches the read error instead of
  // the open error tested above.
  mkdir(dir_.file("d.m3u").c_str(), 0755);
  EXPECT_TRUE(parse(dir_.file("d.m3u"), &status).empty());
  EXPECT_EQ(status, TUL_EOF);
  EXPECT_EQ(fails(), Texts{"error reading playlist file `" + dir_.file("d.m3u") + "': Is a directory"});
}

TEST_F(Playlist, ListsFromUrls) {
  {
    tultest::FakeWget wget(dir_, "a.mp3\n/abs.wav\nftp://other/b.ogg\n", 0);
    int status = 1;
    // The query string is not part of the directory.
    EXPECT_EQ(parse("http://example.invalid/radio/list.m3u?x=1/2", &status),
              (Texts{"http://example.invalid/radio/a.mp3", "/abs.wav", "ftp://other/b.ogg"}));
    EXPECT_EQ(status, TUL_SUCCESS);
    EXPECT_TRUE(fails().empty());
  }
  {
    // The non-zero 8 makes the download fail with no output, which must be reported as a read
    // error and not taken for an empty list.
    tultest::FakeWget wget(dir_, "", 8);
    int status = 0;
    EXPECT_TRUE(parse("https://example.invalid/list.pls", &status).empty());
    EXPECT_EQ(status, TUL_EOF);
    EXPECT_EQ(fails(), Texts{"error reading playlist file URL `https://example.invalid/list.pls'"});
  }
}

}  // namespace

// Settings, message dispatch and the default printer, error texts, version, base names,
// library start and end, temporary files.
#define TUL_MODULE "libtul_test"
#include "tul_i.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "messages.h"

namespace {

using tultest::MessageCapture;

// Restores the settings a test changes.
class Globals : public ::testing::Test {
 protected:
  // As a fixture member it is built before each test body and destroyed after it, even when an
  // ASSERT leaves early. Tests can therefore point temp_directory at a local string: the setting
  // is put back before the next test runs.
  tultest::SavedGlobals saved;
};

// Makes a fresh directory under TUL_TEST_TMP, or under /tmp when that is unset or empty. The
// caller removes it.
std::string make_temp_dir() {
  const char *base = getenv("TUL_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  // mkdtemp makes only the last part of the path, so the root has to exist first.
  std::filesystem::create_directories(root);
  std::string templ = root + "/libtul_test.XXXXXX";
  // mkdtemp writes the real name over the X's in place, so it needs the string's own buffer, and
  // `templ` then holds the name to return. ASSERT can't be used here because the function returns
  // a value.
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  return templ;
}

}  // namespace

// Must stay first: the record is completed on first use, whatever else ran before.
TEST(Version, RecordCarriesVersionBeforeAnythingElse) {
  const tul_version_info_t *info = tul_version_info();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->version, "14.4.2");
  // One byte for each part of the version: 14 is 0x0E, then 04 and 02.
  EXPECT_EQ(info->version_code, 0x0E0402u);
  EXPECT_EQ(info->size, sizeof(tul_version_info_t));
  EXPECT_EQ(info->flags, 1u);
  EXPECT_EQ(info->version_extra, nullptr);
  EXPECT_EQ(info->distro, nullptr);
  EXPECT_EQ(info->time, nullptr);  // reproducible builds: no build time
  ASSERT_NE(info->compiler, nullptr);
  ASSERT_NE(info->arch, nullptr);
  EXPECT_LE(strlen(info->arch), 29u);
  // The exact text is expected only where long and pointers have 8 bytes and the byte order is
  // little-endian; elsewhere just the length limit above applies.
  if (sizeof(long) == 8 && sizeof(void *) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    EXPECT_STREQ(info->arch, "1288 48 88 L ");
  }
  EXPECT_EQ(tul_version_info(), info);  // one static record
  EXPECT_STREQ(tul_version(), "14.4.2");
}

// The library's own codes start at 2000. 2006 is the first one past its list and INT_MAX the far
// end; 1999 and -1 lie below the range and must give the system's text.
TEST(Strerror, LibrarySystemAndUnknownCodes) {
  struct {
    int code;
    const char *text;
  } cases[] = {
      {2000, "Invalid Audio Header"},   {2001, "Unsupported data format"},
      {2002, "Can't allocate memory"},  {2003, "Operation not permitted"},
      {2004, "Operation not supported"}, {2005, "Invalid argument"},
      {2006, "Unknown error"},          {INT_MAX, "Unknown error"},
  };
  for (const auto &c : cases) EXPECT_STREQ(tul_strerror(c.code), c.text) << c.code;
  // Texts of unknown system codes live only until the next call: copy each first.
  for (int code : {ENOENT, EIO, 1999, -1}) {
    const std::string ours = tul_strerror(code);
    const std::string system = strerror(code);
    EXPECT_EQ(ours, system) << code;
  }
}

// The name is what follows the last slash, less its last extension, cut to size - 1 characters to
// leave room for the terminator: with size 3, "wav" becomes "wa".
TEST(Basename, Table) {
  struct {
    const char *path;
    size_t size;
    const char *expect;
  } cases[] = {
      {"a/b/wav.txt", 128, "wav"},
      {"a/b/wav.txt", 3, "wa"},
      {"a/b/wav.txt", 1, ""},
      {"dir.d/file", 128, "file"},  // the directory's dot does not count
      {"dir/.txt", 128, ""},
      {".txt", 128, ""},
      {"archive.tar.gz", 128, "archive.tar"},
      {"plain", 128, "plain"},
      {"/abs/path/x.y", 128, "x"},
      {"trailing/", 128, ""},
      {"", 128, ""},
      {"src/libtul/formats_i.cpp", 128, "formats_i"},
  };
  for (const auto &c : cases) {
    char dst[128];
    // Filled with a non-zero byte so that a terminator the call forgot can't be supplied by a zero
    // already in the buffer.
    memset(dst, 'Z', sizeof dst);
    size_t n = tul_basename(dst, c.size, c.path);
    EXPECT_STREQ(dst, c.expect) << c.path << " size " << c.size;
    // The result is the length actually stored, not that of the uncut name: 2 for "wa".
    EXPECT_EQ(n, strlen(c.expect)) << c.path;
  }
  char dst[4] = "xyz";
  EXPECT_EQ(tul_basename(dst, 0, "abc"), 0u);
  EXPECT_STREQ(dst, "xyz");  // untouched
  EXPECT_EQ(tul_basename(nullptr, 10, "abc"), 0u);
}

TEST_F(Globals, InitialValues) {
  // Reads the copy the fixture took before the body ran. It shows the initial values only as long
  // as every test run earlier puts back what it changes.
  const tul_globals_t *g = &saved.values;
  EXPECT_EQ(g->verbosity, 2u);
  EXPECT_NE(g->output_message_handler, nullptr);
  EXPECT_FALSE(g->repeatable);
  EXPECT_EQ(g->bufsiz, 8192u);
  EXPECT_EQ(g->input_bufsiz, 0u);
  EXPECT_EQ(g->random_state, 0);
  EXPECT_EQ(g->stdin_in_use_by, nullptr);
  EXPECT_EQ(g->stdout_in_use_by, nullptr);
  EXPECT_EQ(g->temp_directory, nullptr);
  EXPECT_FALSE(g->use_magic);
  EXPECT_FALSE(g->use_threads);
  EXPECT_EQ(g->dft_min_log2, 10u);
  EXPECT_EQ(tul_get_effects_globals()->plot, tul_plot_off);
  // Compares addresses: the effects' settings must point at the one global record, not at a copy.
  EXPECT_EQ(tul_get_effects_globals()->globals, tul_get_globals());
}

TEST_F(Globals, EveryLevelReachesTheHandlerWithItsModule) {
  MessageCapture messages;
  tli_fail("f %d", 1);
  tli_warn("w %s", "x");
  tli_report("r");
  tli_debug("d");
  tli_debug_more("dm");
  tli_debug_most("dmm");
  // Stops the test here if a message is lost, since the loop below indexes six of them.
  ASSERT_EQ(messages.size(), 6u);
  const char *texts[] = {"f 1", "w x", "r", "d", "dm", "dmm"};
  for (unsigned i = 0; i < 6; ++i) {
    // Levels run from 1 for a failure to 6 for the deepest debug message, in the order of the
    // calls above.
    EXPECT_EQ(messages[i].level, i + 1);
    EXPECT_EQ(messages[i].module, "libtul_test");
    EXPECT_EQ(messages[i].text, texts[i]);
  }
  // Filtering is the handler's job: a verbosity of 0 still delivers to a custom handler.
  tul_get_globals()->verbosity = 0;
  tli_debug_most("still");
  EXPECT_EQ(messages.size(), 7u);
}

// A null handler means silence; it doesn't fall back to the default printer, which would write to
// stderr.
TEST_F(Globals, NoHandlerSilencesEverything) {
  tul_get_globals()->output_message_handler = nullptr;
  testing::internal::CaptureStderr();
  tli_fail("nothing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Runs at the initial verbosity of 2, so the warning (level 2) is printed and the report (level 3)
// is dropped.
TEST_F(Globals, DefaultPrinterFiltersByVerbosityAndShowsBaseName) {
  testing::internal::CaptureStderr();
  tli_warn("warned %d%%", 50);
  tli_report("not shown");
  // Calling tli_fail_impl directly uses the subsystem set here, as the output shows: the path is
  // printed as "formats_i", without directory and extension.
  tul_get_globals()->subsystem = "src/libtul/formats_i.cpp";
  tli_fail_impl("from %s", "elsewhere");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "libtul_test: warned 50%\nformats_i: from elsewhere\n");

  // Level 1 is above 0, so even failures are hidden.
  tul_get_globals()->verbosity = 0;
  testing::internal::CaptureStderr();
  tli_fail("failure hidden too");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  tul_get_globals()->verbosity = 6;
  testing::internal::CaptureStderr();
  tli_debug_most("deepest");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "libtul_test: deepest\n");
}

TEST(FailErrno, StoresCodeAndBoundedText) {
  tul_format_t ft{};
  const char *outside = "%s%n%x";  // outside text is an argument, never a format
  tli_fail_errno(&ft, TUL_E_HEADER, "bad header in `%s'", outside);
  EXPECT_EQ(ft.error_code, TUL_E_HEADER);
  EXPECT_STREQ(ft.error_text, "bad header in `%s%n%x'");

  std::string longtext(1000, 'q');
  // Overwrites the zeros from ft{} and the earlier text, so the terminator found below must come
  // from this call.
  memset(ft.error_text, 'Z', sizeof ft.error_text);
  tli_fail_errno(&ft, EIO, "%s", longtext.c_str());
  EXPECT_EQ(ft.error_code, EIO);
  // 1000 characters are cut to 255 plus the terminator, and the next check shows that the
  // beginning is what remains.
  EXPECT_EQ(strlen(ft.error_text), 255u);
  EXPECT_EQ(std::string(ft.error_text), longtext.substr(0, 255));
}

TEST_F(Globals, TmpfileInDirectoryIsAnonymousPrivateAndUsable) {
  std::string dir = make_temp_dir();
  // The setting holds a bare pointer into `dir`, so the string must stay alive and unchanged until
  // tli_tmpfile has run.
  tul_get_globals()->temp_directory = dir.data();
  MessageCapture messages;
  FILE *f = tli_tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 4u);
  EXPECT_EQ(messages[0].module, "libtul");
  // Only the start and the end of the message can be compared, because mkstemp picks the last
  // characters of the name.
  const std::string prefix = "mkstemp, name=" + dir + "/libTul.tmp.";
  EXPECT_EQ(messages[0].text.compare(0, prefix.size(), prefix), 0) << messages[0].text;
  EXPECT_TRUE(messages[0].text.ends_with(" (unlinked)"));

  struct stat st;
  ASSERT_EQ(fstat(fileno(f), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // no name on disk
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  ASSERT_GE(fputs("round trip", f), 0);
  // C requires a repositioning or a flush between writing and reading on one stream; this also
  // goes back to the start.
  rewind(f);
  char buf[32] = {};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "round trip");
  fclose(f);
  std::filesystem::remove_all(dir);
}

// The path grows by 201 characters a step until it has at least 1500. Each part stays under the
// usual 255-character limit for a name, so only the total length is put to the test.
TEST_F(Globals, TmpfileWorksWithAVeryLongDirectoryName) {
  std::string root = make_temp_dir();
  std::string dir = root;
  while (dir.size() < 1500) dir += "/" + std::string(200, 'd');
  std::filesystem::create_directories(dir);
  tul_get_globals()->temp_directory = dir.data();
  MessageCapture messages;
  FILE *f = tli_tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(messages.size(), 1u);
  // The whole directory must appear in the message, which a name cut to fit a small buffer would
  // not give.
  EXPECT_NE(messages[0].text.find(dir + "/libTul.tmp."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  fclose(f);
  // Removes from the top, since `dir` is only the innermost of the nested directories.
  std::filesystem::remove_all(root);
}

// The debug message is sent whether or not mkstemp succeeds, and it has the same wording,
// "(unlinked)" included, so the null result is the only sign of failure here.
TEST_F(Globals, TmpfileInMissingDirectoryGivesNullAfterTheMessage) {
  std::string dir = make_temp_dir() + "/does-not-exist";
  tul_get_globals()->temp_directory = dir.data();
  MessageCapture messages;
  EXPECT_EQ(tli_tmpfile(), nullptr);
  ASSERT_EQ(messages.size(), 1u);
  const std::string prefix = "mkstemp, name=" + dir + "/libTul.tmp.";
  EXPECT_EQ(messages[0].text.compare(0, prefix.size(), prefix), 0) << messages[0].text;
  EXPECT_TRUE(messages[0].text.ends_with(" (unlinked)"));
  // `dir` itself was never created; its parent is what make_temp_dir left behind.
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

// A printer that disturbs errno (as writing to a terminal may) between the failure and the
// caller's report leaves the reason as it was.
void errno_changing_printer(unsigned, const char *, const char *, va_list) { errno = ENOTTY; }

TEST_F(Globals, TmpfileFailureKeepsItsReasonAcrossTheDebugMessage) {
  std::string dir = make_temp_dir() + "/does-not-exist";
  tul_get_globals()->temp_directory = dir.data();
  tul_get_globals()->output_message_handler = errno_changing_printer;
  // Cleared first, so that ENOENT below can only come from this call; ENOTTY would mean the
  // printer's value got through.
  errno = 0;
  EXPECT_EQ(tli_tmpfile(), nullptr);
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST_F(Globals, TmpfileWithoutDirectoryUsesTheSystemDefault) {
  // A writable array, because temp_directory takes a char * and a literal would not convert.
  char empty[] = "";
  for (char *dir : {static_cast<char *>(nullptr), empty}) {
    tul_get_globals()->temp_directory = dir;
    MessageCapture messages;
    FILE *f = tli_tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    // The text tells which way was taken: tmpfile() for both null and empty, with no mkstemp name
    // built from an empty directory.
    EXPECT_EQ(messages[0].text, "tmpfile()");
    EXPECT_EQ(messages[0].level, 4u);
    fclose(f);
  }
}

// Stands last, so in gtest's default order no other test here runs after tul_quit.
TEST(Lifecycle, InitAndQuitSucceed) {
  EXPECT_EQ(tul_init(), TUL_SUCCESS);
  EXPECT_EQ(tul_quit(), TUL_SUCCESS);
}

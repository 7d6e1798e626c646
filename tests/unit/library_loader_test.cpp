// Libraries loaded on first use: while a library cannot be loaded its users fail (or, for ID3
// tags, go without) with the loader's own words, and a later use loads it after all. Each
// library is used by one test only: once loaded it stays loaded for the whole program.
#include "tul_i.h"

#include "library_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "library_environment.h"
#include "messages.h"
#include "streams.h"

TUL_TEST_LIBRARY_ENVIRONMENT();

// Declared for the look-up below and defined nowhere: no library has it.
extern "C" int tultest_function_no_library_has(void);

namespace {

using tultest::MessageCapture;
using tultest::TempDir;

const char *const missing = "libtul-test-no-such-library.so.1";

// A library loaded by an earlier test of this program (tests repeated in one run) cannot be
// missing any more.
#define SKIP_IF_LOADED(lib) \
  if ((lib).loaded) GTEST_SKIP() << (lib).what << " library loaded by an earlier test"

// The C library itself, under a name of its own: it is always there.
#define TEST_FUNCTIONS(X) X(getpid)
TLI_LIBRARY_DEFINE(present_library, "test", "libc.so.6", TEST_FUNCTIONS, present);

#define INCOMPLETE_FUNCTIONS(X) X(getpid) X(tultest_function_no_library_has)
TLI_LIBRARY_DEFINE(incomplete_library, "incomplete", "libc.so.6", INCOMPLETE_FUNCTIONS,
                   incomplete);

TEST(LibraryLoader, AMissingLibraryFailsWithTheLoadersWordsUntilItCanBeLoaded) {
  SKIP_IF_LOADED(present_library);
  tli_library_use_file(&present_library, missing);
  for (int attempt = 0; attempt < 2; ++attempt) {  // each use tries again
    EXPECT_FALSE(tli_library_load(&present_library));
    const std::string why = tli_library_error();
    EXPECT_EQ(why.rfind("cannot load the test library: ", 0), 0u) << why;
    EXPECT_NE(why.find(missing), std::string::npos) << why;
    EXPECT_EQ(present.getpid, nullptr);
  }
  tli_library_use_file(&present_library, nullptr);
  ASSERT_TRUE(tli_library_load(&present_library)) << tli_library_error();
  ASSERT_NE(present.getpid, nullptr);
  EXPECT_EQ(present.getpid(), getpid());
  EXPECT_TRUE(tli_library_load(&present_library));  // once loaded, it stays
}

TEST(LibraryLoader, ALibraryWithoutOneOfTheFunctionsIsNotUsed) {
  EXPECT_FALSE(tli_library_load(&incomplete_library));
  const std::string why = tli_library_error();
  EXPECT_EQ(why.rfind("cannot load the incomplete library: ", 0), 0u) << why;
  EXPECT_NE(why.find("tultest_function_no_library_has"), std::string::npos) << why;
  EXPECT_EQ(incomplete.getpid, nullptr);  // none is kept
}

[[maybe_unused]] std::vector<tul_sample_t> tone(size_t n) {
  std::vector<tul_sample_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (tul_sample_t)((int32_t)((i * 2654435761u) >> 8) << 8);
  return v;
}

// A file of `name` (of a type the library `lib` serves) is neither written nor read while the
// library cannot be loaded, and both work once it can: the samples come back unchanged.
[[maybe_unused]] void check_file_type_needs(tli_library_t &lib, const std::string &name) {
  TempDir dir;
  const std::string path = dir.file(name);
  const std::vector<tul_sample_t> samples = tone(4000);
  tultest::WriteSpec spec;
  spec.bits = 24;  // the samples' low byte is zero: they pass unchanged
  const std::string why = std::string("cannot load the ") + lib.what + " library: " + missing;
  tli_library_use_file(&lib, missing);
  {
    MessageCapture messages;
    EXPECT_FALSE(tultest::write_all(path, samples, spec).opened);
    EXPECT_TRUE(messages.said(why)) << messages.all();
  }
  EXPECT_FALSE(tultest::file_exists(path));
  tli_library_use_file(&lib, nullptr);
  const tultest::Written w = tultest::write_all(path, samples, spec);
  ASSERT_TRUE(w.opened);
  EXPECT_EQ(w.close_status, TUL_SUCCESS);
  // Loaded now: it stays loaded, whatever file the next loads would ask for.
  tli_library_use_file(&lib, missing);
  const tultest::ReadBack r = tultest::read_all(path);
  tli_library_use_file(&lib, nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.samples, samples);
}

#if TUL_HAVE_WAVPACK
TEST(LibraryLoader, WavPackFilesNeedTheirLibraryOnlyWhenUsed) {
  SKIP_IF_LOADED(tli_wavpack_library);
  tli_library_use_file(&tli_wavpack_library, missing);
  TempDir dir;
  const std::string wv = dir.file("a.wv");
  tultest::write_file(wv, "wvpk");
  EXPECT_NE(tultest::open_failure(wv).find("cannot load the WavPack library: "), std::string::npos);
  check_file_type_needs(tli_wavpack_library, "b.wv");
}
#endif

#if TUL_HAVE_SNDFILE
TEST(LibraryLoader, FileTypesOfLibsndfileNeedItOnlyWhenUsed) {
  SKIP_IF_LOADED(tli_sndfile_library);
  check_file_type_needs(tli_sndfile_library, "a.caf");
}
#endif

#if TUL_HAVE_EBUR128
TEST(LibraryLoader, LoudnormNeedsItsLibraryWhenItStarts) {
  SKIP_IF_LOADED(tli_ebur128_library);
  tultest::ChainSetup setup;
  setup.input = tone(48000);
  tli_library_use_file(&tli_ebur128_library, missing);
  {
    const tultest::ChainResult r = tultest::run_effect(setup, "loudnorm", {"-n"});
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.has(1, "loudnorm", std::string("cannot load the EBU R128 library: ") +
                                                  missing +
                                                  ": cannot open shared object file: No such "
                                                  "file or directory"))
        << r.messages.all();
  }
  tli_library_use_file(&tli_ebur128_library, nullptr);
  const tultest::ChainResult r = tultest::run_effect(setup, "loudnorm", {"-n"});
  EXPECT_TRUE(r.added) << r.messages.all();
  EXPECT_EQ(r.flow, TUL_SUCCESS);
  EXPECT_EQ(r.output, setup.input);
}
#endif

#if TUL_HAVE_MP3
TEST(LibraryLoader, Id3TagsNeedTheirLibraryOnlyWhereAFileHasOne) {
  SKIP_IF_LOADED(tli_id3tag_library);
  TempDir dir;
  const std::string plain = dir.file("plain.mp3"), tagged = dir.file("tagged.mp3");
  tultest::WriteSpec spec;
  spec.rate = 44100;
  spec.type = "mp3";
  ASSERT_TRUE(tultest::write_all(plain, tone(44100), spec).opened);
  tul_oob_t oob{};
  tul_append_comment(&oob.comments, "Title=Tone");
  spec.oob = &oob;
  ASSERT_TRUE(tultest::write_all(tagged, tone(44100), spec).opened);
  tul_delete_comments(&oob.comments);

  tli_library_use_file(&tli_id3tag_library, missing);
  {
    MessageCapture messages;
    const tultest::ReadBack r = tultest::read_all(plain);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(messages.said("cannot load")) << messages.all();  // no tag, no library
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    MessageCapture messages;
    const tultest::ReadBack r = tultest::read_all(tagged);
    EXPECT_TRUE(r.ok);  // the audio reads all the same
    EXPECT_GT(r.samples.size(), 40000u);
    EXPECT_TRUE(r.comments.empty());
    const std::string why = std::string("cannot load the ID3 tag library: ") + missing +
                            ": cannot open shared object file: No such file or directory";
    EXPECT_TRUE(messages.has(2, "id3", "`" + tagged + "': " + why + "; its tags are not read"))
        << messages.all();
  }
  tli_library_use_file(&tli_id3tag_library, nullptr);
  const tultest::ReadBack r = tultest::read_all(tagged);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.comments, std::vector<std::string>{"Title=Tone"});
}
#endif

}  // namespace

// Allocation wrappers, enumeration lookup, number texts, string helpers, library binding.
#define TUL_MODULE "util_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "messages.h"

#if defined(__SANITIZE_ADDRESS__)
// Let impossible allocations fail with null, as the system allocator does, instead of the
// sanitizer stopping the process first.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Records the messages of each test and restores the settings.
class Captured : public ::testing::Test {
 protected:
  // Declared before the capture, so it is constructed first and destroyed last: the capture has
  // ended by the time the settings are restored.
  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
};

}  // namespace

// ---------------------------------------------------------------------------
// Allocation

TEST(Alloc, ZeroSizesGiveUsableBlocks) {
  // Standard malloc may return null for size 0, or a pointer that must not be written through. The
  // write below requires at least one real byte.
  char *p = static_cast<char *>(tli_malloc(0));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';
  char *q = static_cast<char *>(tli_calloc(0, 8));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0], 0);
  // Either factor of calloc can be the zero one, so both orders are tried.
  char *r = static_cast<char *>(tli_calloc(8, 0));
  ASSERT_NE(r, nullptr);
  r[0] = 'y';
  // Shrinking to zero keeps a valid block: callers never see null.
  p = static_cast<char *>(tli_realloc(p, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 'z';
  // Grows the block that was shrunk to zero, then touches its last byte to show that the full size
  // is there.
  p = static_cast<char *>(tli_realloc(p, 100));
  p[99] = 'w';
  tli_free(p);
  tli_free(q);
  tli_free(r);
  // A null pointer together with size 0 must still act as an allocation, not as a free.
  void *fresh = tli_realloc(nullptr, 0);
  ASSERT_NE(fresh, nullptr);
  tli_free(fresh);
}

TEST(Alloc, CallocZeroesAndReallocKeepsContents) {
  auto *v = static_cast<uint32_t *>(tli_calloc(1000, sizeof(uint32_t)));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(v[i], 0u);
  for (uint32_t i = 0; i < 1000; ++i) v[i] = i * 7;
  // Growing from 4000 to 400000 bytes will usually move the block, so the values must be copied
  // and the old pointer must not be used again.
  v = static_cast<uint32_t *>(tli_realloc(v, 100000 * sizeof(uint32_t)));
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(v[i], i * 7);
  tli_free(v);
  char *s = tli_strdup("copy me");
  EXPECT_STREQ(s, "copy me");
  tli_free(s);
}

// Sanitizer builds print a warning line of their own for each impossible allocation.
#define SANITIZER_LINE "(==[0-9]+==WARNING[^\n]*\n)?"

void *kept_block;  // reachable at exit, so the leak checker stays quiet

TEST(AllocDeathTest, ExhaustionExitsWithStatusTwo) {
  // Each wrapper gets its own child process, since the first failure ends it. The calloc case asks
  // for a product that doesn't fit in size_t.
  for (int which = 0; which < 3; ++which) {
    EXPECT_EXIT(
        {
          if (which == 0) tli_malloc(SIZE_MAX);
          if (which == 1) tli_calloc(SIZE_MAX / 2, 4);
          if (which == 2) {
            // A real block is needed here: with null, realloc would merely repeat the malloc case.
            kept_block = tli_malloc(1);
            tli_realloc(kept_block, SIZE_MAX);
          }
        },
        testing::ExitedWithCode(2), "xmalloc: out of memory\n$")
        << which;
  }
}

TEST(AllocDeathTest, ExhaustionInsideAStandardContainerExitsWithStatusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's operator new stops the process itself";
#endif
  // Here the failing request comes from operator new, not from a direct call of the wrappers, yet
  // the same message and status are required. Running tul_init in the child keeps its effects out
  // of the other tests.
  EXPECT_EXIT(
      {
        ASSERT_EQ(tul_init(), TUL_SUCCESS);
        // 2^61 bytes: within what a vector may hold, beyond what any allocator gives.
        std::vector<int64_t> v(size_t(1) << 58);
        kept_block = v.data();
      },
      testing::ExitedWithCode(2), SANITIZER_LINE "xmalloc: out of memory\n$");
}

// Runs while the process is already exiting. Calling exit again from an exit handler is undefined,
// so the second failure has to end the process another way, without returning to the last fputs.
static void exhaust_again_at_exit() {
  fputs("handler ran\n", stderr);
  tli_malloc(SIZE_MAX);
  fputs("not reached\n", stderr);
}

TEST(AllocDeathTest, ExhaustionInAnExitHandlerDoesNotReenter) {
  // The pattern is anchored at the end: after the handler's line neither a second out of memory
  // message nor the "not reached" line may follow. The status must still be 2.
  EXPECT_EXIT(
      {
        atexit(exhaust_again_at_exit);
        tli_malloc(SIZE_MAX);
      },
      testing::ExitedWithCode(2), "xmalloc: out of memory\nhandler ran\n" SANITIZER_LINE "$");
}

// ---------------------------------------------------------------------------
// Strings

TEST(Strings, CaseInsensitiveComparisonsAndEndings) {
  EXPECT_EQ(tli_strcasecmp("WaV", "wav"), 0);
  // The difference is decided after case folding. Comparing raw ASCII would give the opposite
  // sign, as 'a' is greater than 'A'.
  EXPECT_LT(tli_strcasecmp("abc", "ABD"), 0);
  EXPECT_GT(tli_strcasecmp("abcd", "ABC"), 0);
  EXPECT_LT(tli_strcasecmp("", "a"), 0);
  // The first 6 characters include the space and agree apart from case; the seventh is 'w' against
  // 't'.
  EXPECT_EQ(tli_strncasecmp("HELLO world", "hello there", 6), 0);
  EXPECT_NE(tli_strncasecmp("HELLO world", "hello there", 7), 0);
  EXPECT_EQ(tli_strncasecmp("ab", "AB", 10), 0);  // stops at the end of both
  EXPECT_EQ(tli_strncasecmp("x", "y", 0), 0);
  EXPECT_TRUE(tli_strends("file.wav", ".wav"));
  EXPECT_TRUE(tli_strends("file.wav", ""));
  EXPECT_TRUE(tli_strends("", ""));
  EXPECT_TRUE(tli_strends("wav", "wav"));
  // The ending is longer than the text, so the lengths must be compared before stepping back from
  // the end.
  EXPECT_FALSE(tli_strends("wav", "x.wav"));
  EXPECT_FALSE(tli_strends("file.WAV", ".wav"));  // case matters
}

// ---------------------------------------------------------------------------
// Enumerations

static const tli_enum_item plot_items[] = {{"off", 0}, {"octave", 1}, {"oct", 1}, {nullptr, 0}};

// A prefix may match several items as long as they share one value; it is ambiguous when the
// values differ. Thus "oc" gives 1, while "o" matches both 0 and 1 and finds nothing.
TEST(Enum, ExactPrefixAliasAndAmbiguous) {
  struct {
    const char *text;
    int flags;
    int value;  // -1: not found
  } cases[] = {
      {"o", 0, -1},         // off (0) and octave (1) both start with it
      {"oc", 0, 1},         // octave and oct: same value, not ambiguous
      {"oct", 0, 1},        // exact
      {"octa", 0, 1},       // unique prefix
      {"OFF", 0, 0},        // case-insensitive by default
      {"OFF", TLI_FIND_ENUM_CASE_SENSITIVE, -1},
      {"off", TLI_FIND_ENUM_CASE_SENSITIVE, 0},
      {"of", 0, 0},
      {"octaves", 0, -1},   // longer than every name
      {"x", 0, -1},
      {"", 0, -1},          // empty prefix of items with different values
  };
  for (const auto &c : cases) {
    const tli_enum_item *p = tli_find_enum_text(c.text, plot_items, c.flags);
    if (c.value < 0) {
      EXPECT_EQ(p, nullptr) << c.text;
    } else {
      ASSERT_NE(p, nullptr) << c.text;
      EXPECT_EQ(p->value, c.value) << c.text;
    }
  }
  // An exact match wins over earlier prefix matches.
  EXPECT_STREQ(tli_find_enum_text("oct", plot_items, 0)->text, "oct");
  static const tli_enum_item same[] = {{"a", 5}, {"b", 5}, {nullptr, 0}};
  ASSERT_NE(tli_find_enum_text("", same, 0), nullptr);
  EXPECT_EQ(tli_find_enum_text("", same, 0)->value, 5);
}

TEST(Enum, FindByValue) {
  EXPECT_STREQ(tli_find_enum_value(1, plot_items)->text, "octave");  // the first with it
  EXPECT_STREQ(tli_find_enum_value(0, plot_items)->text, "off");
  // The table ends at the null text. The value can't mark the end, as the terminator's 0 is also
  // the value of "off".
  EXPECT_EQ(tli_find_enum_value(7, plot_items), nullptr);
}

TEST_F(Captured, EnumOptionReportsTheChoices) {
  EXPECT_EQ(tli_enum_option('p', "OCTA", plot_items), 1);
  EXPECT_TRUE(messages.empty());
  // INT_MAX reports failure, so an item with that value couldn't be told from an error.
  EXPECT_EQ(tli_enum_option('p', "o", plot_items), INT_MAX);
  // The percent signs check that the user's text is printed as data and never used as a format.
  EXPECT_EQ(tli_enum_option('t', "%s%s", plot_items), INT_MAX);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, 1u);
  // The message carries the library's module name, not the TUL_MODULE of this test.
  EXPECT_EQ(messages[0].module, "util");
  EXPECT_EQ(messages[0].text, "-p: `o' is not one of: off, octave, oct.");
  EXPECT_EQ(messages[1].text, "-t: `%s%s' is not one of: off, octave, oct.");
}

// ---------------------------------------------------------------------------
// Number texts

TEST(Sigfigs, ThreeFiguresWithMultiplier) {
  const double inf = std::numeric_limits<double>::infinity();
  // The multiplier is chosen after rounding: 999.5 becomes 1000 at three figures and so prints as
  // 1.00k. Whole numbers below 1000 get no decimals (12), but fractions are filled to three
  // figures (1.50). Y is the last multiplier, so 9.99e26 is 999Y and 1e27 falls back on an
  // exponent, as do very small values.
  struct {
    double x;
    const char *text;
  } cases[] = {
      {1230, "1.23k"},     {12345, "12.3k"},     {123456, "123k"},   {1.5, "1.50"},
      {12, "12"},          {4.0e7, "40.0M"},     {999.5, "1.00k"},   {0.001, "0.00100"},
      {0, "0"},            {100, "100"},         {999, "999"},       {1000, "1.00k"},
      {1.05e3, "1.05k"},   {44100, "44.1k"},  {99.95, "100"},     {48000, "48.0k"},   {2.5e9, "2.50G"},
      {1e24, "1.00Y"},     {9.99e26, "999Y"},    {1e27, "1.00e+27"}, {1e-5, "1.00e-05"},
      {1e300, "1.00e+300"}, {-1230, "-1.23k"},   {-12, "-12"},       {-0.5, "-0.500"},
      {-1e-300, "-1.00e-300"}, {-1e300, "-1.00e+300"},
      {std::nan(""), "nan"}, {inf, "inf"},       {-inf, "-inf"},
  };
  for (const auto &c : cases) EXPECT_STREQ(tli_sigfigs3(c.x), c.text) << c.x;
}

TEST(Sigfigs, PercentageTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Percentages have no multipliers, so 1e11 is written out in digits. Decimals stop at two, which
  // leaves 0.126 with two figures as 0.13%, and whole numbers keep theirs: 5 gives 5.00%. Rounding
  // may add a digit before the point, as 99.99 gives 100%.
  struct {
    double p;
    const char *text;
  } cases[] = {
      {5, "5.00%"},      {12.34, "12.3%"},  {100, "100%"},   {0, "0.00%"},
      {99.99, "100%"},   {0.126, "0.13%"},  {250.4, "250%"}, {-5, "-5.00%"},
      {-12.34, "-12.3%"}, {1e11, "100000000000%"}, {1e300, "1.00e+300%"},
      {-1e300, "-1.00e+300%"}, {std::nan(""), "nan%"}, {inf, "inf%"}, {-inf, "-inf%"},
  };
  for (const auto &c : cases) EXPECT_STREQ(tli_sigfigs3p(c.p), c.text) << c.p;
}

TEST(Sigfigs, SixteenResultsCanBeUsedAtOnce) {
  const char *texts[16], *ptexts[16];
  // Results point to storage inside the library that later calls reuse. The calls alternate, so 32
  // texts are alive at the end, and the two functions can't share a single set of 16 slots.
  for (int i = 0; i < 16; ++i) {
    texts[i] = tli_sigfigs3(1000.0 * (i + 1));
    ptexts[i] = tli_sigfigs3p(i + 1);
  }
  for (int i = 0; i < 16; ++i) {
    char expect[16];
    // Three figures leave two decimals below 10 and one from 10 on: 9.00k, then 10.0k.
    snprintf(expect, sizeof expect, i + 1 < 10 ? "%d.00k" : "%d.0k", i + 1);
    EXPECT_STREQ(texts[i], expect);
    snprintf(expect, sizeof expect, i + 1 < 10 ? "%d.00%%" : "%d.0%%", i + 1);
    EXPECT_STREQ(ptexts[i], expect);
  }
}

// ---------------------------------------------------------------------------
// Optional libraries

static void direct_a(void) {}
// These two are never called; the tests compare their addresses to see which one was selected.
static void stub_b(void) {}

TEST_F(Captured, DllibrarySelectsDirectOrStub) {
  // "a" offers both functions, and the direct one must win; "b" has no direct one and falls back
  // on its stub. The entry with a null name ends the table.
  const tli_dlfunction_info functions[] = {
      {"a", direct_a, stub_b}, {"b", nullptr, stub_b}, {nullptr, nullptr, nullptr}};
  const char *const names[] = {"libx", nullptr};
  tli_dlptr selected[2] = {};
  // Any non-null start value will do: it shows that the call itself sets the handle to null.
  tli_dlhandle handle = &handle;
  EXPECT_EQ(tli_open_dllibrary(1, "x library", names, functions, selected, &handle), 0);
  EXPECT_EQ(selected[0], direct_a);
  EXPECT_EQ(selected[1], stub_b);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(messages.empty());
  // The handle is null here, so closing must accept that.
  tli_close_dllibrary(handle);
}

TEST_F(Captured, DllibraryMissingFunctionFailsAndClearsAll) {
  // The gap sits between two functions that can be resolved, so the failure comes after one has
  // been found and before the last is reached.
  const tli_dlfunction_info functions[] = {
      {"a", direct_a, nullptr}, {"missing", nullptr, nullptr}, {"c", direct_a, nullptr},
      {nullptr, nullptr, nullptr}};
  // The flag changes just the level of the message, 1 when shown and 3 otherwise; the result and
  // the clearing stay the same.
  for (int show : {1, 0}) {
    messages.clear();
    // Filled with non-null pointers so that entries left untouched would be noticed, including the
    // one after the missing function.
    tli_dlptr selected[3] = {stub_b, stub_b, stub_b};
    tli_dlhandle handle = &handle;
    EXPECT_EQ(tli_open_dllibrary(show, "x library", nullptr, functions, selected, &handle), 1);
    for (auto f : selected) EXPECT_EQ(f, nullptr);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, show ? 1u : 3u);
    EXPECT_EQ(messages[0].module, "util");
    EXPECT_EQ(messages[0].text,
              "Unable to load x library (static) function \"missing\". (Dynamic library support "
              "not configured.)");
  }
}

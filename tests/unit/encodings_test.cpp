// The encodings table, precision of each encoding at each storage size, the initial encoding
// record and the owned comment list.
#define TUL_MODULE "encodings_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

// The info table is indexed directly by encoding value, so this test checks it in three passes:
// every row has usable text, selected rows match exactly, and the loss flags of all rows follow
// the order of the enum.
TEST(Encodings, TableNamesAndLossiness) {
  const tul_encodings_info_t *info = tul_get_encodings_info();
  for (int i = 0; i < TUL_ENCODINGS; ++i) {
    // The null checks are fatal because strlen below would dereference a null name.
    ASSERT_NE(info[i].name, nullptr) << i;
    ASSERT_NE(info[i].desc, nullptr) << i;
    EXPECT_GT(strlen(info[i].name), 0u) << i;
  }
  struct {
    tul_encoding_t e;
    unsigned flags;
    const char *name;
    const char *desc;
  } spot[] = {
      {TUL_ENCODING_UNKNOWN, 0, "n/a", "Unknown or not applicable"},
      {TUL_ENCODING_SIGNED, 0, "Signed PCM", "Signed Integer PCM"},
      {TUL_ENCODING_FLOAT_TEXT, 0, "F.P. PCM", "Floating Point (text) PCM"},
      {TUL_ENCODING_WAVPACK_FLOAT, 0, "F.P. WavPack", "Floating Point WavPack"},
      {TUL_ENCODING_ULAW, TUL_LOSSY1, "u-law", "u-law"},
      {TUL_ENCODING_CL_ADPCM16, TUL_LOSSY1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
      {TUL_ENCODING_DPCM, TUL_LOSSY1, "DPCM", "DPCM"},
      {TUL_ENCODING_DWVWN, 0, "DWVWN", "DWVWN"},
      {TUL_ENCODING_GSM, TUL_LOSSY2, "GSM", "GSM"},
      {TUL_ENCODING_MPEG, TUL_LOSSY2, "MPEG audio", "MPEG audio (layer I, II or III)"},
      {TUL_ENCODING_OPUS, TUL_LOSSY2, "Opus", "Opus"},
      {TUL_ENCODING_DSD, 0, "DSD", "Direct Stream Digital"},
  };
  for (const auto &s : spot) {
    EXPECT_EQ(info[s.e].flags, s.flags) << s.name;
    EXPECT_STREQ(info[s.e].name, s.name);
    EXPECT_STREQ(info[s.e].desc, s.desc);
  }
  // Lossy encodings are exactly u-law .. DPCM (LOSSY1) and GSM .. Opus (LOSSY2).
  for (int i = 0; i < TUL_ENCODINGS; ++i) {
    // The expected flag comes from position in the enum, so both ranges depend on its order. An
    // encoding inserted between ULAW and DPCM is expected to carry TUL_LOSSY1, and one placed
    // outside both ranges must have flags 0.
    unsigned want = (i >= TUL_ENCODING_ULAW && i <= TUL_ENCODING_DPCM)   ? TUL_LOSSY1
                    : (i >= TUL_ENCODING_GSM && i <= TUL_ENCODING_OPUS) ? TUL_LOSSY2
                                                                          : 0;
    EXPECT_EQ(info[i].flags, want) << info[i].name;
  }
}

// Every (encoding, bits) pair from 0 to 70 bits against the rule for its encoding.
TEST(Encodings, PrecisionOfEveryCombination) {
  using E = tul_encoding_t;
  // Maps encoding to {bits per sample, expected precision}; a size that is not listed must give 0.
  // ULAW, for example, gives 14 at 8 bits and 0 at 16. An empty inner map, as for MPEG, still
  // counts as a rule and demands 0 at every size, whereas leaving the encoding out altogether
  // trips the assertion in the last branch.
  const std::map<E, std::map<unsigned, unsigned>> fixed = {
      {TUL_ENCODING_UNSIGNED, {{8, 8}, {16, 16}, {24, 24}, {32, 32}}},
      {TUL_ENCODING_FLAC, {{8, 8}, {16, 16}, {24, 24}, {32, 32}}},
      {TUL_ENCODING_WAVPACK, {{8, 8}, {16, 16}, {24, 24}, {32, 32}}},
      {TUL_ENCODING_FLOAT, {{32, 25}, {64, 54}}},
      {TUL_ENCODING_WAVPACK_FLOAT, {{32, 25}, {64, 54}}},
      {TUL_ENCODING_FLOAT_TEXT, {{0, 54}}},
      {TUL_ENCODING_HCOM, {{8, 8}}},
      {TUL_ENCODING_ULAW, {{8, 14}}},
      {TUL_ENCODING_ALAW, {{8, 13}}},
      {TUL_ENCODING_G721, {{4, 12}}},
      {TUL_ENCODING_OKI_ADPCM, {{4, 12}}},
      {TUL_ENCODING_G723, {{3, 8}, {5, 14}}},
      {TUL_ENCODING_CL_ADPCM16, {{4, 13}}},
      {TUL_ENCODING_IMA_ADPCM, {{4, 13}}},
      {TUL_ENCODING_MS_ADPCM, {{4, 14}}},
      {TUL_ENCODING_DWVWN, {{0, 16}}},
      {TUL_ENCODING_GSM, {{0, 16}}},
      {TUL_ENCODING_VORBIS, {{0, 16}}},
      {TUL_ENCODING_AMR_WB, {{0, 16}}},
      {TUL_ENCODING_AMR_NB, {{0, 16}}},
      {TUL_ENCODING_LPC10, {{0, 16}}},
      {TUL_ENCODING_OPUS, {{0, 16}}},
      {TUL_ENCODING_CVSD, {{1, 16}}},
      {TUL_ENCODING_MPEG, {}},
      {TUL_ENCODING_UNKNOWN, {}},
  };
  // The bound is inclusive on purpose: the final pass uses TUL_ENCODINGS itself, one past the last
  // valid value, which must yield 0.
  for (int i = 0; i <= TUL_ENCODINGS; ++i) {
    const E e = static_cast<E>(i);
    for (unsigned bits = 0; bits <= 70; ++bits) {
      unsigned want;
      if (e == TUL_ENCODING_SIGNED)
        want = bits >= 1 && bits <= 32 ? bits : 0;
      else if (e == TUL_ENCODING_DPCM || e == TUL_ENCODING_DWVW || e == TUL_ENCODING_DSD)
        want = bits;
      else if (e == TUL_ENCODING_CL_ADPCM8)
        want = bits ? 8 : 0;
      else if (fixed.count(e)) {
        auto it = fixed.at(e).find(bits);
        want = it == fixed.at(e).end() ? 0 : it->second;
      } else {
        // Only the one-past-the-end value may arrive here. A newly added encoding with neither a
        // branch above nor an entry in the map stops the test, so it cannot go unchecked.
        ASSERT_EQ(i, TUL_ENCODINGS) << "encoding without a rule: " << i;
        want = 0;  // outside the table
      }
      EXPECT_EQ(tul_precision(e, bits), want) << "encoding " << i << " bits " << bits;
    }
  }
  EXPECT_EQ(tul_precision(static_cast<E>(99), 16), 0u);
  // DSD precision equals the storage size with no upper limit, even well past the 70 bits swept
  // above.
  EXPECT_EQ(tul_precision(TUL_ENCODING_DSD, 1000), 1000u);
  EXPECT_EQ(tul_precision(TUL_ENCODING_CL_ADPCM8, 4), 8u);
}

// Encoding, sample size and opposite_endian must survive the call, while the reverse options and
// compression are overwritten. reverse_bits starts as YES so that its reset to DEFAULT is visible.
TEST(Encodings, InitEncodinginfoSetsDefaultsOnly) {
  tul_encodinginfo_t e{};
  e.encoding = TUL_ENCODING_ULAW;
  e.bits_per_sample = 8;
  e.opposite_endian = true;
  e.reverse_bits = TUL_OPTION_YES;
  tul_init_encodinginfo(&e);
  EXPECT_EQ(e.encoding, TUL_ENCODING_ULAW);
  EXPECT_EQ(e.bits_per_sample, 8u);
  EXPECT_TRUE(e.opposite_endian);
  EXPECT_EQ(e.reverse_bytes, TUL_OPTION_DEFAULT);
  EXPECT_EQ(e.reverse_nibbles, TUL_OPTION_DEFAULT);
  EXPECT_EQ(e.reverse_bits, TUL_OPTION_DEFAULT);
  // isinf accepts either sign, so the second condition pins the default to positive infinity.
  EXPECT_TRUE(std::isinf(e.compression) && e.compression > 0);
}

// ---------------------------------------------------------------------------
// Comments

static std::vector<std::string> texts(tul_comments_t c) {
  std::vector<std::string> v;
  for (char **p = c; p && *p; ++p) v.push_back(*p);
  return v;
}

// A null pointer is the valid empty list, and each call here must accept it. Joining still returns
// an allocated empty string, which the caller releases with tli_free.
TEST(Comments, AbsentListIsEmpty) {
  tul_comments_t c = nullptr;
  EXPECT_EQ(tul_num_comments(c), 0u);
  EXPECT_EQ(tul_copy_comments(c), nullptr);
  EXPECT_EQ(tul_find_comment(c, "x"), nullptr);
  char *cat = tli_cat_comments(c);
  ASSERT_NE(cat, nullptr);
  EXPECT_STREQ(cat, "");
  tli_free(cat);
  tul_append_comments(&c, nullptr);
  EXPECT_EQ(c, nullptr);
  // Empty text holds no lines, so nothing is appended and no list is created; a lone line feed,
  // tested below, does add one empty comment.
  tul_append_comments(&c, "");
  EXPECT_EQ(c, nullptr);
  tul_delete_comments(&c);  // harmless
  EXPECT_EQ(c, nullptr);
}

TEST(Comments, AppendLinesSplitsOnLineFeeds) {
  // A line feed ends a line instead of separating two, so a trailing one adds no extra entry:
  // "a\n\n\n" is three ended lines, "a", "" and "". Leftover text without a line feed still
  // counts, which is why "a\nb" gives two.
  struct {
    const char *text;
    std::vector<std::string> want;
  } cases[] = {
      {"Title=x\n\nArtist=y\n", {"Title=x", "", "Artist=y"}},
      {"one", {"one"}},
      {"a\nb", {"a", "b"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\n\n\n", {"a", "", ""}},
  };
  for (const auto &c : cases) {
    tul_comments_t list = nullptr;
    tul_append_comments(&list, c.text);
    EXPECT_EQ(texts(list), c.want) << c.text;
    EXPECT_EQ(tul_num_comments(list), c.want.size());
    tul_delete_comments(&list);
    // Deleting also resets the caller's pointer to null, leaving a valid empty list.
    EXPECT_EQ(list, nullptr);
  }
}

TEST(Comments, FindMatchesKeyIgnoringCaseFollowedByEquals) {
  tul_comments_t c = nullptr;
  tul_append_comment(&c, "TITLE=abc");
  tul_append_comment(&c, "Title=second");
  tul_append_comment(&c, "artist=");
  tul_append_comment(&c, "noequals");
  EXPECT_STREQ(tul_find_comment(c, "title"), "abc");  // the first match
  // "tit" is a prefix of "TITLE", but the character after it is "L" and not "=", so there is no
  // match.
  EXPECT_EQ(tul_find_comment(c, "tit"), nullptr);
  // An empty value returns "", which keeps it distinct from the null that means the key was not
  // found.
  EXPECT_STREQ(tul_find_comment(c, "ARTIST"), "");
  EXPECT_EQ(tul_find_comment(c, "noequals"), nullptr);
  EXPECT_EQ(tul_find_comment(c, "missing"), nullptr);
  tul_delete_comments(&c);
}

TEST(Comments, CopyIsDeepAndCatJoinsWithLineFeeds) {
  tul_comments_t c = nullptr;
  std::string owned = "Album=first";
  tul_append_comment(&c, owned.c_str());
  owned[0] = 'X';  // the list keeps its own copy
  // Unlike tul_append_comments, the single-comment call stores an empty string as an entry of its
  // own.
  tul_append_comment(&c, "");
  tul_append_comment(&c, "Year=1999");
  tul_comments_t copy = tul_copy_comments(c);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(texts(copy), texts(c));
  EXPECT_EQ(texts(c), (std::vector<std::string>{"Album=first", "", "Year=1999"}));
  // Equal text at different addresses shows that the strings were duplicated, not just the pointer
  // array.
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(copy[i], c[i]);
  char *cat = tli_cat_comments(c);
  // Line feeds go only between entries, with none at the end; the empty middle entry produces the
  // two in a row.
  EXPECT_STREQ(cat, "Album=first\n\nYear=1999");
  tli_free(cat);
  tul_delete_comments(&c);
  // The copy outlives the original and can grow on its own.
  for (int i = 0; i < 10; ++i) tul_append_comment(&copy, "More=1");
  EXPECT_EQ(tul_num_comments(copy), 13u);
  EXPECT_STREQ(copy[0], "Album=first");
  // Three copied entries plus ten appended make 13, so index 13 must hold the null terminator.
  EXPECT_EQ(copy[13], nullptr);
  tul_delete_comments(&copy);
}

// Growth is amortised: a quadratic list would make this test crawl.
TEST(Comments, ManyCommentsAppendInLinearTime) {
  tul_comments_t c = nullptr;
  const size_t n = 300000;
  char buf[32];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "K%zu=%zu", i, i);
    tul_append_comment(&c, buf);
  }
  // Fatal on mismatch, because the indexing below relies on the list holding exactly n entries.
  ASSERT_EQ(tul_num_comments(c), n);
  EXPECT_STREQ(c[0], "K0=0");
  EXPECT_STREQ(c[n - 1], "K299999=299999");
  EXPECT_EQ(c[n], nullptr);
  // The match is the last entry, so the search has to pass every earlier key, including shorter
  // ones such as K29999 that share its beginning.
  EXPECT_STREQ(tul_find_comment(c, "k299999"), "299999");
  tul_delete_comments(&c);
}

// A null string aborts here, whereas tul_append_comments accepts null as nothing to add.
// EXPECT_DEATH runs the call in a child process and matches its error output against the pattern,
// so the list in this process stays null and needs no cleanup.
TEST(CommentsDeathTest, NullTextIsAProgrammingError) {
  tul_comments_t c = nullptr;
  EXPECT_DEATH(tul_append_comment(&c, nullptr), "programming error");
}

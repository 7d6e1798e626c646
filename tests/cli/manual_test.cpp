// The manual pages the build made: their lists of effects, formats and devices are exactly
// the registries of this build, in order; tul(1) names every long option tul --help shows,
// and tuli(1) every tuli option; the pages render without warnings. (That every registered
// handler has a description is the manual.descriptions test.)
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "tools.h"
#include "tul_i.h"

using namespace tultest;

namespace {

std::string man_dir() {
  const std::string exe = TUL_EXE;
  return exe.substr(0, exe.rfind('/')) + "/man";
}

std::string page(const std::string &name) {
  const std::string path = man_dir() + "/" + name;
  EXPECT_TRUE(file_exists(path)) << path;
  return read_file(path);
}

// roff text back to plain text, for the names of list entries.
std::string plain(std::string s) {
  for (size_t at; (at = s.find("\\-")) != std::string::npos;) s.replace(at, 2, "-");
  for (size_t at; (at = s.find("\\&")) != std::string::npos;) s.erase(at, 2);
  return s;
}

// The names of the ".TP / .B name" entries between the heading `from` and the next one.
std::vector<std::string> entries(const std::string &text, const std::string &from) {
  std::vector<std::string> names;
  const size_t start = text.find(from + "\n");
  EXPECT_NE(start, std::string::npos) << from;
  if (start == std::string::npos) return names;
  std::istringstream in(text.substr(start + from.size() + 1));
  std::string line, previous;
  while (std::getline(in, line) && line.rfind(".SH", 0) != 0 && line.rfind(".SS", 0) != 0) {
    if (previous == ".TP" && line.rfind(".B ", 0) == 0) names.push_back(plain(line.substr(3)));
    previous = line;
  }
  return names;
}

class Manual : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(tul_init(), TUL_SUCCESS);
    tul_format_init();
  }
  static void TearDownTestSuite() { tul_quit(); }
};

std::vector<std::string> effect_names(bool library_only) {
  std::vector<std::string> r;
  for (const tul_effect_fn_t *fn = tul_get_effect_fns(); *fn; ++fn) {
    const tul_effect_handler_t *e = (*fn)();
    if (e && e->name && ((e->flags & TUL_EFFECT_LIBRARY_ONLY) != 0) == library_only) r.push_back(e->name);
  }
  return r;
}

std::vector<std::string> format_names(bool devices) {
  std::vector<std::string> r;
  const tul_format_tab_t *fns = tul_get_format_fns();
  for (size_t i = 0; fns[i].fn; ++i) {
    const tul_format_handler_t *h = fns[i].fn();
    if (h && h->names && h->names[0] && ((h->flags & TUL_FILE_DEVICE) != 0) == devices) r.push_back(h->names[0]);
  }
  return r;
}

TEST_F(Manual, ListsAreTheRegistries) {
  const std::string tul = page("tul.1"), lib = page("libtul.3");
  EXPECT_EQ(entries(tul, ".SH EFFECTS"), effect_names(false));
  EXPECT_EQ(entries(tul, ".SH \"FILE FORMATS\""), format_names(false));
  EXPECT_EQ(entries(tul, ".SH \"AUDIO DEVICES\""), format_names(true));
  EXPECT_EQ(entries(lib, ".SS \"Library-only effects\""), effect_names(true));
  EXPECT_GT(effect_names(false).size(), 20u);
  EXPECT_GT(format_names(false).size(), 20u);
  // An effect's usage is its handler's own; a format's other names are listed.
  EXPECT_NE(tul.find(".B vol\n.nf\nGAIN [TYPE [LIMITERGAIN]]\n"), std::string::npos);
  EXPECT_NE(tul.find(".B wav\n(also wavpcm, amb)\n"), std::string::npos);
  EXPECT_EQ(tul.find("@list"), std::string::npos);
  EXPECT_EQ(tul.find("@version"), std::string::npos);
  EXPECT_NE(tul.find(std::string("\"tul ") + tul_version() + "\""), std::string::npos);
}

TEST_F(Manual, OptionsAreAllDocumented) {
  const RunResult help = run_tul({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string tul = page("tul.1");
  // Every "--name" that starts a word of the help text.
  std::set<std::string> options;
  const std::string &h = help.out;
  for (size_t at = 0; (at = h.find("--", at)) != std::string::npos; at += 2) {
    if (at > 0 && !strchr("\n ,|", h[at - 1])) continue;
    size_t end = at + 2;
    while (end < h.size() && (islower((unsigned char)h[end]) || (end > at + 2 && h[end] == '-'))) ++end;
    if (end > at + 3) options.insert(h.substr(at + 2, end - at - 2));
  }
  EXPECT_GT(options.size(), 20u);
  for (const std::string &option : options) {
    std::string roff = "\\-\\-";
    for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(tul.find(roff), std::string::npos) << "tul(1) does not document --" << option;
  }
  const std::string tuli = page("tuli.1");
  for (char option : std::string("trcsdDbBpeaTV"))
    EXPECT_TRUE(tuli.find(std::string(".B \\-") + option) != std::string::npos ||
                tuli.find(std::string(".BR \\-") + option) != std::string::npos)
        << "tuli(1) lacks -" << option;
  EXPECT_NE(tuli.find(".B \\-\\-json\n"), std::string::npos);
}

TEST_F(Manual, PagesRenderWithoutWarnings) {
  TUL_SKIP_WITHOUT_PROGRAMS("groff");
  for (const char *name : {"tul.1", "tuli.1", "libtul.3"}) {
    const RunResult r = run_program({"groff", "-man", "-ww", "-z", "-Tutf8", man_dir() + "/" + name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
  }
}

}  // namespace

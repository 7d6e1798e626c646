// The option scanner: short clusters, attached and separate arguments, optional arguments,
// long options by exact match or unique prefix, and the diagnostics word for word.
#define TUL_MODULE "getopt_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages.h"

namespace {

// The "flagged" record points here, so a match stores 7 in it instead of returning 7.
int flag_target;

// The second field says whether an argument is refused (0), required (1) or optional (2). Row
// order matters, since the lngind values expected below are positions in this table. "help" is
// also the start of "help-effect", so `--help` needs the exact match rule, `--he` is ambiguous and
// `--help-e` is unique. The all-null record ends the table.
const tli_option_t help_opts[] = {
    {"help", 0, nullptr, 'h'},
    {"help-effect", 1, nullptr, 'e'},
    {"verbose", 2, nullptr, 'V'},
    {"flagged", 0, &flag_target, 7},
    {nullptr, 0, nullptr, 0},
};

// What one tli_getopt call must return and leave in the state. lngind defaults to -1, the value
// when no long option matched, so short option rows can leave it out.
struct Step {
  int ret;
  const char *arg;  // expected arg, null for none
  // Counted with the program name at 0. It stays on a cluster's word until the last letter is
  // used: for "-ab" "x" it is 1 after 'a', then 3 after 'b' has taken "x".
  int ind;          // ind after the call
  int lngind = -1;
};

// One row of the table: a scanner set-up, an argument list and the calls to make on it.
struct Case {
  const char *name;
  const char *shortopts;
  const tli_option_t *longopts;
  int flags;
  std::vector<const char *> args;  // after the program name
  std::vector<Step> steps;
  // The whole list is compared in order, so an empty one demands that the scan stays silent.
  std::vector<std::string> diagnostics;  // texts of warnings from module getopt
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const int ERR = TLI_GETOPT_FLAG_ERR;
const int MINUS = TLI_GETOPT_FLAG_MINUS;

// Only the listed steps are called, so a row may stop before the final -1. A missing argument
// still moves ind past the word it would have taken: with "-b" alone argc is 2 and ind becomes 3,
// and the next call returns -1 with ind unchanged. A ':' at the start of the short options, after
// any + or -, changes that return value from '?' to ':' but not the diagnostic.
const Case cases[] = {
    // Short options.
    {"cluster then separate argument", "ab:", nullptr, ERR, {"-ab", "x", "rest"},
     {{'a', nullptr, 1}, {'b', "x", 3}, {-1, nullptr, 3}}, {}},
    {"attached argument", "ab:", nullptr, ERR, {"-bvalue", "rest"},
     {{'b', "value", 2}, {-1, nullptr, 2}}, {}},
    {"cluster ending in attached argument", "ab:", nullptr, ERR, {"-aabval"},
     {{'a', nullptr, 1}, {'a', nullptr, 1}, {'b', "val", 2}, {-1, nullptr, 2}}, {}},
    {"separate argument taken whatever it looks like", "ab:", nullptr, ERR, {"-b", "-a"},
     {{'b', "-a", 3}, {-1, nullptr, 3}}, {}},
    {"missing argument", "ab:", nullptr, ERR, {"-b"},
     {{'?', nullptr, 3}, {-1, nullptr, 3}}, {"option `b' requires an argument"}},
    {"missing argument with leading colon", ":ab:", nullptr, ERR, {"-a", "-b"},
     {{'a', nullptr, 2}, {':', nullptr, 4}}, {"option `b' requires an argument"}},
    {"leading + and - are skipped", "+:b:", nullptr, ERR, {"-b"}, {{':', nullptr, 3}},
     {"option `b' requires an argument"}},
    {"unknown letter ends the argument", "ab:", nullptr, ERR, {"-x", "-a"},
     {{'?', nullptr, 2}, {'a', nullptr, 3}}, {"option `x' not recognized"}},
    {"unknown letter inside a cluster", "ab:", nullptr, ERR, {"-xa"},
     {{'?', nullptr, 1}, {'a', nullptr, 2}, {-1, nullptr, 2}}, {"option `x' not recognized"}},
    {"colon is never an option", ":ab:", nullptr, ERR, {"-:"}, {{'?', nullptr, 2}},
     {"option `:' not recognized"}},
    {"no diagnostics without flag 1", "ab:", nullptr, 0, {"-x", "-b"},
     {{'?', nullptr, 2}, {'?', nullptr, 4}}, {}},
    {"optional argument attached", "c::", nullptr, ERR, {"-cfoo", "bar"},
     {{'c', "foo", 2}, {-1, nullptr, 2}}, {}},
    {"optional argument not attached", "c::", nullptr, ERR, {"-c", "bar"},
     {{'c', nullptr, 2}, {-1, nullptr, 2}}, {}},
    {"lone dash is an operand", "a", nullptr, ERR, {"-", "-a"}, {{-1, nullptr, 1}}, {}},
    {"double dash ends options", "a", nullptr, ERR, {"-a", "--", "-a"},
     {{'a', nullptr, 2}, {-1, nullptr, 3}}, {}},
    {"first operand stops the scan", "a", nullptr, ERR, {"file", "-a"}, {{-1, nullptr, 1}}, {}},
    {"no arguments at all", "a", nullptr, ERR, {}, {{-1, nullptr, 1}}, {}},
    {"double dash without long options scans short letters", "a", nullptr, ERR, {"--a"},
     {{'?', nullptr, 1}, {'a', nullptr, 2}}, {"option `-' not recognized"}},

    // Long options.
    {"exact match wins over prefix", "h", help_opts, ERR, {"--help", "x"},
     {{'h', nullptr, 2, 0}, {-1, nullptr, 2}}, {}},
    {"ambiguous prefix", "h", help_opts, ERR, {"--he", "x"},
     {{'?', nullptr, 2}, {-1, nullptr, 2}},
     {"parameter `--he' is ambiguous:", "parameter `--he' could be `--help'",
      "parameter `--he' could be `--help-effect'"}},
    {"unique prefix with separate argument", "", help_opts, ERR, {"--help-e", "rate"},
     {{'e', "rate", 3, 1}, {-1, nullptr, 3}}, {}},
    {"argument after equals sign", "", help_opts, ERR, {"--help-effect=rate", "x"},
     {{'e', "rate", 2, 1}}, {}},
    {"required argument taken whatever it looks like", "", help_opts, ERR,
     {"--help-effect", "--help"}, {{'e', "--help", 3, 1}}, {}},
    {"long option missing its argument", "", help_opts, ERR, {"--help-effect"},
     {{'?', nullptr, 3}, {-1, nullptr, 3}},
     {"`help-effect' requires an argument from `--help-effect'"}},
    {"long option missing its argument, leading colon", ":", help_opts, ERR, {"--help-eff"},
     {{':', nullptr, 3}}, {"`help-effect' requires an argument from `--help-eff'"}},
    {"unexpected argument", "", help_opts, ERR, {"--help=x", "y"}, {{'?', nullptr, 2}},
     {"`help' did not expect an argument from `--help=x'"}},
    {"optional long argument absent", "", help_opts, ERR, {"--verb", "3"},
     {{'V', nullptr, 2, 2}, {-1, nullptr, 2}}, {}},
    {"optional long argument given", "", help_opts, ERR, {"--verbose=3"},
     {{'V', "3", 2, 2}}, {}},
    {"empty value after equals sign", "", help_opts, ERR, {"--verbose="}, {{'V', "", 2, 2}}, {}},
    {"not recognized", "", help_opts, ERR, {"--nope", "x"}, {{'?', nullptr, 2}, {-1, nullptr, 2}},
     {"parameter not recognized from `--nope'"}},
    {"outside text in diagnostics is not a format", "", help_opts, ERR, {"--%s%n"},
     {{'?', nullptr, 2}}, {"parameter not recognized from `--%s%n'"}},
    {"single dash is short without flag 2", "hel", help_opts, ERR, {"-help"},
     {{'h', nullptr, 1}, {'e', nullptr, 1}, {'l', nullptr, 1}, {'?', nullptr, 2}},
     {"option `p' not recognized"}},
    {"single dash long with flag 2", "h", help_opts, ERR | MINUS, {"-help", "-h"},
     {{'h', nullptr, 2, 0}, {'h', nullptr, 3, -1}}, {}},
    {"single dash ambiguous with flag 2", "h", help_opts, ERR | MINUS, {"-he"},
     {{'?', nullptr, 2}},
     {"parameter `-he' is ambiguous:", "parameter `-he' could be `--help'",
      "parameter `-he' could be `--help-effect'"}},
    {"single dash without long match falls to short letters", "hv", help_opts, ERR | MINUS,
     {"-hv"}, {{'h', nullptr, 1}, {'v', nullptr, 2}}, {}},
    {"single dash long with value", "", help_opts, ERR | MINUS, {"-verbose=2"},
     {{'V', "2", 2, 2}}, {}},
};

// Both members are built anew for every row and destroyed in reverse order, so the message capture
// ends before the saved globals go.
class Scanner : public ::testing::TestWithParam<Case> {
 protected:
  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
};

}  // namespace

// Replays one row: a single state is carried through all its steps, so each expectation depends on
// the calls before it. The messages are compared once, at the end.
TEST_P(Scanner, Table) {
  const Case &c = GetParam();
  // The casts only satisfy the char * signature. The words are still string literals, so a scanner
  // that wrote to them would have undefined behaviour.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("prog"));
  for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  // The closing null pointer is not counted, as with the argv of main.
  const int argc = (int)argv.size() - 1;

  tli_getopt_t state;
  // Init hands back the state it was given. Scanning starts at index 1 to step over "prog".
  ASSERT_EQ(tli_getopt_init(argc, argv.data(), c.shortopts, c.longopts, c.flags, 1, &state),
            &state);
  // These values must hold before the first call, when nothing has been matched yet.
  EXPECT_EQ(state.opt, '?');
  EXPECT_EQ(state.lngind, -1);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step &s = c.steps[i];
    int ret = tli_getopt(&state);
    EXPECT_EQ(ret, s.ret) << "step " << i;
    // Null is checked separately so that an argument left over from an earlier step is caught:
    // after 'b' has returned "x", the closing -1 must have cleared it.
    if (s.arg)
      EXPECT_STREQ(state.arg, s.arg) << "step " << i;
    else
      EXPECT_EQ(state.arg, nullptr) << "step " << i;
    EXPECT_EQ(state.ind, s.ind) << "step " << i;
    EXPECT_EQ(state.lngind, s.lngind) << "step " << i;
  }
  std::vector<std::string> expect;
  // A captured line joins module, level and text with bars; level 2 is a warning.
  for (const auto &d : c.diagnostics) expect.push_back("getopt|2|" + d);
  EXPECT_EQ(messages.lines(), expect);
}

// Test names may hold only letters, digits and underscores and must be unique, so two row names
// may not differ in punctuation or spaces alone. The lambda turns "leading + and - are skipped"
// into "leading___and___are_skipped".
INSTANTIATE_TEST_SUITE_P(Getopt, Scanner, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string n;
                           // The cast in this loop matters because isalnum is undefined for
                           // negative char values.
                           for (const char *p = info.param.name; *p; ++p)
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

// `--flag` is a unique prefix of "flagged". As that record has a target, its value 7 goes there
// and the call returns 0, leaving lngind to tell which record matched.
TEST(Getopt, FlagRecordStoresValueAndReturnsZero) {
  char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("--flag"), nullptr};
  tli_getopt_t state;
  flag_target = 0;
  tli_getopt_init(2, argv, "", help_opts, 0, 1, &state);
  EXPECT_EQ(tli_getopt(&state), 0);
  EXPECT_EQ(flag_target, 7);
  EXPECT_EQ(state.lngind, 3);
  EXPECT_EQ(tli_getopt(&state), -1);
}

// Two states walk the same argv in turn. A position kept anywhere but in the state, for example
// inside a cluster, would make one scan disturb the other.
TEST(Getopt, ScansFromTheGivenIndexAndScannersAreIndependent) {
  char *argv[] = {const_cast<char *>("x"), const_cast<char *>("-ab"),
                  const_cast<char *>("-b"), const_cast<char *>("v"), nullptr};
  tli_getopt_t s1, s2;
  tli_getopt_init(4, argv, "ab:", nullptr, 0, 1, &s1);
  // Starts at the word "-b", which s1 will later take as the argument of its own b.
  tli_getopt_init(4, argv, "ab:", nullptr, 0, 2, &s2);
  EXPECT_EQ(tli_getopt(&s1), 'a');
  EXPECT_EQ(tli_getopt(&s2), 'b');
  EXPECT_STREQ(s2.arg, "v");
  EXPECT_EQ(tli_getopt(&s1), 'b');  // the cluster continues: "b" needs the next argument
  EXPECT_STREQ(s1.arg, "-b");
  EXPECT_EQ(s1.ind, 3);
  EXPECT_EQ(tli_getopt(&s1), -1);  // "v" is an operand
  EXPECT_EQ(tli_getopt(&s2), -1);
  EXPECT_EQ(s2.ind, 4);
}

// EXPECT_DEATH runs its statement in a child process, so the calls that abort leave this process
// and its state untouched.
TEST(GetoptDeathTest, MisuseStopsTheProcess) {
  char *argv[] = {const_cast<char *>("x"), nullptr};
  tli_getopt_t state;
  EXPECT_DEATH(tli_getopt_init(-1, argv, "", nullptr, 0, 0, &state), "programming error");
  // Index 2 lies beyond argc, which is 1 here.
  EXPECT_DEATH(tli_getopt_init(1, argv, "", nullptr, 0, 2, &state), "programming error");
  EXPECT_DEATH(tli_getopt_init(1, nullptr, "", nullptr, 0, 0, &state), "programming error");
  EXPECT_DEATH(tli_getopt(nullptr), "programming error");
  // This call is valid and runs in the test process itself, giving the last check a sound state to
  // spoil.
  tli_getopt_init(1, argv, "", nullptr, 0, 0, &state);
  // An ind of argc + 1 is legal after a missing argument, as the table shows; 5 with an argc of 1
  // is well past that.
  state.ind = 5;
  EXPECT_DEATH(tli_getopt(&state), "programming error");
}

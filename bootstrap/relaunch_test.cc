/*
 * Checks which arguments a relaunched instance gets and when the relaunch mark in the environment
 * is believed. Both tests walk a table and trace the row, so a failure names its case. The mark
 * test works on this process's real environment, and its rows stay independent because
 * takeRelaunchMark removes the variable again.
 */
#include "bootstrap/relaunch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velkor::bootstrap {

namespace {

using Args = std::vector<std::string>;

TEST(RelaunchTest, ArgumentsLoseTheRepairOptionButNotAValueSpelledLikeIt) {
  struct Case {
    const char* name;
    Args args;  // as the settings hold them: given, then the appended pair
    // Counts the program name too; what follows in `args` is the appended pair, which must not be
    // passed on. With 2, {"p", "--skipUpdate", ...} keeps just "--skipUpdate".
    int given;
    Args relaunched;
  };
  const Case cases[] = {
      {"nothing", {"p", "--nativeLauncherVersion", "423"}, 1, {}},
      {"repair dropped", {"p", "--workDir", "/w", "--repair", "x"}, 5, {"--workDir", "/w", "x"}},
      {"every repair", {"p", "--repair", "--repair"}, 3, {}},
      {"a folder named --repair",
       {"p", "--tmpDir", "--repair", "--workDir", "--repair"},
       5,
       {"--tmpDir", "--repair", "--workDir", "--repair"}},
      {"a value option given last", {"p", "--repair", "--tmpDir"}, 3, {"--tmpDir"}},
      {"not the appended pair",
       {"p", "--skipUpdate", "--nativeLauncherVersion", "423"},
       2,
       {"--skipUpdate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunchArguments(c.args, c.given), c.relaunched);
  }
}

TEST(RelaunchTest, TheMarkIsHonouredOnlyForThisProcessAndNotPassedOn) {
  const std::string own = std::to_string(getpid());
  // Differs from this process's id, which is all the check needs; no such process has to exist.
  const std::string other = std::to_string(getpid() + 1);
  struct Case {
    std::string value;  // empty: unset
    RelaunchKind kind;
    bool noted;  // a line for the log says it was ignored
  };
  // The id must match as a whole and as spelled: for process 123, neither "1230" nor "+123"
  // counts, though a lenient number parser would take the latter.
  const Case cases[] = {{"", RelaunchKind::None, false},
                        {"bootstrap:" + own, RelaunchKind::AfterBootstrapUpdate, false},
                        {"components:" + own, RelaunchKind::AfterComponentUpdate, false},
                        // Inherited from another program's environment.
                        {"components:" + other, RelaunchKind::None, true},
                        {"components", RelaunchKind::None, true},
                        {"bootstrap", RelaunchKind::None, true},
                        {"components:" + own + "0", RelaunchKind::None, true},
                        {"components:+" + own, RelaunchKind::None, true},
                        {"\x01\n", RelaunchKind::None, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (!c.value.empty()) setenv("TOLVARINE_RELAUNCHED", c.value.c_str(), 1);
    std::string note;
    EXPECT_EQ(takeRelaunchMark(note), c.kind);
    EXPECT_EQ(!note.empty(), c.noted) << note;
    // The rejected value may hold a line break, as the last row does, yet the note must stay one
    // log line.
    EXPECT_EQ(note.find('\n'), std::string::npos) << note;
    EXPECT_EQ(getenv("TOLVARINE_RELAUNCHED"), nullptr);
    // A second call finds nothing and must also clear the note the first one left.
    EXPECT_EQ(takeRelaunchMark(note), RelaunchKind::None);
    EXPECT_TRUE(note.empty());
  }
}

}  // namespace

}  // namespace velkor::bootstrap

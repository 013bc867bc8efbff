/*
 * Checks the argument list handed to a relaunched instance and the environment mark that tells it
 * why it was started. Both tests run tables of cases in this process, so the mark test changes the
 * real environment and relies on each case leaving the variable unset for the next.
 */
#include "bootstrap/relaunch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(RelaunchTest, ArgumentsLoseTheRepairOptionButNotAValueSpelledLikeIt) {
  struct Case {
    const char* name;
    Args args;  // as the settings hold them: given, then the appended pair
    int given;
    Args relaunched;
  };
  // With 5 given, "--workDir" takes "/w" along, "--repair" is dropped and "x" stays. A last
  // "--tmpDir" has no value within the count and is kept alone.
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

TEST(RelaunchTest, TheMarkIsReadOnceAndNotPassedOn) {
  struct Case {
    const char* value;  // null: unset
    RelaunchKind kind;
  };
  const Case cases[] = {{nullptr, RelaunchKind::None},
                        {"bootstrap", RelaunchKind::AfterBootstrapUpdate},
                        {"components", RelaunchKind::AfterComponentUpdate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv("TOLVARINE_RELAUNCHED", c.value, 1);
    EXPECT_EQ(takeRelaunchMark(), c.kind);
    EXPECT_EQ(getenv("TOLVARINE_RELAUNCHED"), nullptr);
    // The first read removed the variable, so a second finds no mark.
    EXPECT_EQ(takeRelaunchMark(), RelaunchKind::None);
  }
}

}  // namespace

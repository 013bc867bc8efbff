/*
 * Checks splitting, request detection and the help text. The first two tests run tables of named
 * rows, and SCOPED_TRACE adds the row's name to a failure. In each row the first element stands
 * for the program path, which neither function treats as an option.
 */
#include "settings/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::settings {

namespace {

using Args = std::vector<std::string>;

TEST(CommandLineTest, SplitsTheValuesOfOwnOptionsOnly) {
  struct Case {
    const char* name;
    Args given;
    Args split;
  };
  // "--repair=1" stays whole because a switch has no value in the option table, so
  // takesValue("--repair") is false. The internal options are split although the help leaves them
  // out.
  const Case cases[] = {
      {"value options",
       {"p", "--workDir=/w", "--tmpDir=t", "--lockDir=/l"},
       {"p", "--workDir", "/w", "--tmpDir", "t", "--lockDir", "/l"}},
      {"only the first equals sign", {"p", "--workDir=a=b"}, {"p", "--workDir", "a=b"}},
      {"empty value", {"p", "--tmpDir="}, {"p", "--tmpDir", ""}},
      {"the usual form unchanged", {"p", "--workDir", "/w=x"}, {"p", "--workDir", "/w=x"}},
      {"switches and foreign options unchanged",
       {"p", "--repair=1", "--skipUpdate=yes", "--server=host", "-w=1", "x=y"},
       {"p", "--repair=1", "--skipUpdate=yes", "--server=host", "-w=1", "x=y"}},
      {"case matters", {"p", "--workdir=/w"}, {"p", "--workdir=/w"}},
      {"not the program path", {"--workDir=/w"}, {"--workDir=/w"}},
      {"the bootstrap's internal options",
       {"p", "--nativeStartupPath=/b/bin"},
       {"p", "--nativeStartupPath", "/b/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitOptionValues(c.given), c.split);
  }
}

TEST(CommandLineTest, HelpAndVersionCountOnlyWhereTheyStandAsOptions) {
  struct Case {
    const char* name;
    Args args;
    CommandLineRequest request;
  };
  // In the rows with a folder named like an option, "--workDir" or "--tmpDir" at index 1 makes the
  // scan skip index 2, so the result is Run.
  const Case cases[] = {
      {"nothing", {"p"}, CommandLineRequest::Run},
      {"--help", {"p", "--help"}, CommandLineRequest::Help},
      {"-h among others", {"p", "--workDir", "/w", "-h", "--repair"}, CommandLineRequest::Help},
      {"--version", {"p", "--skipUpdate", "--version"}, CommandLineRequest::Version},
      {"the first wins", {"p", "--version", "--help"}, CommandLineRequest::Version},
      {"a folder named --help", {"p", "--workDir", "--help"}, CommandLineRequest::Run},
      {"a folder named --version", {"p", "--tmpDir", "--version"}, CommandLineRequest::Run},
      {"the program path", {"--help"}, CommandLineRequest::Run},
      {"no prefix match", {"p", "--helpful", "--versions", "-hx"}, CommandLineRequest::Run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandLineRequest(c.args), c.request);
  }
}

TEST(CommandLineTest, HelpNamesEveryOptionThePlayerMayUse) {
  const std::string help = commandLineHelp("/opt/tolvarine/bin/tolvarine");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(help.rfind("Usage: /opt/tolvarine/bin/tolvarine ", 0), 0u) << help;
  for (const char* option : {"--workDir FOLDER", "--tmpDir FOLDER", "--lockDir FOLDER",
                             "--skipUpdate", "--repair", "--version", "--help, -h"}) {
    SCOPED_TRACE(option);
    // The two blanks before and the blank after tie the match to an option's own line, where
    // padding follows the name.
    EXPECT_NE(help.find("  " + std::string(option) + " "), std::string::npos) << help;
  }
  EXPECT_NE(help.find("--workDir=FOLDER"), std::string::npos);
  // What the bootstrap hands its updater is no option of the player's.
  EXPECT_EQ(help.find("--native"), std::string::npos) << help;
}

}  // namespace

}  // namespace velkor::settings

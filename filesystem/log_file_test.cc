#include "filesystem/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filesystem/path.h"
#include "testing/temp_dir.h"

namespace velkor::filesystem {

namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

const std::string kBom = "\xEF\xBB\xBF";

// Uses lstat, so a link counts as existing even when its target does not.
bool Exists(const std::string& text) {
  struct stat st;
  return lstat(text.c_str(), &st) == 0;
}

class LogFileTest : public ::testing::Test {
 protected:
  path P(const std::string& relative) const { return path::fromUnixyPath(tmp_ / relative); }
  std::string T(const std::string& relative) const { return tmp_ / relative; }

  // GoogleTest builds a new fixture object for each test, so this member is not shared and several
  // tests can use the name log.txt.
  velkor::testing::TempDir tmp_;
};

TEST_F(LogFileTest, NewLogStartsWithTheByteOrderMarkAndTruncates) {
  WriteFile(T("nativelog.txt"), "from the last run\n");
  LogFile log(P("nativelog.txt"), false, false);
  EXPECT_TRUE(log.enabled());
  EXPECT_EQ(ReadFile(T("nativelog.txt")), kBom);
  log << "first line" << std::endl;
  EXPECT_EQ(ReadFile(T("nativelog.txt")), kBom + "first line\n");
}

TEST_F(LogFileTest, AppendingKeepsTheOldRunAndAddsAMark) {
  {
    // The inner scope closes this log, so the one opened after it stands for a later run. With
    // append set the old text stays, and the new mark lands in the middle of the file.
    LogFile first(P("log.txt"), false, false);
    first << "run one" << std::endl;
  }
  LogFile second(P("log.txt"), true, false);
  second << "run two" << std::endl;
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "run one\n" + kBom + "run two\n");
}

TEST_F(LogFileTest, ItemsAreWrittenAsTheLineConventionSays) {
  LogFile log(P("log.txt"), false, false);
  // The first item goes through LogFile and the rest through LogLine. The two bools print side by
  // side as "10", and only the path with a space gets quotes.
  log << "Launcher ended with " << 42 << ", " << -7 << ", " << true << false << ", "
      << std::string("text") << ", " << path::fromUnixyPath("/a b/c") << " "
      << path::fromUnixyPath("/x") << std::endl;
  log << 3u << std::endl;
  EXPECT_EQ(ReadFile(T("log.txt")),
            kBom + "Launcher ended with 42, -7, 10, text, '/a b/c' /x\n3\n");
}

TEST_F(LogFileTest, EveryItemIsOnDiskAtOnce) {
  LogFile log(P("log.txt"), false, false);
  // Holding the LogLine keeps the line open: LogFile flushes the first item itself, before any
  // line end is sent.
  LogLine line = log << "first";
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "first");
  line << std::endl;
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "first\n");
}

TEST_F(LogFileTest, WriteLineAddsNoLineEnd) {
  LogFile log(P("log.txt"), false, false);
  log.writeLine("abc");
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "abc");
}

TEST_F(LogFileTest, DisabledLogCreatesNoFile) {
  LogFile log(P("log.txt"), false, true);
  EXPECT_FALSE(log.enabled());
  log << "never" << 1 << std::endl;
  log.writeLine("never");
  EXPECT_FALSE(Exists(T("log.txt")));
}

TEST_F(LogFileTest, ALogThatCannotBeOpenedLosesItsLinesQuietly) {
  // Opening creates a file but no parent folder, so this open fails and later writes are dropped.
  LogFile in_missing_folder(P("missing/log.txt"), false, false);
  in_missing_folder << "lost" << std::endl;
  EXPECT_FALSE(Exists(T("missing")));

  LogFile on_a_folder(path::fromUnixyPath(tmp_.path()), false, false);
  on_a_folder << "lost" << std::endl;
  on_a_folder.writeLine("lost");
}

TEST_F(LogFileTest, APlantedLinkIsNotWrittenThrough) {
  WriteFile(T("elsewhere.txt"), "precious\n");
  ASSERT_EQ(symlink(T("elsewhere.txt").c_str(), T("log.txt").c_str()), 0);
  // The dangling link matters because an open that followed it would create missing.txt through
  // O_CREAT.
  ASSERT_EQ(symlink(T("missing.txt").c_str(), T("dangling.txt").c_str()), 0);
  for (const char* name : {"log.txt", "dangling.txt"}) {
    SCOPED_TRACE(name);
    for (bool append : {false, true}) {
      LogFile log(P(name), append, false);
      log << "lost" << std::endl;
      log.writeLine("lost");
    }
  }
  EXPECT_EQ(ReadFile(T("elsewhere.txt")), "precious\n");
  EXPECT_FALSE(Exists(T("missing.txt")));
}

// The last run's log is replaced by a new file, not cut down in place: a
// hard link to it keeps what that run wrote. A name planted where the new
// file is staged is neither followed nor removed; the log is then cut down
// in place, as before.
TEST_F(LogFileTest, ANewLogReplacesTheLastRunsFileUnlessItsStagingNameIsTaken) {
  WriteFile(T("nativelog.txt"), "from the last run\n");
  ASSERT_EQ(link(T("nativelog.txt").c_str(), T("kept.txt").c_str()), 0);
  {
    LogFile log(P("nativelog.txt"), false, false);
    log << "this run" << std::endl;
  }
  EXPECT_EQ(ReadFile(T("nativelog.txt")), kBom + "this run\n");
  EXPECT_EQ(ReadFile(T("kept.txt")), "from the last run\n");

  WriteFile(T("elsewhere.txt"), "precious\n");
  const std::string staged = T("nativelog.txt") + "." + std::to_string(getpid()) + ".new";
  ASSERT_EQ(symlink(T("elsewhere.txt").c_str(), staged.c_str()), 0);
  {
    LogFile log(P("nativelog.txt"), false, false);
    log << "next run" << std::endl;
  }
  EXPECT_EQ(ReadFile(T("nativelog.txt")), kBom + "next run\n");
  EXPECT_EQ(ReadFile(T("elsewhere.txt")), "precious\n");
  struct stat st;
  EXPECT_EQ(lstat(staged.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LogFileTest, ALogStillOpenInAnotherProcessIsAppendedToNotTruncated) {
  WriteFile(T("log.txt"), "the running updater's lines\n");
  // The lock another process's open log holds.
  const int other = open(T("log.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // An flock belongs to the open file description, so this separate open conflicts with the log's
  // own, just as one in another process would.
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  {
    LogFile second(P("log.txt"), false, false);
    second << "second start" << std::endl;
  }
  EXPECT_EQ(ReadFile(T("log.txt")), "the running updater's lines\n" + kBom + "second start\n");

  // Closing the only descriptor that holds the lock releases it, so the third log gets the lock
  // and truncates.
  close(other);
  LogFile third(P("log.txt"), false, false);
  EXPECT_EQ(ReadFile(T("log.txt")), kBom);
}

}  // namespace

}  // namespace velkor::filesystem

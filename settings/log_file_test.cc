/*
 * Runs LogFile against real files in a temporary folder and compares their exact bytes. Most
 * checks read the file while the log is still open, so they pass only if the data was flushed and
 * not just buffered. The later tests cover a log that is disabled and one that cannot be opened.
 */
#include "settings/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "filesystem/path.h"
#include "testing/temp_dir.h"

namespace {

using velkor::filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

// Kept as a string of its own: in a literal such as "\xBFfirst" the "f" would be read as part of
// the hex escape.
const std::string kBom = "\xEF\xBB\xBF";

// lstat does not follow links, so even a dangling link counts as existing.
bool Exists(const std::string& text) {
  struct stat st;
  return lstat(text.c_str(), &st) == 0;
}

class LogFileTest : public ::testing::Test {
 protected:
  path P(const std::string& relative) const { return path::fromUnixyPath(tmp_ / relative); }
  std::string T(const std::string& relative) const { return tmp_ / relative; }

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
    // The inner scope closes the first log before the second one opens the same file.
    LogFile first(P("log.txt"), false, false);
    first << "run one" << std::endl;
  }
  LogFile second(P("log.txt"), true, false);
  second << "run two" << std::endl;
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "run one\n" + kBom + "run two\n");
}

TEST_F(LogFileTest, ItemsAreWrittenAsTheLineConventionSays) {
  LogFile log(P("log.txt"), false, false);
  // The two bools come out as "10", and only the path holding a blank is quoted.
  log << "Launcher ended with " << 42 << ", " << -7 << ", " << true << false << ", "
      << std::string("text") << ", " << path::fromUnixyPath("/a b/c") << " "
      << path::fromUnixyPath("/x") << std::endl;
  log << 3u << std::endl;
  EXPECT_EQ(ReadFile(T("log.txt")),
            kBom + "Launcher ended with 42, -7, 10, text, '/a b/c' /x\n3\n");
}

TEST_F(LogFileTest, EveryItemIsOnDiskAtOnce) {
  LogFile log(P("log.txt"), false, false);
  // Stops the chain before its line end. The returned LogLine keeps a reference to the log, so the
  // log must outlive it.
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
  // The third argument disables the log; the second, append, is false here.
  LogFile log(P("log.txt"), false, true);
  EXPECT_FALSE(log.enabled());
  log << "never" << 1 << std::endl;
  log.writeLine("never");
  EXPECT_FALSE(Exists(T("log.txt")));
}

TEST_F(LogFileTest, ALogThatCannotBeOpenedLosesItsLinesQuietly) {
  // The parent folder does not exist and must not be created by the log.
  LogFile in_missing_folder(P("missing/log.txt"), false, false);
  in_missing_folder << "lost" << std::endl;
  EXPECT_FALSE(Exists(T("missing")));

  // A folder cannot be opened for writing. There is no content to compare, so this part passes
  // when both ways of writing simply return.
  LogFile on_a_folder(path::fromUnixyPath(tmp_.path()), false, false);
  on_a_folder << "lost" << std::endl;
  on_a_folder.writeLine("lost");
}

}  // namespace

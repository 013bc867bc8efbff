#include "filesystem/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ios>
#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "testing/temp_dir.h"

namespace velkor::filesystem {

namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

// The expected log texts begin with these three bytes, so a log to which nothing was written reads
// back as kBom alone.
const std::string kBom = "\xEF\xBB\xBF";

bool Exists(const std::string& text) {
  struct stat st;
  return lstat(text.c_str(), &st) == 0;
}

// The temporary path is used as given, with its own links unresolved, so tests that compare
// resolved paths call realpath themselves.
class FileTest : public ::testing::Test {
 protected:
  path P(const std::string& relative) const { return path::fromUnixyPath(tmp_ / relative); }
  std::string T(const std::string& relative) const { return tmp_ / relative; }

  velkor::testing::TempDir tmp_;
};

TEST_F(FileTest, OpenFileMapsTheModeFlags) {
  using std::ios_base;
  struct Case {
    const char* name;
    ios_base::openmode mode;
    bool opens_existing;
    const char* existing_after;  // "oldold" written over with "new"
    bool creates;
  };
  // The file holds oldold and new is written. Truncating leaves new, appending gives oldoldnew,
  // and in|out overwrites from the start, giving newold. ate only moves the start to the end: with
  // out alone the file is already cut, with in|out the text is added. The last two sets are
  // refused, so the file stays as it was.
  const Case cases[] = {
      {"w", ios_base::out, true, "new", true},
      {"w trunc", ios_base::out | ios_base::trunc, true, "new", true},
      {"a", ios_base::out | ios_base::app, true, "oldoldnew", true},
      {"a alone", ios_base::app, true, "oldoldnew", true},
      {"r", ios_base::in, true, "oldold", false},
      {"r+", ios_base::in | ios_base::out, true, "newold", false},
      {"w+", ios_base::in | ios_base::out | ios_base::trunc, true, "new", true},
      {"a+", ios_base::in | ios_base::out | ios_base::app, true, "oldoldnew", true},
      {"a+ without out", ios_base::in | ios_base::app, true, "oldoldnew", true},
      {"wb", ios_base::out | ios_base::binary, true, "new", true},
      {"ab", ios_base::out | ios_base::binary | ios_base::app, true, "oldoldnew", true},
      {"rb", ios_base::in | ios_base::binary, true, "oldold", false},
      {"r+b", ios_base::in | ios_base::out | ios_base::binary, true, "newold", false},
      {"w+b", ios_base::in | ios_base::out | ios_base::trunc | ios_base::binary, true, "new", true},
      {"a+b", ios_base::in | ios_base::app | ios_base::binary, true, "oldoldnew", true},
      {"w at end", ios_base::out | ios_base::ate, true, "new", true},
      {"r+ at end", ios_base::in | ios_base::out | ios_base::ate, true, "oldoldnew", false},
      {"trunc with app", ios_base::out | ios_base::trunc | ios_base::app, false, "oldold", false},
      {"in with trunc", ios_base::in | ios_base::trunc, false, "oldold", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(T("existing"), "oldold");
    File existing(P("existing"));
    // True even for the refused flag sets, since openFile gives false only for a folder; good() on
    // the next line tells whether the stream opened.
    EXPECT_TRUE(existing.openFile(c.mode));
    EXPECT_EQ(existing.good(), c.opens_existing);
    existing.write("new", 3);
    existing.close();
    EXPECT_EQ(ReadFile(T("existing")), c.existing_after);

    // Removes what the previous round may have created; in the first round there is nothing to
    // remove and the result does not matter.
    unlink(T("missing").c_str());
    File missing(P("missing"));
    EXPECT_TRUE(missing.openFile(c.mode));
    missing.close();
    EXPECT_EQ(Exists(T("missing")), c.creates);
  }
}

TEST_F(FileTest, OpenFileRefusesAFolderAndLosesWritesToAMissingOne) {
  mkdir(T("dir").c_str(), 0755);
  File dir(P("dir"));
  EXPECT_FALSE(dir.openFile(std::ios_base::out | std::ios_base::binary));
  EXPECT_FALSE(dir.good());
  dir.write("x", 1);
  dir.flush();

  File lost(P("missing/file"));
  EXPECT_TRUE(lost.openFile(std::ios_base::out | std::ios_base::binary));
  EXPECT_FALSE(lost.good());
  // The stream failed to open, so the byte is dropped without a report, and the missing folder is
  // not created for it.
  lost.write("x", 1);
  lost.flush();
  EXPECT_FALSE(Exists(T("missing")));
}

TEST_F(FileTest, QueriesDoNotFollowAFinalLink) {
  WriteFile(T("file"), "");
  mkdir(T("dir").c_str(), 0755);
  symlink("file", T("file-link").c_str());
  symlink("dir", T("dir-link").c_str());
  struct Case {
    const char* name;
    bool exist, is_file, is_directory;
  };
  // The name is also the path. Both links exist yet are neither file nor folder, and a path below
  // a regular file answers false like a missing one.
  const Case cases[] = {
      {"file", true, true, false},       {"dir", true, false, true},
      {"file-link", true, false, false}, {"dir-link", true, false, false},
      {"missing", false, false, false},  {"file/below", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f(P(c.name));
    EXPECT_EQ(f.exist(), c.exist);
    EXPECT_EQ(f.isFile(), c.is_file);
    EXPECT_EQ(f.isDirectory(), c.is_directory);
  }
}

TEST_F(FileTest, MkDirsAndRemove) {
  WriteFile(T("file"), "x");
  EXPECT_TRUE(File(P("a/b/c")).mkDirs());
  EXPECT_TRUE(Exists(T("a/b/c")));
  chmod(T("a").c_str(), 0700);
  // An existing folder counts as made, for mkDirs and mkDir alike, and keeps its mode: 0700 must
  // still be there afterwards.
  EXPECT_TRUE(File(P("a")).mkDirs());
  EXPECT_TRUE(File(P("a")).mkDir());
  struct stat st;
  stat(T("a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(File(P("file")).mkDirs());
  EXPECT_FALSE(File(P("x/y")).mkDir());
  EXPECT_TRUE(File(P("x")).mkDir());

  WriteFile(T("a/b/c/d"), "");
  EXPECT_TRUE(File(P("a")).remove());
  EXPECT_FALSE(Exists(T("a")));
  EXPECT_TRUE(File(P("a")).remove());
}

TEST_F(FileTest, JoinsAndAbsolutePaths) {
  File parent(P("dir"));
  EXPECT_EQ(File(parent, path::fromUnixyPath("a/b")).path, P("dir/a/b"));
  EXPECT_EQ(File(parent, path::fromUnixyPath("/etc/x")).path, path::fromUnixyPath("/etc/x"));
  EXPECT_EQ(File(parent, std::string("c")).path, P("dir/c"));
  File copy(parent);
  EXPECT_EQ(copy.path, parent.path);

  WriteFile(T("real/file"), "");
  symlink("real/file", T("link").c_str());
  // getAbsolutePath resolves the final link and any link above the temporary folder, so the
  // expected value has to come from realpath too.
  char* real = realpath(T("real/file").c_str(), nullptr);
  EXPECT_EQ(File(P("link")).getAbsolutePath(), path::fromUnixyPath(real));
  free(real);
  const path missing = path::fromUnixyPath("no/such/place");
  EXPECT_EQ(File(missing).getAbsolutePath(), missing);
}

TEST_F(FileTest, CopyNeedsAtLeastOneByte) {
  WriteFile(T("source"), "content");
  WriteFile(T("dest"), "older and longer");
  EXPECT_TRUE(File(P("source")).copy(File(P("dest"))));
  EXPECT_EQ(ReadFile(T("dest")), "content");

  WriteFile(T("empty"), "");
  // Inserting a stream buffer that yields no byte sets the fail bit, so copying an empty file
  // reports false. The target was opened before that, which is why empty-copy exists all the same.
  EXPECT_FALSE(File(P("empty")).copy(File(P("empty-copy"))));
  EXPECT_TRUE(Exists(T("empty-copy")));
  EXPECT_EQ(ReadFile(T("empty-copy")), "");

  EXPECT_FALSE(File(P("missing")).copy(File(P("from-missing"))));
  EXPECT_FALSE(File(P("source")).copy(File(P("no/folder"))));
}

TEST_F(FileTest, MoveOnOneDevice) {
  WriteFile(T("from"), "x");
  velkor::filesystem::LogFile log(P("log.txt"), false, false);
  EXPECT_TRUE(File(P("from")).move(File(P("to")), log));
  EXPECT_EQ(ReadFile(T("to")), "x");
  EXPECT_FALSE(File(P("from")).move(File(P("again")), log));
  EXPECT_EQ(ReadFile(T("log.txt")), kBom);
}

TEST_F(FileTest, MoveAcrossDevicesLogsAndFails) {
  struct stat here, shm;
  if (stat("/dev/shm", &shm) != 0 || stat(tmp_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not another device here";
  }
  WriteFile(T("from"), "x");
  const std::string destination = "/dev/shm/velkor-move-" + std::to_string(getpid());
  velkor::filesystem::LogFile log(P("log.txt"), false, false);
  EXPECT_FALSE(File(P("from")).move(File(path::fromUnixyPath(destination)), log));
  EXPECT_FALSE(Exists(destination));
  EXPECT_EQ(ReadFile(T("from")), "x");
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "Cannot move " + T("from") +
                                        " because it is on a different device than " + destination +
                                        "\n");
}

class LaunchTest : public FileTest {
 protected:
  void SetUp() override {
    // Writes its working directory and its arguments, one a line, after a
    // pause, so that only a caller that waits sees the output.
    WriteFile(T("run.sh"),
              "#!/bin/sh\nsleep 0.3\nout=\"$1\"; shift\npwd > \"$out\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n");
    chmod(T("run.sh").c_str(), 0755);
    mkdir(T("work").c_str(), 0755);
    // The script's output is compared with this text, so links in the path are resolved first; the
    // string takes a copy before the buffer is freed.
    char* real = realpath(T("work").c_str(), nullptr);
    work_ = real;
    free(real);
  }

  std::string work_;
};

TEST_F(LaunchTest, RunsWithArgumentsInTheWorkingDirectoryAndWaits) {
  velkor::filesystem::LogFile log(P("log.txt"), false, false);
  const std::vector<std::string> arguments = {T("out.txt"), "two words", "$HOME;*", ""};
  EXPECT_TRUE(File(P("run.sh")).launchApplication(arguments, work_, true, log));
  EXPECT_EQ(ReadFile(T("out.txt")), work_ + "\ntwo words\n$HOME;*\n\n");
  EXPECT_EQ(ReadFile(T("log.txt")),
            kBom + "Launch directory " + work_ + "\nLaunch file: " + T("run.sh") + "\n");
}

TEST_F(LaunchTest, RelativeProgramIsFoundFromTheCallersDirectory) {
  char* before = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  velkor::filesystem::LogFile log(P("log.txt"), false, false);
  bool started =
      File(path::fromUnixyPath("run.sh")).launchApplication({T("out.txt"), "x"}, work_, true, log);
  EXPECT_EQ(chdir(before), 0);
  free(before);
  EXPECT_TRUE(started);
  EXPECT_EQ(ReadFile(T("out.txt")), work_ + "\nx\n");
}

TEST_F(LaunchTest, WithoutAWorkingDirectoryTheCurrentOneIsKept) {
  char* cwd = getcwd(nullptr, 0);
  velkor::filesystem::LogFile log(P("log.txt"), false, false);
  EXPECT_TRUE(File(P("run.sh")).launchApplication({T("out.txt")}, "", true, log));
  EXPECT_EQ(ReadFile(T("out.txt")), std::string(cwd) + "\n");
  EXPECT_EQ(ReadFile(T("log.txt")), kBom + "Launch file: " + T("run.sh") + "\n");
  free(cwd);
}

TEST_F(LaunchTest, AProgramThatCannotStartGivesFalseAndTwoLines) {
  WriteFile(T("not-executable"), "#!/bin/sh\n");
  chmod(T("not-executable").c_str(), 0644);
  struct Case {
    const char* name;
    std::string directory;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "", "No such file or directory"},
      {"not-executable", "", "Permission denied"},
      {"run.sh", T("no-such-folder"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(T("log.txt").c_str());
    {
      velkor::filesystem::LogFile log(P("log.txt"), false, false);
      EXPECT_FALSE(File(P(c.name)).launchApplication({T("out.txt")}, c.directory, true, log));
    }
    std::string expected = kBom;
    if (!c.directory.empty()) expected += "Launch directory " + c.directory + "\n";
    expected += "Launch file: " + T(c.name) + "\nposix_spawn failed\n" + c.reason + "\n";
    EXPECT_EQ(ReadFile(T("log.txt")), expected);
    EXPECT_FALSE(Exists(T("out.txt")));
  }
}

}  // namespace

}  // namespace velkor::filesystem

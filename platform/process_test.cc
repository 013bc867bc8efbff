/*
 * Starts small shell scripts from a temporary folder through the functions of process.h and judges
 * them by exit status, error text and the files the scripts leave behind. Script() makes each
 * runnable program. A successful replacement would end the test run itself, so it happens in a
 * forked child; a failed one returns and is tested in place.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace velkor::platform {
namespace {

using filesystem::path;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The "#!/bin/sh" line lets execve run the file directly, and mode 0755 gives it the execute bit
// that execve demands.
path Script(const TempDir& temp, const std::string& name, const std::string& body) {
  WriteFile(temp / name, "#!/bin/sh\n" + body);
  chmod((temp / name).c_str(), 0755);
  return path::fromUnixyPath(temp / name);
}

TEST(ProcessTest, RunsInTheFolderWithLiteralArgumentsAndReportsTheStatus) {
  TempDir temp;
  mkdir((temp / "work").c_str(), 0755);
  // `out` is relative, so it lands in "work" only if the child changed folder first. One argument
  // per line shows splitting or expansion: "a b" must stay one line and "$(id)" must stay text.
  const path program = Script(temp, "p",
                              "pwd > out\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> out; done\n"
                              "exit 3\n");
  std::string error;
  const int status =
      runProcess(program, {"a b", "$(id)", "--x"}, path::fromUnixyPath(temp / "work"), error);
  EXPECT_EQ(status, 3);
  // The inherited PWD does not name the new folder, so the shell's pwd prints the physical path;
  // realpath resolves symbolic links to match. It allocates its result, hence the free.
  char* real = realpath((temp / "work").c_str(), nullptr);
  EXPECT_EQ(ReadFile(temp / "work/out"), std::string(real) + "\na b\n$(id)\n--x\n");
  free(real);
}

TEST(ProcessTest, SignalAndStartFailures) {
  TempDir temp;
  std::string error;
  // The script sends itself SIGTERM, number 15, so wait_for returns 128 + 15 = 143.
  EXPECT_EQ(runProcess(Script(temp, "k", "kill -TERM $$\n"), {}, path(), error), 128 + 15);

  struct Case {
    const char* name;
    path program;
  };
  // Not made executable, unlike the files of Script(), so execve itself must refuse it.
  WriteFile(temp / "plain", "#!/bin/sh\n");
  const Case cases[] = {
      {"missing", path::fromUnixyPath(temp / "missing")},
      {"not executable", path::fromUnixyPath(temp / "plain")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error.clear();
    EXPECT_EQ(runProcess(c.program, {}, path(), error), -1);
    EXPECT_NE(error.find(c.program.toUnixyPath()), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(startDetachedProcess(c.program, {}, error));
    // This text crosses two pipes: spawn reports errno to the intermediate child, which writes the
    // message to the caller.
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProcessTest, DetachedProcessRunsInASessionOfItsOwn) {
  TempDir temp;
  const std::string out = temp / "out";
  // Field 6 of /proc/<pid>/stat is the session; the script's name has no blank.
  const path program = Script(temp, "d",
                              "cut -d' ' -f6 /proc/$$/stat > \"$1.tmp\"\n"
                              "printf '%s\\n' \"$2\" >> \"$1.tmp\"\n"
                              "mv \"$1.tmp\" \"$1\"\n");
  std::string error;
  ASSERT_TRUE(startDetachedProcess(program, {out, "x y"}, error)) << error;
  // It is not our child, so there is nothing to wait on but its output.
  for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; ++i) {
    // Waits at most 500 times 10 ms, about five seconds. The script renames its finished ".tmp"
    // file to this name, so once the file exists both lines are complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = ReadFile(out);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(std::stol(text.substr(0, text.find('\n'))), static_cast<long>(getsid(0)));
  EXPECT_EQ(text.substr(text.find('\n') + 1), "x y\n");
}

// A descriptor opened without close-on-exec, as a library might leave one.
int OpenInheritable(const std::string& file) {
  return open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
}

TEST(ProcessTest, ReplaceKeepsTheProcessAndItsStatusAndClosesDescriptors) {
  TempDir temp;
  const int fd = OpenInheritable(temp / "held");
  // Descriptors 0 to 2 stay open across the exec, so the check means something only from 3 up.
  ASSERT_GE(fd, 3);
  const path program = Script(temp, "p",
                              "echo $$ > \"$1/pid\"\n"
                              "if [ -e /proc/self/fd/" +
                                  std::to_string(fd) +
                                  " ]; then echo open; else echo closed; fi"
                                  " > \"$1/fd\"\n"
                                  "exit 7\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    replaceProcess(program, {temp.path()}, error);
    // Reached only when the exec failed; 99 cannot be confused with the script's 7.
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // An exec keeps the process id, so the script's $$ must be the id fork returned.
  EXPECT_EQ(ReadFile(temp / "pid"), std::to_string(child) + "\n");
  EXPECT_EQ(ReadFile(temp / "fd"), "closed\n");

  // A started program does not inherit it either.
  const int held = OpenInheritable(temp / "held");
  std::string error;
  // The script still tests the number written into it. Since open hands out the lowest free
  // descriptor, `held` is expected to reuse the one just closed.
  EXPECT_EQ(runProcess(program, {temp.path()}, path(), error), 7);
  close(held);
  EXPECT_EQ(ReadFile(temp / "fd"), "closed\n");
}

TEST(ProcessTest, ReplaceReportsAProgramThatCannotStart) {
  TempDir temp;
  std::string error;
  replaceProcess(path::fromUnixyPath(temp / "missing"), {}, error);
  EXPECT_NE(error.find("cannot start " + temp / "missing" + ": "), std::string::npos) << error;
}

}  // namespace
}  // namespace velkor::platform

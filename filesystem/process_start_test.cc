/*
 * Runs small shell scripts through start() and checks what reaches them, and which errno value
 * comes back when a program cannot be started. Script() writes a runnable file into a temporary
 * folder, start() launches it and WaitFor() reaps it. The output files are compared only after
 * that wait, when the script has written everything.
 */
#include "filesystem/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "filesystem/unique_fd.h"
#include "testing/temp_dir.h"

namespace velkor::filesystem {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Script(const TempDir& temp, const std::string& name, const std::string& body) {
  WriteFile(temp / name, "#!/bin/sh\n" + body);
  chmod((temp / name).c_str(), 0755);
  return temp / name;
}

// Retries when a signal interrupts the wait. A child killed by a signal gives -1, which no exit
// status (0 to 255) can equal.
int WaitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessStartTest, RedirectsStreamsInTheFolderWithTheEnvironmentAndNoOtherDescriptor) {
  TempDir temp;
  mkdir((temp / "work").c_str(), 0755);
  // Far above anything the shell opens for itself, and not close-on-exec.
  unique_fd stray(fcntl(unique_fd(::open("/dev/null", O_RDONLY)).get(), F_DUPFD, 200));
  ASSERT_GE(stray.get(), 200);
  // The "leaked" and "ours" lines appear on standard output only when something slipped through,
  // so the exact comparison of that file below fails on either.
  const std::string program =
      Script(temp, "p",
             "read line\n"
             "printf 'in=%s dir=%s env=%s arg=%s\\n' \"$line\" \"$(pwd)\" \"$ONLY\" \"$1\"\n"
             "echo problem >&2\n"
             "[ -e /proc/$$/fd/" +
                 std::to_string(stray.get()) +
                 " ] && echo leaked\n"
                 "[ -z \"$PROCESS_START_TEST_OURS\" ] || echo ours\n"
                 "exit 0\n");
  unique_fd input_read, input_write;
  ASSERT_TRUE(make_pipe(input_read, input_write));
  // Marked close-on-exec, yet they reach the script: dup2 in the child makes copies on 1 and 2
  // without that flag.
  unique_fd output(::open((temp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  unique_fd errors(::open((temp / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  process_options options;
  options.working_directory = temp / "work";
  options.input = input_read.get();
  options.output = output.get();
  options.errors = errors.get();
  options.environment = std::vector<std::string>{"ONLY=one value"};
  // Ours, but not in the environment given.
  setenv("PROCESS_START_TEST_OURS", "1", 1);
  const process_start process(program, {"a $(b)"}, std::move(options));
  int error = 0;
  const pid_t child = process.start(error);
  unsetenv("PROCESS_START_TEST_OURS");
  ASSERT_GT(child, 0) << error;
  // The child holds its own copy as standard input.
  input_read.reset();
  ASSERT_EQ(write(input_write.get(), "hello\n", 6), 6);
  input_write.reset();
  EXPECT_EQ(WaitFor(child), 0);
  // The given environment has no PWD, so the shell works out its folder itself and prints it with
  // symbolic links resolved.
  char* real = realpath((temp / "work").c_str(), nullptr);
  EXPECT_EQ(ReadFile(temp / "out"),
            "in=hello dir=" + std::string(real) + " env=one value arg=a $(b)\n");
  free(real);
  EXPECT_EQ(ReadFile(temp / "err"), "problem\n");
}

TEST(ProcessStartTest, ReportsWhatKeepsAProgramFromStarting) {
  TempDir temp;
  WriteFile(temp / "plain", "#!/bin/sh\n");
  const std::string runnable = Script(temp, "ok", "exit 0\n");
  struct Case {
    const char* name;
    std::string program;
    std::string directory;
    int error;
  };
  // The last program can run, so its ENOENT comes from entering the folder, before the exec.
  const Case cases[] = {
      {"missing program", temp / "missing", "", ENOENT},
      {"not executable", temp / "plain", "", EACCES},
      {"missing folder", runnable, temp / "nowhere", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_options options;
    options.working_directory = c.directory;
    const process_start process(c.program, {}, std::move(options));
    int error = 0;
    EXPECT_EQ(process.start(error), -1);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace velkor::filesystem

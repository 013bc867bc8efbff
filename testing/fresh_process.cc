#include "testing/fresh_process.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

extern char** environ;

namespace velkor::testing {
namespace {

constexpr char kChildFlag[] = "--velkor_fresh_child=";
// The exit status of a child that could not start or switch users.
constexpr int kNotStarted = 255;

std::map<std::string, FreshChild>& Children() {
  static std::map<std::string, FreshChild> children;
  return children;
}

// The arguments as the program got them: gtest has taken its own flags out
// of argv by the time its environments are set up.
std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// Set up before the first test: in a fresh child, runs the child instead
// of the tests. Its arguments follow the flag: the user and group ids, then
// the child's own.
class FreshChildDispatch : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::vector<std::string> args = CommandLine();
    const auto flag = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
      return arg.rfind(kChildFlag, 0) == 0;
    });
    if (flag == args.end()) return;
    int result = kNotStarted;
    const auto child = Children().find(flag->substr(sizeof kChildFlag - 1));
    if (child != Children().end() && args.end() - flag >= 3) {
      const uid_t uid = static_cast<uid_t>(std::strtoul(flag[1].c_str(), nullptr, 10));
      const gid_t gid = static_cast<gid_t>(std::strtoul(flag[2].c_str(), nullptr, 10));
      if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
        result = std::min(child->second({flag + 3, args.end()}) & 0xff, kNotStarted - 1);
    }
    std::fflush(nullptr);
    // Through exit(), so that a sanitizer's verdict still sets the status.
    std::exit(result);
  }
};

[[maybe_unused]] ::testing::Environment* const kDispatch =
    ::testing::AddGlobalTestEnvironment(new FreshChildDispatch);

}  // namespace

bool RegisterFreshChild(const char* name, FreshChild body) {
  Children()[name] = body;
  return true;
}

int RunFreshChildAs(const TestUser& user, const std::string& name,
                    const std::vector<std::string>& args) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (test == nullptr || length <= 0) return -1;
  program[length] = '\0';
  // The filter names the running test, so that the copy sets up its
  // environments (a copy with no test to run would not).
  std::vector<std::string> words = {
      program, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
      kChildFlag + name, std::to_string(user.uid), std::to_string(user.gid)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Without gtest's settings: sharding could leave the copy without its
  // test, a report file would be overwritten.
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "GTEST_", 6) != 0) envp.push_back(*variable);
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Nothing but async-signal-safe calls between the fork and the exec.
    execve(program, argv.data(), envp.data());
    _exit(kNotStarted);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == kNotStarted ? -1 : code;
}

}  // namespace velkor::testing

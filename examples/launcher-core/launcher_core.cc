// A sample launcher core. It shows what the bootstrap hands over and checks
// that the installed Java runtime starts; a real core would run the launcher
// here instead. Build it with hidden visibility so that only the four
// functions of the interface header are exported.

#include <errno.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "plugin/launcher_core_abi.h"

extern char** environ;

namespace {

// The bootstrap's strings live only during each call, so they are copied.
struct BootstrapInfo {
  std::string version = "(not given)";
  std::string build_id = "(not given)";
  std::string build_time = "(not given)";
  std::string credits;
  bool credits_given = false;
};

BootstrapInfo& info() {
  static BootstrapInfo instance;
  return instance;
}

std::string orNone(const char* text) {
  if (text == nullptr) return "(null)";
  if (*text == '\0') return "(none)";
  return text;
}

// The number of entries in the credits' "libraries" array, or a note when the
// document is missing or unreadable.
std::string describeCredits(const BootstrapInfo& bootstrap) {
  if (!bootstrap.credits_given) return "(not given)";
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  std::string errors;
  const char* begin = bootstrap.credits.data();
  try {
    if (!reader->parse(begin, begin + bootstrap.credits.size(), &document, &errors) ||
        !document.isObject() || !document["libraries"].isArray()) {
      return "(unreadable)";
    }
    return std::to_string(document["libraries"].size());
  } catch (const std::exception&) {
    return "(unreadable)";
  }
}

bool isRegularFile(const char* path) {
  struct stat status;
  return path != nullptr && ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Runs `java -version` and waits: 0 when it succeeded, the exit status when
// it failed, 128 + the signal when it was killed, 1 when it could not start.
int runJavaVersion(const char* java) {
  char* const child_argv[] = {const_cast<char*>(java), const_cast<char*>("-version"), nullptr};
  pid_t child = 0;
  const int spawn_error = posix_spawn(&child, java, nullptr, nullptr, child_argv, environ);
  if (spawn_error != 0) {
    std::fprintf(stderr, "launcher core: cannot start %s: %s\n", java, std::strerror(spawn_error));
    return 1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "launcher core: lost %s: %s\n", java, std::strerror(errno));
      return 1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

extern "C" {

int GetABIVersion(void) { return LAUNCHER_CORE_ABI_VERSION; }

void SetBootstrapVersionInfo(const char* version, const char* buildId, const char* buildTime) {
  BootstrapInfo& bootstrap = info();
  bootstrap.version = orNone(version);
  bootstrap.build_id = orNone(buildId);
  bootstrap.build_time = orNone(buildTime);
}

void SetBootstrapLicenseInfo(const char* credits) {
  BootstrapInfo& bootstrap = info();
  bootstrap.credits = credits != nullptr ? credits : "";
  bootstrap.credits_given = credits != nullptr;
}

int RunLauncher(const char* workDir, const char* javaPath, const char* lockDir, int argc,
                char** argv) {
  const BootstrapInfo& bootstrap = info();
  std::ostringstream banner;
  banner << "Tolvarine sample launcher core\n"
         << "bootstrap version: " << bootstrap.version << "\n"
         << "bootstrap build: " << bootstrap.build_id << ", built " << bootstrap.build_time << "\n"
         << "credited libraries: " << describeCredits(bootstrap) << "\n"
         << "work folder: " << orNone(workDir) << "\n"
         << "java executable: " << orNone(javaPath) << "\n"
         << "lock folder: " << orNone(lockDir) << "\n"
         << "arguments: " << (argv != nullptr ? argc : 0) << "\n";
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    banner << "  [" << i << "] " << orNone(argv[i]) << "\n";
  }
  const std::string text = banner.str();
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Java writes to the same terminal or file; the banner must come first.
  std::fflush(stdout);

  if (!isRegularFile(javaPath)) {
    std::printf("no Java executable at %s; not starting it\n", orNone(javaPath).c_str());
    std::fflush(stdout);
    return 0;
  }
  return runJavaVersion(javaPath);
}

}  // extern "C"

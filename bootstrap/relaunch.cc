#include "bootstrap/relaunch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "settings/command_line.h"
#include "settings/settings.h"

namespace velkor::bootstrap {

namespace {

constexpr const char* kRelaunchVariable = "TOLVARINE_RELAUNCHED";
constexpr const char* kAfterBootstrap = "bootstrap";
constexpr const char* kAfterComponents = "components";

}  // namespace

RelaunchKind takeRelaunchMark(std::string& note) {
  note.clear();
  // Read and cleared at the start, before any thread.
  const char* value = std::getenv(kRelaunchVariable);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return RelaunchKind::None;
  const std::string text = value;
  unsetenv(kRelaunchVariable);  // NOLINT(concurrency-mt-unsafe)
  const std::string own = ":" + std::to_string(::getpid());
  for (const auto& [name, kind] :
       {std::pair{kAfterBootstrap, RelaunchKind::AfterBootstrapUpdate},
        std::pair{kAfterComponents, RelaunchKind::AfterComponentUpdate}}) {
    if (text == name + own) return kind;
  }
  std::string shown = text.substr(0, 40);
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '?';
  note = std::string(kRelaunchVariable) + "=\"" + shown +
         "\" was not set by a relaunch of this process; it is ignored and this start updates as "
         "any other.";
  return RelaunchKind::None;
}

std::vector<std::string> relaunchArguments(const std::vector<std::string>& args, int givenCount) {
  std::vector<std::string> arguments;
  for (int i = 1; i < givenCount; ++i) {
    const std::string& item = args[i];
    if (settings::takesValue(item) && i + 1 < givenCount) {
      arguments.push_back(item);
      arguments.push_back(args[++i]);
    } else if (item != "--repair") {
      arguments.push_back(item);
    }
  }
  return arguments;
}

void relaunch(int givenCount, filesystem::LogFile& log, const settings::Settings& settings,
              RelaunchKind kind, std::string& reason) {
  log << "Bootstrap is relaunching because of an update." << std::endl;
  // The bundle's file, not this process's image: a bootstrap update has just
  // replaced it. Found from the folder of this start, since the image may
  // now lie in the old bundle that a bootstrap update switched out.
  const velkor::filesystem::path program = settings.appDir.parent_path() / "bin" / "tolvarine";
  // The process stays the same through the exec, so its id tells this mark
  // from one inherited through some other program's environment.
  const std::string mark =
      std::string(kind == RelaunchKind::AfterBootstrapUpdate ? kAfterBootstrap : kAfterComponents) +
      ":" + std::to_string(::getpid());
  // Set just before the exec, once no transfer runs: no thread of ours reads
  // the environment then.
  setenv(kRelaunchVariable, mark.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // What this instance printed must come before the new one's output; a
  // stream that cannot be written has nothing to lose.
  std::cout.flush();
  (void)std::fflush(nullptr);
  velkor::platform::replaceProcess(program, relaunchArguments(settings.args, givenCount), reason);
  unsetenv(kRelaunchVariable);  // NOLINT(concurrency-mt-unsafe)
  log << "Could not relaunch the bootstrap: " << reason << std::endl;
}

}  // namespace velkor::bootstrap

#pragma once

#include <string>
#include <vector>

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem
namespace velkor::settings {
class Settings;
}  // namespace velkor::settings

namespace velkor::bootstrap {

// How this start came about: started by the player, or relaunched by an
// instance that has just run the updater. The relaunched instance never
// relaunches again and never retries an update that instance already tried.
enum class RelaunchKind {
  None,
  // The updater replaced the bootstrap; the launcher and the runtime were
  // not tried yet.
  AfterBootstrapUpdate,
  // The updater brought the launcher and the runtime up to date.
  AfterComponentUpdate,
};

// Reads the relaunch mark from this process's environment and removes it, so
// that neither the updater nor the launcher core (nor anything they start)
// inherits it. Call once, before anything is started. The mark names the
// process it was set in ("components:<pid>"), and the relaunch keeps the
// process, so a mark with another process id (inherited from some other
// program's environment) is not honoured: None, with a line for the log in
// `note`.
RelaunchKind takeRelaunchMark(std::string& note);

// The arguments of the relaunched instance: args[1] to args[givenCount - 1]
// (the settings' list, whose work folder is absolute, since the new instance
// starts in the bundle), less every "--repair" that stands as an option: the
// repair is done. A "--repair" that is another option's value stays.
std::vector<std::string> relaunchArguments(const std::vector<std::string>& args, int givenCount);

// Replaces this process with the bundle's bootstrap (the bundle's file, which
// a bootstrap update has just replaced, not this process's image), marked as
// relaunched: same process, terminal and exit status. Returns only when that
// failed, after logging why; `reason` then holds it.
void relaunch(int givenCount, filesystem::LogFile& log, const settings::Settings& settings,
              RelaunchKind kind, std::string& reason);

}  // namespace velkor::bootstrap

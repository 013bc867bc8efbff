#include "bootstrap/failure_message.h"

#include "filesystem/log_file.h"
#include "platform/platform.h"

namespace velkor::bootstrap {

namespace {

std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

}  // namespace

std::string withCause(const std::string& message, const velkor::failure& failure,
                      const filesystem::LogFile& log) {
  std::string text = message + "\n\n";
  if (!failure.cause.empty()) text += "Cause: " + oneLine(failure.cause) + "\n";
  const std::string fix = velkor::fix_text(failure);
  if (!fix.empty()) text += "What to do: " + oneLine(fix) + "\n";
  return text + "Details are in " + log.path().toUnixyPath();
}

std::string withCause(const std::string& message, const std::string& cause,
                      const filesystem::LogFile& log) {
  std::string text = message + "\n\n";
  if (!cause.empty()) text += "Cause: " + oneLine(cause) + "\n";
  return text + "Details are in " + log.path().toUnixyPath();
}

velkor::failure failureOr(const std::optional<velkor::failure>& recorded,
                          const std::string& fallback) {
  if (recorded) return *recorded;
  return {velkor::failure_category::local_file, fallback, "",
          "Start again; when it fails again, the log below says where it stopped."};
}

void logIfNoDialogTool(filesystem::LogFile& log) {
  namespace platform = velkor::platform;
  if (!platform::hasDisplay() || !platform::findProgram("zenity").empty() ||
      !platform::findProgram("kdialog").empty())
    return;
  log << "No dialog tool found (zenity or kdialog): messages for the player go to standard "
         "error only."
      << std::endl;
}

}  // namespace velkor::bootstrap

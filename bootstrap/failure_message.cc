/*
 * Puts together the text of the box that ends a run and notes in the log when such a box can reach
 * standard error only.
 */
#include "bootstrap/failure_message.h"

#include "filesystem/log_file.h"
#include "platform/platform.h"

std::string withCause(const std::string& message, const std::string& cause, const LogFile& log) {
  std::string text = message + "\n\n";
  if (!cause.empty()) {
    text += "Cause: ";
    // "a\nb" becomes "a b"; a "\r\n" pair leaves two blanks.
    for (char c : cause) text += (c == '\n' || c == '\r') ? ' ' : c;
    text += "\n";
  }
  return text + "Details are in " + log.path().toUnixyPath();
}

void logIfNoDialogTool(LogFile& log) {
  namespace platform = velkor::platform;
  if (!platform::hasDisplay() || !platform::findProgram("zenity").empty() ||
      !platform::findProgram("kdialog").empty())
    return;
  log << "No dialog tool found (zenity or kdialog): messages for the player go to standard "
         "error only."
      << std::endl;
}

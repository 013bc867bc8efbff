#pragma once

#include <string>

class LogFile;

// The text of a message box that ends a run: `message` as it stands, then a
// blank line, the cause in one line and where the log is. An empty cause
// leaves only the log's place.
std::string withCause(const std::string& message, const std::string& cause, const LogFile& log);

// With a display but neither zenity nor kdialog, boxes reach standard error
// only, which a start from the desktop never shows: says so in the log.
void logIfNoDialogTool(LogFile& log);

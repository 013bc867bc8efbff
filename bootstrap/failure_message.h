#pragma once

#include <optional>
#include <string>

#include "failure/failure.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::bootstrap {

// The text of a message box that ends a run: `message` as it stands, then a
// blank line, the cause in one line, "What to do: " and the failure's fix,
// and where the log is.
std::string withCause(const std::string& message, const velkor::failure& failure,
                      const filesystem::LogFile& log);
// The same for a cause known only as text, without the fix line. An empty
// cause leaves only the log's place.
std::string withCause(const std::string& message, const std::string& cause,
                      const filesystem::LogFile& log);

// The failure recorded first in the run; when the failing step recorded
// none, `fallback`, which then names the step, and the log for its details.
velkor::failure failureOr(const std::optional<velkor::failure>& recorded,
                          const std::string& fallback);

// With a display but neither zenity nor kdialog, boxes reach standard error
// only, which a start from the desktop never shows: says so in the log.
void logIfNoDialogTool(filesystem::LogFile& log);

}  // namespace velkor::bootstrap

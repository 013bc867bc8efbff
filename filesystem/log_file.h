#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "filesystem/path.h"
#include "filesystem/unique_fd.h"

namespace velkor::filesystem {

class LogFile;

// One log line being written: the items after the first, then the line end.
// Returned by `log << first`; end the line with std::endl (a line feed and a
// flush), as in
//   log << "Cannot move " << from.toUnixyPath() << std::endl;
class LogLine {
 public:
  explicit LogLine(LogFile& log) : log_(log) {}

  // Strings as their bytes, numbers in decimal, bool as 1 or 0, a path by
  // its stream output (quoted when it holds a space), and anything else with
  // an ostream operator<<.
  template <typename T>
  LogLine& operator<<(const T& item);
  // std::endl (writes "\n" and flushes) or std::flush.
  LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&));

 private:
  LogFile& log_;
};

// The single diagnostic log: a UTF-8 file that starts with a byte-order mark,
// written line by line and flushed so that it is complete at every moment.
// A log that cannot be opened behaves as enabled and loses its writes; a
// disabled log creates no file and writes nothing. No lock: one thread.
//
// A line is a chain: the first item is written and flushed (only when
// enabled), the rest are written, and std::endl ends the line with "\n" and
// a flush.
//
// The file is never opened through a link at its path, so a link planted
// there is not written through. While a log is open it holds an exclusive
// flock on its file: a second process that opens the same log while the
// first still runs appends instead of truncating, so the first one's record
// survives.
class LogFile {
 public:
  // Truncates the file, or appends to it with `append`; either way a new
  // byte-order mark is written where this run starts.
  LogFile(const velkor::filesystem::path& path, bool append, bool disabled);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  virtual ~LogFile();

  // Writes `text` as it is (no line end is added) and flushes; nothing when
  // disabled.
  virtual void writeLine(const std::string& text);

  bool enabled() const { return enabled_; }
  const velkor::filesystem::path& path() const { return path_; }

  template <typename T>
  LogLine operator<<(const T& item) {
    writeItem(item);
    if (enabled_) flush();
    return LogLine(*this);
  }
  // A line with no items: only its end.
  LogLine operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    LogLine line(*this);
    line << manipulator;
    return line;
  }

 private:
  friend class LogLine;

  template <typename T>
  void writeItem(const T& item) {
    if (!enabled_) return;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      pending_ += std::string_view(item);
    } else {
      std::ostringstream text;
      text << item;
      pending_ += text.str();
    }
  }

  void writeManipulator(std::ostream& (*manipulator)(std::ostream&));
  // Hands what is pending to the file; lost when the file is not open.
  void flush();

  velkor::filesystem::path path_;
  bool enabled_;
  velkor::filesystem::unique_fd fd_;
  std::string pending_;
};

template <typename T>
LogLine& LogLine::operator<<(const T& item) {
  log_.writeItem(item);
  return *this;
}

inline LogLine& LogLine::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  log_.writeManipulator(manipulator);
  return *this;
}

}  // namespace velkor::filesystem

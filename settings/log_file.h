#pragma once

#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "filesystem/file.h"
#include "filesystem/path.h"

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
class LogFile {
 public:
  // Truncates the file, or appends to it with `append`; either way a new
  // byte-order mark is written where this run starts.
  LogFile(const velkor::filesystem::path& path, bool append, bool disabled)
      : file_(path), enabled_(!disabled) {
    if (!enabled_) return;
    std::ios_base::openmode mode = std::ios_base::out | std::ios_base::binary;
    if (append) mode |= std::ios_base::app;
    file_.openFile(mode);
    file_.write("\xEF\xBB\xBF", 3);
    file_.flush();
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  virtual ~LogFile() = default;

  // Writes `text` as it is (no line end is added) and flushes; nothing when
  // disabled.
  virtual void writeLine(const std::string& text) {
    if (!enabled_) return;
    file_.write(text);
    file_.flush();
  }

  bool enabled() const { return enabled_; }
  const velkor::filesystem::path& path() const { return file_.path; }

  template <typename T>
  LogLine operator<<(const T& item) {
    if (enabled_) {
      writeItem(item);
      file_.flush();
    }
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
      std::string_view text = item;
      file_.write(text.data(), text.size());
    } else {
      std::ostringstream text;
      text << item;
      file_.write(text.str());
    }
  }

  void writeManipulator(std::ostream& (*manipulator)(std::ostream&)) {
    if (!enabled_) return;
    std::ostringstream text;
    manipulator(text);
    file_.write(text.str());
    file_.flush();
  }

  File file_;
  bool enabled_;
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

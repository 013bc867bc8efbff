/*
 * Rewrites the text of a desktop entry so that its launch keys name a given bundle, and replaces
 * the entry on disk with the result. The text side touches no files: desktopEntryForBundle builds
 * the program and icon paths, and desktopEntryNaming walks the lines and swaps the values, escaped
 * by execValue and stringValue. The disk side, writeBundleDesktopEntry, reads the old entry
 * through folder descriptors, runs the text side, then creates, syncs and renames a new file. It
 * returns true both after a write and when there was nothing to do; error is set only along with
 * false.
 */
#include "platform/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "failure/error_text.h"
#include "filesystem/unique_fd.h"

namespace velkor::platform {
namespace {

using filesystem::unique_fd;

// A desktop entry is a few hundred bytes; a larger file is no entry of ours.
constexpr off_t kMaximumEntrySize = 64 * 1024;

// A value as the desktop entry format stores strings: backslash and the
// control characters that would end the line escaped.
std::string stringValue(const std::string& text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// The program as the one argument of an Exec line: plain paths as they are;
// others quoted, with the characters that are special inside the quotes
// escaped, and "%" doubled so that it is no field code.
std::string execValue(const std::string& program) {
  // An empty program is not plain, so it becomes a pair of quotes instead of an empty value.
  bool plain = !program.empty();
  for (const char c : program) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-", c));
  }
  if (plain) return program;
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // Two layers of escaping, in this order: the quoting above, then the string escaping of the
  // whole value. A dollar sign gets one backslash from the loop and ends with two in the file; a
  // backslash becomes two, then four.
  return stringValue(quoted + "\"");
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string errnoText(const std::string& what) { return what + ": " + velkor::error_text(errno); }

}  // namespace

std::string desktopEntryNaming(const std::string& entry, const std::string& program,
                               const std::string& icon) {
  std::string result;
  bool in_main_group = false;
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = entry.size();
    const std::string line = entry.substr(start, end - start);
    // On an unterminated last line this lands one past the size and ends the loop; after a final
    // newline it equals the size, so no extra empty line is made.
    start = end + 1;
    const std::string text = trimmed(line);
    if (!text.empty() && text[0] == '[') in_main_group = text == "[Desktop Entry]";
    const size_t equals = line.find('=');
    // The key is trimmed, so "TryExec = /x" matches and is written back without the spaces. A key
    // such as "Icon[de]" differs from "Icon" and its line is kept. For an empty line text[0] is
    // the terminating null, which is valid to read.
    const std::string key = in_main_group && text[0] != '#' && equals != std::string::npos
                                ? trimmed(line.substr(0, equals))
                                : std::string();
    if (key == "Exec")
      result += "Exec=" + execValue(program);
    else if (key == "TryExec")
      result += "TryExec=" + stringValue(program);
    else if (key == "Icon")
      result += "Icon=" + stringValue(icon);
    else
      result += line;
    if (!last) result += '\n';
  }
  return result;
}

std::string desktopEntryForBundle(const std::string& entry, const std::string& bundle) {
  return desktopEntryNaming(entry, bundle + "/bin/tolvarine",
                            bundle + "/share/icons/hicolor/scalable/apps/tolvarine.svg");
}

bool writeBundleDesktopEntry(const std::string& tree, const std::string& bundle,
                             std::string& error) {
  // Folder by folder from the tree, never through a link a release placed.
  unique_fd share(
      ::open((tree + "/share").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (share.get() < 0) return true;
  // O_NOFOLLOW checks only the last component of a path, so each step opens a single name relative
  // to the folder already held.
  unique_fd folder(
      ::openat(share.get(), "applications", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return true;
  const char* name = "tolvarine.desktop";
  // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG test below then turns it away.
  unique_fd old_entry(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (old_entry.get() < 0 || ::fstat(old_entry.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > kMaximumEntrySize)
    return true;
  std::string entry(static_cast<size_t>(info.st_size), '\0');
  if (::pread(old_entry.get(), entry.data(), entry.size(), 0) != info.st_size)
    return error = errnoText("cannot read " + tree + "/" + kBundleDesktopEntry), false;

  const std::string text = desktopEntryForBundle(entry, bundle);
  // The new values do not depend on the old ones, so a repeated call with the same bundle ends
  // here and leaves the file untouched.
  if (text == entry) return true;
  std::random_device random;
  std::string partial;
  unique_fd fd;
  // O_EXCL never opens an existing file; a name already taken gives EEXIST and a new random
  // suffix, and any other error ends the attempts.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    partial = std::string(name) + ".partial-" + std::to_string(random());
    fd.reset(::openat(folder.get(), partial.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid())
    return error = errnoText("cannot create a file beside " + tree + "/" + kBundleDesktopEntry),
           false;
  // The umask may have narrowed the mode at creation (077 leaves 0600), so fchmod sets 0644 again.
  // The sync comes before the rename so that the final name does not point at data not yet on
  // disk.
  const bool written =
      ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
  // Saved because closing the descriptor may change errno.
  const int write_error = errno;
  fd.reset();
  // The rename runs only after a complete write and stays within one folder, so a reader finds
  // either the whole old entry or the whole new one.
  if (!written || ::renameat(folder.get(), partial.c_str(), folder.get(), name) != 0) {
    errno = written ? errno : write_error;
    // Composed before the unlink, which could overwrite errno.
    error = errnoText("cannot write " + tree + "/" + kBundleDesktopEntry);
    ::unlinkat(folder.get(), partial.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace velkor::platform

#pragma once

#include <cstddef>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"

namespace velkor::filesystem {

class LogFile;

// One path bound to the POSIX filesystem and to a file stream on it. Queries
// answer false on any error; nothing throws. The stream is owned and closed
// on destruction; copying a File copies the path only (the copy's stream is
// closed). One thread at a time.
class File {
 public:
  File(const velkor::filesystem::path& path);  // NOLINT: a path is a File
  File(const File& other);
  // `child` joined to `parent`'s path; a child with a root replaces it.
  File(const File& parent, const velkor::filesystem::path& child);
  // The same with `child` in the Unixy form.
  File(const File& parent, const std::string& child);
  // Takes the other's path; this object's stream is closed.
  File& operator=(const File& other);
  ~File();

  bool exist() const;
  // The path itself, a final link not followed, is a regular file.
  bool isFile() const;
  // The path itself, a final link not followed, is a directory.
  bool isDirectory() const;
  bool mkDir() const;
  // With every missing parent.
  bool mkDirs() const;
  // With everything below it; links are removed, not followed.
  bool remove() const;

  // `mode` is a set of std::ios_base flags, mapped as std::fstream maps
  // them ("ab" for out|binary|app, "wb" for out|binary). False only when the
  // path is a directory; true does not mean the open succeeded, and writes
  // to a stream that failed to open are lost.
  bool openFile(std::ios_base::openmode mode);
  // Both do nothing when the path is a directory.
  void write(const char* data, std::size_t size);
  void write(const std::string& data) { write(data.data(), data.size()); }
  void flush();
  void close();
  // True while the stream is open and has not failed.
  bool good() const;

  // Copies the whole content into `destination` (created or truncated).
  // False when nothing could be copied, so an empty source gives false and
  // an empty destination.
  bool copy(const File& destination) const;
  // Renames; across devices logs "Cannot move ..." and fails (no copy).
  bool move(const File& destination, LogFile& log) const;
  // The absolute path with links resolved; the path itself when it cannot be
  // resolved (for example when it does not exist).
  velkor::filesystem::path getAbsolutePath() const;
  // Starts this file as a process with `arguments` (the program's name is
  // not among them), in `workingDirectory` unless it is empty, and waits for
  // its end when `wait` is set; it gets no descriptor of ours above standard
  // error. False, with two log lines, only when the process could not be
  // started; its exit status is not examined.
  bool launchApplication(std::vector<std::string> arguments, const std::string& workingDirectory,
                         bool wait, LogFile& log) const;

  velkor::filesystem::path path;

 private:
  velkor::filesystem::posix_filesystem filesystem_;
  std::fstream stream_;
};

}  // namespace velkor::filesystem

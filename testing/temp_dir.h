#pragma once

#include <set>
#include <string>

namespace velkor::testing {

// A fresh folder below the system's temporary directory, removed with
// everything in it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating the missing parent folders.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of `path`, or the empty string when it cannot be read.
std::string ReadFile(const std::string& path);
// The names in `folder` (not below it); empty when it cannot be listed.
std::set<std::string> FolderEntries(const std::string& folder);

}  // namespace velkor::testing

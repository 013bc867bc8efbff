/*
 * Turns a folder tree into text that is the same for the same content, and names the first place
 * where two such texts part. The walk goes depth first: each folder's names are sorted, each entry
 * is judged by owner and mode, and files are hashed. One Walk is shared by all levels, and the
 * first failure ends the whole walk with its reason. Entries are opened relative to an open folder
 * and never through a link, so the walk stays inside the tree.
 */
#include "bootstrap/seed_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "filesystem/unique_fd.h"
#include "net/sha256.h"
#include "platform/folder_ownership.h"

namespace velkor::bootstrap {

using velkor::filesystem::unique_fd;

namespace {

// A package's bundle is a few folders deep and holds a few files.
constexpr int kMaxDepth = 16;
// Counted over the whole tree, since the lines are shared: 10000 entries pass, the next is
// refused.
constexpr std::size_t kMaxEntries = 10000;

struct Walk {
  std::vector<std::string> lines;
  std::string why;
};

// Lists a duplicate descriptor because closedir closes the one it was given, while the caller
// still needs `folder` to open the entries.
bool names(int folder, std::vector<std::string>& out) {
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) return false;
  // A dup shares the offset of whoever listed the folder before.
  ::rewinddir(listing);
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  // The stream is this function's own, and readdir is safe on a stream no
  // other thread uses.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  const bool listed = errno == 0;
  ::closedir(listing);
  // readdir gives no fixed order; without the sort, equal trees could give different records.
  std::sort(out.begin(), out.end());
  return listed;
}

bool digestFile(int folder, const std::string& name, const struct stat& info, std::string& digest) {
  unique_fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat opened;
  // The file read is the one judged, not one swapped in since.
  if (!file.valid() || ::fstat(file.get(), &opened) != 0 || opened.st_ino != info.st_ino ||
      opened.st_dev != info.st_dev)
    return false;
  velkor::net::SHA256 sha;
  std::vector<char> buffer(1 << 17);
  for (;;) {
    // A short read is not the end of the file; only 0 is.
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
  }
  digest = sha.final();
  return true;
}

// Adds a folder's line before those of its content. Sorting is per folder, not over full paths:
// "bin/a" comes before "bin-x", although '-' sorts before '/'. The comma in the returns stores the
// reason, then yields false.
bool describe(int folder, const std::string& prefix, int depth, Walk& walk) {
  if (depth > kMaxDepth) return walk.why = prefix + " is nested too deeply", false;
  std::vector<std::string> entries;
  if (!names(folder, entries))
    return walk.why = "cannot list " + (prefix.empty() ? "the copy" : prefix), false;
  for (const std::string& name : entries) {
    const std::string shown = prefix.empty() ? name : prefix + "/" + name;
    // Tabs part the fields and line breaks the lines, so such a name could pass for other entries.
    if (name.find_first_of("\t\n") != std::string::npos)
      return walk.why = "a name holds a tab or a line break", false;
    if (walk.lines.size() >= kMaxEntries) return walk.why = "it holds too many files", false;
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return walk.why = "cannot inspect " + shown, false;
    // A link's own mode means nothing; who may replace it is its folder's.
    if (!S_ISLNK(info.st_mode) &&
        velkor::platform::judgeOwnership(info.st_uid, info.st_gid, info.st_mode) !=
            velkor::platform::FolderOwnership::Safe)
      return walk.why = shown + " could be changed by another user", false;
    if (S_ISREG(info.st_mode)) {
      std::string digest;
      if (!digestFile(folder, name, info, digest)) return walk.why = "cannot read " + shown, false;
      walk.lines.push_back("F\t" + std::to_string(info.st_size) + "\t" + digest + "\t" + shown);
    } else if (S_ISDIR(info.st_mode)) {
      walk.lines.push_back("D\t" + shown);
      unique_fd sub(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return walk.why = "cannot open " + shown, false;
      if (!describe(sub.get(), shown, depth + 1, walk)) return false;
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t size = ::readlinkat(folder, name.c_str(), target, sizeof target);
      // readlinkat cuts a long target silently, so a full buffer may be incomplete; 4095 bytes is
      // the longest accepted.
      if (size < 0 || static_cast<std::size_t>(size) >= sizeof target)
        return walk.why = "cannot read the link " + shown, false;
      const std::string text(target, static_cast<std::size_t>(size));
      if (text.find_first_of("\t\n") != std::string::npos)
        return walk.why = "the link " + shown + " holds a tab or a line break", false;
      walk.lines.push_back("L\t" + shown + "\t" + text);
    } else {
      return walk.why = shown + " is neither a file, a folder nor a link", false;
    }
  }
  return true;
}

// The path a record line is about: the last field of a file, the second of
// a folder or a link.
std::string pathOf(const std::string& line) {
  // The last tab is the right one because describe refuses names that hold a tab.
  if (line.rfind("F\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
  const std::size_t start = line.find('\t');
  if (start == std::string::npos) return line;
  const std::size_t end = line.find('\t', start + 1);
  // For "L\tlib.so\tlib.so.1" the tabs are at 1 and 8, so 6 characters from 2 give "lib.so". A
  // folder line has no second tab and runs to its end.
  return line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

// Judges the entries, not `folder` itself, whose owner and mode the caller has to check. `lines`
// is left untouched on failure.
bool describeSeedCopy(int folder, std::string& lines, std::string& why) {
  Walk walk;
  if (!describe(folder, "", 0, walk)) {
    why = walk.why;
    return false;
  }
  lines.clear();
  for (const std::string& line : walk.lines) lines += line + "\n";
  return true;
}

// The order of arguments matters for the wording: `lines` is the record, `other` what was found on
// disk.
std::string firstSeedCopyDifference(const std::string& lines, const std::string& other) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
      // Without a final line break find gives npos, which min turns into the text's end, so the
      // last piece still counts.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      parts.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  const std::vector<std::string> ours = split(lines);
  const std::vector<std::string> theirs = split(other);
  for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    if (i >= ours.size()) return pathOf(theirs[i]) + " is not in the record";
    if (i >= theirs.size()) return pathOf(ours[i]) + " is missing";
    if (ours[i] == theirs[i]) continue;
    const std::string path = pathOf(ours[i]);
    return path == pathOf(theirs[i]) ? path + " differs" : path + " is missing";
  }
  // Splitting hides a missing final line break: "a\n" and "a" both give one line "a", so the whole
  // texts are compared as well.
  return lines == other ? std::string() : "the record is malformed";
}

}  // namespace velkor::bootstrap

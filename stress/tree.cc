/*
 * Turns a folder on disk, or a component manifest, into one sorted map from relative path to
 * entry, and describes how two such maps differ. A disk walk fills the map depth first and hashes
 * each regular file it meets; the manifest reader fills the same fields from the document, so the
 * two can be compared directly. Such a comparison needs a walk without details, because a
 * manifest's entries leave mode and time at 0. No state is kept between calls.
 */
#include "stress/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace velkor::stress {

namespace {

// Two lower-case digits for each byte, high half first, so the byte 0x0a gives "0a". Digests are
// compared as strings, so both the case and the leading zero matter.
std::string Hex(const unsigned char* digest, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

std::string Sha1OfFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // This text can equal no hex digest, so a file that cannot be opened shows up as changed against
  // a real one.
  if (fd < 0) return "(unreadable)";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
  // Hashing in 64 KiB pieces keeps memory flat for files of several megabytes.
  std::vector<char> buffer(1 << 16);
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return Hex(digest, length);
}

// Adds to `tree` in place: `folder` is the path on disk, `relative` the prefix of the keys, empty
// at the top. A folder that cannot be opened adds nothing.
void Walk(const std::string& folder, const std::string& relative, bool with_details,
          const std::set<std::string>& skip, Tree& tree) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // The names are collected and the handle closed before going deeper, so one directory handle is
  // open at a time whatever the depth.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const std::string key = relative.empty() ? name : relative + "/" + name;
    // An exact match on the whole key, made before going deeper: "tmp" drops the top-level folder
    // and all below it, but not "sys-tmp" or "work/tmp".
    if (skip.count(key) != 0) continue;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) continue;
    TreeEntry entry;
    if (with_details) {
      entry.mode = status.st_mode;
      entry.mtime_ns =
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    }
    if (S_ISREG(status.st_mode)) {
      entry.kind = TreeEntry::kFile;
      entry.executable = (status.st_mode & S_IXUSR) != 0;
      entry.size = static_cast<std::uint64_t>(status.st_size);
      entry.sha1 = Sha1OfFile(path);
    } else if (S_ISDIR(status.st_mode)) {
      entry.kind = TreeEntry::kDirectory;
      if (with_details) entry.mtime_ns = 0;  // a directory's time changes with reads of staging
    } else if (S_ISLNK(status.st_mode)) {
      entry.kind = TreeEntry::kLink;
      char target[PATH_MAX];
      // readlink adds no terminating zero, so the length has to come from its result.
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0) entry.target.assign(target, static_cast<std::size_t>(n));
    }
    tree[key] = entry;
    // A link to a folder was recorded as a link above, so the walk cannot leave the folder or run
    // in a circle.
    if (entry.kind == TreeEntry::kDirectory) Walk(path, key, with_details, skip, tree);
  }
}

std::string Describe(const TreeEntry& entry) {
  std::ostringstream text;
  switch (entry.kind) {
    case TreeEntry::kFile:
      text << "file " << entry.sha1 << " size " << entry.size
           << (entry.executable ? " executable" : "");
      break;
    case TreeEntry::kDirectory:
      text << "directory";
      break;
    case TreeEntry::kLink:
      text << "link -> " << entry.target;
      break;
    case TreeEntry::kOther:
      text << "other";
      break;
  }
  // 0 means not recorded. The mode includes the file type bits, so a plain 0644 file prints as
  // 100644.
  if (entry.mode != 0) text << " mode " << std::oct << entry.mode << std::dec;
  if (entry.mtime_ns != 0) text << " mtime " << entry.mtime_ns;
  return text.str();
}

}  // namespace

// Mode and time always take part, so both trees must be taken with the same `with_details`;
// otherwise equal content compares as changed.
bool TreeEntry::operator==(const TreeEntry& other) const {
  return kind == other.kind && executable == other.executable && size == other.size &&
         sha1 == other.sha1 && target == other.target && mode == other.mode &&
         mtime_ns == other.mtime_ns;
}

Tree Snapshot(const std::string& folder, bool with_details, const std::set<std::string>& skip) {
  Tree tree;
  Walk(folder, "", with_details, skip, tree);
  return tree;
}

// The first pass finds missing and changed entries, the second those only in `actual`.
std::string Differences(const Tree& expected, const Tree& actual) {
  std::ostringstream out;
  int shown = 0;
  auto note = [&](const std::string& line) {
    // Counts lines beyond the sixth without printing them: nine differences print six lines and
    // "... 3 more".
    if (shown++ < 6) out << "    " << line << "\n";
  };
  for (const auto& [name, entry] : expected) {
    const auto it = actual.find(name);
    if (it == actual.end()) {
      note("missing " + name + " (" + Describe(entry) + ")");
    } else if (!(it->second == entry)) {
      note("changed " + name + ": " + Describe(entry) + " -> " + Describe(it->second));
    }
  }
  for (const auto& [name, entry] : actual) {
    if (expected.count(name) == 0) note("extra " + name + " (" + Describe(entry) + ")");
  }
  if (shown > 6) out << "    ... " << shown - 6 << " more\n";
  return out.str();
}

// Adds to `tree` without clearing it, so callers pass an empty one. A type other than the three
// known here stays kOther and so differs from any file, folder or link on disk.
bool TreeOfManifest(const std::string& document, Tree& tree, std::string& error) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(document.data(), document.data() + document.size(), &root, &error)) {
    return false;
  }
  const Json::Value& files = root["files"];
  for (const std::string& name : files.getMemberNames()) {
    const Json::Value& item = files[name];
    TreeEntry entry;
    const std::string type = item["type"].asString();
    if (type == "file") {
      entry.kind = TreeEntry::kFile;
      entry.executable = item["executable"].asBool();
      // The raw download describes the file as it lies on disk, which is what a walk hashes.
      entry.sha1 = item["downloads"]["raw"]["sha1"].asString();
      entry.size = item["downloads"]["raw"]["size"].asUInt64();
    } else if (type == "directory") {
      entry.kind = TreeEntry::kDirectory;
    } else if (type == "link") {
      entry.kind = TreeEntry::kLink;
      entry.target = item["target"].asString();
    }
    tree[name] = entry;
    // Ancestors that the document leaves implicit.
    for (std::size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      // "a/b/c.txt" gives "a/b", then "a". The loop stops at a slash in position 0, where `slash -
      // 1` would wrap round and search the whole name again.
      TreeEntry directory;
      directory.kind = TreeEntry::kDirectory;
      // emplace keeps an entry already listed, and the assignment above replaces an implied one,
      // so the order of names does not matter.
      tree.emplace(name.substr(0, slash), directory);
    }
  }
  return true;
}

std::string Sha1Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return Hex(digest, length);
}

// A file that cannot be opened gives "", the same as an empty file; callers that care must test
// for it.
std::string ReadWholeFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velkor::stress

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace velkor::stress {

// One entry of a folder as the disk has it, found without the code under
// test: lstat, readlink and OpenSSL's SHA-1.
struct TreeEntry {
  enum Kind { kFile, kDirectory, kLink, kOther } kind = kOther;
  bool executable = false;  // owner execute, files only
  std::uint64_t size = 0;
  std::string sha1;    // files
  std::string target;  // links
  // Only with `with_details`: the whole mode and the modification time, so
  // that a rewrite with the same content shows too.
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const TreeEntry& other) const;
};

// Relative path ("a/b") -> entry, for everything below `folder` (the folder
// itself not included; links are not followed). Paths below any of `skip`
// (relative, as "data") are left out, those folders included. A folder that
// does not exist gives an empty tree.
using Tree = std::map<std::string, TreeEntry>;
Tree Snapshot(const std::string& folder, bool with_details = false,
              const std::set<std::string>& skip = {});

// "" when equal, else the first few differences, one per line.
std::string Differences(const Tree& expected, const Tree& actual);

// The tree a component manifest document describes (files with their
// digest, size and execute bit, links, directories); false when it cannot
// be read.
bool TreeOfManifest(const std::string& document, Tree& tree, std::string& error);

std::string Sha1Hex(const std::string& data);
std::string ReadWholeFile(const std::string& file);

}  // namespace velkor::stress

#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace velkor::filesystem {

class path;

// Fewer components first, then by path::compare. Orders sets of folders to
// create, parents before children.
struct shortest_path_first {
  bool operator()(const path& a, const path& b) const;
};
// More components first, then by path::compare. Orders sets of folders to
// remove, children before parents.
struct longest_path_first {
  bool operator()(const path& a, const path& b) const;
};

// A location as a root text plus a list of components; a plain value that
// never touches the disk. Three text forms:
//   Unixy    "/usr/bin", "a/b"            ('/' only; the root text is not kept)
//   Windows  "C:\a", "\\server\share"     ('/' and '\' both separate)
//   abstract "///usr/bin", "/C/a", "a/b"  (lossless: keeps the root text)
// The parsers never store an empty component or ".", and keep "..".
// Paths are ordered by `compare`, component by component, so "a/b" sorts
// before "a-b".
class path {
 public:
  // Outermost first. UTF-8 byte strings.
  std::vector<std::string> components;
  // "" relative, "/" POSIX root, a drive letter without its colon, or two
  // backslashes for a network root; any other text can come from the
  // abstract form.
  std::string root;

  path() = default;

  static path fromUnixyPath(const std::string& text);
  static path fromWindowsPath(const std::string& text);
  static path fromAbstractPath(const std::string& text);
  // UTF-16 text (one code unit per element), converted to UTF-8 first. Throw
  // the UTF-8 library's exceptions (std::exception subclasses, "Invalid
  // UTF-16", "Invalid code point") on invalid input.
  static path fromUnixyPath(const std::u16string& text);
  static path fromWindowsPath(const std::u16string& text);
  static path fromAbstractPath(const std::u16string& text);

  // "." for the empty path.
  std::string toUnixyPath() const;
  // "." for the empty path.
  std::string toWindowsPath() const;
  // "" for the empty path; fromAbstractPath gives back the same path.
  std::string toAbstractPath() const;

  // Joins text in the Unixy form; an operand with a root replaces this path.
  path operator/(const std::string& text) const;
  // Joins another path: its root, when it has one, replaces this path.
  path operator/(const path& other) const;
  // Joins text in the abstract form in place (so "/etc/x" means root "etc").
  path& operator/=(const std::string& text);

  // Drops the last component; a path without components gives the empty path.
  path parent_path() const;
  // Resolves "." and ".." lexically; ".." never climbs above a root.
  path lexically_normal() const;
  // The last component (or the root text when there is none) split at its
  // last dot, a leading dot not counting: "a.tar.gz" -> "a.tar" + ".gz".
  std::string stem() const;
  std::string extension() const;
  // Makes this a relative path below its first n components.
  void erase_first_n(std::size_t n);

  // -1, 0 or 1: roots first, then components, bytes compared unsigned.
  int compare(const path& other) const;

  bool operator==(const path& other) const { return compare(other) == 0; }
  bool operator!=(const path& other) const { return compare(other) != 0; }
  bool operator<(const path& other) const { return compare(other) < 0; }

  using shortest_path_first = ::velkor::filesystem::shortest_path_first;
  using longest_path_first = ::velkor::filesystem::longest_path_first;
};

// The Unixy form, in single quotes when it holds a space.
std::ostream& operator<<(std::ostream& out, const path& p);

}  // namespace velkor::filesystem

/*
 * Converts between three text forms and a root plus a list of components, and does path arithmetic
 * on that list alone. Each parser cuts off its own kind of root and leaves the rest to
 * scanComponents, while each renderer puts a root prefix in front of join. The UTF-16 overloads
 * convert to UTF-8 and then call the byte-string parsers. Both set orderings fall back on
 * path::compare when the component counts are equal.
 */
#include "filesystem/path.h"

#include <utf8.h>

#include <algorithm>
#include <iterator>

namespace velkor::filesystem {
namespace {

// Appends the components of text[start..] separated by any of `separators`;
// "." is dropped, ".." kept.
void scanComponents(path& p, const std::string& text, std::size_t start, const char* separators) {
  std::size_t i = start;
  while (i < text.size()) {
    // Skipping a whole run of separators keeps empty components out: "usr//bin/" gives "usr" and
    // "bin", and the trailing slash makes this search return npos, which ends the loop.
    i = text.find_first_not_of(separators, i);
    if (i == std::string::npos) break;
    std::size_t end = text.find_first_of(separators, i);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(i, end - i);
    if (component != ".") p.components.push_back(std::move(component));
    i = end;
  }
}

std::string toUtf8(const std::u16string& text) {
  std::string out;
  // Throws on an unpaired surrogate, so half-converted text never reaches a parser.
  utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

std::string join(const std::vector<std::string>& components, char separator) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += separator;
    out += components[i];
  }
  return out;
}

int compareBytes(const std::string& a, const std::string& b) {
  // std::string::compare uses char_traits<char>, which compares as unsigned
  // char, so bytes above 0x7f sort after ASCII.
  int c = a.compare(b);
  // std::string::compare promises only a sign, so it is reduced to -1, 0 or 1 here, and
  // path::compare can return it unchanged.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The reference points into p, so it must not outlive p or a change to it.
const std::string& lastText(const path& p) {
  return p.components.empty() ? p.root : p.components.back();
}

// The index of the dot that starts the extension, or npos.
std::size_t extensionDot(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  return dot;
}

path joined(const path& left, const path& right) {
  // A rooted right side wins outright; otherwise its components are appended as they are, with any
  // ".." left unresolved.
  if (!right.root.empty()) return right;
  path result = left;
  result.components.insert(result.components.end(), right.components.begin(),
                           right.components.end());
  return result;
}

}  // namespace

path path::fromUnixyPath(const std::string& text) {
  path p;
  if (text.empty()) return p;
  std::size_t start = 0;
  if (text[0] == '/') {
    p.root = "/";
    start = 1;
  }
  scanComponents(p, text, start, "/");
  return p;
}

path path::fromWindowsPath(const std::string& text) {
  path p;
  std::size_t start = 0;
  // Any single byte before the colon is taken as the drive, with its case kept. "C:foo" and
  // "C:\foo" give the same path, because the scan skips the separator after the colon.
  if (text.size() >= 2 && text[1] == ':') {
    p.root = text.substr(0, 1);
    start = 2;
  } else if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    p.root = "\\\\";
    start = 2;
  }
  scanComponents(p, text, start, "/\\");
  return p;
}

path path::fromAbstractPath(const std::string& text) {
  path p;
  if (text.empty()) return p;
  std::size_t start = 0;
  if (text[0] == '/') {
    std::size_t slash = text.find('/', 1);
    if (slash == std::string::npos) slash = text.size();
    // The root is the text between the first two slashes, and an empty one stands for "/". "/C/a"
    // has its second slash at 2, giving root "C"; "///usr/bin" has it at 1, giving root "/" and
    // leaving the other slashes to the scan.
    p.root = slash == 1 ? std::string("/") : text.substr(1, slash - 1);
    start = slash;
  }
  scanComponents(p, text, start, "/");
  return p;
}

path path::fromUnixyPath(const std::u16string& text) { return fromUnixyPath(toUtf8(text)); }
path path::fromWindowsPath(const std::u16string& text) { return fromWindowsPath(toUtf8(text)); }
path path::fromAbstractPath(const std::u16string& text) { return fromAbstractPath(toUtf8(text)); }

std::string path::toUnixyPath() const {
  if (root.empty() && components.empty()) return ".";
  // Any root becomes a single slash, so a drive letter is lost here: root "C" with "a" gives "/a".
  std::string out = root.empty() ? "" : "/";
  return out + join(components, '/');
}

std::string path::toWindowsPath() const {
  if (root.empty() && components.empty()) return ".";
  // The network root already ends in backslashes, so no separator is added before the first
  // component.
  if (root == "\\\\") return root + join(components, '\\');
  if (root.empty()) return join(components, '\\');
  std::string out = root + ":";
  if (!components.empty()) out += '\\';
  return out + join(components, '\\');
}

std::string path::toAbstractPath() const {
  std::string out;
  if (!root.empty()) {
    out = "/" + root;
    // For root "/" and component "usr" this is the third slash of "///usr".
    if (!components.empty()) out += '/';
  }
  return out + join(components, '/');
}

path path::operator/(const std::string& text) const { return joined(*this, fromUnixyPath(text)); }

path path::operator/(const path& other) const { return joined(*this, other); }

path& path::operator/=(const std::string& text) {
  *this = joined(*this, fromAbstractPath(text));
  return *this;
}

path path::parent_path() const {
  // Climbing by repeated calls therefore ends at the empty path, which is its own parent.
  if (components.empty()) return path();
  path result = *this;
  result.components.pop_back();
  return result;
}

path path::lexically_normal() const {
  path result = *this;
  std::vector<std::string>& parts = result.components;
  std::size_t i = 0;
  while (i < parts.size()) {
    if (parts[i] == ".") {
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (parts[i] == ".." && i > 0 && parts[i - 1] != "..") {
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i - 1),
                  parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
      // Steps back to the element that followed the erased pair. For a, b, "..", c the pair goes
      // at i = 2, leaving a, c, and i = 1 then looks at c.
      --i;
    } else {
      ++i;
    }
  }
  // After the loop any ".." left stands at the front, since one behind an ordinary name has
  // cancelled it. Under a root these have nothing to climb to and are dropped; a relative path
  // keeps them.
  if (!result.root.empty()) {
    auto first_kept = std::find_if(parts.begin(), parts.end(),
                                   [](const std::string& part) { return part != ".."; });
    parts.erase(parts.begin(), first_kept);
  }
  return result;
}

std::string path::stem() const {
  const std::string& name = lastText(*this);
  std::size_t dot = extensionDot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string path::extension() const {
  const std::string& name = lastText(*this);
  std::size_t dot = extensionDot(name);
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

void path::erase_first_n(std::size_t n) {
  if (n == 0) return;
  // The clamp lets n exceed the number of components, which leaves the empty path.
  components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(n, components.size())));
  root.clear();
}

int path::compare(const path& other) const {
  if (int c = compareBytes(root, other.root); c != 0) return c;
  std::size_t common = std::min(components.size(), other.components.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int c = compareBytes(components[i], other.components[i]); c != 0) return c;
  }
  if (components.size() == other.components.size()) return 0;
  // A path sorts before anything below it, so "a" comes before "a/b".
  return components.size() < other.components.size() ? -1 : 1;
}

bool shortest_path_first::operator()(const path& a, const path& b) const {
  if (a.components.size() != b.components.size()) return a.components.size() < b.components.size();
  // The tie-break keeps different paths of equal length distinct; without it a std::set would
  // treat siblings as duplicates and keep just one.
  return a.compare(b) < 0;
}

bool longest_path_first::operator()(const path& a, const path& b) const {
  if (a.components.size() != b.components.size()) return a.components.size() > b.components.size();
  // Only the count is reversed: paths of equal length still sort ascending.
  return a.compare(b) < 0;
}

std::ostream& operator<<(std::ostream& out, const path& p) {
  std::string text = p.toUnixyPath();
  // A space alone triggers the quotes, and nothing inside the text is escaped.
  if (text.find(' ') != std::string::npos) return out << '\'' << text << '\'';
  return out << text;
}

}  // namespace velkor::filesystem

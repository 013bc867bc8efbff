// Paths are parsed from manifests, links and the command line. The parsers
// must keep their invariants for any text, the abstract form must give back
// every parsed path, the Unixy and Windows forms the paths they parse (where
// the Windows form can say it), and the order must be a total order.

#include <utf8.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "filesystem/path.h"
#include "fuzz/fuzz_check.h"

namespace {

using velkor::filesystem::path;

void CheckInvariants(const path& p) {
  for (const std::string& c : p.components) FUZZ_CHECK(!c.empty() && c != ".");
}

bool HasSeparator(const path& p, const char* separators) {
  for (const std::string& c : p.components) {
    if (c.find_first_of(separators) != std::string::npos) return true;
  }
  return false;
}

void CheckCommon(const path& p) {
  CheckInvariants(p);
  if (!HasSeparator(p, "/")) FUZZ_CHECK(path::fromAbstractPath(p.toAbstractPath()) == p);

  const path normal = p.lexically_normal();
  FUZZ_CHECK(normal.root == p.root);
  FUZZ_CHECK(normal.components.size() <= p.components.size());
  FUZZ_CHECK(normal.lexically_normal() == normal);
  for (std::size_t i = 0; i < normal.components.size(); ++i) {
    const std::string& c = normal.components[i];
    FUZZ_CHECK(c != ".");
    // Only a leading run of ".." survives, and none below a root.
    if (c == "..") FUZZ_CHECK(p.root.empty() && (i == 0 || normal.components[i - 1] == ".."));
  }

  if (!p.components.empty()) {
    const path parent = p.parent_path();
    FUZZ_CHECK(parent.root == p.root && parent.components.size() + 1 == p.components.size());
    const path joined = parent / p.components.back();
    FUZZ_CHECK(p.components.back().find('/') != std::string::npos || joined == p);
  }
  FUZZ_CHECK(p.compare(p) == 0);
  FUZZ_CHECK(p.stem() + p.extension() == (p.components.empty() ? p.root : p.components.back()));
}

void CheckOrder(const path& a, const path& b) {
  const int ab = a.compare(b);
  FUZZ_CHECK(ab >= -1 && ab <= 1);
  FUZZ_CHECK(ab == -b.compare(a));
  FUZZ_CHECK((ab == 0) == (a.root == b.root && a.components == b.components));
  const bool shortest = velkor::filesystem::shortest_path_first()(a, b);
  const bool shortest_back = velkor::filesystem::shortest_path_first()(b, a);
  FUZZ_CHECK(!(shortest && shortest_back));
  FUZZ_CHECK((shortest || shortest_back) == (ab != 0));
}

// The Windows form cannot tell a relative first component "C:x" from the
// drive root C with [x].
bool WindowsFormIsFaithful(const path& p) {
  if (HasSeparator(p, "/\\")) return false;
  if (!p.root.empty()) return p.root == "\\\\" || p.root.size() == 1;
  return p.components.empty() || p.components.front().size() < 2 || p.components.front()[1] != ':';
}

template <typename Parse>
void CheckWide(const std::u16string& wide, Parse parse) {
  std::string narrow;
  bool converted = true;
  try {
    utf8::utf16to8(wide.begin(), wide.end(), std::back_inserter(narrow));
  } catch (const utf8::exception&) {
    converted = false;
  }
  try {
    const path p = parse(wide);
    FUZZ_CHECK(converted);
    FUZZ_CHECK(p == parse(narrow));
  } catch (const utf8::exception&) {
    FUZZ_CHECK(!converted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const path unixy = path::fromUnixyPath(text);
  CheckCommon(unixy);
  FUZZ_CHECK(unixy.root.empty() || unixy.root == "/");
  FUZZ_CHECK(path::fromUnixyPath(unixy.toUnixyPath()) == unixy);
  const path joined = unixy / text;
  if (unixy.root.empty()) {
    FUZZ_CHECK(joined.root.empty() && joined.components.size() == 2 * unixy.components.size());
  } else {
    FUZZ_CHECK(joined == unixy);
  }

  const path windows = path::fromWindowsPath(text);
  CheckCommon(windows);
  if (WindowsFormIsFaithful(windows)) {
    FUZZ_CHECK(path::fromWindowsPath(windows.toWindowsPath()) == windows);
  }

  const path abstract = path::fromAbstractPath(text);
  CheckCommon(abstract);
  FUZZ_CHECK(path::fromAbstractPath(abstract.toAbstractPath()) == abstract);
  path appended = unixy;
  appended /= text;
  FUZZ_CHECK(abstract.root.empty() ? appended.components.size() ==
                                         unixy.components.size() + abstract.components.size()
                                   : appended == abstract);

  CheckOrder(unixy, windows);
  CheckOrder(windows, abstract);
  CheckOrder(abstract, unixy.lexically_normal());

  // The same bytes as UTF-16 code units, little-endian.
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  CheckWide(wide, [](const auto& t) { return path::fromUnixyPath(t); });
  CheckWide(wide, [](const auto& t) { return path::fromWindowsPath(t); });
  CheckWide(wide, [](const auto& t) { return path::fromAbstractPath(t); });
  return 0;
}

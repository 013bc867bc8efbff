/*
 * Compares, converts and trims byte strings, drawing letter case from two separate sources. The
 * comparison functors map one byte at a time through the C library, which follows the process's C
 * locale, while toLower, toUpper and the hash built on toLower share one cached std::locale facet.
 * Nothing here decodes UTF-8, so lengths and positions count bytes.
 */
#include "reflection/string_util.h"

#include <cctype>
#include <functional>
#include <locale>
#include <stdexcept>

namespace util {
namespace {

// The <cctype> functions take the byte as an unsigned value; passing a
// negative char would be undefined.
int lowerByte(char c) { return std::tolower(static_cast<unsigned char>(c)); }
int upperByte(char c) { return std::toupper(static_cast<unsigned char>(c)); }

const std::ctype<char>& conversionFacet() {
  // The facet belongs to the locale, so the locale is static to keep the returned reference valid.
  // Constructing a named locale throws when the system lacks it.
  static const std::locale locale = [] {
    try {
      return std::locale("en_US.UTF8");
    } catch (const std::runtime_error&) {
      return std::locale();
    }
  }();
  return std::use_facet<std::ctype<char>>(locale);
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    // As signed values, 0xC3 becomes -61 and sorts before 'a' at 97.
    const auto x = static_cast<signed char>(lowerByte(a[i]));
    const auto y = static_cast<signed char>(lowerByte(b[i]));
    if (x != y) return x < y;
  }
  // Reached only when the shared bytes match: "ab" against "abc" gives 2 < 3. Equal lengths give
  // false, as a strict ordering requires.
  return a.size() < b.size();
}

bool CaseInsensitiveCompare::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upperByte(a[i]) != upperByte(b[i])) return false;
  }
  return true;
}

bool compareNoCase(std::string_view a, std::string_view b) {
  return CaseInsensitiveCompare()(a, b);
}

std::size_t CaseInsensitiveHash::operator()(std::string_view text) const {
  return std::hash<std::string>()(toLower(text));
}

std::string toLower(std::string_view text) {
  std::string result(text);
  if (!result.empty()) conversionFacet().tolower(&result[0], &result[0] + result.size());
  return result;
}

std::string toUpper(std::string_view text) {
  std::string result(text);
  if (!result.empty()) conversionFacet().toupper(&result[0], &result[0] + result.size());
  return result;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  // One past the last byte kept. For all-blank text the first loop brings begin up to end, so the
  // second does not run and the result is empty.
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace util

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// String helpers that go with the reflection library. Field names are looked
// up through CaseInsensitiveLess; the others are general-purpose.
namespace util {

// Orders texts byte by byte after the standard tolower mapping, comparing the
// mapped bytes as signed 8-bit values; a proper prefix sorts first. Texts that
// differ only in ASCII letter case are equivalent.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Equal when both texts have the same length and agree byte for byte after
// the standard toupper mapping.
struct CaseInsensitiveCompare {
  bool operator()(std::string_view a, std::string_view b) const;
};

bool compareNoCase(std::string_view a, std::string_view b);

// The standard string hash of toLower(text).
struct CaseInsensitiveHash {
  std::size_t operator()(std::string_view text) const;
};

// Byte-wise case conversion through the "en_US.UTF8" locale, or the default
// locale where that one is not installed.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);

// `text` without leading and trailing white space (std::isspace).
std::string trim(std::string_view text);

}  // namespace util

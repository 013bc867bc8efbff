#pragma once

// Reflected records shared by the reflection tests.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "reflection/struct_field.h"

namespace reflection {
namespace testing {

// Declared in the same order as a credits entry.
struct Entry {
  REFLECTION_FIELD(Entry, std::string, name);
  REFLECTION_FIELD(Entry, std::string, version);
  REFLECTION_FIELD(Entry, std::string, url);
  REFLECTION_FIELD(Entry, std::string, license);
};

struct Listing {
  REFLECTION_FIELD(Listing, std::vector<Entry>, entries);
};

// "title" also answers to "caption".
struct Renamed {
  REFLECTION_FIELD_WITH(Renamed, std::string, title, modifiers::addAliasName("caption"));
};

// The key "b" names one field and is the alias of the other: a record field
// `b` and a text field `a` with alias "b".
struct Shadowed {
  REFLECTION_FIELD_WITH(Shadowed, std::string, a, modifiers::addAliasName("b"));
  REFLECTION_FIELD(Shadowed, Entry, b);
};

struct Legacy {
  REFLECTION_FIELD_WITH(Legacy, std::string, old, modifiers::allowLegacyNames);
};

struct NoFields {};

struct HoldsNoFields {
  REFLECTION_FIELD(HoldsNoFields, NoFields, nothing);
  REFLECTION_FIELD(HoldsNoFields, std::string, text);
};

inline Entry makeEntry(std::string name, std::string version, std::string url,
                       std::string license) {
  Entry entry;
  entry.name = std::move(name);
  entry.version = std::move(version);
  entry.url = std::move(url);
  entry.license = std::move(license);
  return entry;
}

inline bool operator==(const Entry& a, const Entry& b) {
  return a.name == b.name && a.version == b.version && a.url == b.url && a.license == b.license;
}

inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.name.get() << ", " << e.version.get() << ", " << e.url.get() << ", "
             << e.license.get() << "}";
}

}  // namespace testing
}  // namespace reflection

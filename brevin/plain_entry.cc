/*
 * Walks one manifest entry from the outside in and stops at the first member whose form is not
 * plain. The helpers let null through and otherwise ask the value itself whether it reads as the
 * wanted type; the values read are dropped, as only success counts.
 */
#include "brevin/plain_entry.h"

#include <cstdint>
#include <string_view>

namespace velkor::brevin::detail {

using json::json_text_value;

namespace {

bool string_or_null(const json_text_value& object, const char* key) {
  const json_text_value value = object[key];
  std::string_view ignored;
  return value.isNull() || value.plain_string(ignored);
}

bool object_or_null(const json_text_value& value) { return value.isNull() || value.plain_object(); }

bool plain_source(const json_text_value& source) {
  if (source.isNull()) return true;
  if (!source.plain_object()) return false;
  std::uint64_t ignored = 0;
  const json_text_value size = source["size"];
  return string_or_null(source, "sha1") && string_or_null(source, "sha256") &&
         string_or_null(source, "url") && (size.isNull() || size.plain_uint64(ignored));
}

}  // namespace

bool is_plain_entry(const json_text_value& entry) {
  // The object test comes first, so that no member is looked up in anything else.
  if (!entry.plain_object() || !string_or_null(entry, "type") || !string_or_null(entry, "target")) {
    return false;
  }
  const json_text_value executable = entry["executable"];
  bool ignored = false;
  if (!executable.isNull() && !executable.plain_bool(ignored)) return false;
  const json_text_value downloads = entry["downloads"];
  if (!object_or_null(downloads)) return false;
  // Sources are checked whatever their name, and a single bad one rejects the whole entry.
  for (const auto& source : downloads.members_in_name_order()) {
    if (!plain_source(source.second)) return false;
  }
  return true;
}

}  // namespace velkor::brevin::detail

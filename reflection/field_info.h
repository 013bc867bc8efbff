#pragma once

#include <cstdint>
#include <string>

#include "reflection/type_id.h"

namespace reflection {

struct TypeInfo;

// One field of a reflected record.
struct FieldInfo {
  // Also the field's JSON key.
  std::string name;
  // A second accepted name; empty when the field has none.
  std::string alias;
  // Recorded for callers that want it; nothing here reads it.
  bool legacyNamesAllowed = false;
  typeid_t<TypeInfo> type;
  // Registration passes the same id as `type`.
  typeid_t<TypeInfo> storageType;
  // Byte offset of the field inside its record.
  std::uint32_t offset = 0;
};

}  // namespace reflection

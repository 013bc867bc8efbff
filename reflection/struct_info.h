#pragma once

#include <json/forwards.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "reflection/field_info.h"
#include "reflection/reflected.h"
#include "reflection/string_util.h"
#include "reflection/type_id.h"

namespace reflection {

namespace json {
class ParseContext;
}

// Describes one reflected record type.
struct StructInfo {
  // One entry of the name index.
  struct FieldEntry {
    // Position of the field in `fields`.
    std::size_t fieldIndex = 0;
    // 1 when the entry was made for the field's alias, 0 for its name.
    std::uint32_t isAlias = 0;
  };

  // In registration order, which is nested: see _registerStructField.
  std::vector<FieldInfo> fields;
  void (*construct)(ReflectedStruct& record) = nullptr;
  void (*destruct)(ReflectedStruct& record) = nullptr;
  // The typed JSON read of the record: refuses a value that is not an object.
  void (*deserialize)(ReflectedStruct& record, const Json::Value& value,
                      json::ParseContext& context) = nullptr;
  typeid_t<TypeInfo> typeId;
  // Every name and alias, regardless of letter case. Per key, the fields
  // named so come first (latest registered first), then those with the key
  // as alias, in registration order.
  std::map<std::string, std::vector<FieldEntry>, util::CaseInsensitiveLess> fieldsByName;

  // The registry, indexed by typeid_t<StructInfo>. It only grows, and entries
  // keep their addresses while it does. Not guarded: registration happens on
  // one thread before any other thread reads.
  static std::deque<StructInfo>& types();
};

// The entry of a registered record type.
const StructInfo& getStructInfo(typeid_t<StructInfo> id);

}  // namespace reflection

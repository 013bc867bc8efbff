#pragma once

#include <string>
#include <vector>

#include "reflection/reflected.h"
#include "reflection/type_id.h"
#include "reflection/type_info.h"

// Text forms of reflected values, for diagnostics.
namespace reflection {

// "[name:value, name:value]" over the fields in `fields` order; `type` must
// describe a reflected record.
std::string serializeStructToString(const ReflectedStruct& record, const TypeInfo& type);

inline std::string toString(const std::string& value) { return value; }

// "(1,0,1)"; "()" when empty.
std::string toString(const std::vector<bool>& values);

// "(" + each record's text form, separated by "," + ")".
template <typename T>
std::string toString(const std::vector<T>& records) {
  const TypeInfo& type = getTypeInfo(type_id<TypeInfo, T>());
  std::string text = "(";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ',';
    text += serializeStructToString(asReflected(records[i]), type);
  }
  text += ')';
  return text;
}

}  // namespace reflection

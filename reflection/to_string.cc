/*
 * Builds diagnostic text for records and bool sequences. A record's type leads to its StructInfo,
 * and each field's own toString callback then writes the value, which is how nested records and
 * sequences get their text.
 */
#include "reflection/to_string.h"

#include <cassert>

#include "reflection/struct_info.h"

namespace reflection {

std::string serializeStructToString(const ReflectedStruct& record, const TypeInfo& type) {
  // structId is the payload union's valid member only for this kind.
  assert(type.variant.kind == TypeKind::Struct);
  const StructInfo& info = getStructInfo(*type.variant.payload.structId);
  std::string text = "[";
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& field = info.fields[i];
    if (i > 0) text += ", ";
    text += field.name;
    text += ':';
    text += getTypeInfo(field.type).toString(record, field);
  }
  text += ']';
  return text;
}

std::string toString(const std::vector<bool>& values) {
  std::string text = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += values[i] ? '1' : '0';
  }
  text += ')';
  return text;
}

}  // namespace reflection

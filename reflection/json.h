#pragma once

#include <json/value.h>

#include <string>
#include <string_view>
#include <vector>

#include "reflection/parse_context.h"
#include "reflection/reflected.h"
#include "reflection/struct_info.h"
#include "reflection/type_id.h"
#include "reflection/type_info.h"

// Reads and writes reflected records as jsoncpp values. Reading never throws
// and never stops at the first problem: every problem becomes a (location,
// message) pair in the context's error set, and the caller decides what to
// make of them. Reading only reads the registries, so all types involved must
// have been registered first.
namespace reflection {
namespace json {

// Each field as a member named by its name (never its alias), in `fields`
// order. A record without fields gives null, not an empty object.
Json::Value serialize(const StructInfo& info, const ReflectedStruct& record);

// One array element per record; an empty sequence gives an empty array.
template <typename T>
Json::Value serialize(const std::vector<T>& sequence) {
  const StructInfo& info = getStructInfo(type_id<StructInfo, T>());
  Json::Value array(Json::arrayValue);
  for (const T& record : sequence) array.append(serialize(info, asReflected(record)));
  return array;
}

// Reads the members of `value` into `record`, matching keys to names and
// aliases regardless of letter case. A failed field read may already have
// changed the field; fields the JSON does not mention are left alone.
void deserialize(const StructInfo& info, ReflectedStruct& record, const Json::Value& value,
                 ParseContext& context);

// As above, after refusing a value that is not an object.
template <typename T>
void deserialize(T& record, const Json::Value& value, ParseContext& context) {
  if (!value.isObject()) {
    context.storeError(ParseContext::EXPECTED_OBJECT);
    return;
  }
  deserialize(getStructInfo(type_id<StructInfo, T>()), asReflected(record), value, context);
}

// Replaces `sequence` with one record per element of the array `value`, even
// when some elements fail; a value that is not an array leaves it unchanged.
template <typename T>
void deserialize(std::vector<T>& sequence, const Json::Value& value, ParseContext& context) {
  if (!value.isArray()) {
    context.storeError(ParseContext::EXPECTED_ARRAY);
    return;
  }
  ParseStagingContext staging(nullptr, context);
  std::vector<T> records(value.size());
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    ParseContext element([i] { return "[" + std::to_string(i) + "]"; }, staging);
    deserialize(records[i], value[i], element);
  }
  if (staging.hasErrors()) staging.pushToParent();
  sequence = std::move(records);
}

namespace detail {

// The kinds of value a field reader handles; this system reads only text.
constexpr int TEXT_VALUE_TYPE = 5;

template <int ValueType>
struct Deserializer;

// Reads a JSON string into a text field. Anything else, numbers and null
// included, is refused and leaves the field unchanged.
template <>
struct Deserializer<TEXT_VALUE_TYPE> {
  static void fromJson(ReflectedStruct& record, const FieldInfo& field, const Json::Value& value,
                       ParseContext& context);
};

// Parses `text` with jsoncpp's default reader settings. A parse failure, or
// an exception from the reader, is stored in `context` as one message; the
// value read so far is returned either way.
Json::Value valueFromString(std::string_view text, ParseContext& context);

}  // namespace detail

// Parses `text` and reads it into `record`, whose type `type` must be a
// reflected record type. Text that is not JSON also gets EXPECTED_OBJECT.
void fromString(ReflectedStruct& record, typeid_t<TypeInfo> type, std::string_view text,
                ParseContext& context);

}  // namespace json
}  // namespace reflection

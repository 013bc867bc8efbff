/*
 * Moves reflected records to and from JSON by way of their registered fields. Writing goes through
 * the fields, reading through the JSON's members: a key is looked up in fieldsByName and its
 * candidate fields are tried until one takes the value. Errors of failed attempts are staged and
 * reach the caller's context only when no candidate succeeds. Successful reads are counted, so
 * that a field set twice is reported at the end.
 */
#include "reflection/json.h"

#include <json/reader.h>

#include <cassert>
#include <exception>
#include <memory>
#include <vector>

namespace reflection {
namespace json {

Json::Value serialize(const StructInfo& info, const ReflectedStruct& record) {
  // Stays null until the first member is assigned, which turns it into an object.
  Json::Value value;
  for (const FieldInfo& field : info.fields) {
    value[field.name] = getTypeInfo(field.type).toJson(record, field);
  }
  return value;
}

void deserialize(const StructInfo& info, ReflectedStruct& record, const Json::Value& value,
                 ParseContext& context) {
  // Indexed like info.fields. Two keys can reach one field by letter case or through its alias.
  std::vector<unsigned> reads(info.fields.size(), 0);
  for (auto member = value.begin(); member != value.end(); ++member) {
    // Array elements have no name and land here too.
    const std::string key = member.name();
    auto keySegment = [&key] { return "." + key; };
    if (key.empty()) {
      ParseContext keyContext(keySegment, context);
      keyContext.storeError(ParseContext::EXPECTED_STRING_KEY);
      continue;
    }
    ParseStagingContext keyContext(keySegment, context);
    bool read = false;
    const auto entries = info.fieldsByName.find(key);
    if (entries != info.fieldsByName.end()) {
      for (const StructInfo::FieldEntry& entry : entries->second) {
        const FieldInfo& field = info.fields[entry.fieldIndex];
        // For an alias the location also names the real field: key "b" tried as the alias of a
        // reports at ".b/a".
        ParseStagingContext attempt(
            [&] { return entry.isAlias ? "/" + field.name : std::string(); }, keyContext);
        getTypeInfo(field.type).fromJson(record, field, *member, attempt);
        if (attempt.hasErrors()) {
          attempt.pushToParent();
          continue;
        }
        ++reads[entry.fieldIndex];
        read = true;
        break;
      }
    }
    // A later success drops the errors of earlier attempts for this key.
    if (read) continue;
    // A failed candidate has left its errors here, so none means that no field goes by this key.
    if (!keyContext.hasErrors()) keyContext.storeError(ParseContext::UNKNOWN_KEY);
    keyContext.pushToParent();
  }
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    // The field keeps the value read last; only the error is added.
    if (reads[i] <= 1) continue;
    const FieldInfo& field = info.fields[i];
    ParseContext fieldContext(
        [&field] { return "." + field.name + (field.alias.empty() ? "" : "/" + field.alias); },
        context);
    fieldContext.storeError(ParseContext::MULTIPLE_VALUES);
  }
}

namespace detail {

void Deserializer<TEXT_VALUE_TYPE>::fromJson(ReflectedStruct& record, const FieldInfo& field,
                                             const Json::Value& value, ParseContext& context) {
  if (!value.isString()) {
    context.storeError(ParseContext::EXPECTED_STRING_VALUE);
    return;
  }
  getFieldValue<std::string>(record, field) = value.asString();
}

Json::Value valueFromString(std::string_view text, ParseContext& context) {
  Json::Value value;
  std::string errors;
  const Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      context.storeError(errors);
    }
  } catch (const std::exception& e) {
    // The reader throws rather than reports on, for one, too deep a nesting.
    context.storeError(e.what());
  }
  return value;
}

}  // namespace detail

void fromString(ReflectedStruct& record, typeid_t<TypeInfo> type, std::string_view text,
                ParseContext& context) {
  const Json::Value value = detail::valueFromString(text, context);
  const TypeInfo& info = getTypeInfo(type);
  assert(info.variant.kind == TypeKind::Struct);
  // Where NDEBUG removes the assert, a type that is no record leaves `record` untouched.
  if (info.variant.kind != TypeKind::Struct) return;
  getStructInfo(*info.variant.payload.structId).deserialize(record, value, context);
}

}  // namespace json
}  // namespace reflection

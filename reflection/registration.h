#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "reflection/field_info.h"
#include "reflection/json.h"
#include "reflection/parse_context.h"
#include "reflection/reflected.h"
#include "reflection/struct_info.h"
#include "reflection/to_string.h"
#include "reflection/type_id.h"
#include "reflection/type_info.h"

// Registration of reflected records and their field types. It runs on the
// first construction of a record (see StructField) and must finish on one
// thread before any other thread reads the registries.
namespace reflection {
namespace detail {

using StructConstruct = void (*)(ReflectedStruct&);
using StructDestruct = void (*)(ReflectedStruct&);
using StructDeserialize = void (*)(ReflectedStruct&, const Json::Value&, json::ParseContext&);

// Grows the struct registry to hold `id` and stores the three callbacks,
// replacing earlier ones.
void _registerStruct(typeid_t<StructInfo> id, StructConstruct construct, StructDestruct destruct,
                     StructDeserialize deserialize);

// Grows the type registry to hold `id` and overwrites the whole entry.
void _registerTypeInfo(typeid_t<TypeInfo> id, decltype(TypeInfo::toJson) toJson,
                       decltype(TypeInfo::fromJson) fromJson, decltype(TypeInfo::toString) toString,
                       decltype(TypeInfo::construct) construct,
                       decltype(TypeInfo::destruct) destruct, decltype(TypeInfo::copy) copy,
                       decltype(TypeInfo::move) move, std::uint32_t size, std::uint32_t alignment,
                       TypeInfoVariant variant);

StructInfo& _ensureStructInfoExists(typeid_t<StructInfo> id);

// Appends a field with an empty alias and a clear legacy flag.
FieldInfo& _createFieldInfo(StructInfo& info, std::string_view name, typeid_t<TypeInfo> type,
                            typeid_t<TypeInfo> storageType, std::uint32_t offset);

// Enters the last field of `info` into its name index: under its name at the
// front, under its alias (if any) at the back.
void _registerFieldInfo(FieldInfo& field, StructInfo& info);

template <typename T>
const typeid_t<StructInfo>& _getStructTypeInfo() {
  static const typeid_t<StructInfo> id = type_id<StructInfo, T>();
  return id;
}

template <typename Sequence>
const ReflectedStruct& _getStructElementFunction(const ReflectedSequence& sequence,
                                                 std::size_t index) {
  return asReflected(fromReflectedSequence<Sequence>(sequence)[index]);
}

template <typename T>
const VectorTypeInfo& _getVectorTypeInfo() {
  using Sequence = std::vector<T>;
  static const VectorTypeInfo info{
      type_id<TypeInfo, T>(),
      sizeof(T),
      [](ReflectedSequence& sequence) -> std::size_t {
        Sequence& records = fromReflectedSequence<Sequence>(sequence);
        records.emplace_back();
        return records.size() - 1;
      },
      &_getStructElementFunction<Sequence>,
      [](const ReflectedSequence& sequence) -> std::size_t {
        return fromReflectedSequence<Sequence>(sequence).size();
      },
  };
  return info;
}

// Construct, destroy, copy and move of a field's value of type V.
template <typename V>
struct FieldValueOps {
  static void construct(ReflectedStruct& record, const FieldInfo& field) {
    ::new (fieldAddress(record, field)) V();
  }
  static void destruct(ReflectedStruct& record, const FieldInfo& field) {
    getFieldValue<V>(record, field).~V();
  }
  static void copy(ReflectedStruct& target, const ReflectedStruct& source, const FieldInfo& field) {
    if (&target == &source) return;
    getFieldValue<V>(target, field) = getFieldValue<V>(source, field);
  }
  static void move(ReflectedStruct& target, ReflectedStruct&& source, const FieldInfo& field) {
    // Moving a value onto itself and then emptying the source would lose it.
    if (&target == &source) return;
    V& from = getFieldValue<V>(source, field);
    getFieldValue<V>(target, field) = std::move(from);
    from = V();
  }
};

template <typename V>
void _registerValueTypeInfo(decltype(TypeInfo::toJson) toJson,
                            decltype(TypeInfo::fromJson) fromJson,
                            decltype(TypeInfo::toString) toString, TypeInfoVariant variant) {
  _registerTypeInfo(
      type_id<TypeInfo, V>(), toJson, fromJson, toString, &FieldValueOps<V>::construct,
      &FieldValueOps<V>::destruct, &FieldValueOps<V>::copy, &FieldValueOps<V>::move,
      static_cast<std::uint32_t>(sizeof(V)), static_cast<std::uint32_t>(alignof(V)), variant);
}

template <typename T>
StructInfo& _registerStructType();
template <typename T>
void _registerTypeRecursive();

// Registers the TypeInfo of a field value type (registerType), and what a
// field of that type needs besides (registerFieldType). The primary template
// is for reflected records; strings and sequences of records are specialised
// below.
template <typename V>
struct TypeRegistration {
  static_assert(std::is_class_v<V> && std::is_default_constructible_v<V>,
                "a reflected field holds a string, a reflected record or a vector of records");

  static Json::Value toJson(const ReflectedStruct& record, const FieldInfo& field) {
    return json::serialize(getStructInfo(type_id<StructInfo, V>()),
                           asReflected(getFieldValue<V>(record, field)));
  }
  static void fromJson(ReflectedStruct& record, const FieldInfo& field, const Json::Value& value,
                       json::ParseContext& context) {
    json::deserialize(getFieldValue<V>(record, field), value, context);
  }
  static std::string toString(const ReflectedStruct& record, const FieldInfo& field) {
    return serializeStructToString(asReflected(getFieldValue<V>(record, field)),
                                   getTypeInfo(type_id<TypeInfo, V>()));
  }
  static void registerType() {
    TypeInfoVariant variant;
    variant.kind = TypeKind::Struct;
    variant.payload.structId = &_getStructTypeInfo<V>();
    _registerValueTypeInfo<V>(&toJson, &fromJson, &toString, variant);
  }
  // Registers the record as a whole too: constructing the owner registers it
  // only when it has fields, and reading or writing the field needs its
  // StructInfo either way.
  static void registerFieldType() { _registerStructType<V>(); }
};

template <>
struct TypeRegistration<std::string> {
  static Json::Value toJson(const ReflectedStruct& record, const FieldInfo& field) {
    return Json::Value(getFieldValue<std::string>(record, field));
  }
  static std::string toString(const ReflectedStruct& record, const FieldInfo& field) {
    return getFieldValue<std::string>(record, field);
  }
  static void registerType() {
    _registerValueTypeInfo<std::string>(
        &toJson, &json::detail::Deserializer<json::detail::TEXT_VALUE_TYPE>::fromJson, &toString,
        TypeInfoVariant{});
  }
  static void registerFieldType() { registerType(); }
};

template <typename T>
struct TypeRegistration<std::vector<T>> {
  using Sequence = std::vector<T>;

  static Json::Value toJson(const ReflectedStruct& record, const FieldInfo& field) {
    return json::serialize(getFieldValue<Sequence>(record, field));
  }
  static void fromJson(ReflectedStruct& record, const FieldInfo& field, const Json::Value& value,
                       json::ParseContext& context) {
    json::deserialize(getFieldValue<Sequence>(record, field), value, context);
  }
  static std::string toString(const ReflectedStruct& record, const FieldInfo& field) {
    return reflection::toString(getFieldValue<Sequence>(record, field));
  }
  static void registerType() {
    _registerTypeRecursive<T>();
    TypeInfoVariant variant;
    variant.kind = TypeKind::StructVector;
    variant.payload.vectorType = &_getVectorTypeInfo<T>();
    _registerValueTypeInfo<Sequence>(&toJson, &fromJson, &toString, variant);
  }
  static void registerFieldType() { registerType(); }
};

// Construct, destroy and typed JSON read of a whole record.
template <typename T>
struct StructOps {
  static void construct(ReflectedStruct& record) { ::new (static_cast<void*>(&record)) T(); }
  static void destruct(ReflectedStruct& record) { fromReflected<T>(record).~T(); }
  static void deserialize(ReflectedStruct& record, const Json::Value& value,
                          json::ParseContext& context) {
    json::deserialize(fromReflected<T>(record), value, context);
  }
};

// Registers record type T and returns its entry. Constructing the default
// instance registers every field whose flag is still clear; since each field
// registration starts by calling this again, fields register nested, and a
// field is appended only after all later-declared ones.
template <typename T>
StructInfo& _registerStructType() {
  const typeid_t<StructInfo> structId = type_id<StructInfo, T>();
  _registerStruct(structId, &StructOps<T>::construct, &StructOps<T>::destruct,
                  &StructOps<T>::deserialize);
  _ensureStructInfoExists(structId).typeId = type_id<TypeInfo, T>();
  TypeRegistration<T>::registerType();
  { [[maybe_unused]] T instance; }
  return _ensureStructInfoExists(structId);
}

// Constructs a default T so that its fields register, then registers T
// itself, which also covers a record without fields.
template <typename T>
void _registerTypeRecursive() {
  { [[maybe_unused]] T instance; }
  _registerStructType<T>();
}

// Registers one field of Owner holding a Value, then the Value's type.
template <typename Owner, typename Value, typename Modifier>
void _registerStructField(std::uint32_t offset, std::string_view name, const Modifier& modifier) {
  _registerStructType<Owner>();
  StructInfo& owner = _ensureStructInfoExists(type_id<StructInfo, Owner>());
  const typeid_t<TypeInfo> type = type_id<TypeInfo, Value>();
  FieldInfo& field = _createFieldInfo(owner, name, type, type, offset);
  modifier(field);
  _registerFieldInfo(field, owner);
  TypeRegistration<Value>::registerFieldType();
}

}  // namespace detail
}  // namespace reflection

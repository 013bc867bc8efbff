#pragma once

#include <json/forwards.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "reflection/field_info.h"
#include "reflection/reflected.h"
#include "reflection/type_id.h"

namespace reflection {

struct StructInfo;
namespace json {
class ParseContext;
}

// Describes a sequence whose elements are reflected records. One per
// sequence type, created on first use and kept for the process's lifetime.
struct VectorTypeInfo {
  typeid_t<TypeInfo> elementType;
  std::size_t elementSize = 0;
  // Appends a default element and returns its index.
  std::size_t (*appendDefault)(ReflectedSequence& sequence) = nullptr;
  const ReflectedStruct& (*elementAt)(const ReflectedSequence& sequence,
                                      std::size_t index) = nullptr;
  std::size_t (*count)(const ReflectedSequence& sequence) = nullptr;
};

enum class TypeKind : std::int32_t {
  Value = 0,         // a plain value (a string)
  Struct = 2,        // a reflected record
  StructVector = 3,  // a sequence of reflected records
};

// What kind of type a TypeInfo describes, with what the kind needs.
struct TypeInfoVariant {
  TypeKind kind = TypeKind::Value;
  union Payload {
    // For Struct: the record's struct id.
    const typeid_t<StructInfo>* structId;
    // For StructVector: the sequence's description.
    const VectorTypeInfo* vectorType;
  } payload{nullptr};
};

// The operations on a value of one type that lives inside a record: each is
// given the record and the field, and works at the record's address plus the
// field's offset. An entry not yet registered holds null callbacks, kind
// Value, size 0 and alignment 0.
struct TypeInfo {
  Json::Value (*toJson)(const ReflectedStruct& record, const FieldInfo& field) = nullptr;
  // Reports problems to `context`; never throws.
  void (*fromJson)(ReflectedStruct& record, const FieldInfo& field, const Json::Value& value,
                   json::ParseContext& context) = nullptr;
  std::string (*toString)(const ReflectedStruct& record, const FieldInfo& field) = nullptr;
  void (*construct)(ReflectedStruct& record, const FieldInfo& field) = nullptr;
  void (*destruct)(ReflectedStruct& record, const FieldInfo& field) = nullptr;
  // Does nothing when both records are the same object.
  void (*copy)(ReflectedStruct& target, const ReflectedStruct& source,
               const FieldInfo& field) = nullptr;
  // Leaves the source's value empty; does nothing when both records are the
  // same object.
  void (*move)(ReflectedStruct& target, ReflectedStruct&& source, const FieldInfo& field) = nullptr;
  TypeInfoVariant variant;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;

  // The registry, indexed by typeid_t<TypeInfo>. It only grows, and entries
  // keep their addresses while it does. Not guarded: registration happens on
  // one thread before any other thread reads.
  static std::deque<TypeInfo>& types();
};

// The entry of a registered type.
const TypeInfo& getTypeInfo(typeid_t<TypeInfo> id);

}  // namespace reflection

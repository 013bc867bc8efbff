#pragma once

#include <cstddef>
#include <new>

#include "reflection/field_info.h"

namespace reflection {

// Opaque views of a reflected record and of a sequence of reflected records,
// used by the generic operations. They are never defined: a record is only
// ever reached through a reference to it.
class ReflectedStruct;
class ReflectedSequence;

template <typename T>
ReflectedStruct& asReflected(T& record) {
  return reinterpret_cast<ReflectedStruct&>(record);
}
template <typename T>
const ReflectedStruct& asReflected(const T& record) {
  return reinterpret_cast<const ReflectedStruct&>(record);
}
template <typename T>
T& fromReflected(ReflectedStruct& record) {
  return *std::launder(reinterpret_cast<T*>(&record));
}
template <typename T>
const T& fromReflected(const ReflectedStruct& record) {
  return *std::launder(reinterpret_cast<const T*>(&record));
}

template <typename T>
ReflectedSequence& asReflectedSequence(T& sequence) {
  return reinterpret_cast<ReflectedSequence&>(sequence);
}
template <typename T>
const ReflectedSequence& asReflectedSequence(const T& sequence) {
  return reinterpret_cast<const ReflectedSequence&>(sequence);
}
template <typename T>
T& fromReflectedSequence(ReflectedSequence& sequence) {
  return *std::launder(reinterpret_cast<T*>(&sequence));
}
template <typename T>
const T& fromReflectedSequence(const ReflectedSequence& sequence) {
  return *std::launder(reinterpret_cast<const T*>(&sequence));
}

// The raw storage of a field: the record's address plus the field's offset.
inline void* fieldAddress(ReflectedStruct& record, const FieldInfo& field) {
  return reinterpret_cast<unsigned char*>(&record) + field.offset;
}
inline const void* fieldAddress(const ReflectedStruct& record, const FieldInfo& field) {
  return reinterpret_cast<const unsigned char*>(&record) + field.offset;
}

// The field's value inside `record`, viewed as a V. The field wrapper holds
// its value as its only member, so the two share an address.
template <typename V>
V& getFieldValue(ReflectedStruct& record, const FieldInfo& field) {
  return *std::launder(static_cast<V*>(fieldAddress(record, field)));
}
template <typename V>
const V& getFieldValue(const ReflectedStruct& record, const FieldInfo& field) {
  return *std::launder(static_cast<const V*>(fieldAddress(record, field)));
}

}  // namespace reflection

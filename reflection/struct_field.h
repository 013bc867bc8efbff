#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "reflection/field_info.h"
#include "reflection/modifiers.h"
#include "reflection/registration.h"

namespace reflection {

// A field of a reflected record: behaves as a value of type V and, on every
// construction, makes sure the field is registered. The first construction of
// any instance of Owner thereby registers all of Owner's fields, once per
// process. Owner must be standard-layout, so that field offsets are defined;
// the wrapper holds its value as its only member.
//
// Records declare their fields with REFLECTION_FIELD below rather than by
// naming this template directly.
template <typename Owner, typename V, std::uint32_t (*Offset)(), const char* (*Name)(),
          void (*Modifier)(FieldInfo&)>
class StructField {
 public:
  using value_type = V;

  StructField() : value_() { ensureFieldRegistered(); }
  StructField(const V& value) : value_(value) { ensureFieldRegistered(); }
  StructField(V&& value) : value_(std::move(value)) { ensureFieldRegistered(); }
  StructField(const StructField& other) : value_(other.value_) { ensureFieldRegistered(); }
  StructField(StructField&& other) noexcept(std::is_nothrow_move_constructible_v<V>)
      : value_(std::move(other.value_)) {
    ensureFieldRegistered();
  }

  StructField& operator=(const StructField& other) = default;
  // NOLINTNEXTLINE(performance-noexcept-move-constructor): defaulted, so noexcept whenever V's is.
  StructField& operator=(StructField&& other) = default;
  StructField& operator=(const V& value) {
    value_ = value;
    return *this;
  }
  StructField& operator=(V&& value) {
    value_ = std::move(value);
    return *this;
  }

  V& get() { return value_; }
  const V& get() const { return value_; }
  operator V&() { return value_; }
  operator const V&() const { return value_; }
  V* operator->() { return &value_; }
  const V* operator->() const { return &value_; }

  friend bool operator==(const StructField& a, const StructField& b) {
    return a.value_ == b.value_;
  }
  friend bool operator!=(const StructField& a, const StructField& b) { return !(a == b); }
  friend bool operator==(const StructField& a, const V& b) { return a.value_ == b; }
  friend bool operator!=(const StructField& a, const V& b) { return !(a.value_ == b); }
  friend bool operator==(const V& a, const StructField& b) { return a == b.value_; }
  friend bool operator!=(const V& a, const StructField& b) { return !(a == b.value_); }

  template <typename Stream,
            typename = decltype(std::declval<Stream&>() << std::declval<const V&>())>
  friend Stream& operator<<(Stream& out, const StructField& field) {
    return out << field.value_;
  }

  // Registers the field unless it already is. The flag is set before
  // registering, because registration constructs further Owner instances.
  static void ensureFieldRegistered() {
    static std::atomic<bool> registered{false};
    if (registered.exchange(true)) return;
    detail::_registerStructField<Owner, V>(Offset(), Name(), Modifier);
  }

 private:
  V value_;
};

}  // namespace reflection

// Declares a reflected field `name` of type `Type` inside record `Owner`, with
// optional modifiers (reflection::modifiers::addAliasName("other"),
// reflection::modifiers::allowLegacyNames). A type whose name holds a comma
// needs an alias first.
#define REFLECTION_FIELD(Owner, Type, name) \
  REFLECTION_FIELD_WITH(Owner, Type, name, ::reflection::detail::noModifiers)

#define REFLECTION_FIELD_WITH(Owner, Type, name, ...)                                            \
  static std::uint32_t _reflectionOffset_##name() {                                              \
    static_assert(std::is_standard_layout_v<Owner>, "a reflected record is standard-layout");    \
    return static_cast<std::uint32_t>(offsetof(Owner, name));                                    \
  }                                                                                              \
  static const char* _reflectionName_##name() { return #name; }                                  \
  static void _reflectionModify_##name(::reflection::FieldInfo& field) { (__VA_ARGS__)(field); } \
  ::reflection::StructField<Owner, Type, &Owner::_reflectionOffset_##name,                       \
                            &Owner::_reflectionName_##name, &Owner::_reflectionModify_##name>    \
      name

#pragma once

#include <string>
#include <string_view>

#include "reflection/field_info.h"

// Adjustments applied to a field's FieldInfo when it registers. Each is a
// callable taking the FieldInfo.
namespace reflection {
namespace detail {

struct NoModifiers {
  void operator()(FieldInfo&) const {}
};
inline constexpr NoModifiers noModifiers{};

struct AliasModifier {
  std::string alias;
  void operator()(FieldInfo& field) const { field.alias = alias; }
};

}  // namespace detail

namespace modifiers {

struct AllowLegacyNames {
  void operator()(FieldInfo& field) const { field.legacyNamesAllowed = true; }
};
inline constexpr AllowLegacyNames allowLegacyNames{};

// The field also answers to `name` when read.
inline detail::AliasModifier addAliasName(std::string_view name) {
  return detail::AliasModifier{std::string(name)};
}

}  // namespace modifiers
}  // namespace reflection

#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace reflection {

// An index into the registry of `Kind` (StructInfo or TypeInfo). Each kind
// numbers its types in the order they are first asked for, starting at 0.
// Ids are valid within one process only and are never stored or sent.
template <typename Kind>
struct typeid_t {
  std::uint16_t value = 0;

  // The next id to hand out.
  static inline std::atomic<std::uint16_t> count{0};

  friend bool operator==(typeid_t a, typeid_t b) { return a.value == b.value; }
  friend bool operator!=(typeid_t a, typeid_t b) { return a.value != b.value; }
};

namespace detail {

template <typename Kind, typename T>
typeid_t<Kind> _typeIdOf() {
  // The compiler guards the static's initialisation; fetch_add keeps two
  // types asked for at once on different threads from sharing an id.
  static const typeid_t<Kind> id{typeid_t<Kind>::count.fetch_add(1)};
  return id;
}

}  // namespace detail

template <typename Kind, typename T>
typeid_t<Kind> type_id() {
  return detail::_typeIdOf<Kind, std::remove_cv_t<T>>();
}

}  // namespace reflection

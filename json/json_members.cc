#include "json/json_members.h"

#include <cstdint>

namespace velkor::json {
namespace {

// `is` says whether the value has the type; `as` reads it.
template <typename T, typename Is, typename As>
bool read_member(const Json::Value& object, const char* key, const T& fallback, T& out, Is is,
                 As as) {
  const Json::Value& value = object[key];
  if (value.isNull()) {
    out = fallback;
    return true;
  }
  if (!(value.*is)()) return false;
  out = (value.*as)();
  return true;
}

}  // namespace

bool read_string(const Json::Value& object, const char* key, const std::string& fallback,
                 std::string& out) {
  return read_member(object, key, fallback, out, &Json::Value::isString, &Json::Value::asString);
}

bool read_bool(const Json::Value& object, const char* key, bool fallback, bool& out) {
  return read_member(object, key, fallback, out, &Json::Value::isBool, &Json::Value::asBool);
}

bool read_uint32(const Json::Value& object, const char* key, std::uint32_t fallback,
                 std::uint32_t& out) {
  return read_member<std::uint32_t>(object, key, fallback, out, &Json::Value::isUInt,
                                    &Json::Value::asUInt);
}

bool read_uint64(const Json::Value& object, const char* key, std::uint64_t fallback,
                 std::uint64_t& out) {
  // Sizes beyond 2^63 - 1 describe no real file; refusing them keeps every
  // sum of sizes a caller makes meaningful.
  return read_member<std::uint64_t>(object, key, fallback, out, &Json::Value::isUInt64,
                                    &Json::Value::asUInt64) &&
         out <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace velkor::json

#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// Typed readers of JSON members for the manifest parsers. jsoncpp throws when
// a value is read as the wrong type; these refuse it with false instead, so a
// document of the wrong shape is rejected rather than bringing the program
// down. An absent or null member takes the fallback.
namespace velkor::json {

// jsoncpp treats null as "no value": reading members of it gives nothing.
inline bool is_object_or_null(const Json::Value& value) {
  return value.isObject() || value.isNull();
}

bool read_string(const Json::Value& object, const char* key, const std::string& fallback,
                 std::string& out);
bool read_bool(const Json::Value& object, const char* key, bool fallback, bool& out);
bool read_uint32(const Json::Value& object, const char* key, std::uint32_t fallback,
                 std::uint32_t& out);
// Refuses values above 2^63 - 1 as well.
bool read_uint64(const Json::Value& object, const char* key, std::uint64_t fallback,
                 std::uint64_t& out);

}  // namespace velkor::json

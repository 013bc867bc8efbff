#pragma once

#include <dlfcn.h>

#include <string>

namespace velkor::plugin_test {

// Whether the library at `path` is mapped into the process right now.
inline bool IsMapped(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// What a test core recorded of the calls it received; empty when it is not
// loaded.
inline std::string RecordedCalls(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return "";
  using Recorded = const char* (*)();
  auto recorded = reinterpret_cast<Recorded>(dlsym(handle, "TestRecordedCalls"));
  std::string calls = recorded != nullptr ? recorded() : "";
  dlclose(handle);
  return calls;
}

}  // namespace velkor::plugin_test

#pragma once

#include <map>
#include <optional>
#include <string>

namespace velkor::testing {

// Sets or unsets environment variables for the life of the object and puts
// back what was there before. Not thread-safe, like the environment itself.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable; a null `value` unsets it.
  ScopedEnv(const char* name, const char* value) {
    Set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // An empty `value` unsets the variable.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velkor::testing

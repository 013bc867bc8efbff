/*
 * Changes environment variables and, on destruction, restores each one from the value saved in a
 * map.
 */
#include "testing/scoped_env.h"

#include <stdlib.h>

namespace velkor::testing {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) Apply(name, value);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Setting a name twice keeps the first saved value, the one from before this object; nullopt
  // marks a variable that was unset.
  if (saved_.count(name) == 0) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  Apply(name, value);
}

}  // namespace velkor::testing

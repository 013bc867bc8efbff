#include "plugin/load_status.h"

#include <cstddef>
#include <map>
#include <string>

namespace velkor {
namespace {

// Two levels, so that the list macro is expanded before it is quoted.
#define VELKOR_QUOTE_LIST(...) #__VA_ARGS__
#define VELKOR_STRINGIFY_LIST(...) VELKOR_QUOTE_LIST(__VA_ARGS__)

// Splits the enumerator list as written in the header at its commas and
// keeps each declared name up to the first blank or '='.
std::map<LoadStatus, std::string> buildNames() {
  const LoadStatus values[] = {LoadStatus::NotLoaded, LoadStatus::LoadErrorNotPresent,
                               LoadStatus::LoadErrorABIMismatch, LoadStatus::Loaded};
  const std::string declared = VELKOR_STRINGIFY_LIST(VELKOR_LOAD_STATUS_ENUMERATORS);
  std::map<LoadStatus, std::string> names;
  std::size_t start = 0;
  for (LoadStatus value : values) {
    start = declared.find_first_not_of(" \t\n", start);
    if (start == std::string::npos) break;
    const std::size_t end = declared.find_first_of(" \t\n=,", start);
    names[value] = declared.substr(start, end - start);
    start = declared.find(',', start);
    if (start == std::string::npos) break;
    ++start;
  }
  return names;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, LoadStatus status) {
  static const std::map<LoadStatus, std::string> names = buildNames();
  const auto found = names.find(status);
  if (found != names.end()) out << found->second;
  return out;
}

}  // namespace velkor

#pragma once

#include <string>

#include "reflection/struct_field.h"

namespace velkor::credits {

// One open-source component built into the program: its name, version,
// project page and full licence text (lines separated by '\n'). A reflected
// record; its first construction registers its fields.
struct LicenseInfo {
  LicenseInfo() = default;
  LicenseInfo(std::string name, std::string version, std::string url, std::string license);

  REFLECTION_FIELD(LicenseInfo, std::string, name);
  REFLECTION_FIELD(LicenseInfo, std::string, version);
  REFLECTION_FIELD(LicenseInfo, std::string, url);
  REFLECTION_FIELD(LicenseInfo, std::string, license);
};

}  // namespace velkor::credits

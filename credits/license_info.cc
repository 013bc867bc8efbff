#include "credits/license_info.h"

#include <utility>

namespace velkor::credits {

LicenseInfo::LicenseInfo(std::string name, std::string version, std::string url,
                         std::string license)
    : name(std::move(name)),
      version(std::move(version)),
      url(std::move(url)),
      license(std::move(license)) {}

}  // namespace velkor::credits

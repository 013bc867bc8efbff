#include "settings/release_keys.h"

#include "settings/build_config_values.h"

namespace velkor::settings {

// Nothing else may live in this file: see the header.
const char kReleaseKeysText[] = VELKOR_BUILD_RELEASE_KEYS;

}  // namespace velkor::settings

#pragma once

namespace velkor::credits {

// The credits document of the components this build contains: one JSON
// object whose only key "libraries" holds entries with the keys "name",
// "version", "url" and "license". Zero-terminated; generated at build time
// from credits/common_licenses.json.
extern const char COMMON_LICENSES[];

// getSerializedCredits() of that document alone, made by the build with
// credits/tool.
extern const char SERIALIZED_COMMON_LICENSES[];

}  // namespace velkor::credits

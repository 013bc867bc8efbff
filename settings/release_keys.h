#pragma once

namespace velkor::settings {

// The release keys of the build setting VELKOR_RELEASE_KEYS, as written.
// Defined alone in release_keys.cc, so that a test program can link a
// definition of its own (test keys) in its place: an object given to the
// linker is taken before the library's member is ever needed.
extern const char kReleaseKeysText[];

}  // namespace velkor::settings

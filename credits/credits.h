#pragma once

#include <string>
#include <vector>

#include "credits/license_info.h"
#include "reflection/struct_field.h"
#include "reflection/struct_info.h"

namespace velkor::credits {

// The attributions of the open-source components built into the program, as
// handed to the launcher core. A reflected record.
struct Credits {
  REFLECTION_FIELD(Credits, std::vector<LicenseInfo>, libraries);
};

// Registers Credits, LicenseInfo and their field types with the reflection
// library and returns the description of Credits. Call once at start-up, on
// the main thread, before anything else here.
const reflection::StructInfo& registerLicenseTypes();

// The process-wide credits list. The first call of getCredits, mergeCredits
// or getSerializedCredits creates it from the embedded document; that first
// use is guarded, later merges and reads are not. The list only grows and
// lives until the process exits.
Credits& getCredits();

// Merges a zero-terminated document of the embedded document's form into the
// list: entries whose exact (name, version) pair is not listed yet are
// appended in document order. Whatever cannot be read is skipped silently.
void mergeCredits(const char* json);

// The list as JSON text: one object with the key "libraries", each entry's
// keys in byte order, tab indentation.
std::string getSerializedCredits();

// The steps behind the above, on a list of the caller's.
std::string serializeCredits(const Credits& list);
Credits& internalGetCredits();
void internalMergeCredits(Credits& list, const char* json);

}  // namespace velkor::credits

#pragma once

#include "json/json_text_value.h"

namespace velkor::brevin::detail {

// Whether the component manifest's entry `entry` can be read as text: every
// member that the manifest reads is null or has the one type it wants there,
// in plain form ("type", "target" and the sources' "sha1", "sha256" and
// "url" strings, "executable" a boolean, the sources' "size" an integer,
// "downloads" and each source an object). What it does not read may hold
// anything.
bool is_plain_entry(const json::json_text_value& entry);

}  // namespace velkor::brevin::detail

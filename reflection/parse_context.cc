/*
 * Resolves error locations lazily through a chain of contexts: storing an error climbs to the
 * nearest resolved ancestor, then appends one segment per level on the way back, caching each
 * result. Errors land in the set a context points at, and a staged set reaches the parent's only
 * when pushed.
 */
#include "reflection/parse_context.h"

namespace reflection {
namespace json {

// The location is initialised before the segment member, so the callback runs before it is moved
// away.
ParseContext::ParseContext(Segment segment, ErrorSet& errors)
    : resolved(true),
      location(segment ? segment() : std::string()),
      segment(std::move(segment)),
      parent(nullptr),
      errors(&errors) {}

ParseContext::ParseContext(Segment segment, ParseContext& parent)
    : resolved(false), segment(std::move(segment)), parent(&parent), errors(parent.errors) {}

ParseContext::ParseContext(Segment segment, ParseContext& parent, ErrorSet& errors)
    : resolved(false), segment(std::move(segment)), parent(&parent), errors(&errors) {}

void ParseContext::storeError(const std::string& message) {
  errors->emplace(getFullLocation(), message);
}

const std::string& ParseContext::getFullLocation() {
  if (!resolved) {
    // A root starts out resolved, so parent is not null here.
    location = parent->getFullLocation();
    if (segment) location += segment();
    resolved = true;
  }
  return location;
}

void ParseContext::insertAllToParent(const ErrorSet& set) {
  if (parent == nullptr || parent->errors == &set) return;
  parent->errors->insert(set.begin(), set.end());
}

ParseRootContext::ParseRootContext(Segment segment) : ParseContext(std::move(segment), ownErrors) {}

ParseStagingContext::ParseStagingContext(Segment segment, ParseContext& parent)
    : ParseContext(std::move(segment), parent, ownErrors) {}

void ParseStagingContext::pushToParent() { insertAllToParent(ownErrors); }

}  // namespace json
}  // namespace reflection

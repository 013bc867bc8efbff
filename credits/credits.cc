#include "credits/credits.h"

#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "credits/common_licenses.h"
#include "reflection/json.h"
#include "reflection/parse_context.h"
#include "reflection/registration.h"

namespace velkor::credits {
namespace {

// Set once anything may have changed the process's list: until then its
// text is the one the build made from the embedded document.
std::atomic<bool> list_opened{false};

}  // namespace

const reflection::StructInfo& registerLicenseTypes() {
  return reflection::detail::_registerStructType<Credits>();
}

Credits& internalGetCredits() {
  list_opened.store(true, std::memory_order_relaxed);
  // A function-local static: the compiler guards its initialisation, so one
  // thread merges the embedded document, and it is destroyed at exit.
  static Credits credits = [] {
    Credits list;
    internalMergeCredits(list, COMMON_LICENSES);
    return list;
  }();
  return credits;
}

void internalMergeCredits(Credits& list, const char* json) {
  // Errors are collected only to be dropped: a merge takes what it can read.
  reflection::json::ParseRootContext root([] { return std::string("Ignored"); });
  const Json::Value value =
      reflection::json::detail::valueFromString(json != nullptr ? json : "", root);
  Credits incoming;
  reflection::json::deserialize(incoming, value, root);

  std::set<std::pair<std::string, std::string>> listed;
  for (const LicenseInfo& entry : list.libraries.get()) {
    listed.emplace(entry.name.get(), entry.version.get());
  }
  for (const LicenseInfo& entry : incoming.libraries.get()) {
    if (listed.emplace(entry.name.get(), entry.version.get()).second) {
      list.libraries->push_back(entry);
    }
  }
}

Credits& getCredits() { return internalGetCredits(); }

void mergeCredits(const char* json) { internalMergeCredits(internalGetCredits(), json); }

std::string serializeCredits(const Credits& list) {
  const reflection::StructInfo& info =
      reflection::getStructInfo(reflection::type_id<reflection::StructInfo, Credits>());
  std::ostringstream text;
  text << reflection::json::serialize(info, reflection::asReflected(list));
  return text.str();
}

std::string getSerializedCredits() {
#ifndef VELKOR_CREDITS_TEXT_TOOL
  // Parsing and writing the document again would cost every start a
  // fraction of a millisecond for the same text.
  if (!list_opened.load(std::memory_order_relaxed)) return SERIALIZED_COMMON_LICENSES;
#endif
  const Credits copy = internalGetCredits();
  return serializeCredits(copy);
}

}  // namespace velkor::credits

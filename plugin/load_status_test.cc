/*
 * Streams every LoadStatus enumerator, plus two values outside the enumeration, and compares the
 * text with the names spelled out here.
 */
#include "plugin/load_status.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velkor {
namespace {

TEST(LoadStatusTest, WritesEnumeratorNames) {
  struct Case {
    LoadStatus status;
    const char* name;
  };
  const Case cases[] = {{LoadStatus::NotLoaded, "NotLoaded"},
                        {LoadStatus::LoadErrorNotPresent, "LoadErrorNotPresent"},
                        {LoadStatus::LoadErrorABIMismatch, "LoadErrorABIMismatch"},
                        {LoadStatus::Loaded, "Loaded"},
                        {static_cast<LoadStatus>(7), ""},
                        {static_cast<LoadStatus>(-1), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    std::ostringstream out;
    // The brackets show that an unknown value adds nothing and leaves the stream usable: 7 gives
    // "[]".
    out << "[" << c.status << "]";
    EXPECT_EQ(out.str(), std::string("[") + c.name + "]");
  }
}

}  // namespace
}  // namespace velkor

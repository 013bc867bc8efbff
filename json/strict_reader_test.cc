#include "json/strict_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::json {
namespace {

TEST(StrictReaderTest, ParsesOneStrictDocument) {
  struct Case {
    const char* name;
    std::string text;
    int nesting_limit;
    const char* errors;  // null: read
  };
  const Case cases[] = {
      {"object", R"({"a": [1, "x"], "b": {}})", kStrictNestingLimit, nullptr},
      {"array root", "[true]", kStrictNestingLimit, nullptr},
      {"slash in a string", R"({"url": "https://host/a/b"})", kStrictNestingLimit, nullptr},
      {"scalar root", "5", kStrictNestingLimit,
       "* Line 1, Column 1\n  A valid JSON document must be either an array or an object "
       "value.\n"},
      {"duplicate", R"({"a": 1, "a": 2})", kStrictNestingLimit,
       "* Line 1, Column 10\n  Duplicate key: 'a'\n"},
      {"extra", "{} {}", kStrictNestingLimit,
       "* Line 1, Column 4\n  Extra non-whitespace after JSON value.\n"},
      // jsoncpp's strict mode takes this one.
      {"comment after a value", R"({"a": 1 /* c */})", kStrictNestingLimit,
       "the document holds a comment"},
      {"comment before a value", "{\"a\": // c\n 1}", kStrictNestingLimit,
       "* Line 1, Column 7\n  Syntax error: value, object or array expected.\n"},
      {"within the limit", "[[[]]]", 3, nullptr},
      {"beyond the limit", "[[[[]]]]", 3, "Exceeded stackLimit in readValue()."},
      {"beyond the default limit", std::string(1001, '['), kStrictNestingLimit,
       "Exceeded stackLimit in readValue()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value root;
    std::string errors = "left from before";
    const bool read = parse_strict(c.text, root, errors, c.nesting_limit);
    EXPECT_EQ(read, c.errors == nullptr);
    EXPECT_EQ(errors, c.errors == nullptr ? "" : c.errors);
  }
}

}  // namespace
}  // namespace velkor::json

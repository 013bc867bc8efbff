/*
 * Checks the string helpers through literal inputs: the ordering functor from a table of pairs and
 * then as the comparator of a map, the others by direct calls. The cases concentrate on the edges,
 * such as empty texts, proper prefixes, bytes above ASCII and all-blank input.
 */
#include "reflection/string_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace util {
namespace {

TEST(CaseInsensitiveLessTest, OrdersByLoweredBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Several pairs appear in both directions, since an ordering must not hold both ways. "Z"
  // against "a" compares 122 with 97 and is false, although the unmapped 'Z', 90, would sort
  // first.
  const Case cases[] = {
      {"Name", "name", false},
      {"name", "NAME", false},
      {"abc", "ABD", true},
      {"ABD", "abc", false},
      {"ab", "abc", true},
      {"ABC", "ab", false},
      {"", "a", true},
      {"", "", false},
      {"Z", "a", false},
      // High bytes count as negative and sort before ASCII.
      {"\xc3\xa9", "a", true},
      {"a", "\xc3\xa9", false},
      // '_' lies between upper and lower case letters; lowering moves 'A'.
      {"A", "_", false},
      {"_", "a", true},
  };
  const CaseInsensitiveLess less;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(less(c.a, c.b), c.less);
  }

  std::map<std::string, int, CaseInsensitiveLess> byName{{"Name", 1}};
  EXPECT_EQ(byName.count("NAME"), 1u);
  // Looking up by string_view without building a std::string compiles only because the comparator
  // declares is_transparent.
  EXPECT_EQ(byName.count(std::string_view("nAmE")), 1u);
  // "name" is equivalent to the stored "Name", so nothing is inserted.
  EXPECT_FALSE(byName.emplace("name", 2).second);
}

TEST(CaseInsensitiveCompareTest, EqualWhenSameLengthAndUpperedBytes) {
  EXPECT_TRUE(compareNoCase("License", "LICENSE"));
  EXPECT_TRUE(CaseInsensitiveCompare()("", ""));
  EXPECT_FALSE(compareNoCase("License", "Licenses"));
  EXPECT_FALSE(compareNoCase("a", "b"));
  // Texts that compare equal must also hash alike for use in an unordered container.
  EXPECT_EQ(CaseInsensitiveHash()("Url"), CaseInsensitiveHash()("URL"));
}

TEST(StringUtilTest, CaseConversion) {
  EXPECT_EQ(toLower("MiXed 123-_"), "mixed 123-_");
  EXPECT_EQ(toUpper("MiXed 123-_"), "MIXED 123-_");
  EXPECT_EQ(toLower(""), "");
}

TEST(StringUtilTest, StartsWith) {
  EXPECT_TRUE(startsWith("launcher", "launch"));
  EXPECT_TRUE(startsWith("launcher", ""));
  EXPECT_TRUE(startsWith("launcher", "launcher"));
  EXPECT_FALSE(startsWith("launch", "launcher"));
  EXPECT_FALSE(startsWith("launcher", "Launch"));
}

TEST(StringUtilTest, Trim) {
  EXPECT_EQ(trim("  inner  text\t"), "inner  text");
  EXPECT_EQ(trim("\n\r\v\f "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
}

}  // namespace
}  // namespace util

/*
 * Pins the exact text form of records, nested records and sequences. Each test registers its
 * record type before asking for its TypeInfo, because an entry not yet registered holds null
 * callbacks.
 */
#include "reflection/to_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflection/registration.h"
#include "reflection/test_records.h"

namespace reflection {
namespace {

using testing::Entry;
using testing::Listing;
using testing::makeEntry;
using testing::Shadowed;

TEST(ToStringTest, RecordsListFieldsInRegistrationOrder) {
  detail::_registerStructType<Entry>();
  const Entry entry = makeEntry("n", "1", "u", "l");
  // The fields appear in reverse of their declaration: registering one constructs further Entry
  // instances, whose later fields register first, so license leads and name ends the list.
  EXPECT_EQ(serializeStructToString(asReflected(entry), getTypeInfo(type_id<TypeInfo, Entry>())),
            "[license:l, url:u, version:1, name:n]");

  detail::_registerStructType<Shadowed>();
  Shadowed nested;
  nested.a = "x";
  nested.b = makeEntry("n", "", "", "");
  // The nested Entry keeps its own brackets, and its empty strings still print their names and
  // colons.
  EXPECT_EQ(
      serializeStructToString(asReflected(nested), getTypeInfo(type_id<TypeInfo, Shadowed>())),
      "[b:[license:, url:, version:, name:n], a:x]");
}

TEST(ToStringTest, Sequences) {
  detail::_registerStructType<Listing>();
  EXPECT_EQ(toString(std::vector<bool>{true, false, true}), "(1,0,1)");
  EXPECT_EQ(toString(std::vector<bool>{}), "()");
  EXPECT_EQ(toString(std::vector<Entry>{}), "()");
  EXPECT_EQ(toString(std::vector<Entry>{makeEntry("a", "", "", ""), makeEntry("b", "", "", "")}),
            "([license:, url:, version:, name:a],[license:, url:, version:, name:b])");
  EXPECT_EQ(toString(std::string("as is")), "as is");

  Listing listing;
  listing.entries = {makeEntry("a", "", "", "")};
  // Here the vector is reached through the field's toString callback, not by calling toString
  // directly.
  EXPECT_EQ(
      serializeStructToString(asReflected(listing), getTypeInfo(type_id<TypeInfo, Listing>())),
      "[entries:([license:, url:, version:, name:a])]");
}

}  // namespace
}  // namespace reflection

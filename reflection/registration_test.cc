/*
 * Checks how type ids are handed out, how constructing a record fills the registries, and whether
 * the stored callbacks work on real records. Registries and id counters are shared by the whole
 * process, so the tests construct or register the record they need first and then read its
 * description. Later tests call the type-erased copy, move, construct, destroy and sequence
 * functions through that description and compare the results with ordinary typed access.
 */
#include "reflection/registration.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "reflection/struct_info.h"
#include "reflection/test_records.h"
#include "reflection/type_info.h"

namespace reflection {
namespace {

using testing::Entry;
using testing::HoldsNoFields;
using testing::Legacy;
using testing::Listing;
using testing::makeEntry;
using testing::NoFields;
using testing::Shadowed;

// Nothing else may ask for the ids of these two types, since the numbering test expects them to be
// unassigned when it starts.
struct FirstAsked {};
struct SecondAsked {};

TEST(TypeIdTest, NumbersTypesInFirstUseOrder) {
  // Other types may already hold ids, so the test compares against the current count instead of
  // fixed numbers.
  const std::uint16_t next = typeid_t<TypeInfo>::count.load();
  const typeid_t<TypeInfo> first = type_id<TypeInfo, FirstAsked>();
  const typeid_t<TypeInfo> second = type_id<TypeInfo, SecondAsked>();
  EXPECT_EQ(first.value, next);
  EXPECT_EQ(second.value, next + 1);
  EXPECT_EQ((type_id<TypeInfo, FirstAsked>()), first);
  // A const type shares the id of the plain one, so this call does not advance the counter.
  EXPECT_EQ((type_id<TypeInfo, const FirstAsked>()), first);
  EXPECT_EQ(typeid_t<TypeInfo>::count.load(), next + 2);

  // The struct ids count on their own.
  const std::uint16_t nextStruct = typeid_t<StructInfo>::count.load();
  // Asking in the opposite order gives SecondAsked the lower struct id, although it has the higher
  // type id.
  EXPECT_EQ((type_id<StructInfo, SecondAsked>().value), nextStruct);
  EXPECT_EQ((type_id<StructInfo, FirstAsked>().value), nextStruct + 1);
  EXPECT_EQ(typeid_t<TypeInfo>::count.load(), next + 2);
}

// T must be registered already: asking for its id assigns a number but creates no registry entry,
// and the lookup asserts that the entry exists.
template <typename T>
const StructInfo& structOf() {
  return getStructInfo(type_id<StructInfo, T>());
}

std::vector<std::string> fieldNames(const StructInfo& info) {
  std::vector<std::string> names;
  for (const FieldInfo& field : info.fields) names.push_back(field.name);
  return names;
}

TEST(RegistrationTest, FieldsRegisterNestedOnFirstConstruction) {
  Entry entry;
  const StructInfo& info = structOf<Entry>();
  // The order is the reverse of declaration, because each field first lets the later-declared ones
  // register and is appended after them. The last field, license, therefore gets index 0 and name
  // gets index 3.
  EXPECT_EQ(fieldNames(info), (std::vector<std::string>{"license", "url", "version", "name"}));
  EXPECT_EQ(info.typeId, (type_id<TypeInfo, Entry>()));
  for (const FieldInfo& field : info.fields) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(field.type, (type_id<TypeInfo, std::string>()));
    EXPECT_EQ(field.storageType, field.type);
    EXPECT_TRUE(field.alias.empty());
    EXPECT_FALSE(field.legacyNamesAllowed);
  }
  EXPECT_EQ(info.fields[0].offset, offsetof(Entry, license));
  EXPECT_EQ(info.fields[3].offset, offsetof(Entry, name));
  // The typed view built from record address plus offset must reach the very string that the field
  // wrapper returns.
  EXPECT_EQ(&getFieldValue<std::string>(asReflected(entry), info.fields[1]), &entry.url.get());
}

TEST(RegistrationTest, RegisteringAgainKeepsOneSetOfFields) {
  detail::_registerStructType<Entry>();
  detail::_registerStructType<Entry>();
  Entry a;
  // Neither repeated registration nor a copied record may append fields, because a field registers
  // only while its flag is clear.
  Entry b = a;
  EXPECT_EQ(structOf<Entry>().fields.size(), 4u);
}

TEST(RegistrationTest, NameIndexIgnoresLetterCase) {
  detail::_registerStructType<Entry>();
  const StructInfo& info = structOf<Entry>();
  // One key per field: spellings that differ only in case fall under the same key.
  EXPECT_EQ(info.fieldsByName.size(), 4u);
  for (const char* key : {"name", "NAME", "Name", "nAmE"}) {
    SCOPED_TRACE(key);
    const auto found = info.fieldsByName.find(key);
    ASSERT_NE(found, info.fieldsByName.end());
    ASSERT_EQ(found->second.size(), 1u);
    EXPECT_EQ(info.fields[found->second[0].fieldIndex].name, "name");
    EXPECT_EQ(found->second[0].isAlias, 0u);
  }
  EXPECT_EQ(info.fieldsByName.count("names"), 0u);
}

// Field b registers first at index 0, then a at index 1 with alias b. Key b thus lists {0, 0}
// before {1, 1}, so a reader taking entries in order meets the real b first.
TEST(RegistrationTest, AliasEntriesComeAfterPrimaryOnes) {
  detail::_registerStructType<Shadowed>();
  const StructInfo& info = structOf<Shadowed>();
  ASSERT_EQ(fieldNames(info), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(info.fields[1].alias, "b");

  const auto b = info.fieldsByName.find("B");
  ASSERT_NE(b, info.fieldsByName.end());
  ASSERT_EQ(b->second.size(), 2u);
  EXPECT_EQ(b->second[0].fieldIndex, 0u);
  EXPECT_EQ(b->second[0].isAlias, 0u);
  EXPECT_EQ(b->second[1].fieldIndex, 1u);
  EXPECT_EQ(b->second[1].isAlias, 1u);

  const auto a = info.fieldsByName.find("A");
  ASSERT_NE(a, info.fieldsByName.end());
  ASSERT_EQ(a->second.size(), 1u);
  EXPECT_EQ(a->second[0].fieldIndex, 1u);
  EXPECT_EQ(a->second[0].isAlias, 0u);
}

TEST(RegistrationTest, ModifierSetsLegacyFlag) {
  Legacy legacy;
  EXPECT_TRUE(structOf<Legacy>().fields.at(0).legacyNamesAllowed);
}

TEST(RegistrationTest, DescribesStringRecordAndSequenceTypes) {
  Listing listing;
  const TypeInfo& text = getTypeInfo(type_id<TypeInfo, std::string>());
  EXPECT_EQ(text.variant.kind, TypeKind::Value);
  EXPECT_EQ(text.size, sizeof(std::string));
  EXPECT_EQ(text.alignment, alignof(std::string));

  const TypeInfo& record = getTypeInfo(type_id<TypeInfo, Entry>());
  ASSERT_EQ(record.variant.kind, TypeKind::Struct);
  EXPECT_EQ(*record.variant.payload.structId, (type_id<StructInfo, Entry>()));
  EXPECT_EQ(record.size, sizeof(Entry));

  const TypeInfo& sequence = getTypeInfo(type_id<TypeInfo, std::vector<Entry>>());
  ASSERT_EQ(sequence.variant.kind, TypeKind::StructVector);
  const VectorTypeInfo& vector = *sequence.variant.payload.vectorType;
  // The description is one static object per element type, so comparing addresses is enough.
  EXPECT_EQ(&vector, &detail::_getVectorTypeInfo<Entry>());
  EXPECT_EQ(vector.elementType, (type_id<TypeInfo, Entry>()));
  EXPECT_EQ(vector.elementSize, sizeof(Entry));

  std::vector<Entry> entries{makeEntry("a", "1", "", "")};
  ReflectedSequence& view = asReflectedSequence(entries);
  // The call returns the index of the new record: one entry existed, so the result is 1 and the
  // count becomes 2.
  EXPECT_EQ(vector.appendDefault(view), 1u);
  EXPECT_EQ(vector.count(view), 2u);
  // Both addresses are taken after the append, which may have moved the elements to new storage.
  EXPECT_EQ(&vector.elementAt(view, 0), &asReflected(entries[0]));
  EXPECT_EQ(entries[1], Entry());
}

// NoFields has no field whose construction could register it, so its entry has to come from the
// registration of the field that holds it. The non-null callback shows that the entry was filled
// and is not just a default one.
TEST(RegistrationTest, RecordWithoutFieldsRegistersThroughItsField) {
  HoldsNoFields holder;
  EXPECT_EQ(fieldNames(structOf<HoldsNoFields>()), (std::vector<std::string>{"text", "nothing"}));
  const StructInfo& empty = structOf<NoFields>();
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_NE(empty.deserialize, nullptr);
  EXPECT_EQ(empty.typeId, (type_id<TypeInfo, NoFields>()));
}

TEST(RegistrationTest, ValueOperationsActOnTheField) {
  detail::_registerStructType<Entry>();
  const StructInfo& info = structOf<Entry>();
  const FieldInfo& url = info.fields[1];
  const TypeInfo& text = getTypeInfo(url.type);

  Entry source = makeEntry("n", "v", "u", "l");
  Entry target;
  text.copy(asReflected(target), asReflected(source), url);
  EXPECT_EQ(target.url, "u");
  EXPECT_EQ(source.url, "u");
  EXPECT_EQ(target.name, "");

  text.copy(asReflected(source), asReflected(source), url);
  EXPECT_EQ(source.url, "u");
  // Without the self check, the final reset of the source would leave url empty here.
  text.move(asReflected(source), std::move(asReflected(source)), url);
  EXPECT_EQ(source.url, "u");

  target.url = "other";
  text.move(asReflected(target), std::move(asReflected(source)), url);
  EXPECT_EQ(target.url, "u");
  // The move assigns a fresh value to the source afterwards, so an empty string is guaranteed and
  // not merely a valid unspecified state.
  EXPECT_EQ(source.url, "");

  text.destruct(asReflected(target), url);
  // The value must be rebuilt before target goes out of scope, because its destructor will destroy
  // url again.
  text.construct(asReflected(target), url);
  EXPECT_EQ(target.url, "");
}

TEST(RegistrationTest, StructCallbacksConstructAndDestroyInPlace) {
  detail::_registerStructType<Entry>();
  const StructInfo& info = structOf<Entry>();
  // Raw storage with the record's size and alignment; no Entry lives in it until the construct
  // callback runs.
  std::aligned_storage_t<sizeof(Entry), alignof(Entry)> storage;
  ReflectedStruct& record = *reinterpret_cast<ReflectedStruct*>(&storage);
  info.construct(record);
  EXPECT_EQ(fromReflected<Entry>(record), Entry());
  fromReflected<Entry>(record).license = std::string(100, 'x');  // owns heap memory now
  // The storage does not destroy the record by itself, so without this call the 100-character
  // string would leak.
  info.destruct(record);
}

}  // namespace
}  // namespace reflection

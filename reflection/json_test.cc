/*
 * Sends JSON text through fromString into small test records, and records back out through
 * serialize. The read tests compare the resulting fields together with the (location, message)
 * errors, since a read can change some fields and refuse others. Their contexts start at "Root",
 * so a location spells the path down from there, as in Root.entries[2].url. Types have to be
 * registered before they are read or written, which readText does for its own record type.
 */
#include "reflection/json.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "reflection/parse_context.h"
#include "reflection/registration.h"
#include "reflection/test_records.h"

namespace reflection {
namespace json {
namespace {

using testing::Entry;
using testing::HoldsNoFields;
using testing::Listing;
using testing::makeEntry;
using testing::NoFields;
using testing::Renamed;
using testing::Shadowed;

using Errors = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the error set, so the expected errors are listed in that order and not as the
// JSON text has them: license comes before name.
Errors errorsOf(const ParseContext& context) {
  return Errors(context.getErrors().begin(), context.getErrors().end());
}

// A context takes its location segment as a callable that makes the text, not as the text itself.
auto rootSegment() {
  return [] { return std::string("Root"); };
}

// Registers T on each call, before fromString looks it up. The loops below call this repeatedly
// for one type, so registering twice must do no harm.
template <typename T>
void readText(T& record, const std::string& text, ParseContext& context) {
  reflection::detail::_registerStructType<T>();
  fromString(asReflected(record), type_id<TypeInfo, T>(), text, context);
}

TEST(JsonReadTest, ReadsRecordFields) {
  struct Case {
    const char* json;
    Entry expected;
    Errors errors;
  };
  // Each field starts with its own text, so a field left alone can be told from one that was
  // cleared or filled from the wrong key.
  const Entry before = makeEntry("n0", "v0", "u0", "l0");
  const Case cases[] = {
      {R"({"name": "x", "version": "1", "url": "u", "license": "l"})",
       makeEntry("x", "1", "u", "l"),
       {}},
      // Keys match regardless of letter case; unmentioned fields stay.
      {R"({"NAME": "x", "Url": "u"})", makeEntry("x", "v0", "u", "l0"), {}},
      // Both keys read into name; "name" sorts after "Name" and wins.
      {R"({"name": "late", "Name": "early"})",
       makeEntry("late", "v0", "u0", "l0"),
       {{"Root.name", ParseContext::MULTIPLE_VALUES}}},
      {R"({"foo": 1, "url": "u"})",
       makeEntry("n0", "v0", "u", "l0"),
       {{"Root.foo", ParseContext::UNKNOWN_KEY}}},
      // Wrong types are refused without an unknown-key error; nothing converts.
      {R"({"name": 5, "version": true, "url": null, "license": {}})",
       before,
       {{"Root.license", ParseContext::EXPECTED_STRING_VALUE},
        {"Root.name", ParseContext::EXPECTED_STRING_VALUE},
        {"Root.url", ParseContext::EXPECTED_STRING_VALUE},
        {"Root.version", ParseContext::EXPECTED_STRING_VALUE}}},
      {R"({"": "x", "name": "x"})",
       makeEntry("x", "v0", "u0", "l0"),
       {{"Root.", ParseContext::EXPECTED_STRING_KEY}}},
      {R"(["x"])", before, {{"Root", ParseContext::EXPECTED_OBJECT}}},
      {R"("text")", before, {{"Root", ParseContext::EXPECTED_OBJECT}}},
      {R"({})", before, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh copy, as a read leaves unmentioned fields alone and would otherwise show the values
    // of the case before.
    Entry entry = before;
    ParseRootContext root(rootSegment());
    readText(entry, c.json, root);
    EXPECT_EQ(entry, c.expected);
    EXPECT_EQ(errorsOf(root), c.errors);
  }
}

TEST(JsonReadTest, ReadsSequences) {
  struct Case {
    const char* json;
    std::vector<Entry> expected;
    Errors errors;
  };
  // One old entry makes the outcomes differ: a refused value keeps it, an empty array leaves
  // nothing, and a filled array holds only the new elements.
  const std::vector<Entry> before{makeEntry("old", "", "", "")};
  const Case cases[] = {
      {R"({"entries": [{"name": "a"}, {"NAME": "b", "version": "2"}]})",
       {makeEntry("a", "", "", ""), makeEntry("b", "2", "", "")},
       {}},
      {R"({"entries": []})", {}, {}},
      {R"({"entries": {"name": "a"}})", before, {{"Root.entries", ParseContext::EXPECTED_ARRAY}}},
      // Failed elements still take their place in the new sequence.
      {R"({"entries": [{"name": "a"}, "x", {"name": "c", "url": 5}]})",
       {makeEntry("a", "", "", ""), Entry(), makeEntry("c", "", "", "")},
       {{"Root.entries[1]", ParseContext::EXPECTED_OBJECT},
        {"Root.entries[2].url", ParseContext::EXPECTED_STRING_VALUE}}},
      {R"({"entries": [{"name": "a", "extra": [1]}]})",
       {makeEntry("a", "", "", "")},
       {{"Root.entries[0].extra", ParseContext::UNKNOWN_KEY}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Listing listing;
    listing.entries = before;
    ParseRootContext root(rootSegment());
    readText(listing, c.json, root);
    EXPECT_EQ(listing.entries.get(), c.expected);
    EXPECT_EQ(errorsOf(root), c.errors);
  }
}

// Key "b" leads to two fields: the record field b, tried first, and the text field a by its alias.
// With {"b": 5} the first attempt reports at Root.b and the second at Root.b/a. With an object b
// succeeds at once, so a is not tried and stays empty.
TEST(JsonReadTest, TriesAliasWhenPrimaryFieldRefusesValue) {
  struct Case {
    const char* json;
    const char* a;
    const char* bName;
    Errors errors;
  };
  const Case cases[] = {
      // The record field b refuses a string; the text field a takes it
      // through its alias, and b's error is dropped.
      {R"({"b": "x"})", "x", "", {}},
      {R"({"B": {"name": "n"}})", "", "n", {}},
      // Neither takes a number: each attempt's error is kept.
      {R"({"b": 5})",
       "",
       "",
       {{"Root.b", ParseContext::EXPECTED_OBJECT},
        {"Root.b/a", ParseContext::EXPECTED_STRING_VALUE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Shadowed record;
    ParseRootContext root(rootSegment());
    readText(record, c.json, root);
    EXPECT_EQ(record.a, c.a);
    EXPECT_EQ(record.b->name, c.bName);
    EXPECT_EQ(errorsOf(root), c.errors);
  }
}

// jsoncpp visits members in key order, so caption is read before title and "second" stays. Both
// keys count towards the one field, giving two reads, and the error names it by name and alias
// together.
TEST(JsonReadTest, FieldSetByNameAndAliasHasMultipleValues) {
  Renamed record;
  ParseRootContext root(rootSegment());
  readText(record, R"({"caption": "first", "title": "second"})", root);
  EXPECT_EQ(record.title, "second");
  EXPECT_EQ(errorsOf(root), (Errors{{"Root.title/caption", ParseContext::MULTIPLE_VALUES}}));
}

TEST(JsonReadTest, TextThatIsNotJson) {
  const std::string text = "not json";
  // The expected message is taken from jsoncpp itself, so the test does not depend on its wording.
  std::string readerErrors;
  {
    Json::Value ignored;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_FALSE(reader->parse(text.data(), text.data() + text.size(), &ignored, &readerErrors));
  }

  ParseRootContext parsed(rootSegment());
  detail::valueFromString(text, parsed);
  EXPECT_EQ(errorsOf(parsed), (Errors{{"Root", readerErrors}}));

  Entry entry = makeEntry("n", "", "", "");
  // The same text through fromString gets a second error, because the value left by the failed
  // parse is not an object.
  ParseRootContext root(rootSegment());
  readText(entry, text, root);
  EXPECT_EQ(entry.name, "n");
  // Both errors have the location Root, so they are compared as a set and the test need not know
  // which comes first.
  EXPECT_EQ(root.getErrors(),
            (ErrorSet{{"Root", ParseContext::EXPECTED_OBJECT}, {"Root", readerErrors}}));
}

TEST(JsonReadTest, ReaderExceptionBecomesAnError) {
  // jsoncpp throws rather than reports when nesting exceeds its limit.
  ParseRootContext root(rootSegment());
  // 5000 open brackets are well above the reader's default nesting limit of 1000.
  EXPECT_NO_THROW(detail::valueFromString(std::string(5000, '['), root));
  ASSERT_EQ(root.getErrors().size(), 1u);
  EXPECT_EQ(root.getErrors().begin()->first, "Root");
  EXPECT_FALSE(root.getErrors().begin()->second.empty());
}

TEST(JsonReadTest, ValueFromStringReadsDocument) {
  ParseRootContext root(rootSegment());
  const Json::Value value = detail::valueFromString(R"({"a": [1, "b"]})", root);
  EXPECT_FALSE(root.hasErrors());
  ASSERT_TRUE(value.isObject());
  EXPECT_EQ(value["a"][1].asString(), "b");
}

TEST(JsonWriteTest, WritesFieldsByName) {
  reflection::detail::_registerStructType<Listing>();
  Listing listing;
  listing.entries = {makeEntry("n", "v", "u", "l"), Entry()};
  const Json::Value value =
      serialize(getStructInfo(type_id<StructInfo, Listing>()), asReflected(listing));
  ASSERT_TRUE(value.isObject());
  EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"entries"}));
  const Json::Value& entries = value["entries"];
  ASSERT_TRUE(entries.isArray());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"].asString(), "n");
  EXPECT_EQ(entries[0]["version"].asString(), "v");
  EXPECT_EQ(entries[0]["url"].asString(), "u");
  EXPECT_EQ(entries[0]["license"].asString(), "l");
  // The default entry is written with its four members too; a field without text is not left out.
  EXPECT_EQ(entries[1].getMemberNames().size(), 4u);

  // What is written reads back the same.
  Listing copy;
  ParseRootContext root(rootSegment());
  // Goes straight from the value to the record, without the text parser in between.
  deserialize(copy, value, root);
  EXPECT_FALSE(root.hasErrors());
  EXPECT_EQ(copy.entries.get(), listing.entries.get());
}

TEST(JsonWriteTest, WritesEmptySequenceAsEmptyArray) {
  // With no element to append, the result is an array only because serialize starts from one; a
  // default Json::Value would be null.
  const Json::Value value = serialize(std::vector<Entry>());
  EXPECT_TRUE(value.isArray());
  EXPECT_EQ(value.size(), 0u);
}

TEST(JsonWriteTest, AliasIsNeverWritten) {
  reflection::detail::_registerStructType<Renamed>();
  Renamed record;
  record.title = "t";
  const Json::Value value =
      serialize(getStructInfo(type_id<StructInfo, Renamed>()), asReflected(record));
  // Comparing the whole member list also rules out a second member under the alias, caption.
  EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"title"}));
}

TEST(JsonWriteTest, RecordWithoutFieldsWritesNull) {
  reflection::detail::_registerStructType<NoFields>();
  NoFields empty;
  EXPECT_TRUE(
      serialize(getStructInfo(type_id<StructInfo, NoFields>()), asReflected(empty)).isNull());

  reflection::detail::_registerStructType<HoldsNoFields>();
  HoldsNoFields holder;
  const Json::Value value =
      serialize(getStructInfo(type_id<StructInfo, HoldsNoFields>()), asReflected(holder));
  // Indexing a const value by a missing key gives null as well, so the member's presence has to be
  // checked before its value.
  ASSERT_TRUE(value.isMember("nothing"));
  EXPECT_TRUE(value["nothing"].isNull());
}

}  // namespace
}  // namespace json
}  // namespace reflection

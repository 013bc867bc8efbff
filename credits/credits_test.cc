#include "credits/credits.h"

#include <curl/curlver.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/version.h>
#include <lzma.h>
#include <openssl/opensslv.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "credits/common_licenses.h"
#include "reflection/string_util.h"
#include "reflection/struct_info.h"

namespace velkor::credits {

namespace {

// The order counts: whole name lists are compared with this one, and versions are checked by
// position, with jsoncpp at 0 and OpenSSL at 4. A library added to the document needs its name
// here at the same place.
const std::vector<std::string> kEmbeddedNames = {"jsoncpp", "XZ Utils (liblzma)", "UTF8-CPP",
                                                 "libcurl", "OpenSSL"};

// A parse error is recorded but does not end the test, because gtest's ASSERT macros need a
// function returning void. The caller then goes on with whatever the reader left in the value.
Json::Value parseStrict(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Comments, repeated keys and text after the document count as errors in strict mode; the
  // builder's defaults let them pass.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

std::vector<std::string> namesOf(const Credits& credits) {
  std::vector<std::string> names;
  for (const LicenseInfo& entry : credits.libraries.get()) names.push_back(entry.name);
  return names;
}

// A list of the test's own holding the embedded entries, so that merges leave
// the process-wide list alone.
Credits embeddedList() {
  registerLicenseTypes();
  Credits list;
  internalMergeCredits(list, COMMON_LICENSES);
  return list;
}

TEST(CreditsTest, RegistersRecordsInNestedOrder) {
  const reflection::StructInfo& credits = registerLicenseTypes();
  ASSERT_EQ(credits.fields.size(), 1u);
  EXPECT_EQ(credits.fields[0].name, "libraries");

  const reflection::StructInfo& info =
      reflection::getStructInfo(reflection::type_id<reflection::StructInfo, LicenseInfo>());
  std::vector<std::string> names;
  for (const reflection::FieldInfo& field : info.fields) names.push_back(field.name);
  // The fields are listed in reverse of their declaration order, which is name, version, url,
  // license.
  EXPECT_EQ(names, (std::vector<std::string>{"license", "url", "version", "name"}));
  // Lookup must ignore letter case: "URL" has to lead to exactly one entry, whose fieldIndex is 1,
  // the field url.
  for (const char* key : {"license", "URL", "Version", "nAME"}) {
    SCOPED_TRACE(key);
    const auto found = info.fieldsByName.find(key);
    ASSERT_NE(found, info.fieldsByName.end());
    ASSERT_EQ(found->second.size(), 1u);
    EXPECT_TRUE(util::compareNoCase(info.fields[found->second[0].fieldIndex].name, key));
  }
}

TEST(CreditsTest, ConstructorTakesNameVersionUrlLicense) {
  // Four different values, since all parameters are strings and the compiler would accept two of
  // them swapped.
  const LicenseInfo info("n", "v", "u", "l");
  EXPECT_EQ(info.name, "n");
  EXPECT_EQ(info.version, "v");
  EXPECT_EQ(info.url, "u");
  EXPECT_EQ(info.license, "l");
}

TEST(CommonLicensesTest, EmbedsTheDataFileByteForByte) {
  // Binary mode keeps line ends untranslated, which a comparison of bytes needs.
  std::ifstream file(VELKOR_COMMON_LICENSES_FILE, std::ios::binary);
  ASSERT_TRUE(file);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(COMMON_LICENSES), data);
}

TEST(CommonLicensesTest, HasTheFixedForm) {
  const Json::Value document = parseStrict(COMMON_LICENSES);
  ASSERT_TRUE(document.isObject());
  // jsoncpp keeps members sorted by key, so expected names are written alphabetically here and
  // below, whatever their order in the text.
  EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"libraries"}));
  const Json::Value& libraries = document["libraries"];
  ASSERT_TRUE(libraries.isArray());
  ASSERT_EQ(libraries.size(), kEmbeddedNames.size());
  for (const Json::Value& entry : libraries) {
    SCOPED_TRACE(entry["name"].asString());
    ASSERT_TRUE(entry.isObject());
    EXPECT_EQ(entry.getMemberNames(),
              (std::vector<std::string>{"license", "name", "url", "version"}));
    for (const char* key : {"license", "name", "url", "version"}) {
      ASSERT_TRUE(entry[key].isString()) << key;
      EXPECT_FALSE(entry[key].asString().empty()) << key;
    }
    EXPECT_TRUE(util::startsWith(entry["url"].asString(), "https://"));
    // Full texts, not references to them.
    EXPECT_GT(entry["license"].asString().size(), 900u);
  }
}

TEST(CommonLicensesTest, VersionsAreThoseBuiltWith) {
  const Credits list = embeddedList();
  // Fatal on a mismatch, because the positions used below stand for the right libraries only while
  // names and order agree.
  ASSERT_EQ(namesOf(list), kEmbeddedNames);
  const std::vector<LicenseInfo>& entries = list.libraries.get();
  // The macros come from the headers this test is compiled with, so upgrading a library without
  // updating the document fails here.
  EXPECT_EQ(entries[0].version, JSONCPP_VERSION_STRING);
  EXPECT_EQ(entries[1].version, LZMA_VERSION_STRING);
  // utfcpp has no version macro, and its CMake package calls release 3.2.3
  // 3.2.2.
  EXPECT_EQ(entries[3].version, LIBCURL_VERSION);
  EXPECT_EQ(entries[4].version, OPENSSL_VERSION_STR);
}

TEST(CreditsTest, ProcessListStartsWithEmbeddedEntries) {
  registerLicenseTypes();
  Credits& credits = getCredits();
  // Both calls must give the same object; the merges below rely on one shared list.
  EXPECT_EQ(&credits, &getCredits());
  EXPECT_EQ(namesOf(credits), kEmbeddedNames);

  mergeCredits(COMMON_LICENSES);
  EXPECT_EQ(namesOf(getCredits()), kEmbeddedNames);

  // This entry remains in the process-wide list, and the exact comparison at the start of this
  // test holds only while nothing has been added.
  mergeCredits(R"({"libraries": [{"name": "extra", "version": "1"}]})");
  std::vector<std::string> grown = kEmbeddedNames;
  grown.push_back("extra");
  EXPECT_EQ(namesOf(getCredits()), grown);
  const Json::Value serialized = parseStrict(getSerializedCredits());
  // Index 5 is the first place behind the five embedded entries, 0 to 4.
  EXPECT_EQ(serialized["libraries"][5]["name"].asString(), "extra");
}

TEST(CreditsTest, MergesByExactNameAndVersion) {
  struct Case {
    const char* name;
    const char* json;
    // (name, version) of the entries added after the embedded ones.
    std::vector<std::pair<std::string, std::string>> added;
  };
  // Two entries are the same only when name and version both match exactly. In "the same new entry
  // twice", a/1 is added, the second a/1 is dropped and a/2 is added, so the list grows from five
  // to seven. A version of the wrong type leaves that field empty, and an element that is not an
  // object still adds an entry with empty texts, while unusable documents add nothing.
  const Case cases[] = {
      {"the embedded document again", COMMON_LICENSES, {}},
      {"a listed name at another version",
       R"({"libraries": [{"name": "jsoncpp", "version": "0.10.7"}]})",
       {{"jsoncpp", "0.10.7"}}},
      {"a listed name in other letter case",
       R"({"libraries": [{"name": "JSONCPP", "version": "1.9.5"}]})",
       {{"JSONCPP", "1.9.5"}}},
      {"a listed pair with other licence text",
       R"({"libraries": [{"name": "jsoncpp", "version": "1.9.5", "license": "other"}]})",
       {}},
      {"the same new entry twice",
       R"({"libraries": [{"name": "a", "version": "1"}, {"name": "a", "version": "1"},
                         {"name": "a", "version": "2"}]})",
       {{"a", "1"}, {"a", "2"}}},
      {"a number as version", R"({"libraries": [{"name": "n", "version": 3}]})", {{"n", ""}}},
      {"keys in other letter case and unknown keys",
       R"({"LIBRARIES": [{"Name": "k", "VERSION": "1", "homepage": "x"}]})",
       {{"k", "1"}}},
      {"an element that is not an object",
       R"({"libraries": ["x", {"name": "after", "version": "1"}]})",
       {{"", ""}, {"after", "1"}}},
      {"text that is not JSON", "libraries: [", {}},
      {"JSON that is not an object", R"([{"name": "a", "version": "1"}])", {}},
      {"libraries that is not an array", R"({"libraries": {"name": "a"}})", {}},
      {"an empty text", "", {}},
      {"no text", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each case, so that an entry added by one cannot make the next look like a
    // duplicate.
    Credits list = embeddedList();
    internalMergeCredits(list, c.json);
    const std::vector<LicenseInfo>& entries = list.libraries.get();
    // Fatal, because the loops below index up to this combined size.
    ASSERT_EQ(entries.size(), kEmbeddedNames.size() + c.added.size());
    for (std::size_t i = 0; i < kEmbeddedNames.size(); ++i) {
      EXPECT_EQ(entries[i].name, kEmbeddedNames[i]);
    }
    for (std::size_t i = 0; i < c.added.size(); ++i) {
      const LicenseInfo& entry = entries[kEmbeddedNames.size() + i];
      EXPECT_EQ(entry.name, c.added[i].first);
      EXPECT_EQ(entry.version, c.added[i].second);
    }
  }
}

TEST(CreditsTest, MergedEntryKeepsAllFourTexts) {
  Credits list = embeddedList();
  internalMergeCredits(
      list, R"({"libraries": [{"name": "n", "version": "v", "url": "u", "license": "a\nb"}]})");
  // The pair n and v is not among the embedded ones, so the merge appends it and it is last.
  const LicenseInfo& entry = list.libraries->back();
  EXPECT_EQ(entry.url, "u");
  // In the raw literal above, \n is a backslash and a letter that the JSON reader decodes; here it
  // is a real line break.
  EXPECT_EQ(entry.license, "a\nb");
}

TEST(CreditsTest, SerializedTextHasLibrariesWithSortedKeysAndTabs) {
  registerLicenseTypes();
  const std::string text = getSerializedCredits();
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(text.rfind("{\n\t\"libraries\" : \n\t[\n\t\t{\n\t\t\t\"license\" : \"", 0), 0u)
      << text.substr(0, 80);

  const Json::Value document = parseStrict(text);
  EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"libraries"}));
  const Credits& credits = getCredits();
  ASSERT_EQ(document["libraries"].size(), credits.libraries->size());
  for (Json::ArrayIndex i = 0; i < document["libraries"].size(); ++i) {
    const Json::Value& entry = document["libraries"][i];
    const LicenseInfo& listed = credits.libraries.get()[i];
    SCOPED_TRACE(listed.name.get());
    EXPECT_EQ(entry["name"].asString(), listed.name.get());
    EXPECT_EQ(entry["version"].asString(), listed.version.get());
    EXPECT_EQ(entry["url"].asString(), listed.url.get());
    EXPECT_EQ(entry["license"].asString(), listed.license.get());
  }

  // Within each entry the keys come in the order license, name, url, version.
  std::size_t at = 0;
  for (std::size_t i = 0; i < credits.libraries->size(); ++i) {
    for (const char* key : {"\t\t\t\"license\" : ", "\t\t\t\"name\" : ", "\t\t\t\"url\" : ",
                            "\t\t\t\"version\" : "}) {
      const std::size_t found = text.find(key, at);
      ASSERT_NE(found, std::string::npos) << key;
      // The next search starts behind this hit, so keys must follow one another through the whole
      // text. With name ahead of license in the last entry, the search for name would find nothing
      // more.
      at = found + 1;
    }
  }
}

TEST(CreditsTest, BuiltInTextIsTheEmbeddedListSerialized) {
  // What a start hands the core before anything merged into the list.
  EXPECT_EQ(std::string(SERIALIZED_COMMON_LICENSES), serializeCredits(embeddedList()));
}

}  // namespace

}  // namespace velkor::credits

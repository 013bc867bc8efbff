/*
 * Pins the JSON scanner's behaviour in two ways: by tables of documents with exact results, and by
 * comparison with jsoncpp's strict reader on randomly damaged documents. The tables fix the
 * messages with their positions, the facts about the requested member, and the spans the member
 * walk hands out. The random test compares only acceptance, not messages, and leaves out the
 * inputs on which the two are known to differ.
 */
#include "json/json_scan.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/strict_reader.h"
#include "testing/temp_dir.h"

namespace velkor::json {
namespace {

// jsoncpp can throw instead of returning false, for instance on nesting that is too deep, so an
// exception counts as a refusal.
bool JsoncppStrictAccepts(const std::string& text) {
  const std::unique_ptr<Json::CharReader> reader = strict_reader();
  Json::Value root;
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// Each message is compared in full, so a change of wording, line or column fails here even if the
// document is still refused.
TEST(JsonScanTest, ChecksAsStrictModeDoes) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: accepted
  };
  // The two plain duplicate cases take different paths. In b, a, b the order breaks at a, and the
  // set finds the second b at offset 17, hence column 18. In a, a the names are equal while still
  // in order, and that comparison alone starts the set.
  const Case cases[] = {
      {"object", R"({"a": [1, -2.5e3, true, false, null, "x\u00e9\ud83d\ude00"], "b": {}})",
       nullptr},
      {"array root", "[]", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{}", nullptr},
      {"escapes", R"(["\"\\\/\b\f\n\r\t"])", nullptr},
      {"scalar root", "5",
       "* Line 1, Column 1\n  The root of a JSON document must be either an array or an object "
       "value.\n"},
      {"extra", "{}\n {}", "* Line 2, Column 2\n  Extra non-whitespace after JSON value.\n"},
      {"duplicate", R"({"b": 1, "a": 2, "b": 3})", "* Line 1, Column 18\n  Duplicate key: 'b'\n"},
      {"duplicate in order", R"({"a": 1, "a": 2})", "* Line 1, Column 10\n  Duplicate key: 'a'\n"},
      {"escaped duplicate", R"({"a": 1, "\u0061": 2})",
       "* Line 1, Column 10\n  Duplicate key: 'a'\n"},
      {"missing colon", R"({"a" 1})",
       "* Line 1, Column 6\n  Missing ':' after object member name\n"},
      {"missing comma", R"({"a": 1 "b": 2})",
       "* Line 1, Column 9\n  Missing ',' or '}' in object declaration\n"},
      {"trailing comma", R"({"a": 1,})",
       "* Line 1, Column 9\n  Missing '}' or object member name\n"},
      {"array trailing comma", "[1,]",
       "* Line 1, Column 4\n  Syntax error: value, object or array expected.\n"},
      {"array missing comma", "[1 2]",
       "* Line 1, Column 4\n  Missing ',' or ']' in array declaration\n"},
      {"bad literal", "[nul]",
       "* Line 1, Column 2\n  Syntax error: value, object or array expected.\n"},
      {"bad escape", R"(["\x"])", "* Line 1, Column 2\n  Bad escape sequence in string\n"},
      {"bad unicode", R"(["\u12g4"])",
       "* Line 1, Column 2\n  Bad unicode escape sequence in string: hexadecimal digit "
       "expected.\n"},
      {"lone high surrogate", R"(["\ud83d"])",
       "* Line 1, Column 2\n  additional six characters expected to parse unicode surrogate "
       "pair.\n"},
      {"unterminated", R"({"a)",
       "* Line 1, Column 2\n  Syntax error: value, object or array expected.\n"},
      {"bad number", "[1e]", "* Line 1, Column 2\n  '1e' is not a number.\n"},
      {"empty", "  ", "* Line 1, Column 3\n  Syntax error: value, object or array expected.\n"},
      {"too deep", std::string(1001, '['), "Exceeded stackLimit in readValue()."},
      // Strict mode lets this one through; no comment is taken here.
      {"comment after a value", R"({"a": 1 /* c */})",
       "* Line 1, Column 9\n  Missing ',' or '}' in object declaration\n"},
      {"comment before a value", "{\"a\": // c\n 1}",
       "* Line 1, Column 7\n  Syntax error: value, object or array expected.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json_facts facts;
    std::string error;
    EXPECT_EQ(check_json_document(c.text, "files", facts, error), c.error == nullptr);
    EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
  }
  // The innermost array is empty, so the deepest value is at level 1000, the last one allowed. The
  // table's 1001 opening brackets go one level too far.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  json_facts facts;
  std::string error;
  EXPECT_TRUE(check_json_document(deep, "files", facts, error)) << error;
}

// Also shows which names are left alone: those of deeper objects, those of objects inside an
// array, and those of a "files" that is not directly in the root.
TEST(JsonScanTest, FindsTheMemberAndWhetherItsNamesAscend) {
  struct Case {
    const char* text;
    bool has_member;
    std::string member;
    bool in_order;
    bool names_pass;  // no name of the member's object holds a '.'
  };
  // In the third case "a/" comes before "a-", but '/' is 0x2f and '-' is 0x2d, so the order breaks
  // at the last name. In the first case the nested x. and b are out of order and hold a dot, yet
  // change neither fact.
  const Case cases[] = {
      {R"({"files": {"a": {"x.": 2, "b": 1}, "b": 2}, "other": 1})", true,
       R"({"a": {"x.": 2, "b": 1}, "b": 2})", true, true},
      {R"({"files": {"b": 1, "a": 2}})", true, R"({"b": 1, "a": 2})", false, true},
      {R"({"files": {"a": 1, "a/": 2, "a-": 3}})", true, R"({"a": 1, "a/": 2, "a-": 3})", false,
       true},
      {R"({"files": {"a": 1, "b.": 2, "c": 3}})", true, R"({"a": 1, "b.": 2, "c": 3})", true,
       false},
      {R"({"files": {"b.": 1}})", true, R"({"b.": 1})", true, false},
      {R"({"files": [{"a.": 1}], "z": {"b.": 2}})", true, R"([{"a.": 1}])", true, true},
      {R"({"a.": {"b.": 1}, "files": {}})", true, "{}", true, true},
      {R"({"files": 5})", true, "5", true, true},
      {R"({"other": {"files": {"a.": 1}}})", false, "", true, true},
      {R"([{"files": {"a.": 1}}])", false, "", true, true},
  };
  const json_name_test no_dot = [](const std::string& name) {
    return name.find('.') == std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    json_facts facts;
    std::string error;
    // Stops the test on a refusal, because the facts of a refused document mean nothing.
    ASSERT_TRUE(check_json_document(text, "files", facts, error, no_dot)) << error;
    EXPECT_EQ(facts.member_names_pass, c.names_pass);
    EXPECT_EQ(facts.has_member, c.has_member);
    // Without the member its span stays empty, so there is no text to compare.
    if (c.has_member) {
      EXPECT_EQ(text.substr(facts.member.begin, facts.member.end - facts.member.begin), c.member);
      EXPECT_EQ(facts.member_names_in_order, c.in_order);
    }
  }
}

// The values are chosen to mislead a careless scan: a brace inside a string, white space before a
// comma, and strings that end in escapes. In "\\" the backslash before the closing quote is itself
// escaped, so the string ends there; in "\\\"," the third backslash escapes the quote and the
// string runs on past the comma.
TEST(JsonScanTest, WalksTheMembersOfAnObject) {
  const std::string text =
      R"({"files": { "a\"b" : [1, {"x": "}"}] , "c": "d", "e": -1, "f": "\\", "g": "\\\"," }})";
  json_facts facts;
  std::string error;
  ASSERT_TRUE(check_json_document(text, "files", facts, error)) << error;
  std::vector<std::pair<std::string, std::string>> members;
  for_each_json_member(text, facts.member, [&](std::string_view name, json_span v) {
    // Names arrive as written and are decoded here, while values are kept as raw text, quotes
    // included.
    members.emplace_back(decode_json_string(name), text.substr(v.begin, v.end - v.begin));
  });
  EXPECT_EQ(members,
            (std::vector<std::pair<std::string, std::string>>{{"a\"b", R"([1, {"x": "}"}])"},
                                                              {"c", "\"d\""},
                                                              {"e", "-1"},
                                                              {"f", R"("\\")"},
                                                              {"g", R"("\\\",")"}}));
}

TEST(JsonScanTest, FindsComments) {
  // The second string holds an escaped quote before its slash, so taking that quote for the end
  // would report a comment that is not there.
  EXPECT_FALSE(holds_json_comment(R"({"url": "https://cdn/a/b", "x": "\"/"})"));
  EXPECT_TRUE(holds_json_comment(R"({"a": 1 /* c */})"));
  EXPECT_TRUE(holds_json_comment("{\"a\": 1} // c"));
}

// Mutated documents: taken here exactly when jsoncpp's strict mode takes
// them, comments and zero bytes aside (jsoncpp ends a document at a zero
// byte and lets some comments through; both are refused here).
TEST(JsonScanTest, AgreesWithStrictModeOnMutatedDocuments) {
  std::vector<std::string> seeds;
  for (const char* name : {"component.json", "release.json"}) {
    const std::string text = velkor::testing::ReadFile(std::string(VELKOR_TESTDATA "/") + name);
    // Slashes only stand in URLs there; without them the comment rule
    // never decides.
    std::string seed = text;
    for (char& c : seed) c = c == '/' ? '_' : c;
    // An empty text has nothing to edit, so it is not kept as a seed.
    if (!seed.empty()) seeds.push_back(seed);
  }
  // This seed is always present, so the list is never empty and the remainder by its size is
  // defined. It also brings in an exponent, a negative zero and a unicode escape.
  seeds.push_back(R"({"files": {"a": {"type": "directory"}, "b": [1.5e-3, -0, "\u00ff"]}})");
  // The sequence depends only on the flag's value, so running with the same value repeats a
  // failure.
  std::mt19937 random(GTEST_FLAG_GET(random_seed) + 7);
  // Mostly characters with a meaning in JSON, so that many edits land near the border between
  // valid and invalid. A slash is left out, so no edit can create a comment.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.eE+-tfnulrsa\n";
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // An erase can use up the text, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          // erase() cuts the count at the end of the text, so removing up to three characters is
          // fine even at the last one.
          text.erase(at, 1 + random() % 3);
          break;
        default:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
      }
    }
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) continue;
    // jsoncpp takes {"": 1,} as a trailing comma after an empty name.
    if (text.find("\"\"") != std::string::npos) continue;
    json_facts facts;
    std::string error;
    EXPECT_EQ(check_json_document(text, "files", facts, error), JsoncppStrictAccepts(text))
        << "[" << text << "]\n"
        << error;
    ++checked;
  }
  // Guards against the skips above quietly dropping most of the 3000 rounds, which would let the
  // test pass with little compared.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace velkor::json

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// A JSON checker that builds no tree, for documents too large to hold as
// one: a manifest is checked whole first, then read member by member from
// its text, each member parsed on its own. Both take the same documents as
// jsoncpp's strict mode (comments are refused everywhere, even where that
// mode lets one through) and report in its format: "* Line L, Column C\n"
// then "  " + the message + "\n".
namespace velkor::json {

// Offsets into the document: [begin, end).
struct json_span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What the check learnt about a document whose root is an object.
struct json_facts {
  bool root_is_object = false;
  bool has_member = false;  // the root has the member asked for
  json_span member;         // its value's text
  // The member's value is an object whose names stand in strictly
  // increasing byte order in the text (as jsoncpp writes them), so reading
  // them in text order is reading them in jsoncpp's order.
  bool member_names_in_order = true;
  // Every name of that object, decoded, passed the name test given.
  bool member_names_pass = true;
};

// A test of the names of the member's object.
using json_name_test = std::function<bool(const std::string&)>;

// Checks `text` as one strict JSON document: the root an object or array,
// nothing but white space after it, no duplicate names in any object, at
// most 1000 levels of nesting, a leading UTF-8 byte-order mark skipped.
// Fills `facts` about the root's member `member`, whose object's names go
// through `name_test` where one is given. False with the message in `error`
// on the first problem.
bool check_json_document(std::string_view text, const std::string& member, json_facts& facts,
                         std::string& error, const json_name_test& name_test = nullptr);

// The members of the object whose text is `object` (a checked document's
// span), in text order: the name as written between its quotes (escapes
// not decoded) and the value's span, relative to `text`.
void for_each_json_member(std::string_view text, json_span object,
                          const std::function<void(std::string_view, json_span)>& visit);

// The first offset from `at` that is not JSON white space.
std::size_t skip_spaces(std::string_view text, std::size_t at);
// The end of the value of a checked document that starts at `at`: past the
// closing quote or bracket, or where a number or literal ends.
std::size_t skip_value(std::string_view text, std::size_t at);

// The content of a checked string given as written between its quotes.
std::string decode_json_string(std::string_view written);

// Whether the JSON text holds a comment: a '/' outside every string, where
// JSON has no other use for one. jsoncpp's strict mode still lets one
// through after a value inside an object; readers of hostile documents ask
// this first.
bool holds_json_comment(std::string_view text);

}  // namespace velkor::json

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Values of a checked JSON document read straight from its text, for a
// document of many small values such as the component manifest's entries:
// each a small object of strings, integers and booleans that, read through
// a jsoncpp tree built and freed for each of many thousand entries, cost
// about as much as everything else the reading does. A reader takes this
// way only the values whose every member it reads is in plain form, a test
// of its own; those then read exactly as jsoncpp reads them, and every
// other value still goes through jsoncpp.
namespace velkor::json {

class json_text_tree;

// One value of a json_text_tree, or an absent one (read as null). The
// queries are named as jsoncpp's, so that the manifest's reader takes
// either kind of value.
class json_text_value {
 public:
  json_text_value() = default;

  bool isNull() const;
  bool isObject() const;
  bool isMember(std::string_view key) const;
  // The member's value; absent when there is none.
  json_text_value operator[](std::string_view key) const;

  // A string with no escapes; its content in `out`.
  bool plain_string(std::string_view& out) const;
  // true or false.
  bool plain_bool(bool& out) const;
  // At most 18 digits, so that it holds its value exactly.
  bool plain_uint64(std::uint64_t& out) const;
  // An object whose members are all at hand, none with an escape in its
  // name. Says nothing about the values.
  bool plain_object() const;

  // The members of an object in byte order of their names, as jsoncpp visits
  // them.
  std::vector<std::pair<std::string_view, json_text_value>> members_in_name_order() const;

 private:
  friend class json_text_tree;
  json_text_value(const json_text_tree* tree, std::size_t node) : tree_(tree), node_(node) {}

  const json_text_tree* tree_ = nullptr;
  std::size_t node_ = 0;
};

// The values of one small value's text, read in one pass: objects down to
// the third level with their members, anything deeper or any array as its
// text alone. It holds a fixed number of them; a value with more is not
// plain.
class json_text_tree {
 public:
  // `text` is one value of a checked document, and outlives the tree.
  explicit json_text_tree(std::string_view text);

  json_text_value root() const { return json_text_value(this, 0); }

 private:
  friend class json_text_value;

  static constexpr std::size_t max_nodes = 48;
  static constexpr std::size_t max_members = 8;  // of one object
  static constexpr int object_levels = 3;

  // Left uninitialised until read: a tree is made for each of many
  // thousand entries, and clearing every slot would cost more than reading
  // the few that are used.
  struct member {
    std::string_view name;  // as written between its quotes
    std::size_t value;
  };
  struct node {
    std::string_view text;
    std::size_t first_member;
    std::size_t member_count;
    bool members_read;  // an object whose members are listed
    bool escaped_names;
  };

  // Reads the value at `at` as node `index`; returns where it ends.
  std::size_t read_value(std::size_t at, std::size_t index, int level);
  std::size_t read_object(std::size_t at, std::size_t index, int level);

  std::string_view text_;
  // Only the first node_count_ and member_count_ are set.
  std::array<node, max_nodes> nodes_;
  std::array<member, max_nodes> members_;
  std::size_t node_count_ = 0;
  std::size_t member_count_ = 0;
};

// Typed readers as json_members.h has them for jsoncpp's values, for plain
// values: an absent or null member takes the fallback; false for any other
// type.
inline bool is_object_or_null(const json_text_value& value) {
  return value.isObject() || value.isNull();
}
bool read_string(const json_text_value& object, const char* key, const std::string& fallback,
                 std::string& out);
bool read_bool(const json_text_value& object, const char* key, bool fallback, bool& out);
bool read_uint64(const json_text_value& object, const char* key, std::uint64_t fallback,
                 std::uint64_t& out);

}  // namespace velkor::json

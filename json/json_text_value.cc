/*
 * Reads a small JSON text into a tree of fixed capacity whose nodes are pieces of that text, and
 * gives access to them in the style of jsoncpp. The constructor does all the parsing;
 * json_text_value is only a tree pointer and a node index, so the tree must outlive its values.
 * Anything outside the simple forms, such as escapes, signed numbers or objects beyond the limits,
 * is not converted but reported as not plain. Callers therefore need to ask plain_object() before
 * they take a missing member as really absent.
 */
#include "json/json_text_value.h"

#include <algorithm>
#include <cstdint>

#include "json/json_scan.h"

namespace velkor::json {

json_text_tree::json_text_tree(std::string_view text) : text_(text) {
  // Node 0 is taken for the root before reading starts, so members are numbered from 1.
  node_count_ = 1;
  read_value(skip_spaces(text_, 0), 0, 0);
}

// An object at or below the level limit is kept as bare text with members_read false, just like a
// scalar.
std::size_t json_text_tree::read_value(std::size_t at, std::size_t index, int level) {
  if (at < text_.size() && text_[at] == '{' && level < object_levels)
    return read_object(at, index, level);
  const std::size_t end = skip_value(text_, at);
  nodes_[index] = {text_.substr(at, end - at), 0, 0, false, false};
  return end;
}

// Nested objects add their members to members_ first, so this one gathers its own in a local list
// and appends them in one run. For {"a": {"x": 1}, "b": 2}, with both objects opened, x lands in
// slot 0 and a and b in slots 1 and 2.
std::size_t json_text_tree::read_object(std::size_t at, std::size_t index, int level) {
  const std::size_t begin = at;
  // Its members are listed together once its values, and theirs, are read.
  std::array<member, max_members> listed;
  std::size_t count = 0;
  bool complete = true;
  bool escaped = false;
  ++at;
  for (;;) {
    at = skip_spaces(text_, at);
    if (at >= text_.size() || text_[at] != '"') break;
    const std::size_t name_end = skip_value(text_, at);
    // Leaves out both quotes: for "ab" at offset 0 the value ends at 4, and the length is 2.
    const std::string_view name = text_.substr(at + 1, name_end - at - 2);
    escaped = escaped || name.find('\\') != std::string_view::npos;
    at = skip_spaces(text_, skip_spaces(text_, name_end) + 1);  // past the colon
    if (count < max_members && node_count_ < max_nodes) {
      const std::size_t value = node_count_++;
      listed[count++] = {name, value};
      at = read_value(at, value, level + 1);
    } else {
      // Reading goes on only to find the end of the object. None of its members are listed
      // afterwards, so a partial list is never taken for a full one.
      complete = false;
      at = skip_value(text_, at);
    }
    at = skip_spaces(text_, at);
    if (at >= text_.size() || text_[at] != ',') break;
    ++at;
  }
  const std::size_t end = std::min(at + 1, text_.size());  // past the '}'
  node& object = nodes_[index];
  object = {text_.substr(begin, end - begin), 0, 0, false, escaped};
  if (complete) {
    object.first_member = member_count_;
    object.member_count = count;
    object.members_read = true;
    std::copy(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(count),
              members_.begin() + static_cast<std::ptrdiff_t>(member_count_));
    member_count_ += count;
  }
  return end;
}

// An absent member and a written null look the same here; isMember() tells them apart.
bool json_text_value::isNull() const {
  return tree_ == nullptr || tree_->nodes_[node_].text.compare("null") == 0;
}

bool json_text_value::isObject() const {
  if (tree_ == nullptr) return false;
  const std::string_view text = tree_->nodes_[node_].text;
  return !text.empty() && text[0] == '{';
}

bool json_text_value::plain_object() const {
  if (tree_ == nullptr) return false;
  const json_text_tree::node& node = tree_->nodes_[node_];
  return node.members_read && !node.escaped_names;
}

bool json_text_value::isMember(std::string_view key) const { return (*this)[key].tree_ != nullptr; }

json_text_value json_text_value::operator[](std::string_view key) const {
  if (tree_ == nullptr) return {};
  const json_text_tree::node& node = tree_->nodes_[node_];
  if (!node.members_read) return {};
  for (std::size_t i = node.first_member; i < node.first_member + node.member_count; ++i) {
    if (tree_->members_[i].name == key) return json_text_value(tree_, tree_->members_[i].value);
  }
  return {};
}

// Gives a view, not a copy, and refuses a string with any backslash, since its content would need
// decoding.
bool json_text_value::plain_string(std::string_view& out) const {
  if (tree_ == nullptr) return false;
  const std::string_view text = tree_->nodes_[node_].text;
  if (text.size() < 2 || text[0] != '"' || text.find('\\') != std::string_view::npos) return false;
  out = text.substr(1, text.size() - 2);
  return true;
}

bool json_text_value::plain_bool(bool& out) const {
  if (tree_ == nullptr) return false;
  const std::string_view text = tree_->nodes_[node_].text;
  const bool is_true = text.compare("true") == 0;
  if (!is_true && text.compare("false") != 0) return false;
  out = is_true;
  return true;
}

bool json_text_value::plain_uint64(std::uint64_t& out) const {
  if (tree_ == nullptr) return false;
  const std::string_view text = tree_->nodes_[node_].text;
  // Eighteen digits stay below 10^18, so the sum cannot overflow. Larger numbers are refused even
  // where they would fit in 64 bits, and so are a sign, a fraction or an exponent.
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = value;
  return true;
}

std::vector<std::pair<std::string_view, json_text_value>> json_text_value::members_in_name_order()
    const {
  std::vector<std::pair<std::string_view, json_text_value>> members;
  if (tree_ == nullptr) return members;
  const json_text_tree::node& node = tree_->nodes_[node_];
  // An object that was not read gives the same empty list as one without members.
  if (!node.members_read) return members;
  members.reserve(node.member_count);
  for (std::size_t i = node.first_member; i < node.first_member + node.member_count; ++i) {
    members.emplace_back(tree_->members_[i].name, json_text_value(tree_, tree_->members_[i].value));
  }
  // Sorts by the bytes of the names as written, not by their decoded form.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

// False means the value is not a plain string, which includes valid strings with escapes. In that
// case out is left unchanged.
bool read_string(const json_text_value& object, const char* key, const std::string& fallback,
                 std::string& out) {
  const json_text_value value = object[key];
  std::string_view text;
  if (value.isNull()) {
    out = fallback;
  } else if (value.plain_string(text)) {
    out.assign(text.data(), text.size());
  } else {
    return false;
  }
  return true;
}

bool read_bool(const json_text_value& object, const char* key, bool fallback, bool& out) {
  const json_text_value value = object[key];
  if (value.isNull()) {
    out = fallback;
    return true;
  }
  return value.plain_bool(out);
}

bool read_uint64(const json_text_value& object, const char* key, std::uint64_t fallback,
                 std::uint64_t& out) {
  const json_text_value value = object[key];
  if (value.isNull()) {
    out = fallback;
    return true;
  }
  // At most 18 digits: always below 2^63.
  return value.plain_uint64(out);
}

}  // namespace velkor::json

/*
 * Checks a whole JSON text without building a tree, and walks text that has already passed that
 * check. The checker is a recursive descent over one cursor, pos_: each reading method starts at
 * its token, leaves the cursor just past it, and returns false once a problem is recorded. Facts
 * about one root member are noted during the same pass. The walkers do not test the shape again,
 * so they give meaningful spans only for checked text. Both sides use the same string decoder, so
 * a name written with escapes compares equal to the same name written plainly.
 */
#include "json/json_scan.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velkor::json {
namespace {

// This also bounds the call stack, because each nested array or object adds another round of
// value() calls.
constexpr int kStackLimit = 1000;  // jsoncpp's strict mode

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A result of -1 means no hex digit, so test it before converting to unsigned.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range picks the shortest form: 0xe9 is above 0x7f, so it becomes 0xc0 | 3 = 0xc3 and 0x80 |
// 0x29 = 0xa9. A low surrogate standing alone, such as 0xdc00, falls in the three-byte range and
// is written as it stands.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp <= 0x7f) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x7ff) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp <= 0xffff) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp <= 0x10ffff) {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes the string written between quotes at [begin, end) as jsoncpp
// does (a high surrogate must be followed by another \u escape, which is
// taken as the low half whatever it holds). Empty message on success.
std::string decode(std::string_view text, std::size_t begin, std::size_t end, std::string& out,
                   std::size_t& error_at) {
  // object() reuses one string for successive names, so old content has to go first.
  out.clear();
  std::size_t i = begin;
  auto four_hex = [&](std::uint32_t& value) -> std::string {
    // i never passes end, so this unsigned difference cannot wrap.
    if (end - i < 4) return "Bad unicode escape sequence in string: four digits expected.";
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text[i++]);
      if (digit < 0) return "Bad unicode escape sequence in string: hexadecimal digit expected.";
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return "";
  };
  while (i < end) {
    const char c = text[i++];
    if (c != '\\') {
      out += c;
      continue;
    }
    error_at = i - 1;
    if (i == end) return "Empty escape sequence in string";
    const char escape = text[i++];
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        std::string problem = four_hex(cp);
        if (!problem.empty()) return problem;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          // Six characters are the backslash, the u and four digits, so this test also covers the
          // two reads that follow it.
          if (end - i < 6)
            return "additional six characters expected to parse unicode surrogate pair.";
          if (text[i] != '\\' || text[i + 1] != 'u')
            return "expecting another \\u token to begin the second half of a unicode surrogate "
                   "pair";
          i += 2;
          std::uint32_t low = 0;
          problem = four_hex(low);
          if (!problem.empty()) return problem;
          cp = 0x10000 + ((cp & 0x3ff) << 10) + (low & 0x3ff);
        }
        append_utf8(cp, out);
        break;
      }
      default:
        return "Bad escape sequence in string";
    }
  }
  return "";
}

// The first offset from `at` that holds a quote or a backslash, or the
// text's end (or `at`, past it). A manifest's strings are by the hundred
// thousand, most of them short: eight bytes are tested at a time, without a
// call.
std::size_t find_quote_or_escape(std::string_view text, std::size_t at) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // A word is loaded only while eight bytes remain, so nothing past the text is read. The plain
  // loop at the bottom takes the last few bytes, or everything on a big-endian target.
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    // Copying lets the word start at any address, aligned or not.
    std::memcpy(&word, data + at, 8);
    // XOR turns a matching byte into zero. Subtracting one then raises that byte's top bit, and
    // the ~ term drops bytes that had it set before. A borrow only travels upwards, so false flags
    // can appear only above a true match.
    const std::uint64_t quotes = word ^ (ones * '"');
    const std::uint64_t escapes = word ^ (ones * '\\');
    // The lowest byte flagged is exactly the first zero byte of either.
    const std::uint64_t hits =
        ((quotes - ones) & ~quotes & highs) | ((escapes - ones) & ~escapes & highs);
    // The flag is the top bit of its byte: a match in byte 3 sets bit 31, and 31 >> 3 is 3.
    if (hits != 0) return at + static_cast<std::size_t>(__builtin_ctzll(hits) >> 3);
  }
#endif
  while (at < size && data[at] != '"' && data[at] != '\\') ++at;
  return at;
}

// One instance reads one document. It keeps references to the member name, the facts and the name
// test, so it must not outlive the arguments it was built from.
class checker {
 public:
  checker(std::string_view text, const std::string& member, json_facts& facts,
          const json_name_test& name_test)
      : text_(text), member_(member), facts_(facts), name_test_(name_test) {}

  // On failure root_is_object is false, but has_member may already be set by a member read before
  // the error, so callers must look at the result first.
  bool document(std::string& error) {
    // begin_ moves along with pos_ so that columns in messages do not count the mark.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") begin_ = pos_ = 3;
    const std::size_t start = pos_;
    skip_spaces();
    const char first = pos_ < text_.size() ? text_[pos_] : '\0';
    bool ok = value(1);
    if (ok) {
      skip_spaces();
      if (pos_ != text_.size()) {
        ok = fail("Extra non-whitespace after JSON value.", pos_);
      } else if (first != '{' && first != '[') {
        // The root's kind is judged last, so a malformed scalar reports its own syntax error
        // instead of this one.
        ok = fail("The root of a JSON document must be either an array or an object value.", start);
      }
    }
    facts_.root_is_object = ok && first == '{';
    error = error_;
    return ok;
  }

 private:
  // Always returns false, so a caller can record the problem and leave in one statement. The
  // nesting message is stored bare, without a position or a final line break.
  bool fail(const std::string& message, std::size_t at) {
    if (!error_.empty()) return false;
    if (message.rfind("Exceeded", 0) == 0) {
      error_ = message;
      return false;
    }
    int line = 0;
    std::size_t line_start = begin_;
    for (std::size_t i = begin_; i < at && i < text_.size();) {
      const char c = text_[i++];
      if (c == '\r') {
        if (i < text_.size() && text_[i] == '\n') ++i;
        line_start = i;
        ++line;
      } else if (c == '\n') {
        line_start = i;
        ++line;
      }
    }
    error_ = "* Line " + std::to_string(line + 1) + ", Column " +
             std::to_string(at - line_start + 1) + "\n  " + message + "\n";
    return false;
  }

  void skip_spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Depth counts values, not just brackets: 1000 nested empty arrays pass, but a number inside the
  // innermost one would be at depth 1001 and is refused.
  bool value(int depth) {
    if (depth > kStackLimit) return fail("Exceeded stackLimit in readValue().", pos_);
    skip_spaces();
    const std::size_t start = pos_;
    if (pos_ >= text_.size()) return fail("Syntax error: value, object or array expected.", start);
    const char c = text_[pos_];
    switch (c) {
      case '{':
        // Only the outermost value has depth 1, so a nested object with a member of the same name
        // is never taken for the root's.
        return object(depth, depth == 1);
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || c == '+' || is_digit(c)) return number();
        return fail("Syntax error: value, object or array expected.", start);
    }
  }

  // Compares only the word's own length. In "nullx" the literal is accepted and the x is then
  // refused by whatever expects a comma, a bracket or the end.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return fail("Syntax error: value, object or array expected.", pos_);
    pos_ += word.size();
    return true;
  }

  // The token as jsoncpp's reader cuts it: a sign, digits, a fraction, an
  // exponent, each part optional; digits after a minus (or none) are an
  // integer, anything else must read as a double.
  bool number() {
    const std::size_t start = pos_++;
    // A leading plus sends the token through the double reader even when only digits follow.
    bool integral = text_[start] != '+';
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // Integers are accepted without looking at their size, and a bare minus passes here too.
    if (integral) return true;
    const std::string token(text_.substr(start, pos_ - start));
    std::istringstream in(token);
    double parsed = 0;
    if (in >> parsed) return true;
    return fail("'" + token + "' is not a number.", start);
  }

  // At the opening quote; `out`, where given, receives the decoded content.
  // A string without escapes, nearly every one, is its text as it stands:
  // nothing to decode and nothing that can be refused.
  bool string(std::string* out) {
    const std::size_t start = pos_++;
    bool escaped = false;
    for (;;) {
      pos_ = find_quote_or_escape(text_, pos_);
      if (pos_ >= text_.size() || text_[pos_] == '"') break;
      escaped = true;
      // This can step past the end when a backslash is the last character. The search then returns
      // the offset unchanged and the string is reported as not closed.
      pos_ += 2;  // the backslash and what it escapes
    }
    if (pos_ >= text_.size()) return fail("Syntax error: value, object or array expected.", start);
    const std::size_t end = pos_++;
    if (!escaped) {
      if (out != nullptr) out->assign(text_.data() + start + 1, end - start - 1);
      return true;
    }
    std::string ignored;
    std::size_t error_at = start;
    // Decoding runs even when the caller wants no content, because it is what finds a bad escape.
    // The message points at the opening quote, not at the escape.
    const std::string problem =
        decode(text_, start + 1, end, out != nullptr ? *out : ignored, error_at);
    return problem.empty() || fail(problem, start);
  }

  bool array(int depth) {
    ++pos_;
    skip_spaces();
    // An empty array is recognised only here, before the loop, so "[1,]" goes on to value() and is
    // refused there.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_spaces();
      // At the end of the text the zero stands in as a character that matches neither separator.
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      if (c != ',' && c != ']') return fail("Missing ',' or ']' in array declaration", pos_);
      ++pos_;
      if (c == ']') return true;
    }
  }

  // Names of one object are checked for repeats by their order while they
  // ascend (no memory at all, the usual case for a written manifest), and
  // with a set of them from the first one out of order.
  bool object(int depth, bool root) {
    // The flag is taken and cleared at once, so objects nested inside the member's object do not
    // have their names tested.
    const bool test_names = member_object_next_ && name_test_;
    member_object_next_ = false;
    const std::size_t open = pos_++;
    std::string previous, name;
    bool first = true, in_order = true;
    std::unordered_set<std::string> names;
    for (;;) {
      skip_spaces();
      const std::size_t name_at = pos_;
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      // A closing brace counts only before the first name, so a trailing comma is refused.
      if (c == '}' && first) {
        ++pos_;
        break;
      }
      if (c != '"') return fail("Missing '}' or object member name", name_at);
      if (!string(&name)) return false;
      // Equal names also fail the strict comparison. They reach the set, which already holds the
      // earlier one, and are reported as duplicates.
      if (in_order && !first && !(previous < name)) {
        in_order = false;
        collect_names(open, name_at, names);
      }
      if (!in_order && !names.insert(name).second)
        return fail("Duplicate key: '" + name + "'", name_at);
      // Once a name has failed, the test is not called again for this document.
      if (test_names && facts_.member_names_pass) facts_.member_names_pass = name_test_(name);
      skip_spaces();
      if (pos_ >= text_.size() || text_[pos_] != ':')
        return fail("Missing ':' after object member name", pos_);
      ++pos_;
      skip_spaces();
      const std::size_t value_at = pos_;
      // Decided before the value is read, because name is swapped away at the end of the round.
      const bool wanted = root && name == member_;
      member_object_next_ = wanted && pos_ < text_.size() && text_[pos_] == '{';
      // Reset for values that hold no object. A nested object overwrites the flag, but the
      // enclosing one finishes later and has the last word.
      last_object_in_order_ = true;
      if (!value(depth + 1)) return false;
      if (wanted) {
        facts_.has_member = true;
        facts_.member = {value_at, pos_};
        facts_.member_names_in_order = last_object_in_order_;
      }
      skip_spaces();
      const char after = pos_ < text_.size() ? text_[pos_] : '\0';
      if (after != ',' && after != '}')
        return fail("Missing ',' or '}' in object declaration", pos_);
      ++pos_;
      // Swapping avoids a copy. What is left in name does not matter, since the next string()
      // replaces it.
      if (in_order) previous.swap(name);
      first = false;
      if (after == '}') break;
    }
    last_object_in_order_ = in_order;
    return true;
  }

  // The names of the object opened at `open`, up to `until` (checked).
  void collect_names(std::size_t open, std::size_t until, std::unordered_set<std::string>& names) {
    // The span ends where the current name begins, so the walk stops after the last comma and the
    // current name is not collected. This rescan happens at most once per object.
    for_each_json_member(text_, {open, until}, [&](std::string_view written, json_span) {
      names.insert(decode_json_string(written));
    });
  }

  std::string_view text_;
  const std::string& member_;
  json_facts& facts_;
  std::size_t begin_ = 0;
  std::size_t pos_ = 0;
  const json_name_test& name_test_;
  std::string error_;
  bool last_object_in_order_ = true;
  bool member_object_next_ = false;  // the next object read is the member's
};

// Past the closing quote of the string that opens at `at`; the text's end
// when it is not closed.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1;;) {
    i = find_quote_or_escape(text, i);
    if (i >= text.size()) return text.size();
    if (text[i] == '"') return i + 1;
    i += 2;  // the backslash and what it escapes
  }
}

}  // namespace

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Counts both kinds of bracket in one depth, which works only because checked text has them
// matched. For [1, {"x": "}"}] the depth goes 1, 2, 1, 0, and the brace inside the string is
// jumped over.
std::size_t skip_value(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t end = skip_string(text, i);
        if (depth == 0) return end;
        // The loop's own increment then lands just past the closing quote.
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return i;  // a scalar ends at its container's end
        if (--depth == 0) return i + 1;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        if (depth == 0 && is_space(c)) return i;
        break;
    }
  }
  return text.size();
}

bool check_json_document(std::string_view text, const std::string& member, json_facts& facts,
                         std::string& error, const json_name_test& name_test) {
  // Clears what an earlier check may have left in the same object.
  facts = json_facts();
  checker check(text, member, facts, name_test);
  return check.document(error);
}

void for_each_json_member(std::string_view text, json_span object,
                          const std::function<void(std::string_view, json_span)>& visit) {
  // The walk ends silently at the first thing that does not fit, so a span that is not an object
  // gives no visits.
  std::size_t at = skip_spaces(text, object.begin);
  if (at >= object.end || text[at] != '{') return;
  ++at;
  for (;;) {
    at = skip_spaces(text, at);
    if (at >= object.end || text[at] != '"') return;
    const std::size_t name_begin = at + 1;
    std::size_t i = name_begin;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    const std::string_view name = text.substr(name_begin, i - name_begin);
    at = skip_spaces(text, i + 1);
    if (at >= object.end || text[at] != ':') return;
    at = skip_spaces(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    // The name is a view into the text and is valid only as long as the text is.
    visit(name, {at, value_end});
    at = skip_spaces(text, value_end);
    if (at >= object.end || text[at] != ',') return;
    ++at;
  }
}

std::string decode_json_string(std::string_view written) {
  std::string out;
  std::size_t ignored = 0;
  // The decoder's message is dropped. A malformed string would come back cut off at the fault,
  // which is why the input must be checked first.
  decode(written, 0, written.size(), out, ignored);
  return out;
}

bool holds_json_comment(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      // Strings are jumped whole, so the slashes of a URL do not count.
      i = skip_string(text, i);
    } else if (text[i] == '/') {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace velkor::json

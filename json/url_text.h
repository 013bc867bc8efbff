#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "json/digest_text.h"

namespace velkor::json {

// A URL held in little room. The URLs of a manifest are mostly one head (up
// to the last '/') followed by the digest of the object they name and
// perhaps a short extension: the head is shared between the URLs built
// next to each other, the digest kept as its bytes. Any other text is
// kept as it is. Behaves as the text it holds.
class url_text {
 public:
  url_text() = default;
  url_text(std::string_view text) { assign(text, nullptr); }  // NOLINT: behaves as its text
  url_text(const std::string& text) : url_text(std::string_view(text)) {}  // NOLINT
  url_text(const char* text) : url_text(std::string_view(text)) {}         // NOLINT
  // The same text, sharing the head of `neighbour` where it is the same.
  url_text(std::string_view text, const url_text& neighbour) { assign(text, &neighbour); }

  bool empty() const { return !head_ && name_.empty() && tail_size_ == 0; }
  std::string str() const;
  operator std::string() const { return str(); }  // NOLINT: behaves as its text
  bool equals(std::string_view text) const;

 private:
  static constexpr std::size_t kTailRoom = 10;

  void assign(std::string_view text, const url_text* neighbour);

  std::shared_ptr<const std::string> head_;
  sha1_text name_;  // what follows the head: a digest, or any other text
  char tail_[kTailRoom] = {};
  unsigned char tail_size_ = 0;
};

inline bool operator==(const url_text& a, const url_text& b) { return a.equals(b.str()); }
inline bool operator!=(const url_text& a, const url_text& b) { return !(a == b); }
inline bool operator==(const url_text& a, const std::string& b) { return a.equals(b); }
inline bool operator==(const std::string& a, const url_text& b) { return b.equals(a); }
inline bool operator==(const url_text& a, const char* b) { return a.equals(b); }
inline bool operator!=(const url_text& a, const std::string& b) { return !a.equals(b); }
inline bool operator!=(const std::string& a, const url_text& b) { return !b.equals(a); }
inline bool operator!=(const url_text& a, const char* b) { return !a.equals(b); }
inline std::string operator+(const std::string& a, const url_text& b) { return a + b.str(); }
inline std::string operator+(const url_text& a, const std::string& b) { return a.str() + b; }
inline std::string operator+(const url_text& a, const char* b) { return a.str() + b; }
inline std::ostream& operator<<(std::ostream& out, const url_text& url) { return out << url.str(); }

}  // namespace velkor::json

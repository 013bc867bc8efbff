#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velkor::json {

// The text of a digest, held in little room: a text of exactly 2 × Bytes
// lowercase hexadecimal digits (the canonical form) as its Bytes bytes, in
// place; any other text (empty, or as a document wrote it) as itself. It
// behaves as the text it holds: it converts to and from std::string and
// compares and prints as that text. A record of many files holds several
// digests per file, which as std::string cost a heap block each.
template <std::size_t Bytes>
class digest_text {
 public:
  static constexpr std::size_t digits = 2 * Bytes;

  digest_text() noexcept { state_ = empty_state; }
  digest_text(std::string_view text) { assign(text); }  // NOLINT: behaves as its text
  digest_text(const std::string& text) : digest_text(std::string_view(text)) {}  // NOLINT
  digest_text(const char* text) : digest_text(std::string_view(text)) {}         // NOLINT
  digest_text(const digest_text& other) { copy_from(other); }
  digest_text(digest_text&& other) noexcept { take_from(other); }
  digest_text& operator=(const digest_text& other) {
    if (this != &other) {
      release();
      copy_from(other);
    }
    return *this;
  }
  digest_text& operator=(digest_text&& other) noexcept {
    if (this != &other) {
      release();
      take_from(other);
    }
    return *this;
  }
  ~digest_text() { release(); }

  // The canonical form, whose bytes are at hand.
  bool is_digest() const { return state_ == digest_state; }
  const unsigned char* bytes() const { return raw_.data(); }
  bool empty() const { return state_ == empty_state; }
  std::size_t size() const;

  std::string str() const;
  operator std::string() const { return str(); }  // NOLINT: behaves as its text

  // -1, 0 or 1 as the texts compare, bytes unsigned. Two digests compare by
  // their bytes, here: the record's maps compare them all the time.
  int compare(const digest_text& other) const {
    if (state_ == digest_state && other.state_ == digest_state) {
      // The digits ascend with the values, so the bytes order as the texts.
      return compare_bytes(raw_.data(), other.raw_.data());
    }
    return compare_texts(other);
  }

 private:
  enum : unsigned char { empty_state, digest_state, text_state };

  int compare_texts(const digest_text& other) const;
  // As memcmp, eight bytes at a time in registers: the call to memcmp
  // costs more than the comparison, which sorts and maps make by the
  // million.
  static int compare_bytes(const unsigned char* a, const unsigned char* b) {
    std::size_t i = 0;
    for (; i + 8 <= Bytes; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
#endif
        return x < y ? -1 : 1;
      }
    }
    for (; i < Bytes; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }
  void assign(std::string_view text);
  void copy_from(const digest_text& other);
  // A text_state owns its text through the pointer kept, unaligned, in the
  // first bytes; ownership passes in and out of them only here. The copies
  // are of the pointer itself, hence its size.
  void store_text(std::unique_ptr<std::string> text) noexcept {
    const std::string* pointer = text.release();
    std::memcpy(raw_.data(), &pointer, sizeof pointer);  // NOLINT(bugprone-sizeof-expression)
    state_ = text_state;
  }
  std::unique_ptr<std::string> take_text() noexcept {
    if (state_ != text_state) return nullptr;
    std::string* pointer;
    std::memcpy(&pointer, raw_.data(), sizeof pointer);  // NOLINT(bugprone-sizeof-expression)
    state_ = empty_state;
    return std::unique_ptr<std::string>(pointer);
  }
  const std::string* text() const {
    const std::string* pointer;
    std::memcpy(&pointer, raw_.data(), sizeof pointer);  // NOLINT(bugprone-sizeof-expression)
    return pointer;
  }
  void take_from(digest_text& other) noexcept {
    raw_ = other.raw_;
    state_ = other.state_;
    other.state_ = empty_state;
  }
  void release() noexcept {
    take_text().reset();
    state_ = empty_state;
  }

  // Bytes, not a union with the pointer nor a smart pointer beside them, so
  // that a record packs them without padding.
  static_assert(Bytes >= sizeof(std::string*), "room for the pointer of a plain text");
  std::array<unsigned char, Bytes> raw_{};
  unsigned char state_;
};

using sha1_text = digest_text<20>;
using sha256_text = digest_text<32>;

template <std::size_t Bytes>
bool operator==(const digest_text<Bytes>& a, const digest_text<Bytes>& b) {
  return a.compare(b) == 0;
}
template <std::size_t Bytes>
bool operator!=(const digest_text<Bytes>& a, const digest_text<Bytes>& b) {
  return a.compare(b) != 0;
}
template <std::size_t Bytes>
bool operator<(const digest_text<Bytes>& a, const digest_text<Bytes>& b) {
  return a.compare(b) < 0;
}
// For a digest (is_digest()): numbers that compare as its bytes do. Sorting
// many digests by these, held side by side, spares a visit to each record
// that holds one at every comparison.
template <std::size_t Bytes>
std::array<std::uint64_t, (Bytes + 7) / 8> order_key(const digest_text<Bytes>& digest) {
  std::array<std::uint64_t, (Bytes + 7) / 8> key{};
  const unsigned char* bytes = digest.bytes();
  for (std::size_t i = 0; i < Bytes; ++i)
    key[i / 8] |= std::uint64_t{bytes[i]} << (56 - 8 * (i % 8));
  return key;
}

// A digest to sort by, with its order key beside it: two canonical digests
// compare without a visit to the records that hold them; any other pair
// compares as the texts. The digest must outlive it.
template <std::size_t Bytes>
class digest_sort_key {
 public:
  explicit digest_sort_key(const digest_text<Bytes>& digest)
      : digest_(&digest), canonical_(digest.is_digest()) {
    if (canonical_) key_ = order_key(digest);
  }

  const digest_text<Bytes>& digest() const { return *digest_; }

  bool operator<(const digest_sort_key& other) const {
    return canonical_ && other.canonical_ ? key_ < other.key_ : *digest_ < *other.digest_;
  }

 private:
  std::array<std::uint64_t, (Bytes + 7) / 8> key_{};
  const digest_text<Bytes>* digest_;
  bool canonical_;
};
using sha1_sort_key = digest_sort_key<20>;

// Against plain texts, without building one.
bool equals_text(const sha1_text& digest, std::string_view text);
bool equals_text(const sha256_text& digest, std::string_view text);

template <std::size_t Bytes>
bool operator==(const digest_text<Bytes>& a, const std::string& b) {
  return equals_text(a, b);
}
template <std::size_t Bytes>
bool operator==(const std::string& a, const digest_text<Bytes>& b) {
  return equals_text(b, a);
}
template <std::size_t Bytes>
bool operator==(const digest_text<Bytes>& a, const char* b) {
  return equals_text(a, b);
}
template <std::size_t Bytes>
bool operator!=(const digest_text<Bytes>& a, const std::string& b) {
  return !equals_text(a, b);
}
template <std::size_t Bytes>
bool operator!=(const std::string& a, const digest_text<Bytes>& b) {
  return !equals_text(b, a);
}
template <std::size_t Bytes>
bool operator!=(const digest_text<Bytes>& a, const char* b) {
  return !equals_text(a, b);
}

template <std::size_t Bytes>
std::string operator+(const std::string& a, const digest_text<Bytes>& b) {
  return a + b.str();
}
template <std::size_t Bytes>
std::string operator+(const digest_text<Bytes>& a, const std::string& b) {
  return a.str() + b;
}
template <std::size_t Bytes>
std::string operator+(const digest_text<Bytes>& a, const char* b) {
  return a.str() + b;
}

std::ostream& operator<<(std::ostream& out, const sha1_text& digest);
std::ostream& operator<<(std::ostream& out, const sha256_text& digest);

extern template class digest_text<20>;
extern template class digest_text<32>;

}  // namespace velkor::json

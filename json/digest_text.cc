/*
 * Packs digest texts into bytes and turns them back into text. A text enters through assign, which
 * tries decode_hex and falls back to a heap copy; state_ then tells how raw_ is to be read, as
 * digest bytes or as a pointer to that copy. Comparing and printing branch on the same
 * distinction, so a digest is decoded or written out in a stack buffer.
 */
#include "json/digest_text.h"

#include <algorithm>
#include <array>

namespace velkor::json {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Each byte's value as a lowercase hexadecimal digit, or 0x10 for any other:
// an uppercase digest is another text, kept as written.
constexpr std::array<unsigned char, 256> kHexValues = [] {
  std::array<unsigned char, 256> values{};
  for (unsigned char& value : values) value = 0x10;
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = c - '0';
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = c - 'a' + 10;
  return values;
}();

// A manifest holds digests by the hundred thousand: one lookup a digit, and
// one test of them all at the end.
bool decode_hex(std::string_view text, unsigned char* out, std::size_t bytes) {
  // The loop indexes without bounds checks, so the length must match first: 40 characters for 20
  // bytes.
  if (text.size() != 2 * bytes) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const unsigned low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= high | low;
    // The pair "7f" gives 7 << 4 | 15 = 0x7f. A bad digit still writes a byte here, so out means
    // nothing when the result is false.
    out[i] = static_cast<unsigned char>(high << 4 | (low & 15));
  }
  // Valid digits are at most 15, so bit 4 is set only if some lookup gave 0x10.
  return (bad & 0x10) == 0;
}

void write_hex(const unsigned char* bytes, std::size_t count, char* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

template <std::size_t Bytes>
bool equals(const digest_text<Bytes>& digest, std::string_view text) {
  if (digest.is_digest()) {
    unsigned char bytes[Bytes];
    // Uppercase fails to decode, so equal bytes mean equal texts. A failed decode must
    // short-circuit: bytes may then be unset.
    return decode_hex(text, bytes, Bytes) && std::equal(bytes, bytes + Bytes, digest.bytes());
  }
  return digest.str() == text;
}

template <std::size_t Bytes>
std::ostream& print(std::ostream& out, const digest_text<Bytes>& digest) {
  if (!digest.is_digest()) return out << digest.str();
  char text[2 * Bytes];
  write_hex(digest.bytes(), Bytes, text);
  // The buffer has no terminating null, hence the explicit length.
  return out.write(text, sizeof text);
}

}  // namespace

template <std::size_t Bytes>
void digest_text<Bytes>::assign(std::string_view text) {
  if (text.empty()) {
    state_ = empty_state;
  } else if (decode_hex(text, raw_.data(), Bytes)) {
    state_ = digest_state;
  } else {
    store_text(std::make_unique<std::string>(text));
  }
}

template <std::size_t Bytes>
void digest_text<Bytes>::copy_from(const digest_text& other) {
  if (other.state_ == text_state) {
    // Copying raw_ here would give two objects the same pointer, and both would delete it. Text
    // already held is not freed, so callers release first.
    store_text(std::make_unique<std::string>(*other.text()));
  } else {
    raw_ = other.raw_;
    state_ = other.state_;
  }
}

template <std::size_t Bytes>
std::size_t digest_text<Bytes>::size() const {
  switch (state_) {
    case digest_state:
      return digits;
    case text_state:
      return text()->size();
    default:
      return 0;
  }
}

template <std::size_t Bytes>
std::string digest_text<Bytes>::str() const {
  switch (state_) {
    case digest_state: {
      std::string out(digits, '0');
      write_hex(raw_.data(), Bytes, &out[0]);
      return out;
    }
    case text_state:
      return *text();
    default:
      return std::string();
  }
}

template <std::size_t Bytes>
int digest_text<Bytes>::compare_texts(const digest_text& other) const {
  // Reached when at least one side is not a digest; the sign is reduced to -1, 0 or 1.
  const int order = str().compare(other.str());
  return (order > 0) - (order < 0);
}

// The member templates above are defined only in this file, so another digest length needs its own
// instantiation here.
template class digest_text<20>;
template class digest_text<32>;
// Records of many files hold several each: no padding may creep in.
static_assert(sizeof(sha1_text) == 21 && sizeof(sha256_text) == 33, "digests stay compact");

bool equals_text(const sha1_text& digest, std::string_view text) { return equals(digest, text); }
bool equals_text(const sha256_text& digest, std::string_view text) { return equals(digest, text); }

std::ostream& operator<<(std::ostream& out, const sha1_text& digest) { return print(out, digest); }
std::ostream& operator<<(std::ostream& out, const sha256_text& digest) {
  return print(out, digest);
}

}  // namespace velkor::json

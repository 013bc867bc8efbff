#include "net/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>

#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Bytes that differ from block to block, so a misplaced block shows.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
  return data;
}

TEST(SHA1Test, MatchesKnownDigests) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", kEmptyDigest},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two-block message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"four-block message",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"55 a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"56 a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"63 a", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {"64 a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"65 a", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SHA1::from_string(c.input), c.digest);
    EXPECT_EQ(sha1(c.input), c.digest);
    std::istringstream stream(c.input);
    EXPECT_EQ(SHA1::from_stream(stream), c.digest);
  }
}

TEST(SHA1Test, ChunkedUpdatesEqualOneUpdate) {
  const std::string data = Pattern(100000);
  const std::string expected = "386d00146341aa3dc6778b701e7eb165911587f5";
  ASSERT_EQ(SHA1::from_string(data), expected);
  for (std::size_t chunk : {1u, 13u, 63u, 64u, 65u, 4096u}) {
    SCOPED_TRACE(chunk);
    SHA1 by_pointer;
    SHA1 by_string;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      std::size_t n = std::min(chunk, data.size() - at);
      by_pointer.update(data.data() + at, n);
      by_string.update(data.substr(at, n));
    }
    EXPECT_EQ(by_pointer.final(), expected);
    EXPECT_EQ(by_string.final(), expected);
  }
  // Stream and pointer updates mix, whatever is pending in between.
  SHA1 mixed;
  mixed.update(data.data(), 10);
  std::istringstream middle(data.substr(10, 70000));
  mixed.update(middle);
  mixed.update(data.substr(70010));
  EXPECT_EQ(mixed.final(), expected);
}

TEST(SHA1Test, FinalLeavesAFreshObject) {
  SHA1 digest;
  digest.update("abc");
  EXPECT_EQ(digest.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest.final(), kEmptyDigest);
  digest.update("abc");
  EXPECT_EQ(digest.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");

  digest.update("partial input");
  digest.reset();
  EXPECT_EQ(digest.final(), kEmptyDigest);

  digest.update(nullptr, 10);
  digest.update("x", 0);
  EXPECT_EQ(digest.final(), kEmptyDigest);
}

TEST(SHA1Test, CopiesForkTheDigestInProgress) {
  SHA1 original;
  original.update("ab");
  SHA1 copy = original;
  original.update("c");
  copy.update("c");
  EXPECT_EQ(original.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(copy.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1Test, DigestsFiles) {
  testing::TempDir dir;
  const std::string data = Pattern(100000);
  testing::WriteFile(dir / "pattern", data);
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(SHA1::from_file(dir / "pattern"), "386d00146341aa3dc6778b701e7eb165911587f5");
  EXPECT_EQ(SHA1::from_file(dir / "empty"), kEmptyDigest);
  EXPECT_EQ(SHA1::from_file(dir / "missing"), kEmptyDigest);
  EXPECT_EQ(SHA1::from_file(dir.path()), kEmptyDigest);  // a folder reads as nothing
}

// Counts how often the digest pulls bytes from the stream.
class CountingBuf : public std::streambuf {
 public:
  explicit CountingBuf(std::string data) : data_(std::move(data)) {}
  int reads = 0;

 protected:
  std::streamsize xsgetn(char* out, std::streamsize n) override {
    ++reads;
    std::streamsize take = std::min<std::streamsize>(n, data_.size() - at_);
    data_.copy(out, static_cast<std::size_t>(take), at_);
    at_ += static_cast<std::size_t>(take);
    return take;
  }
  int_type underflow() override {
    ++reads;
    return at_ < data_.size() ? traits_type::to_int_type(data_[at_]) : traits_type::eof();
  }
  int_type uflow() override {
    int_type c = underflow();
    if (c != traits_type::eof()) ++at_;
    return c;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

TEST(SHA1Test, ReadsStreamsInLargePieces) {
  const std::string data = Pattern(1 << 20);
  CountingBuf buf(data);
  std::istream stream(&buf);
  EXPECT_EQ(SHA1::from_stream(stream), SHA1::from_string(data));
  // 1 MiB in 64-byte reads would take 16384 of them.
  EXPECT_LE(buf.reads, 64);
}

TEST(SHA1Test, FailedStreamAddsNothing) {
  std::istringstream stream("abc");
  stream.setstate(std::ios::failbit);
  EXPECT_EQ(SHA1::from_stream(stream), kEmptyDigest);
}

}  // namespace
}  // namespace velkor::net

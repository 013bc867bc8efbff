/*
 * Checks SHA-1 digests against fixed values and the compression functions against one another. The
 * parameterised suite installs one function for the whole process in SetUp and returns to the
 * automatic choice in TearDown, so its tests cannot share the process with digests running on
 * other threads. Inputs are literals or come from Pattern, whose digest at 100000 bytes is a fixed
 * value used by both the chunking and the file test. The last test stands outside the suite and
 * checks the automatic choice itself, so it needs every override to have been undone.
 */
#include "net/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "net/sha1_impl.h"
#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Bytes that differ from block to block, so a misplaced block shows.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // Since 7 is odd, the bytes repeat only after 256, which is four blocks: blocks 0 to 3 start
  // with 3, 195, 131 and 67, and block 4 starts with 3 again.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
  return data;
}

// Every test of this suite runs once per compression function that this
// processor supports, with SHA1 switched to it.
class SHA1Test : public ::testing::TestWithParam<detail::sha1_implementation> {
 protected:
  void SetUp() override { detail::sha1_override_compress(GetParam().compress); }
  // Null makes the next digest choose the fastest function again, so no override outlives its
  // test.
  void TearDown() override { detail::sha1_override_compress(nullptr); }
};

INSTANTIATE_TEST_SUITE_P(Implementations, SHA1Test,
                         ::testing::ValuesIn(detail::sha1_supported_implementations()),
                         [](const ::testing::TestParamInfo<detail::sha1_implementation>& info) {
                           std::string name = info.param.name;
                           // GoogleTest does not accept a dash in a parameter name, so "sha-ni"
                           // becomes "sha_ni".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_P(SHA1Test, MatchesKnownDigests) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  // The lengths around 64 probe the padding, which adds one marker byte and an 8-byte length: 55 +
  // 1 + 8 = 64 still fits one block, while 56 spills into a second.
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

TEST_P(SHA1Test, ChunkedUpdatesEqualOneUpdate) {
  const std::string data = Pattern(100000);
  const std::string expected = "386d00146341aa3dc6778b701e7eb165911587f5";
  ASSERT_EQ(SHA1::from_string(data), expected);
  // A chunk of 64 stays on block boundaries; 63 and 65 shift by one byte each time, so the pending
  // part takes on every size. With 4096 the last chunk is short: 100000 - 24 * 4096 = 1696 bytes.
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
  // Ten bytes are pending when the stream starts, and 58 when the last piece does, since 70010 =
  // 1093 * 64 + 58.
  mixed.update(data.data(), 10);
  std::istringstream middle(data.substr(10, 70000));
  mixed.update(middle);
  mixed.update(data.substr(70010));
  EXPECT_EQ(mixed.final(), expected);
}

TEST_P(SHA1Test, FinalLeavesAFreshObject) {
  SHA1 digest;
  digest.update("abc");
  EXPECT_EQ(digest.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Nothing was added since the last final(), so state left over from "abc" would show here.
  EXPECT_EQ(digest.final(), kEmptyDigest);
  digest.update("abc");
  EXPECT_EQ(digest.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // These 13 bytes do not fill a block, so reset() has to drop pending input as well as the digest
  // state.
  digest.update("partial input");
  digest.reset();
  EXPECT_EQ(digest.final(), kEmptyDigest);

  digest.update(nullptr, 10);
  digest.update("x", 0);
  EXPECT_EQ(digest.final(), kEmptyDigest);
}

TEST_P(SHA1Test, CopiesForkTheDigestInProgress) {
  SHA1 original;
  original.update("ab");
  // The copy is taken with two bytes pending; if the two objects shared that buffer, one "c" would
  // disturb the other digest.
  SHA1 copy = original;
  original.update("c");
  copy.update("c");
  EXPECT_EQ(original.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(copy.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_P(SHA1Test, DigestsFiles) {
  testing::TempDir dir;
  const std::string data = Pattern(100000);
  testing::WriteFile(dir / "pattern", data);
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(SHA1::from_file(dir / "pattern"), "386d00146341aa3dc6778b701e7eb165911587f5");
  EXPECT_EQ(SHA1::from_file(dir / "empty"), kEmptyDigest);
  EXPECT_EQ(SHA1::from_file(dir / "missing"), kEmptyDigest);
  EXPECT_EQ(SHA1::from_file(dir.path()), kEmptyDigest);  // a folder reads as nothing
  // Several reads, the last one short.
  const std::string large = Pattern((1 << 20) + 13);
  // No fixed digest exists for this input, so the comparison tests the file reading and not the
  // compression, which both sides share.
  testing::WriteFile(dir / "large", large);
  EXPECT_EQ(SHA1::from_file(dir / "large"), SHA1::from_string(large));
}

// Counts how often the digest pulls bytes from the stream.
class CountingBuf : public std::streambuf {
 public:
  // No get area is ever set up, so reads of single characters also reach the overrides below and
  // are counted.
  explicit CountingBuf(std::string data) : mData(std::move(data)) {}
  int reads = 0;

 protected:
  // Counts one read whatever its size. At the end of the data it returns 0, which istream::read
  // turns into end of file.
  std::streamsize xsgetn(char* out, std::streamsize n) override {
    ++reads;
    std::streamsize take = std::min<std::streamsize>(n, mData.size() - mAt);
    mData.copy(out, static_cast<std::size_t>(take), mAt);
    mAt += static_cast<std::size_t>(take);
    return take;
  }
  int_type underflow() override {
    ++reads;
    // to_int_type keeps a 0xff byte apart from eof.
    return mAt < mData.size() ? traits_type::to_int_type(mData[mAt]) : traits_type::eof();
  }
  int_type uflow() override {
    // underflow() does the counting, so a consumed character counts once.
    int_type c = underflow();
    if (c != traits_type::eof()) ++mAt;
    return c;
  }

 private:
  std::string mData;
  std::size_t mAt = 0;
};

TEST_P(SHA1Test, ReadsStreamsInLargePieces) {
  const std::string data = Pattern(1 << 20);
  CountingBuf buf(data);
  std::istream stream(&buf);
  // The limit of 64 reads below means pieces of at least 16 KiB on average, with the read that
  // finds the end included.
  EXPECT_EQ(SHA1::from_stream(stream), SHA1::from_string(data));
  // 1 MiB in 64-byte reads would take 16384 of them.
  EXPECT_LE(buf.reads, 64);
}

TEST_P(SHA1Test, FailedStreamAddsNothing) {
  std::istringstream stream("abc");
  // The three characters are still unread, but a stream that has already failed delivers none of
  // them.
  stream.setstate(std::ios::failbit);
  EXPECT_EQ(SHA1::from_stream(stream), kEmptyDigest);
}

// Runs of many blocks in one call carry the state from block to block; each
// implementation must agree with the portable one on every run length.
TEST_P(SHA1Test, MultiBlockRunsAgreeWithPortable) {
  const detail::sha1_compress_fn portable = detail::sha1_supported_implementations()[0].compress;
  std::string data = Pattern(64 * 40);
  // Mixes in the block number, because Pattern alone repeats every four blocks: block 4 now starts
  // with 3 ^ 4 = 7 instead of 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ (i >> 6));
  for (std::size_t blocks = 1; blocks <= 40; ++blocks) {
    SCOPED_TRACE(blocks);
    // Any five words can serve as the starting state, since the functions are called directly,
    // without SHA1 and its padding.
    std::uint32_t expected[5] = {1, 2, 3, 4, 5};
    std::uint32_t actual[5] = {1, 2, 3, 4, 5};
    portable(expected, reinterpret_cast<const unsigned char*>(data.data()), blocks);
    GetParam().compress(actual, reinterpret_cast<const unsigned char*>(data.data()), blocks);
    EXPECT_EQ(std::vector<std::uint32_t>(actual, actual + 5),
              std::vector<std::uint32_t>(expected, expected + 5));
  }
}

TEST(SHA1ImplementationTest, UsesTheSHAExtensionsWhereTheProcessorHasThem) {
  const std::vector<detail::sha1_implementation> all = detail::sha1_supported_implementations();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.front().name, "portable");
  EXPECT_EQ(detail::sha1_active_compress(), all.back().compress);

  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) == 0) {
      // The added space lets the last flag on the line match a search for " name " too.
      flags = line + " ";
      break;
    }
  }
  // Without a "flags" line only the comparison with the processor's flags is skipped; the checks
  // above have already run.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  auto has = [&](const char* name) {
    return std::any_of(all.begin(), all.end(), [&](const detail::sha1_implementation& i) {
      return std::string(i.name) == name;
    });
  };
  EXPECT_EQ(has("sha-ni"), flags.find(" sha_ni ") != std::string::npos);
  EXPECT_EQ(has("ssse3"), flags.find(" ssse3 ") != std::string::npos);
}

}  // namespace
}  // namespace velkor::net

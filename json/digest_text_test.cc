#include "json/digest_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velkor::json {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef01234567";

TEST(DigestTextTest, HoldsEveryTextAsItselfAndOnlyTheCanonicalFormAsBytes) {
  const struct {
    std::string text;
    bool digest;
  } cases[] = {
      {kDigest, true},
      {std::string(40, 'f'), true},
      {std::string(40, '0'), true},
      {"", false},
      {"0123456789ABCDEF0123456789abcdef01234567", false},  // uppercase is another text
      {kDigest.substr(1), false},
      {kDigest + "0", false},
      {std::string(64, 'a'), false},  // a SHA-256 in the place of a SHA-1
      {"0123456789abcdef0123456789abcdef0123456g", false},
      {std::string("0123456789abcdef0123\0"
                   "456789abcdef01234567",
                   40),
       false},
      {"../../etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const sha1_text held(c.text);
    EXPECT_EQ(held.is_digest(), c.digest);
    EXPECT_EQ(held.empty(), c.text.empty());
    EXPECT_EQ(held.str(), c.text);
    EXPECT_EQ(held.size(), c.text.size());
    EXPECT_TRUE(held == c.text);
    EXPECT_FALSE(held != c.text);
    EXPECT_FALSE(held == c.text + "x");
    std::ostringstream printed;
    printed << held;
    EXPECT_EQ(printed.str(), c.text);

    // Copies and moves keep the text; a moved-from one is empty.
    sha1_text copy(held);
    EXPECT_EQ(copy, held);
    copy = sha1_text(kDigest);
    copy = held;
    EXPECT_EQ(copy.str(), c.text);
    sha1_text moved(std::move(copy));
    EXPECT_EQ(moved.str(), c.text);
    EXPECT_TRUE(copy.empty());  // NOLINT: checked on purpose
    moved = sha1_text("short");
    EXPECT_EQ(moved.str(), "short");
  }
  const sha256_text sha256(std::string(64, 'e'));
  EXPECT_TRUE(sha256.is_digest());
  EXPECT_FALSE(sha256_text(kDigest).is_digest());
}

TEST(DigestTextTest, OrdersAsTheTexts) {
  // Bytes compare against bytes, anything else against its text: the order
  // is the texts' whichever way they are held.
  std::vector<std::string> texts = {
      "", "0", std::string(40, '0'),
      // Bytes that differ in the last four, in
      // the second eight, at the top bit.
      std::string(39, '0') + "1", std::string(18, '0') + "1" + std::string(21, '0'),
      "7f" + std::string(38, 'f'), "80" + std::string(38, '0'), kDigest,
      "0123456789ABCDEF0123456789abcdef01234567", std::string(39, 'f'), std::string(40, 'f'),
      std::string(41, 'f'), "g"};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE(a + " against " + b);
      const int expected = (a > b) - (a < b);
      EXPECT_EQ(sha1_text(a).compare(sha1_text(b)), expected);
      EXPECT_EQ(sha1_text(a) < sha1_text(b), a < b);
      EXPECT_EQ(sha1_text(a) == sha1_text(b), a == b);
      // Longer texts of the same kinds, held as a longer digest's.
      const std::string la = a + a.substr(0, 24);
      const std::string lb = b + b.substr(0, 24);
      EXPECT_EQ(sha256_text(la).compare(sha256_text(lb)), (la > lb) - (la < lb));
      // Sort keys order as the texts, whatever the pair holds; digests'
      // order keys as the digests.
      const sha1_text ha(a), hb(b);
      EXPECT_EQ(sha1_sort_key(ha) < sha1_sort_key(hb), a < b);
      if (sha1_text(a).is_digest() && sha1_text(b).is_digest()) {
        EXPECT_EQ(order_key(sha1_text(a)) < order_key(sha1_text(b)), a < b);
        EXPECT_EQ(order_key(sha1_text(a)) == order_key(sha1_text(b)), a == b);
        EXPECT_EQ(order_key(sha256_text(la)) < order_key(sha256_text(lb)), la < lb);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::json

#include "json/url_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velkor::json {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef01234567";

TEST(UrlTextTest, HoldsEveryTextAsItself) {
  const std::string head = "https://cdn.example.net/objects/";
  const std::string texts[] = {
      "",
      head + kDigest,
      head + kDigest + ".lzma",
      head + kDigest + ".0123456789",   // the longest extension kept apart
      head + kDigest + ".0123456789a",  // one more: the rest is kept whole
      head + "0123456789ABCDEF0123456789abcdef01234567",
      head + kDigest.substr(1),
      head,
      "/",
      kDigest,
      kDigest + "?x=1",
      "https://cdn/" + kDigest + "/",
      "https://cdn/a?b=" + kDigest,
      std::string("https://cdn/\0"
                  "a",
                  14),
  };
  const url_text neighbour(head + std::string(40, 'f'));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (const url_text& url :
         {url_text(text), url_text(text, neighbour), url_text(text, url_text())}) {
      EXPECT_EQ(url.str(), text);
      EXPECT_EQ(static_cast<std::string>(url), text);
      EXPECT_EQ(url.empty(), text.empty());
      EXPECT_TRUE(url == text);
      EXPECT_TRUE(url == url_text(text));
      EXPECT_FALSE(url == text + "x");
      EXPECT_FALSE(url == "x" + text);
      if (!text.empty()) {
        EXPECT_FALSE(url == text.substr(0, text.size() / 2));
      }
      std::ostringstream printed;
      printed << url;
      EXPECT_EQ(printed.str(), text);
      url_text copy = url;
      EXPECT_EQ(copy, url);
    }
  }
  EXPECT_NE(url_text(head + kDigest), url_text(head + kDigest + ".lzma"));
}

}  // namespace
}  // namespace velkor::json

#include "net/curl_options.h"

#include <gtest/gtest.h>

#include <string>

#include "net/net.h"

namespace velkor::net {
namespace {

// What libcurl itself refuses is caught and named; once one option of a
// request is refused, the rest are left alone.
TEST(CurlOptionsTest, NamesTheRefusedOptionAndStops) {
  ASSERT_TRUE(initialize());
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EasyOptions options(easy);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(VELKOR_CURL_SETOPT(options, CURLOPT_URL, "https://127.0.0.1/"));
  EXPECT_FALSE(VELKOR_CURL_SETOPT(options, CURLOPT_PROTOCOLS_STR, "no-such-protocol"));
  EXPECT_FALSE(VELKOR_CURL_SETOPT(options, CURLOPT_MAXREDIRS, 1L));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  curl_easy_cleanup(easy);
  const std::string refusal = std::string("libcurl refused the option CURLOPT_PROTOCOLS_STR: ") +
                              curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(options.ok());
  EXPECT_EQ(options.refusal(), refusal);
  EXPECT_EQ(errors, refusal + "\n");
}

}  // namespace
}  // namespace velkor::net

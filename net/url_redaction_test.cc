#include "net/url_redaction.h"

#include <gtest/gtest.h>

namespace velkor::net {
namespace {

TEST(UrlRedactionTest, ReplacesCredentialsOnly) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://user:secret@host/a.json", "https://***@host/a.json"},
      {"https://user@host:8443/a", "https://***@host:8443/a"},
      {"https://a:b@c@host/x", "https://***@host/x"},
      {"https://host/a@b.json", "https://host/a@b.json"},
      {"https://host/x?to=me@there", "https://host/x?to=me@there"},
      {"https://user:pw@host", "https://***@host"},
      {"https://host/", "https://host/"},
      {"not a url @ all", "not a url @ all"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.expected);
  }
}

}  // namespace
}  // namespace velkor::net

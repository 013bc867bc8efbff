#include "brevin/release_fetch.h"

#include <gtest/gtest.h>

namespace velkor::brevin {
namespace {

// A mirror's URL may carry a query (a token): the signature is the file
// beside the manifest, not a changed query.
TEST(ReleaseFetchTest, SignatureLiesBesideTheManifestBeforeAnyQuery) {
  const struct {
    const char* url;
    const char* signature;
  } cases[] = {
      {"https://cdn/v1/products/launcher/x/linux.json",
       "https://cdn/v1/products/launcher/x/linux.json.sig"},
      {"https://m/linux.json?token=a.b", "https://m/linux.json.sig?token=a.b"},
      {"https://m/linux.json#part", "https://m/linux.json.sig#part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(signature_url(c.url), c.signature);
  }
}

}  // namespace
}  // namespace velkor::brevin

/*
 * Exercises the signing and checking of release documents, with the URL, time and base64 rules
 * they rest on. Describe builds a valid description, Sign turns it into a document through the
 * real signer, and the tests then alter the document, the manifest, the URL or the keys and
 * compare the exact refusal text. SignBytes signs arbitrary bytes instead, so that faulty content
 * still carries a good signature and reaches the checks behind it. WithSigned does the opposite:
 * it alters the signed bytes and leaves the old signature in place. Two key pairs, made once for
 * the suite, are shared by the fixture's tests and only read.
 */
#include "brevin/release_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ed25519.h"
#include "net/sha256.h"

namespace velkor::brevin {
namespace {

// One key pair in the two forms the tests need: the PEM private key goes to the signer, the hex
// public key to the verifier's list.
struct Key {
  std::string pem;
  std::string hex;  // of the raw public key
};

// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Key NewKey() {
  Key key;
  std::string raw;
  EXPECT_TRUE(net::generate_ed25519_key(key.pem, raw));
  key.hex = net::to_hex(raw);
  return key;
}

const std::string kManifest = "{\"launcher-core\": []}\n";
constexpr std::int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z
const std::string kPath = "v1/products/launcher/5e1f/linux.json";
// Built from kPath, which must stay defined above it. Host, port and the "games" folder differ
// from the base and mirrors in Describe, so an accepted document shows that only the end of the
// URL has to agree.
const std::string kUrl = "https://cdn.example:8443/games/" + kPath;

// Both expiry members come from the one number, so the text and the seconds cannot disagree. The
// default is one day after kNow, 2027-01-16T08:00:00Z, which the tests below spell out.
signed_release Describe(const std::string& manifest, std::uint64_t sequence = 7,
                        std::int64_t expires_at = kNow + 86400) {
  signed_release release;
  release.manifest_sha256 = net::sha256(manifest);
  release.manifest_size = manifest.size();
  release.sequence = sequence;
  release.expires = format_utc_time(expires_at);
  release.expires_at = expires_at;
  release.path = kPath;
  release.base = "https://origin.example/games";
  release.mirrors = {"https://mirror.example", "https://other.example/x"};
  return release;
}

std::string Sign(const signed_release& release, const std::vector<Key>& keys) {
  std::vector<std::string> pems;
  for (const Key& key : keys) pems.push_back(key.pem);
  std::string document;
  EXPECT_TRUE(make_release_signature(release, pems, document));
  return document;
}

// A document whose signed bytes are `bytes` as given, signed with `key`.
std::string SignBytes(const std::string& bytes, const Key& key) {
  // Goes past make_release_signature, so `bytes` need not be a valid description or even JSON. The
  // key id is taken over the raw public key, hence the step back from hex.
  std::string signature, raw;
  EXPECT_TRUE(net::sign_ed25519(key.pem, bytes, signature));
  EXPECT_TRUE(net::from_hex(key.hex, raw));
  return "{\"signed\":\"" + net::encode_base64(bytes) + "\",\"signatures\":[{\"keyid\":\"" +
         release_key_id(raw) + "\",\"sig\":\"" + net::encode_base64(signature) + "\"}]}";
}

// The document's "signed" member decoded, changed by `change`, encoded again.
std::string WithSigned(const std::string& document, const std::string& from,
                       const std::string& to) {
  // The 10 is the length of the searched text `"signed":"`, so `start` is the first base64
  // character. Base64 has no quotes, so the next quote ends the value.
  const std::size_t start = document.find("\"signed\":\"") + 10;
  const std::size_t end = document.find('"', start);
  std::string bytes;
  EXPECT_TRUE(net::decode_base64(document.substr(start, end - start), bytes));
  // `from` must occur in the decoded bytes, since replace throws when given npos. An empty `from`
  // is found at 0 and, with an empty `to`, changes nothing.
  bytes.replace(bytes.find(from), from.size(), to);
  return document.substr(0, start) + net::encode_base64(bytes) + document.substr(end);
}

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the keys are not generated again for each one.
  // They stay valid until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    first_ = new Key(NewKey());
    second_ = new Key(NewKey());
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }
  static Key* first_;
  static Key* second_;
};

Key* ReleaseSignatureTest::first_ = nullptr;
Key* ReleaseSignatureTest::second_ = nullptr;

TEST_F(ReleaseSignatureTest, AcceptsTheDocumentOfTheFormatWithAKnownKey) {
  const std::string document = Sign(Describe(kManifest), {*first_});
  // The signed bytes are exactly the form the format gives.
  const std::size_t start = document.find("\"signed\":\"") + 10;
  std::string bytes;
  ASSERT_TRUE(net::decode_base64(document.substr(start, document.find('"', start) - start), bytes));
  // Compared as one string because the signature covers bytes, not parsed values: another member
  // order or an added space would be a different signed text. The size is 22 here, counting the
  // final line feed.
  EXPECT_EQ(bytes, "{\"manifest\":{\"sha256\":\"" + net::sha256(kManifest) +
                       "\",\"size\":" + std::to_string(kManifest.size()) +
                       "},\"sequence\":7,\"expires\":\"2027-01-16T08:00:00Z\",\"path\":\"" + kPath +
                       "\",\"base\":\"https://origin.example/games\",\"mirrors\":[\"https://"
                       "mirror.example\",\"https://other.example/x\"]}");
  std::string raw;
  ASSERT_TRUE(net::from_hex(first_->hex, raw));
  // Works the id out from the digest instead of calling release_key_id, so a change in how ids are
  // formed fails here.
  EXPECT_NE(document.find("\"keyid\":\"" + net::sha256(raw).substr(0, 16) + "\""),
            std::string::npos);

  signed_release out;
  std::string reason;
  // An ASSERT, because the lines below read `out`, which is only filled on success.
  ASSERT_TRUE(verify_release_signature(document, kManifest, kUrl, {first_->hex}, kNow, out, reason))
      << reason;
  EXPECT_EQ(out.sequence, 7u);
  EXPECT_EQ(out.manifest_sha256, net::sha256(kManifest));
  EXPECT_EQ(out.expires, "2027-01-16T08:00:00Z");
  EXPECT_EQ(out.path, kPath);
  EXPECT_EQ(out.base, "https://origin.example/games");
  EXPECT_EQ(out.mirrors,
            (std::vector<std::string>{"https://mirror.example", "https://other.example/x"}));
  // Exactly at the expiry it still holds: expired means past it.
  EXPECT_TRUE(verify_release_signature(document, kManifest, kUrl, {first_->hex}, out.expires_at,
                                       out, reason));
}

// A bootstrap that lists the old and the new key accepts a release signed by
// either, and one signature of a known key among others is enough.
TEST_F(ReleaseSignatureTest, RotationAcceptsEitherConfiguredKey) {
  // Its public key is left out of `both`. In the third case it is the first signer passed, so a
  // signature by an unknown key must not spoil the known one beside it.
  const Key stranger = NewKey();
  const std::vector<std::string> both = {first_->hex, second_->hex};
  for (const std::vector<Key>& signers : {std::vector<Key>{*first_}, std::vector<Key>{*second_},
                                          std::vector<Key>{stranger, *second_}}) {
    signed_release out;
    std::string reason;
    EXPECT_TRUE(verify_release_signature(Sign(Describe(kManifest), signers), kManifest, kUrl, both,
                                         kNow, out, reason))
        << reason;
  }
}

TEST_F(ReleaseSignatureTest, RefusesEveryTamperingWithItsReason) {
  const std::string good = Sign(Describe(kManifest), {*first_});
  std::string flipped_manifest = kManifest;
  // Turns the "a" of "launcher" into another character and keeps the length, so the size still
  // agrees and only the digest can tell.
  flipped_manifest[3] ^= 1;
  std::string flipped_signature = good;
  // The searched text is 7 characters long, so adding 10 lands on the fourth character of the
  // signature. Swapping it for another base64 letter away from the end keeps the encoding valid,
  // and the refusal has to come from the signature check, not from decoding.
  const std::size_t sig_at = good.find("\"sig\":\"") + 10;
  flipped_signature[sig_at] = flipped_signature[sig_at] == 'A' ? 'B' : 'A';
  // The key id of the first key over a signature made by the second.
  const std::string second_document = Sign(Describe(kManifest), {*second_});
  // Both documents sign the same description, so the grafted signature is genuine for these bytes,
  // but made by the second key while the id names the first. The id may only select a key, never
  // stand in for verification.
  const std::string impostor = good.substr(0, good.find("\"sig\":\"")) +
                               second_document.substr(second_document.find("\"sig\":\""));
  const std::string not_signed = "The release manifest's signature is not valid.";
  const std::string mismatch =
      "The release manifest does not match its signature (SHA-256 or size differs).";
  const std::string malformed = "The release manifest's signature document is malformed.";
  struct Case {
    const char* name;
    std::string document;
    std::string manifest;
    std::vector<std::string> keys;
    std::string reason;
  };
  // The expected reason shows which step refuses. Changed signed bytes fail as a bad signature
  // before their content matters, while a changed manifest gets past the signature and fails the
  // digest and size comparison. The line break is inserted as a JSON escape, so the JSON stays
  // valid and the base64 decoder is what meets it. The oversized document is good.size() + 65535
  // bytes long, above the limit of 65536.
  const Case cases[] = {
      {"tampered manifest byte", good, flipped_manifest, {first_->hex}, mismatch},
      {"manifest grown", good, kManifest + " ", {first_->hex}, mismatch},
      {"tampered signature", flipped_signature, kManifest, {first_->hex}, not_signed},
      {"tampered signed bytes",
       WithSigned(good, "\"sequence\":7", "\"sequence\":8"),
       kManifest,
       {first_->hex},
       not_signed},
      {"another key's signature under this key's id",
       impostor,
       kManifest,
       {first_->hex},
       not_signed},
      {"wrong key",
       good,
       kManifest,
       {second_->hex},
       "The release manifest is not signed by a known key."},
      {"no signatures",
       "{\"signed\":\"e30=\",\"signatures\":[]}",
       kManifest,
       {first_->hex},
       "The release manifest is not signed by a known key."},
      {"expired",
       Sign(Describe(kManifest, 7, kNow - 1), {*first_}),
       kManifest,
       {first_->hex},
       "The release manifest's signature expired at 2027-01-15T07:59:59Z."},
      {"empty", "", kManifest, {first_->hex}, malformed},
      {"not JSON", "<html>", kManifest, {first_->hex}, malformed},
      {"array", "[]", kManifest, {first_->hex}, malformed},
      {"base64 with a line break",
       WithSigned(good, "", "").insert(12, "\\n"),
       kManifest,
       {first_->hex},
       malformed},
      {"base64 without padding",
       "{\"signed\":\"e30\",\"signatures\":[]}",
       kManifest,
       {first_->hex},
       malformed},
      {"signature not a string",
       "{\"signed\":\"e30=\",\"signatures\":[{\"keyid\":\"x\",\"sig\":5}]}",
       kManifest,
       {first_->hex},
       malformed},
      // jsoncpp's strict mode alone would take this one.
      {"comment after a value",
       std::string(good).insert(good.rfind(']') + 1, " /* x */"),
       kManifest,
       {first_->hex},
       malformed},
      {"too large",
       good.substr(0, good.size() - 2) + std::string(64 * 1024, ' ') + "}",
       kManifest,
       {first_->hex},
       malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a reason left by the case before cannot satisfy the comparison.
    signed_release out;
    std::string reason;
    EXPECT_FALSE(verify_release_signature(c.document, c.manifest, kUrl, c.keys, kNow, out, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// Signed bytes of the wrong shape are refused after the signature held.
TEST_F(ReleaseSignatureTest, RefusesSignedBytesOfTheWrongShape) {
  const std::string good = Sign(Describe(kManifest), {*first_});
  std::string bytes;
  const std::size_t start = good.find("\"signed\":\"") + 10;
  ASSERT_TRUE(net::decode_base64(good.substr(start, good.find('"', start) - start), bytes));
  const std::string sha = net::sha256(kManifest);
  // In order: an array in place of the object, a comment after the mirrors, a negative sequence, a
  // day February does not have, and a digest that is not 64 lowercase hex digits. The last three
  // also lack a path, yet must be called malformed, so these members are judged before the missing
  // path is reported.
  for (const std::string& changed :
       {std::string("[]"), std::string(bytes).insert(bytes.rfind(']') + 1, " /* x */"),
        std::string("{\"manifest\":{\"sha256\":\"") + sha +
            "\",\"size\":" + std::to_string(kManifest.size()) +
            "},\"sequence\":-1,"
            "\"expires\":\"2027-01-16T08:00:00Z\"}",
        std::string("{\"manifest\":{\"sha256\":\"") + sha +
            "\",\"size\":1},\"sequence\":1,"
            "\"expires\":\"2027-02-30T08:00:00Z\"}",
        std::string("{\"manifest\":{\"sha256\":\"ABC\",\"size\":1},\"sequence\":1,"
                    "\"expires\":\"2027-01-16T08:00:00Z\"}")}) {
    SCOPED_TRACE(changed);
    const std::string document = SignBytes(changed, *first_);
    signed_release out;
    std::string reason;
    EXPECT_FALSE(
        verify_release_signature(document, kManifest, kUrl, {first_->hex}, kNow, out, reason));
    EXPECT_EQ(reason, "The release manifest's signed description is malformed.");
  }
}

// The signed path names product and channel: a document is good only at a
// URL that ends with it, on whichever host.
TEST_F(ReleaseSignatureTest, BindsTheDocumentToThePathItsUrlEndsWith) {
  const std::string document = Sign(Describe(kManifest), {*first_});
  const std::string prefix = "The release manifest's signature is for " + kPath + ", not for ";
  // Left without its closing brace, so that each case can append its own members and close the
  // object.
  const std::string signed_head = "{\"manifest\":{\"sha256\":\"" + net::sha256(kManifest) +
                                  "\",\"size\":" + std::to_string(kManifest.size()) +
                                  "},\"sequence\":1,\"expires\":\"2027-01-16T08:00:00Z\"";
  const std::string malformed = "The release manifest's signed description is malformed.";
  struct Case {
    const char* name;
    std::string document;
    std::string url;
    std::string reason;  // empty: accepted
  };
  // The refusals quote as many trailing segments of the URL as the signed path has, five here; a
  // URL with fewer is quoted with its whole path, "linux.json". A base that is not https refuses
  // the whole description, unlike a bad mirror, which is only dropped, as checked at the end of
  // this test.
  const Case cases[] = {
      {"a mirror's host", document, "https://mirror.example/" + kPath, ""},
      {"a query", document, "https://cdn.example/" + kPath + "?token=1", ""},
      {"another channel", document, "https://cdn.example/v1/products/launcher/9a9a/linux.json",
       prefix + "v1/products/launcher/9a9a/linux.json."},
      {"another product", document, "https://cdn.example/v1/products/game/5e1f/linux.json",
       prefix + "v1/products/game/5e1f/linux.json."},
      {"another file", document, "https://cdn.example/v1/products/launcher/5e1f/mac.json",
       prefix + "v1/products/launcher/5e1f/mac.json."},
      {"a shorter URL", document, "https://cdn.example/linux.json", prefix + "linux.json."},
      {"the older form without a path",
       Sign(
           [] {
             signed_release old = Describe(kManifest);
             old.path.clear();
             return old;
           }(),
           {*first_}),
       kUrl, "The release manifest's signature does not name the manifest it is for."},
      {"a path that climbs", SignBytes(signed_head + ",\"path\":\"v1/../linux.json\"}", *first_),
       kUrl, malformed},
      {"a path with a query", SignBytes(signed_head + ",\"path\":\"v1/linux.json?a\"}", *first_),
       kUrl, malformed},
      {"mirrors not a list",
       SignBytes(signed_head + ",\"path\":\"" + kPath + "\",\"mirrors\":\"https://m\"}", *first_),
       kUrl, malformed},
      {"a base that is not https",
       SignBytes(signed_head + ",\"path\":\"" + kPath + "\",\"base\":\"http://o\"}", *first_), kUrl,
       malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signed_release out;
    std::string reason;
    // One comparison serves both outcomes: an empty expected reason means the call must succeed,
    // and the next check then also requires that success leaves `reason` empty.
    EXPECT_EQ(verify_signature_document(c.document, c.url, {first_->hex}, kNow, out, reason),
              c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }

  // A mirror that could not be a base is left out, the others kept.
  signed_release out;
  std::string reason;
  ASSERT_TRUE(verify_signature_document(
      SignBytes(signed_head + ",\"path\":\"" + kPath +
                    "\",\"mirrors\":[\"http://plain\",\"https://m.example\",\"https://q?x\"]}",
                *first_),
      kUrl, {first_->hex}, kNow, out, reason))
      << reason;
  EXPECT_EQ(out.mirrors, std::vector<std::string>{"https://m.example"});
}

TEST(ServiceUrlTest, TellsBasesAndPaths) {
  // A port, a bare IPv4 address, a bracketed IPv6 address and an escape in the path are all
  // allowed in a base. In a signed path an escape is refused, as "v1/x%2e" shows below.
  for (const char* base : {"https://cdn.example", "https://cdn.example:8443/games/v2",
                           "https://127.0.0.1:9", "https://[::1]:9/a%20b"}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(is_service_base(base));
  }
  // Among these are a missing host, user information before the host, and an empty segment inside
  // the path.
  for (const char* base : {"http://cdn.example", "https://", "https:///x", "https://cdn.example/",
                           "https://a b", "https://cdn.example/a b", "https://cdn.example/x?y",
                           "https://cdn.example#f", "https://user@cdn.example",
                           "https://cdn.example//x", "https://cdn.example\\x", "ftp://x"}) {
    SCOPED_TRACE(base);
    EXPECT_FALSE(is_service_base(base));
  }
  EXPECT_TRUE(is_service_path("v1/products/launcher/5e1f/linux.json"));
  for (const char* path : {"", "/v1/x.json", "v1//x.json", "v1/./x", "v1/../x", "v1/x.json/",
                           "v1/x y", "v1/x?y", "v1/x#y", "v1/x%2e"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(is_service_path(path));
  }
  // The slash in the query must not count as a segment. In the second call `like` has four
  // segments and the URL only three, so the whole path comes back; a URL without a path gives an
  // empty string.
  EXPECT_EQ(path_tail("https://h/a/b/c?x/y", "b/c"), "b/c");
  EXPECT_EQ(path_tail("https://h/a/b/c#x", "q/r/s/t"), "a/b/c");
  EXPECT_EQ(path_tail("https://h", "b/c"), "");
}

TEST(UtcTimeTest, ReadsOnlyTheOneForm) {
  std::int64_t seconds = 0;
  ASSERT_TRUE(parse_utc_time("2027-01-20T12:00:00Z", seconds));
  // This is kNow plus 5 days and 4 hours: 1800000000 + 432000 + 14400.
  EXPECT_EQ(seconds, 1800446400);
  EXPECT_EQ(format_utc_time(seconds), "2027-01-20T12:00:00Z");
  ASSERT_TRUE(parse_utc_time("2028-02-29T23:59:59Z", seconds));
  // "+027" has the right length but a sign where a digit belongs, which a lenient number parser
  // would take. 2027 is no leap year, so its February 29 is refused while that of 2028 passed
  // above.
  for (const char* text :
       {"2027-01-20T12:00:00", "2027-01-20 12:00:00Z", "2027-01-20T12:00:00+00:00",
        "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-20T24:00:00Z",
        "2027-1-20T12:00:00Z", "+027-01-20T12:00:00Z", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_utc_time(text, seconds));
  }
}

TEST(Base64Test, DecodesOnlyTheCanonicalForm) {
  std::string out;
  EXPECT_TRUE(net::decode_base64("", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(net::decode_base64("YWJj", out));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(net::decode_base64("YQ==", out));
  EXPECT_EQ(out, "a");
  // "YR==" differs from "YQ==" only in bits that padding discards. A decoder ignoring them would
  // return "a" for both, giving one value two spellings.
  for (const char* text :
       {"YQ=", "YQ", " YWJj", "YWJj\n", "YR==", "Y===", "====", "YW Jj", "YW*j"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(net::decode_base64(text, out));
  }
}

}  // namespace
}  // namespace velkor::brevin

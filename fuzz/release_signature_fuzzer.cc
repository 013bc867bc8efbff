// The signature document comes from the network and is read before its
// signature is known to hold. First byte 0: the rest is a signature document,
// checked against a fixed manifest and key. Otherwise the rest is the signed
// object, signed here with the target's own key, so that the parsing behind
// a valid signature is reached too. No input may crash either, and a check
// that passes must vouch for exactly the manifest's bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brevin/release_signature.h"
#include "fuzz/fuzz_check.h"
#include "net/ed25519.h"
#include "net/sha256.h"

namespace {

struct Key {
  std::string pem, raw, hex;
  Key() {
    FUZZ_CHECK(velkor::net::generate_ed25519_key(pem, raw));
    hex = velkor::net::to_hex(raw);
  }
};

const std::string kManifest = "{\"launcher-core\": []}\n";
constexpr std::int64_t kNow = 1800000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Key key;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string document = rest;
  if (data[0] != 0) {
    std::string signature;
    FUZZ_CHECK(velkor::net::sign_ed25519(key.pem, rest, signature));
    document = "{\"signed\":\"" + velkor::net::encode_base64(rest) +
               "\",\"signatures\":[{\"keyid\":\"" + velkor::brevin::release_key_id(key.raw) +
               "\",\"sig\":\"" + velkor::net::encode_base64(signature) + "\"}]}";
  }
  velkor::brevin::signed_release out;
  std::string reason;
  if (velkor::brevin::verify_release_signature(
          document, kManifest, "https://h.example/v1/products/launcher/p/linux.json", {key.hex},
          kNow, out, reason)) {
    FUZZ_CHECK(velkor::brevin::is_service_path(out.path));
    FUZZ_CHECK(out.manifest_sha256 == velkor::net::sha256(kManifest));
    FUZZ_CHECK(out.manifest_size == kManifest.size());
    FUZZ_CHECK(kNow <= out.expires_at);
    FUZZ_CHECK(velkor::brevin::format_utc_time(out.expires_at) == out.expires);
  } else {
    FUZZ_CHECK(!reason.empty());
  }
  std::string decoded;
  if (velkor::net::decode_base64(rest, decoded))
    FUZZ_CHECK(velkor::net::encode_base64(decoded) == rest);
  return 0;
}

// The cost of checking a release signature, as every start pays it: the
// whole check of a signature document against a release manifest of a
// typical size (four components, a few releases each), and its parts.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "brevin/release_signature.h"
#include "net/ed25519.h"
#include "net/sha256.h"

namespace {

using velkor::brevin::signed_release;

struct Fixture {
  std::string manifest;
  std::string document;
  std::string public_key;  // raw
  std::string public_hex;
  std::string signed_bytes;
  std::string signature;

  Fixture() {
    // About the size of a release manifest with four components.
    for (int i = 0; i < 16; ++i) manifest += std::string(150, 'a' + i % 26) + "\n";
    std::string pem;
    velkor::net::generate_ed25519_key(pem, public_key);
    public_hex = velkor::net::to_hex(public_key);
    signed_release release;
    release.manifest_sha256 = velkor::net::sha256(manifest);
    release.manifest_size = manifest.size();
    release.sequence = 42;
    release.path = "v1/products/launcher/p/linux.json";
    release.base = "https://origin.example";
    release.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 30 * 86400;
    release.expires = velkor::brevin::format_utc_time(release.expires_at);
    velkor::brevin::make_release_signature(release, {pem}, document);
    signed_bytes = "{\"manifest\":{},\"sequence\":42}";
    velkor::net::sign_ed25519(pem, signed_bytes, signature);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyReleaseSignature(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (auto _ : state) {
    signed_release out;
    std::string reason;
    const bool ok = velkor::brevin::verify_release_signature(
        f.document, f.manifest, "https://cdn.example/v1/products/launcher/p/linux.json",
        {f.public_hex}, now, out, reason);
    if (!ok) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_VerifyReleaseSignature)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velkor::net::verify_ed25519(f.public_key, f.signed_bytes, f.signature));
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

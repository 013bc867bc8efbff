// SHA-1 throughput of every compression function this processor supports,
// beside OpenSSL's, over a buffer that stays in cache (64 KiB) and one that
// does not (64 MiB).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "bench/bench_data.h"
#include "net/sha1.h"
#include "net/sha1_impl.h"

namespace {

using velkor::net::SHA1;
namespace detail = velkor::net::detail;

// Any size other than 64 KiB selects the large buffer. The first call generates both, before the
// caller's timed loop starts.
const std::string& input(std::size_t size) {
  static const std::string small = velkor::bench::incompressible(64 << 10, 1);
  static const std::string large = velkor::bench::incompressible(64 << 20, 2);
  return size == small.size() ? small : large;
}

void BM_SHA1(benchmark::State& state, detail::sha1_compress_fn compress) {
  const std::string& data = input(static_cast<std::size_t>(state.range(0)));
  // The override is not bound to one SHA1 object, so it is set before the digest exists and must
  // be reset after the loop.
  detail::sha1_override_compress(compress);
  // One object serves all iterations, so each update after the first follows a final().
  SHA1 digest;
  for (auto _ : state) {
    digest.update(data.data(), data.size());
    benchmark::DoNotOptimize(digest.final());
  }
  detail::sha1_override_compress(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_OpenSSL(benchmark::State& state) {
  const std::string& data = input(static_cast<std::size_t>(state.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_size = 0;
  for (auto _ : state) {
    // The one-shot call sets up and releases its own context, so that cost is timed too, and
    // weighs more on the small buffer.
    EVP_Digest(data.data(), data.size(), out, &out_size, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // The implementations are known only at run time, so they are registered here instead of by
  // macro, and before the run starts.
  for (const detail::sha1_implementation& implementation :
       detail::sha1_supported_implementations()) {
    benchmark::RegisterBenchmark((std::string("BM_SHA1/") + implementation.name).c_str(), BM_SHA1,
                                 implementation.compress)
        ->Arg(64 << 10)
        ->Arg(64 << 20);
  }
  benchmark::RegisterBenchmark("BM_SHA1/openssl", BM_OpenSSL)->Arg(64 << 10)->Arg(64 << 20);
  benchmark::Initialize(&argc, argv);
  // Initialize() removes the flags it knows from argv; anything left over is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

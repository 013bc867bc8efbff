// The LZMA-alone node decoding a compressible and an incompressible stream
// in 16 KiB pieces (what a transfer delivers), beside liblzma decoding the
// same stream into one buffer: the difference is what the node costs.

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bench/bench_data.h"
#include "net/node.h"

namespace {

constexpr std::size_t kDecodedSize = 16 << 20;
constexpr std::size_t kPiece = 16 << 10;

// Encodes everything in one LZMA_FINISH call, so the output buffer must hold the whole stream: any
// result but LZMA_STREAM_END aborts. Half as much again plus 4096 bytes leaves room for noise,
// which does not shrink.
std::string encode(const std::string& data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);  // as scripts/bench publishes
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) std::abort();
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
  // avail_out is the space left over, so the difference is the encoded length.
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

// The first call encodes both streams, whichever one it asks for. The benchmarks call this before
// their timed loop, so the encoding is not measured.
const std::string& stream(bool compressible) {
  static const std::string text = encode(velkor::bench::compressible(kDecodedSize, 3));
  static const std::string noise = encode(velkor::bench::incompressible(kDecodedSize, 4));
  return compressible ? text : noise;
}

// Counts what arrives, so that nothing but the decoder is measured.
class CountingSink final : public velkor::net::Node {
 public:
  // The sink keeps only the pointer, so the counter must outlive the chain that owns the sink.
  explicit CountingSink(std::size_t* total) : total_(total) {}
  bool write(std::string_view data) override {
    *total_ += data.size();
    return true;
  }

 private:
  std::size_t* total_;
};

// A new chain is built for each iteration, so its setup and teardown are part of the measured
// time.
void BM_UnLZMAAloneNode(benchmark::State& state) {
  const std::string& in = stream(state.range(0) != 0);
  for (auto _ : state) {
    std::size_t total = 0;
    auto chain = velkor::net::makeUnLZMAAlone(std::make_unique<CountingSink>(&total));
    // substr shortens the last piece to what remains.
    for (std::size_t at = 0; at < in.size(); at += kPiece) {
      chain->write(std::string_view(in).substr(at, kPiece));
    }
    // The byte count is compared as well, so a chain that delivered too little or too much is
    // reported as an error.
    if (!chain->finish() || total != kDecodedSize) state.SkipWithError("decoding failed");
  }
  // Throughput counts decoded bytes, not the encoded input, so both streams and both decoders can
  // be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
  state.counters["ratio"] = static_cast<double>(in.size()) / kDecodedSize;
}
BENCHMARK(BM_UnLZMAAloneNode)
    ->ArgName("compressible")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

void BM_LibLZMAOneBuffer(benchmark::State& state) {
  const std::string& in = stream(state.range(0) != 0);
  std::string out(kDecodedSize, '\0');
  for (auto _ : state) {
    lzma_stream decoder = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the decoder's memory limit.
    if (lzma_alone_decoder(&decoder, UINT64_MAX) != LZMA_OK) std::abort();
    decoder.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    decoder.avail_in = in.size();
    decoder.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    decoder.avail_out = out.size();
    const lzma_ret ret = lzma_code(&decoder, LZMA_FINISH);
    // The buffer is exactly as large as the decoded data, so the decoder can fill it and return
    // LZMA_OK before it has read the end marker.
    if (ret != LZMA_STREAM_END && ret != LZMA_OK) state.SkipWithError("decoding failed");
    lzma_end(&decoder);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(BM_LibLZMAOneBuffer)
    ->ArgName("compressible")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

/*
 * Runs liblzma's LZMA-alone encoder in three ways: over a whole file into another, over the first
 * bytes of a file just to learn the compressed size, and not at all, only asking what memory it
 * would take. The full run alternates between refilling a fixed input buffer and emptying a fixed
 * output buffer, hashing and counting the same bytes it writes. Files and encoder state are held
 * by owners that release them on every return.
 */
#include "tools/publish/lzma_alone_writer.h"

#include <lzma.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "net/sha1.h"

namespace velkor::publish {
namespace {

struct FileCloser {
  // An output is flushed and checked before it is closed; an input's close
  // has nothing to report.
  void operator()(FILE* f) const { (void)std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

}  // namespace

compressed_file write_lzma_alone(const std::string& source, const std::string& destination,
                                 uint32_t preset, const std::function<void(uint64_t)>& consumed) {
  compressed_file result;
  unique_file in(std::fopen(source.c_str(), "rb"));
  if (!in) {
    result.error = "cannot read " + source;
    return result;
  }
  unique_file out(std::fopen(destination.c_str(), "wb"));
  if (!out) {
    result.error = "cannot write " + destination;
    return result;
  }
  lzma_options_lzma options;
  // lzma_lzma_preset returns true on failure, the reverse of what the call might suggest.
  if (lzma_lzma_preset(&options, preset)) {
    result.error = "unknown LZMA preset";
    return result;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) {
    result.error = "cannot start the LZMA encoder";
    return result;
  }
  // Declared after stream, so lzma_end runs while the stream it points to still exists.
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&stream, lzma_end);

  std::vector<uint8_t> input(1 << 16), output(1 << 16);
  net::SHA1 digest;
  lzma_action action = LZMA_RUN;
  stream.next_out = output.data();
  stream.avail_out = output.size();
  for (;;) {
    // New input is read only once the encoder has used up the last piece, since next_in points
    // into the same buffer.
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      size_t n = std::fread(input.data(), 1, input.size(), in.get());
      if (std::ferror(in.get())) {
        result.error = "read error in " + source;
        return result;
      }
      stream.next_in = input.data();
      stream.avail_in = n;
      // An empty read marks the end of the source. The action then stays LZMA_FINISH, as liblzma
      // requires, until the stream end is reported; an empty source gets here on the first round
      // and still yields a complete stream.
      if (n == 0) action = LZMA_FINISH;
      if (n > 0 && consumed) consumed(n);
    }
    lzma_ret ret = lzma_code(&stream, action);
    if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
      // The filled part of the buffer: with 60000 of 65536 bytes still free, 5536 are written.
      size_t n = output.size() - stream.avail_out;
      if (std::fwrite(output.data(), 1, n, out.get()) != n) {
        result.error = "write error in " + destination;
        return result;
      }
      digest.update(reinterpret_cast<const char*>(output.data()), n);
      result.size += n;
      stream.next_out = output.data();
      stream.avail_out = output.size();
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      result.error = "LZMA encoder error " + std::to_string(ret);
      return result;
    }
  }
  // Data may still sit in the stdio buffer, and the closer drops fclose's result, so a late write
  // error has to be caught here.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
    result.error = "write error in " + destination;
    return result;
  }
  result.sha1 = digest.final();
  result.ok = true;
  return result;
}

bool probe_lzma_alone(const std::string& source, uint32_t preset, size_t probe_size,
                      uint64_t& compressed, std::string& error) {
  unique_file in(std::fopen(source.c_str(), "rb"));
  std::vector<uint8_t> input(probe_size);
  const size_t got = in ? std::fread(input.data(), 1, input.size(), in.get()) : 0;
  // Testing in first keeps ferror from being called on a null pointer. A file shorter than
  // probe_size is no error; got holds its real length.
  if (!in || std::ferror(in.get())) {
    error = "cannot read " + source;
    return false;
  }
  lzma_options_lzma options;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_lzma_preset(&options, preset) || lzma_alone_encoder(&stream, &options) != LZMA_OK) {
    error = "cannot start the LZMA encoder";
    return false;
  }
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&stream, lzma_end);
  std::vector<uint8_t> output(1 << 16);
  stream.next_in = input.data();
  stream.avail_in = got;
  for (;;) {
    stream.next_out = output.data();
    stream.avail_out = output.size();
    // All the input is in memory already, so the encoder is told to finish from the first call.
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      error = "LZMA encoder error " + std::to_string(ret);
      return false;
    }
  }
  // The output buffer is overwritten each round because only this running total, header included,
  // is wanted.
  compressed = stream.total_out;
  return true;
}

uint64_t lzma_encoder_memory(uint32_t preset) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) return 0;
  // liblzma expects the filter list to end with an LZMA_VLI_UNKNOWN entry.
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t memory = lzma_raw_encoder_memusage(filters);
  // liblzma reports unsupported options as UINT64_MAX, which is turned into the 0 that stands for
  // unknown.
  return memory == UINT64_MAX ? 0 : memory;
}

}  // namespace velkor::publish

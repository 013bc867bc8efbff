/*
 * Checks the LZMA-alone decoding node against streams produced by liblzma, some of them altered by
 * hand afterwards. A sample is encoded, written into a chain in chosen chunks and finished; the
 * tests then compare the decoded bytes, the sizes of the pieces passed on and the text on stderr.
 * Capturing stderr has to begin before the step that may print, and reading it ends that capture,
 * so checks of both the write and the finish capture twice.
 */
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/node.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

using test::RecordingNode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Repetitive enough to compress, varied enough to need many matches.
std::string Sample(std::size_t size) {
  std::string data;
  data.reserve(size);
  std::uint32_t x = 12345;
  while (data.size() < size) {
    // The seed is fixed and unsigned overflow wraps, so each run gets the same text. The digits
    // come from the upper bits because the low bits of such a generator repeat after a short
    // cycle.
    x = x * 1103515245 + 12345;
    data += "line " + std::to_string((x >> 16) % 1000) + " of the sample\n";
  }
  // The loop may overshoot by part of a line. Cutting it back matters to tests that rely on the
  // exact size, such as the announced 100000 bytes.
  data.resize(size);
  return data;
}

// Drives an encoder the caller has set up to the end of its stream, then releases it. The whole
// input is there from the start, so each call passes LZMA_FINISH, and the loop goes on while
// output fills the buffer. An error code ends the loop too and fails the expectation.
std::string Run(lzma_stream& stream, const std::string& data) {
  std::string out;
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  lzma_ret ret;
  do {
    std::uint8_t buffer[4096];
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    ret = lzma_code(&stream, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
  } while (ret == LZMA_OK);
  EXPECT_EQ(ret, LZMA_STREAM_END);
  lzma_end(&stream);
  return out;
}

// What the LZMA-alone encoder writes: no size in the header, an end marker.
std::string EncodeWithEndMarker(const std::string& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  return Run(stream, data);
}

// The size in the header; the stream ends without a marker unless asked.
std::string EncodeWithSize(const std::string& data, bool end_marker = false) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t properties[5];
  EXPECT_EQ(lzma_properties_encode(&filters[0], properties), LZMA_OK);
  std::string header(reinterpret_cast<char*>(properties), 5);
  // The raw encoder writes no header, so the size follows the 5 property bytes here, lowest byte
  // first: 10000 is 0x2710 and becomes 10 27 and six zero bytes. That makes the 13 bytes the
  // decoder collects before it starts.
  for (int i = 0; i < 8; ++i) header += static_cast<char>(std::uint64_t{data.size()} >> (8 * i));
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
  return header + Run(stream, data);
}

// A decoder over a recording end, fed through an InputNode's stream the way
// a download feeds it.
struct Chain {
  explicit Chain(bool accept_writes = true)
      : log(std::make_shared<RecordingNode::Log>()),
        input(makeUnLZMAAlone(
            std::make_unique<RecordingNode>("end", log, nullptr, true, accept_writes))),
        stream(&input) {}

  // True when every chunk was taken.
  bool Write(const std::string& data, std::size_t first_chunk, std::size_t chunk) {
    // The loop stops at the first refused chunk, so a refusal is reported once. The minimum lets
    // SIZE_MAX stand for all that is left: first_chunk 5 with chunk SIZE_MAX gives two writes, 5
    // bytes and the rest.
    for (std::size_t at = 0; at < data.size() && stream.good();) {
      std::size_t n = std::min(at == 0 ? first_chunk : chunk, data.size() - at);
      stream.write(data.data() + at, static_cast<std::streamsize>(n));
      at += n;
    }
    return stream.good();
  }
  bool Write(const std::string& data) { return Write(data, data.size(), data.size()); }

  // Members are initialised in this order, which the constructor needs: the end node shares the
  // log, and the stream is given the address of the input node.
  std::shared_ptr<RecordingNode::Log> log;
  InputNode input;
  std::ostream stream;
};

TEST(UnLZMAAloneTest, DecodesTheSameWhateverTheChunking) {
  const std::string original = Sample(150000);
  struct Format {
    const char* name;
    std::string encoded;
  };
  // The first format ends at its marker, the second when the announced count is used up. The third
  // has both, and the node stops at the count, ignoring whatever is left of the marker.
  const Format formats[] = {
      {"end marker", EncodeWithEndMarker(original)},
      {"known size", EncodeWithSize(original)},
      {"known size and end marker", EncodeWithSize(original, true)},
  };
  struct Chunking {
    const char* name;
    std::size_t first;
    std::size_t rest;
  };
  // The first chunks fall on and around the header's boundaries: 5 is the properties alone, 7
  // splits the size field, 13 is the header with no data behind it, and 20 carries 7 bytes of the
  // stream along with it. Single bytes spread the header over 13 writes.
  const Chunking chunkings[] = {
      {"whole", SIZE_MAX, SIZE_MAX}, {"5 + rest", 5, SIZE_MAX},
      {"13 + rest", 13, SIZE_MAX},   {"1 byte", 1, 1},
      {"7 + 4093", 7, 4093},         {"20 + 65536", 20, 65536},
  };
  for (const Format& format : formats) {
    for (const Chunking& chunking : chunkings) {
      SCOPED_TRACE(std::string(format.name) + ", " + chunking.name);
      Chain chain;
      CaptureStderr();
      EXPECT_TRUE(chain.Write(format.encoded, chunking.first, chunking.rest));
      EXPECT_TRUE(chain.input.finish());
      EXPECT_EQ(GetCapturedStderr(), "");
      // EXPECT_EQ would print both 150000-byte strings on a mismatch, so only the decoded size is
      // shown.
      EXPECT_TRUE(chain.log->data == original) << chain.log->data.size() << " bytes decoded";
    }
  }
}

TEST(UnLZMAAloneTest, AShortFirstChunkOnlyFillsTheHeader) {
  const std::string encoded = EncodeWithEndMarker("abc");
  Chain chain;
  // Twelve bytes are one short of the header, so the node only stores them. The next write begins
  // with the thirteenth, which starts the decoder, and the rest of that same chunk is decoded at
  // once.
  EXPECT_TRUE(chain.input.write(encoded.substr(0, 12)));
  EXPECT_TRUE(chain.log->pieces.empty());
  EXPECT_TRUE(chain.input.write(encoded.substr(12)));
  EXPECT_TRUE(chain.input.finish());
  EXPECT_EQ(chain.log->data, "abc");
}

TEST(UnLZMAAloneTest, PassesPiecesOfAtMost65536Bytes) {
  const std::string original = Sample(200000);
  for (const std::string& encoded : {EncodeWithEndMarker(original), EncodeWithSize(original)}) {
    Chain chain;
    EXPECT_TRUE(chain.Write(encoded));
    EXPECT_TRUE(chain.input.finish());
    EXPECT_TRUE(chain.log->data == original);
    ASSERT_FALSE(chain.log->pieces.empty());
    // 200000 bytes are three full buffers of 65536 and 3392 more, so the largest piece is exactly
    // one output buffer.
    EXPECT_EQ(*std::max_element(chain.log->pieces.begin(), chain.log->pieces.end()), 65536u);
  }
}

TEST(UnLZMAAloneTest, RefusesAnXzStream) {
  std::string xz(64, '\0');
  // This is a position that liblzma advances, so it must start at 0; afterwards it is the length
  // of the xz data, to which the buffer is cut.
  std::size_t xz_size = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const std::uint8_t*>("abc"), 3,
                                    reinterpret_cast<std::uint8_t*>(&xz[0]), &xz_size, xz.size()),
            LZMA_OK);
  xz.resize(xz_size);
  Chain chain;
  CaptureStderr();
  // The first chunk is the whole xz magic, yet nothing is refused at that point: the comparison
  // waits for a complete header and so happens on the thirteenth byte.
  EXPECT_FALSE(chain.Write(xz, 6, 1));
  EXPECT_EQ(GetCapturedStderr(), "This is not a lzma-alone file...\n");
  EXPECT_TRUE(chain.log->pieces.empty());
}

TEST(UnLZMAAloneTest, RefusesCorruptData) {
  const std::string original = Sample(100000);
  struct Case {
    const char* name;
    std::string encoded;
    const char* message;
  };
  std::string bad_properties = EncodeWithEndMarker(original);
  // The byte packs the three as (pb * 5 + lp) * 9 + lc, whose largest value is (4 * 5 + 4) * 9 + 8
  // = 224, so 225 is the first invalid one.
  bad_properties[0] = static_cast<char>(225);  // lc/lp/pb out of range
  // The range coder's first byte is always 0.
  std::string bad_start = EncodeWithEndMarker(original);
  bad_start[13] = 1;
  std::string bad_start_sized = EncodeWithSize(original);
  bad_start_sized[13] = 1;
  // A marker where the known size says the data goes on.
  std::string early_marker = EncodeWithSize(original.substr(0, 1000), true);
  // Bytes 5 to 12 are the size field. The length is passed explicitly because the literal contains
  // null bytes, at which the string would otherwise end.
  early_marker.replace(5, 8, std::string("\x10\x27\0\0\0\0\0\0", 8));  // 10000
  // Bytes after the end marker.
  std::string trailing = EncodeWithEndMarker(original) + "trailing";
  // The node prints liblzma's return code as a number, and 9 is LZMA_DATA_ERROR. Properties that
  // cannot be decoded are refused without a message. For the trailing bytes, the pass that reaches
  // the marker still makes progress; the next one makes none with 8 bytes waiting, and that is
  // what gets reported.
  const Case cases[] = {
      {"properties", bad_properties, ""},
      {"first byte", bad_start, "LZMA error from LzmaDec_DecodeToBuf: 9\n"},
      {"first byte, known size", bad_start_sized, "LZMA error from LzmaDec_DecodeToBuf: 9\n"},
      {"early end marker", early_marker, "LZMA error from LzmaDec_DecodeToBuf: 9\n"},
      {"after the end marker", trailing, "Something even worse happened with LZMA: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    CaptureStderr();
    EXPECT_FALSE(chain.Write(c.encoded));
    EXPECT_EQ(GetCapturedStderr(), c.message);
    // Refused data fails the chain at the end as well, digest or not.
    CaptureStderr();
    // The refusal was remembered during the write, so finishing fails although the header had
    // completed in all but the first case.
    EXPECT_FALSE(chain.input.finish());
    EXPECT_EQ(GetCapturedStderr(),
              "UnLZMAAlone failed to self-finish\nUnLZMA failed\nInputNode failed\n");
  }
}

TEST(UnLZMAAloneTest, IgnoresInputBeyondAKnownSize) {
  const std::string original = Sample(1000);
  const std::string encoded = EncodeWithSize(original) + "more";
  // The surplus arrives in the same write as the data, then as a chunk of its own, then byte by
  // byte. Each time the count has already reached zero, so the node accepts the bytes without
  // looking at them.
  for (std::size_t chunk : {encoded.size(), encoded.size() - 4, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    Chain chain;
    CaptureStderr();
    EXPECT_TRUE(chain.Write(encoded, chunk, chunk));
    EXPECT_TRUE(chain.input.finish());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(chain.log->data, original);
  }
}

TEST(UnLZMAAloneTest, ReportsANextNodeThatRefuses) {
  Chain chain(/*accept_writes=*/false);
  CaptureStderr();
  EXPECT_FALSE(chain.Write(EncodeWithEndMarker(Sample(100000))));
  // The recording node notes a piece even when it refuses it, so the expected size can be taken
  // from the log.
  EXPECT_EQ(GetCapturedStderr(), "LZMA node failed to pass extracted data further. Size: " +
                                     std::to_string(chain.log->pieces.at(0)) + "\n");
}

TEST(UnLZMAAloneTest, RefusesAtFinishOnlyAHeaderThatNeverCompleted) {
  // All three sizes stay below the 13 header bytes, so the decoder never starts and finishing is
  // refused.
  for (std::size_t size : {0, 1, 12}) {
    SCOPED_TRACE(size);
    auto buffer = std::make_shared<std::string>();
    InputNode input(makeUnLZMAAlone(makeSaveToBuffer(buffer)));
    std::ostream stream(&input);
    stream.write(EncodeWithEndMarker("abc").data(), static_cast<std::streamsize>(size));
    CaptureStderr();
    EXPECT_FALSE(input.finish());
    EXPECT_EQ(GetCapturedStderr(),
              "UnLZMAAlone failed to self-finish\nSaveToBuffer failed\nUnLZMA failed\n"
              "InputNode failed\n");
  }
  // A stream cut short after its header is left to the digest after it.
  const std::string original = Sample(100000);
  const std::string encoded = EncodeWithSize(original);
  Chain chain;
  // The header is complete and nothing was refused, so finishing succeeds with announced bytes
  // still outstanding. Only the shorter output shows the cut.
  EXPECT_TRUE(chain.Write(encoded.substr(0, encoded.size() / 2)));
  EXPECT_TRUE(chain.input.finish());
  EXPECT_LT(chain.log->data.size(), original.size());
}

TEST(UnLZMAAloneTest, CompressedFileChainChecksBothDigests) {
  const std::string original = Sample(300000);
  const std::string encoded = EncodeWithEndMarker(original);
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string compressed_sha1;
    std::string file_sha1;
    bool accepted;
  };
  const Case cases[] = {
      {"both right", SHA1::from_string(encoded), SHA1::from_string(original), true},
      {"compressed wrong", SHA1::from_string("x"), SHA1::from_string(original), false},
      {"file wrong", SHA1::from_string(encoded), SHA1::from_string("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const filesystem::path target = filesystem::path::fromUnixyPath(dir / c.name);
    // The outer check sees the compressed bytes, the inner one what the decoder made of them. Each
    // wrong digest in the table is that of another string, so it is well formed and reaches the
    // comparison.
    InputNode input(makeCheckSHA1(
        c.compressed_sha1, makeUnLZMAAlone(makeCheckSHA1(c.file_sha1, makeSaveToFile(target)))));
    std::ostream stream(&input);
    for (std::size_t at = 0; at < encoded.size(); at += 16384) {
      stream.write(encoded.data() + at,
                   static_cast<std::streamsize>(std::min<std::size_t>(16384, encoded.size() - at)));
    }
    CaptureStderr();
    EXPECT_EQ(input.finish(), c.accepted);
    // Ends the capture and drops the text: what the refused cases print is not part of this test.
    GetCapturedStderr();
    // Only what passed both digests is kept.
    EXPECT_EQ(testing::ReadFile(dir / c.name) == original, c.accepted);
  }
}

// Decodes `encoded` through UnLZMAAlone with `maximum_output`; true when
// the chain took every byte and finished, with `original` as the result.
bool DecodesTo(const std::string& encoded, const std::string& original,
               std::uint64_t maximum_output) {
  auto log = std::make_shared<RecordingNode::Log>();
  InputNode input(makeUnLZMAAlone(std::make_unique<RecordingNode>("end", log), maximum_output));
  std::ostream stream(&input);
  stream.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  // The order matters: after a refused write the chain is not finished, so finishing adds no
  // messages to those of the write.
  return stream.good() && input.finish() && log->data == original;
}

// The dictionary size of an LZMA-alone header set to `bytes`.
std::string WithDictionary(std::string encoded, std::uint32_t bytes) {
  // The dictionary size is the four bytes after the first property byte, lowest first: 1 << 30
  // becomes 00 00 00 40. The string is taken by value, so the caller's stream stays as it was.
  for (int i = 0; i < 4; ++i) encoded[1 + i] = static_cast<char>((bytes >> (8 * i)) & 0xff);
  return encoded;
}

TEST(UnLZMAAloneTest, TheExpectedOutputBoundsTheHeader) {
  const std::string original = Sample(100000);
  const std::string with_size = EncodeWithSize(original);
  const std::string with_end_marker = EncodeWithEndMarker(original);
  CaptureStderr();
  // A dictionary far larger than the output decodes all the same with one
  // the output's size.
  EXPECT_TRUE(DecodesTo(WithDictionary(with_size, 0xffffffffu), original, original.size()));
  EXPECT_TRUE(DecodesTo(WithDictionary(with_end_marker, 1u << 30), original, original.size()));
  // Preset 6 asks for an 8 MiB dictionary, which is also cut to 100000 bytes here. With no size in
  // the header there is no count to compare with the maximum.
  EXPECT_TRUE(DecodesTo(with_end_marker, original, original.size()));
  EXPECT_EQ(GetCapturedStderr(), "");
  // A header announcing more than expected is refused before decoding.
  CaptureStderr();
  EXPECT_FALSE(DecodesTo(with_size, original, original.size() - 1));
  // Searching backwards from position 0 can match only at the start, so the message must come
  // first while later text is allowed.
  EXPECT_EQ(GetCapturedStderr().rfind("The LZMA stream announces 100000 bytes, more than the 99999 "
                                      "expected\n",
                                      0),
            0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros, while Clang answers through __has_feature. That test is nested because
// a compiler without __has_feature could not parse the call within a single condition.
#define VELKOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKOR_SANITIZED 1
#endif
#endif

// A header asking for a 4 GiB dictionary for a file of a few kilobytes costs
// no more than the file: decoded in a child whose address space is 256 MiB.
TEST(UnLZMAAloneTest, AHugeDictionaryHeaderReservesNoMoreThanTheFileNeeds) {
#ifdef VELKOR_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
  // Encoding is done in the parent before the limit exists, so the encoder's own memory does not
  // count against it.
  const std::string original = Sample(5000);
  const std::string encoded = WithDictionary(EncodeWithEndMarker(original), 0xffffffffu);
  const pid_t child = fork();
  if (child == 0) {
    // 256u << 20 is 268435456 bytes. The limit covers reserved address space, not just touched
    // pages, so a 4 GiB reservation would fail at once. It is set after the fork and leaves the
    // test process unrestricted.
    rlimit limit{256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // which would otherwise run or print twice. The result travels in the exit code.
    _exit(DecodesTo(encoded, original, original.size()) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal, for instance after an uncaught allocation failure, fails the first
  // condition, and the raw status is printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

}  // namespace
}  // namespace velkor::net

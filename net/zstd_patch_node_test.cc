#include "net/zstd_patch_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "net/node.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "testing/temp_dir.h"
#include "testing/zstd_patch.h"

namespace velkor::net {
namespace {

using filesystem::path;
using test::RecordingNode;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using velkor::testing::IncompressibleBytes;
using velkor::testing::MakeZstdPatch;

// A base of random bytes and a file that is the base with a few edits and an
// insertion, as two releases of one program are.
struct Pair {
  std::string base = IncompressibleBytes(300000, 1);
  std::string file = [this] {
    std::string f = base;
    f.replace(1000, 50, IncompressibleBytes(50, 2));
    f.insert(150000, IncompressibleBytes(4000, 3));
    f.replace(250000, 10, "0123456789");
    return f;
  }();
};

// A patch node over a recording end, fed the way a download feeds a chain.
class ZstdPatchTest : public ::testing::Test {
 protected:
  void SetUp() override { velkor::testing::WriteFile(base_file(), mPair.base); }

  std::string base_file() const { return mTemp / "installed/base"; }

  struct Result {
    bool accepted = false;
    std::string data;
    std::string errors;
  };

  Result Apply(const std::string& patch, std::size_t chunk = SIZE_MAX, std::uint64_t file_size = 0,
               std::string base = "") {
    if (file_size == 0) file_size = mPair.file.size();
    if (base.empty()) base = base_file();
    auto log = std::make_shared<RecordingNode::Log>();
    InputNode input(makeZstdPatch(path::fromUnixyPath(base), mPair.base.size(), file_size,
                                  path::fromUnixyPath(mTemp.path()),
                                  std::make_unique<RecordingNode>("end", log)));
    Result result = Feed(input, patch, chunk);
    result.data = log->data;
    return result;
  }

  // Writes `patch` into `input` `chunk` bytes at a time and finishes it, or
  // fails it after a refusal or after the first `cut` bytes.
  Result Feed(InputNode& input, const std::string& patch, std::size_t chunk,
              std::size_t cut = SIZE_MAX) {
    std::ostream stream(&input);
    CaptureStderr();
    const std::size_t end = std::min(cut, patch.size());
    for (std::size_t at = 0; at < end && stream.good(); at += chunk) {
      const std::size_t n = std::min(chunk, end - at);
      stream.write(patch.data() + at, static_cast<std::streamsize>(n));
    }
    Result result;
    result.accepted = stream.good() && end == patch.size() && input.finish();
    if (!stream.good() || end != patch.size()) input.fail();
    result.errors = GetCapturedStderr();
    // Nothing of the decoding stays behind in the scratch folder.
    EXPECT_EQ(velkor::testing::FolderEntries(mTemp.path()), std::set<std::string>{"installed"});
    return result;
  }

  velkor::testing::TempDir mTemp;
  const Pair mPair{};
};

TEST_F(ZstdPatchTest, RebuildsTheFileWhateverTheChunking) {
  struct Case {
    const char* name;
    std::function<void(ZSTD_CCtx*)> tune;
  };
  const Case frames[] = {
      {"defaults", nullptr},
      {"no content size, no checksum",
       [](ZSTD_CCtx* c) {
         ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
         ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
       }},
      {"long distance matching",
       [](ZSTD_CCtx* c) {
         ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
         ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 20);
       }},
  };
  for (const Case& frame : frames) {
    const std::string patch = MakeZstdPatch(mPair.base, mPair.file, frame.tune);
    ASSERT_LT(patch.size(), 10000u);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(frame.name) + ", chunks of " + std::to_string(chunk));
      const Result result = Apply(patch, chunk);
      EXPECT_TRUE(result.accepted) << result.errors;
      EXPECT_EQ(result.errors, "");
      EXPECT_TRUE(result.data == mPair.file) << result.data.size() << " bytes decoded";
    }
  }
}

// Megabytes decoded are passed on by a thread of their own, behind the
// decoder: the nodes below see them whole and in order whatever the writes,
// a refusal there stops the decoding, and a failed transfer fails the chain
// with that thread at rest.
TEST_F(ZstdPatchTest, ALargeFileIsPassedOnBehindTheDecoder) {
  // Stretches of the base, which decode by megabytes from a few bytes,
  // between new bytes, which decode only as fast as they come.
  const std::string base = IncompressibleBytes(8 << 20, 5);
  std::string file;
  for (unsigned i = 0; i < 4; ++i) {
    file += base.substr(i * (2 << 20), 3 << 19) + IncompressibleBytes(512 << 10, 6 + i);
  }
  const std::string installed = mTemp / "installed/large";
  velkor::testing::WriteFile(installed, base);
  const std::string patch = MakeZstdPatch(base, file, [](ZSTD_CCtx* c) {
    // Over the base and the file, as the publisher's are.
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 24);
  });
  ASSERT_LT(patch.size(), file.size() / 3);
  struct Case {
    const char* name;
    std::size_t chunk;
    std::uint64_t limit;  // what the nodes below accept
    std::size_t cut;      // the transfer fails after these bytes
    bool accepted;
    const char* error;
  };
  const Case cases[] = {
      {"in one write", SIZE_MAX, UINT64_MAX, SIZE_MAX, true, ""},
      {"in 16 KiB writes", 16384, UINT64_MAX, SIZE_MAX, true, ""},
      {"in 100-byte writes", 100, UINT64_MAX, SIZE_MAX, true, ""},
      {"refused below, in one write", SIZE_MAX, 2 << 20, SIZE_MAX, false, "pass decoded data"},
      {"refused below, in 16 KiB writes", 16384, 2 << 20, SIZE_MAX, false, "pass decoded data"},
      {"failed by the transfer", 16384, UINT64_MAX, patch.size() / 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingNode::Log>();
    InputNode input(makeZstdPatch(
        path::fromUnixyPath(installed), base.size(), file.size(), path::fromUnixyPath(mTemp.path()),
        makeLimitSize(c.limit, std::make_unique<RecordingNode>("end", log))));
    const Result result = Feed(input, patch, c.chunk, c.cut);
    EXPECT_EQ(result.accepted, c.accepted) << result.errors;
    EXPECT_THAT(result.errors, HasSubstr(c.error));
    if (c.accepted) {
      EXPECT_TRUE(log->data == file) << log->data.size() << " bytes decoded";
      EXPECT_EQ(log->events, std::vector<std::string>{"end.finish"});
    } else {
      EXPECT_LE(log->data.size(), std::min<std::uint64_t>(c.limit, file.size()));
      EXPECT_TRUE(file.compare(0, log->data.size(), log->data) == 0);
      EXPECT_EQ(log->events, std::vector<std::string>{"end.fail"});
    }
  }
}

TEST_F(ZstdPatchTest, AnEmptyFileAndAnEmptyBase) {
  velkor::testing::WriteFile(mTemp / "installed/empty", "");
  auto log = std::make_shared<RecordingNode::Log>();
  InputNode input(makeZstdPatch(path::fromUnixyPath(mTemp / "installed/empty"), 0, 5,
                                path::fromUnixyPath(mTemp.path()),
                                std::make_unique<RecordingNode>("end", log)));
  const std::string patch = MakeZstdPatch("", "hello");
  EXPECT_TRUE(input.write(patch));
  EXPECT_TRUE(input.finish());
  EXPECT_EQ(log->data, "hello");
  EXPECT_EQ(Apply(MakeZstdPatch(mPair.base, ""), SIZE_MAX, 0).accepted, mPair.file.empty());
}

// Every one is refused: nothing it decoded may be taken for the file, and
// the download falls back to the whole file.
TEST_F(ZstdPatchTest, RefusesHostilePatches) {
  const std::string good = MakeZstdPatch(mPair.base, mPair.file);
  std::string corrupted = good;
  corrupted[corrupted.size() / 2] ^= 0x5a;
  // Made against a base that differs where the file takes bytes from it:
  // decoded against the installed one, the frame's checksum does not match.
  std::string other = mPair.base, other_file = mPair.file;
  other.replace(100000, 20000, IncompressibleBytes(20000, 9));
  other_file.replace(100000, 20000, other.substr(100000, 20000));
  const std::string other_base = MakeZstdPatch(other, other_file);
  // A frame asking for a window of 2^27 bytes where base and file need 2^21
  // at most: the magic, a header without content size, the window, and an
  // empty last block.
  const std::string wide_window("\x28\xb5\x2f\xfd\x00\x88\x01\x00\x00", 9);
  const std::string longer = mPair.file + IncompressibleBytes(1000, 4);
  const std::string announces_more = MakeZstdPatch(mPair.base, longer);
  const std::string decodes_to_more = MakeZstdPatch(mPair.base, longer, [](ZSTD_CCtx* c) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  });
  // Megabytes of zeros from a few bytes, frame after frame.
  std::string endless;
  const std::string zeros = MakeZstdPatch(mPair.base, std::string(1 << 20, '\0'), [](ZSTD_CCtx* c) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  });
  for (int i = 0; i < 64; ++i) endless += zeros;
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";

  struct Case {
    const char* name;
    std::string patch;
    const char* error;
  };
  const Case cases[] = {
      {"corrupted", corrupted, "zstd error while patching"},
      {"made against another base", other_base, "zstd error while patching"},
      {"a window above what base and file need", wide_window, "asks for a window of 134217728"},
      {"announcing more than the file", announces_more, "announces 305000 bytes, not the 304000"},
      {"decoding to more than the file", decodes_to_more, "Destination buffer is too small"},
      {"endless", endless, "Destination buffer is too small"},
      {"cut short", good.substr(0, good.size() / 2), "ended before its frame did"},
      {"followed by more", good + good, "Data follows the end of the zstd patch"},
      {"a skippable frame", skippable, "skippable frame"},
      {"not zstd at all", "plain text, not a frame", "This is not a zstd frame"},
      {"empty", "", "ended before its frame did"},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      const Result result = Apply(c.patch, chunk);
      EXPECT_FALSE(result.accepted);
      EXPECT_THAT(result.errors, HasSubstr(c.error));
      EXPECT_LE(result.data.size(), mPair.file.size());
    }
  }
}

// Decoded into the file that is kept, the bytes take the target's name only
// when the checks after the decoder accepted them; anything else leaves the
// target as it was and no temporary behind.
TEST_F(ZstdPatchTest, AKeptFileTakesItsNameOnlyOnceEveryCheckPassed) {
  const std::string good = MakeZstdPatch(mPair.base, mPair.file);
  std::string corrupted = good;
  corrupted[corrupted.size() / 2] ^= 0x5a;
  const std::string right = sha1(mPair.file);
  const std::string wrong = sha1("another file");
  enum class End { finish, fail, drop };
  struct Case {
    const char* name;
    std::string patch;
    std::string digest;
    End end;
    bool kept;
  };
  const Case cases[] = {
      {"accepted", good, right, End::finish, true},
      {"another digest", good, wrong, End::finish, false},
      {"corrupted", corrupted, right, End::finish, false},
      {"cut short", good.substr(0, good.size() / 2), right, End::finish, false},
      {"failed by the transfer", good, right, End::fail, false},
      {"dropped", good, right, End::drop, false},
  };
  const std::string folder = mTemp / "staging";
  const std::string target = folder + "/file";
  const std::string elsewhere = mTemp / "elsewhere";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A link at the target is replaced, never written through.
    velkor::testing::WriteFile(elsewhere, "not to be touched");
    ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0);
    {
      std::shared_ptr<PatchedFile> file = makePatchedFile(path::fromUnixyPath(target));
      std::unique_ptr<Node> chain =
          makeZstdPatch(path::fromUnixyPath(base_file()), mPair.base.size(), mPair.file.size(),
                        file, makeCheckSHA1(c.digest, makeKeepPatchedFile(file)));
      CaptureStderr();
      for (std::size_t at = 0; at < c.patch.size(); at += 4096) {
        if (!chain->write(std::string_view(c.patch).substr(at, 4096))) break;
      }
      bool accepted = false;
      if (c.end == End::finish) accepted = chain->finish();
      if (c.end == End::fail) chain->fail();
      const std::string errors = GetCapturedStderr();
      EXPECT_EQ(accepted, c.kept) << errors;
    }
    struct stat status {};
    ASSERT_EQ(lstat(target.c_str(), &status), 0);
    EXPECT_EQ(S_ISREG(status.st_mode), c.kept);
    if (c.kept) {
      EXPECT_TRUE(velkor::testing::ReadFile(target) == mPair.file);
    }
    EXPECT_EQ(velkor::testing::ReadFile(elsewhere), "not to be touched");
    EXPECT_EQ(velkor::testing::FolderEntries(folder), std::set<std::string>{"file"});
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
}

TEST_F(ZstdPatchTest, RefusesABaseThatIsNotTheInstalledFileItWasChosenFor) {
  const std::string patch = MakeZstdPatch(mPair.base, mPair.file);
  ASSERT_EQ(symlink(base_file().c_str(), (mTemp / "installed/link").c_str()), 0);
  velkor::testing::WriteFile(mTemp / "installed/shorter", mPair.base.substr(1));
  ASSERT_EQ(mkfifo((mTemp / "installed/fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "shorter", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    const Result result = Apply(patch, SIZE_MAX, 0, mTemp / (std::string("installed/") + name));
    EXPECT_FALSE(result.accepted);
    EXPECT_THAT(result.errors, HasSubstr("The base of the zstd patch"));
    EXPECT_EQ(result.data, "");
  }
}

}  // namespace
}  // namespace velkor::net

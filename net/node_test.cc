/*
 * Builds short chains, pushes chunks through them and compares return values, recorded events and
 * captured standard error word for word, so a changed message or failure order shows up here.
 * Where a RecordingNode ends the chain, its log is shared with the test and can be read whatever
 * happens to the node. The file saver's tests run against a real temporary folder, once for each
 * way of creating the file. Each CaptureStderr() has to be closed by GetCapturedStderr() before
 * the next one, because the test library allows one capture at a time.
 */
#include "net/node.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

using filesystem::path;
using test::RecordingNode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The SHA-1 of no bytes at all, in the lowercase form that the check compares with.
constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// top → middle → bottom, with one of them refusing the end of the data.
TEST(NodeTest, FinishStopsAtTheFirstRefusalAndFailsEveryNodeBottomUp) {
  // `refusing` names the node that turns the finish down, and `events` is the whole log in the
  // order expected.
  struct Case {
    const char* refusing;
    std::vector<std::string> events;
  };
  // With middle refusing, top and middle are asked, bottom never is. Middle then fails bottom
  // through mNext->fail() and itself after it, and top follows when it sees the false result.
  const Case cases[] = {
      {"", {"top.finish", "middle.finish", "bottom.finish"}},
      {"top", {"top.finish", "bottom.fail", "middle.fail", "top.fail"}},
      {"middle", {"top.finish", "middle.finish", "bottom.fail", "middle.fail", "top.fail"}},
      {"bottom",
       {"top.finish", "middle.finish", "bottom.finish", "bottom.fail", "middle.fail", "top.fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusing);
    auto log = std::make_shared<RecordingNode::Log>();
    // Held as a std::string so that the comparisons below look at the text; on the bare pointer
    // they would compare addresses.
    const std::string refusing = c.refusing;
    // The chain is built from its end, since each constructor takes ownership of the node below
    // it.
    auto bottom = std::make_unique<RecordingNode>("bottom", log, nullptr, refusing != "bottom");
    auto middle =
        std::make_unique<RecordingNode>("middle", log, std::move(bottom), refusing != "middle");
    RecordingNode top("top", log, std::move(middle), refusing != "top");
    CaptureStderr();
    EXPECT_EQ(top.finish(), refusing.empty());
    // Only the node that refused prints this line; those above it run just their fail_internal().
    EXPECT_EQ(GetCapturedStderr(), refusing.empty() ? "" : refusing + " failed to self-finish\n");
    EXPECT_EQ(log->events, c.events);
  }
}

TEST(NodeTest, FailRunsBottomUp) {
  auto log = std::make_shared<RecordingNode::Log>();
  RecordingNode top("top", log, std::make_unique<RecordingNode>("bottom", log));
  top.fail();
  // No finish event may appear: fail() goes down the chain without asking anyone to accept the
  // data.
  EXPECT_EQ(log->events, (std::vector<std::string>{"bottom.fail", "top.fail"}));
}

TEST(NodeTest, BaseNodePassesDataOn) {
  auto log = std::make_shared<RecordingNode::Log>();
  Node generic(std::make_unique<RecordingNode>("end", log));
  EXPECT_EQ(generic.describe(), "Generic Node");
  EXPECT_TRUE(generic.write("abc"));
  EXPECT_EQ(log->data, "abc");
  // At the end of a chain the default write has nobody to ask and reports success.
  EXPECT_TRUE(Node().write("no next node"));
}

TEST(InputNodeTest, StreamWritesReachTheChainAndARefusalStopsTheStream) {
  auto log = std::make_shared<RecordingNode::Log>();
  // The last argument makes the recorder refuse writes, while the one before it lets it accept a
  // finish.
  InputNode input(std::make_unique<RecordingNode>("end", log, nullptr, true, false));
  std::ostream stream(&input);
  // The refusal makes xsputn return 0 instead of 5, and the stream answers such a short count by
  // setting its bad bit.
  stream.write("first", 5);
  EXPECT_FALSE(stream.good());
  stream.write("second", 6);  // dropped by the failed stream
  // The recorder logs a piece before refusing it, so the 5 bytes of the first write are there and
  // the 6 of the second never arrive.
  EXPECT_EQ(log->pieces, std::vector<std::size_t>{5});
  EXPECT_EQ(log->data, "first");

  CaptureStderr();
  input.fail();
  EXPECT_EQ(GetCapturedStderr(), "InputNode failed\n");
}

TEST(InputNodeTest, SingleCharacterPutsFail) {
  auto log = std::make_shared<RecordingNode::Log>();
  InputNode input(std::make_unique<RecordingNode>("end", log));
  std::ostream stream(&input);
  // With no put area set, a single character goes to overflow(), whose default in std::streambuf
  // reports failure; xsputn is not involved.
  stream.put('x');
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ(log->data, "");
}

TEST(CheckSHA1Test, ComparesTheDigestOfWhatWentThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* expected;
    bool accepted;
  };
  // The uppercase case is the right digest in capitals and is still refused, as the comparison is
  // on text. The chunks case splits abc around an empty piece, which must not disturb the digest.
  const Case cases[] = {
      {"no data", {}, kEmptyDigest, true},
      {"uppercase", {}, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", false},
      {"chunks", {"a", "", "bc"}, "a9993e364706816aba3e25717850c26c9cd0d89d", true},
      {"mismatch", {"abd"}, "a9993e364706816aba3e25717850c26c9cd0d89d", false},
      {"empty expectation", {"abc"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingNode::Log>();
    InputNode input(makeCheckSHA1(c.expected, std::make_unique<RecordingNode>("end", log)));
    std::ostream stream(&input);
    std::string all;
    for (const std::string& chunk : c.chunks) {
      stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      all += chunk;
    }
    // Even with a wrong digest every chunk is accepted and passed on; the verdict can only come at
    // finish, when all bytes have been seen.
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(log->data, all);
    CaptureStderr();
    EXPECT_EQ(input.finish(), c.accepted);
    std::string messages = GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(messages, "");
      EXPECT_EQ(log->events, std::vector<std::string>{"end.finish"});
    } else {
      // The check refuses and fails the chain below it, where the recorder prints nothing. It then
      // reports its own failure, and InputNode follows on the way back up.
      EXPECT_EQ(messages, "CheckSHA1 failed to self-finish\nCheckSHA1 failed\nInputNode failed\n");
      // The node behind the check is never offered the finish, so a saver in that place would not
      // publish data with a wrong digest.
      EXPECT_EQ(log->events, std::vector<std::string>{"end.fail"});
    }
  }
}

// The digest is streamed: chunk borders do not matter, and only the exact
// lowercase text of the SHA-256 of all bytes is accepted.
TEST(CheckSHA256Test, ComparesTheDigestOfWhatWentThrough) {
  // The SHA-256 of the three bytes abc.
  constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
    bool accepted;
  };
  // The last case gives the correct SHA-1 of abc, 40 digits long, which must not pass for a
  // SHA-256.
  const Case cases[] = {
      {"no data", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
      {"chunks", {"a", "", "bc"}, kAbc, true},
      {"uppercase",
       {"abc"},
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       false},
      {"mismatch", {"abd"}, kAbc, false},
      {"a SHA-1 expectation", {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingNode::Log>();
    InputNode input(makeCheckSHA256(c.expected, std::make_unique<RecordingNode>("end", log)));
    std::ostream stream(&input);
    for (const std::string& chunk : c.chunks)
      stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    CaptureStderr();
    EXPECT_EQ(input.finish(), c.accepted);
    EXPECT_EQ(GetCapturedStderr(), c.accepted ? ""
                                              : "CheckSHA256 failed to self-finish\n"
                                                "CheckSHA256 failed\nInputNode failed\n");
  }
  EXPECT_TRUE(is_sha256_digest(kAbc));
  // Dropping the first digit leaves 63 characters, one too few.
  EXPECT_FALSE(is_sha256_digest(std::string(kAbc).substr(1)));
  // The length of 64 is right here, so it is the final G, no hexadecimal digit, that has to be
  // noticed.
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a') + "G"));
}

TEST(SaveToBufferTest, AppendsAndEmptiesOnFailure) {
  // Starts with content, to show that writes append to what the buffer already holds.
  auto buffer = std::make_shared<std::string>("kept ");
  std::unique_ptr<Node> node = makeSaveToBuffer(buffer);
  EXPECT_EQ(node->describe(), "SaveToBuffer");
  EXPECT_TRUE(node->write("ab"));
  EXPECT_TRUE(node->write("cd"));
  EXPECT_EQ(*buffer, "kept abcd");
  EXPECT_TRUE(node->finish());
  EXPECT_EQ(*buffer, "kept abcd");

  CaptureStderr();
  // Called after a successful finish just to see the emptying, which also takes away the text that
  // was there before the first write.
  node->fail();
  EXPECT_EQ(GetCapturedStderr(), "SaveToBuffer failed\n");
  EXPECT_EQ(*buffer, "");
}

// An endless body must not make the buffer double past its cap: room for
// the maximum is taken once, and what passes it is dropped and refused.
TEST(SaveToBufferTest, StaysWithinItsMaximum) {
  constexpr std::size_t kMaximum = 8 << 20;
  auto buffer = std::make_shared<std::string>();
  std::unique_ptr<Node> node = makeSaveToBuffer(buffer, kMaximum);
  const std::string chunk(100000, 'x');
  // 90 chunks make 9000000 bytes against a maximum of 8388608, yet each write returns true:
  // surplus data is dropped silently and refused only at finish.
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(node->write(chunk));
  // The integer division gives 83 whole chunks, 8300000 bytes. The 84th would reach 8400000, so it
  // is left out entirely and not cut to fit.
  EXPECT_EQ(buffer->size(), kMaximum / chunk.size() * chunk.size());
  // An exact match shows the room was reserved in one step; growth by doubling would not land on
  // this number.
  EXPECT_EQ(buffer->capacity(), kMaximum);

  CaptureStderr();
  EXPECT_FALSE(node->finish());
  EXPECT_EQ(GetCapturedStderr(), "SaveToBuffer failed to self-finish\nSaveToBuffer failed\n");
  EXPECT_EQ(*buffer, "");

  // Up to the maximum exactly, the body is whole.
  auto exact = std::make_shared<std::string>();
  // 3 and 2 bytes add up to exactly 5, so nothing is dropped and the finish is accepted.
  node = makeSaveToBuffer(exact, 5);
  EXPECT_TRUE(node->write("abc"));
  EXPECT_TRUE(node->write("de"));
  EXPECT_TRUE(node->finish());
  EXPECT_EQ(*exact, "abcde");
}

TEST(LimitSizeTest, PassesUpToTheMaximumAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::uint64_t maximum;
    std::vector<std::string> chunks;
    bool accepted;
    std::string passed;
  };
  // In the case of one byte more, 2 bytes have passed and 3 are left, so the chunk of 4 is refused
  // whole and only ab gets through. After a refusal the single a would fit, as nothing was
  // counted, but the node stays closed.
  const Case cases[] = {
      {"nothing", 0, {}, true, ""},
      {"empty chunks at zero", 0, {"", ""}, true, ""},
      {"one byte at zero", 0, {"x"}, false, ""},
      {"exactly the maximum", 5, {"ab", "cde"}, true, "abcde"},
      {"one byte more", 5, {"ab", "cdef"}, false, "ab"},
      {"more after a refusal", 5, {"abcdef", "a"}, false, ""},
      {"the largest maximum", UINT64_MAX, {"abc"}, true, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingNode::Log>();
    std::unique_ptr<Node> node =
        makeLimitSize(c.maximum, std::make_unique<RecordingNode>("end", log));
    EXPECT_EQ(node->describe(), "LimitSize");
    bool all_taken = true;
    CaptureStderr();
    // The write stands first in the condition so that it runs for every chunk; the other way
    // round, a refusal would keep the later chunks from being sent.
    for (const std::string& chunk : c.chunks) all_taken = node->write(chunk) && all_taken;
    EXPECT_EQ(all_taken, c.accepted);
    EXPECT_EQ(node->finish(), c.accepted);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(log->data, c.passed);
    if (!c.accepted) {
      // The first line is expected once even when two chunks are refused, because the node returns
      // early after the first refusal.
      EXPECT_EQ(err, "More than the declared " + std::to_string(c.maximum) +
                         " bytes arrived.\nLimitSize failed to self-finish\nLimitSize failed\n");
      EXPECT_EQ(log->events, std::vector<std::string>{"end.fail"});
    }
  }
}

// The POSIX filesystem on a system or a filesystem that cannot make files
// without a name, refusing as such a system does.
class NoUnnamedFiles final : public filesystem::posix_filesystem {
 public:
  explicit NoUnnamedFiles(int refusal) : mRefusal(refusal) {}
  filesystem::file_handle create_unnamed_beside(const path&, std::error_code& ec) const override {
    // The generic category is the one for errno values, so the node sees the same kind of error a
    // real system call would give.
    ec = std::error_code(mRefusal, std::generic_category());
    return filesystem::file_handle();
  }

 private:
  int mRefusal;
};

struct WritePath {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  int refusal;  // of unnamed files; 0 where they can be made
};

// Every rule of the node holds whether it writes an unnamed file or, where
// the system refuses one, a named temporary.
class SaveToFileTest : public ::testing::TestWithParam<WritePath> {
 protected:
  // The test library sets the parameter before it constructs the fixture, so GetParam() can
  // already be used here.
  SaveToFileTest() {
    if (GetParam().refusal == 0) {
      mFilesystem = std::make_unique<filesystem::posix_filesystem>();
    } else {
      mFilesystem = std::make_unique<NoUnnamedFiles>(GetParam().refusal);
    }
  }
  // The node keeps using the fixture's filesystem. Nodes are locals of the test body and so are
  // gone before the fixture destroys it.
  std::unique_ptr<Node> Make(const path& target) const {
    return makeSaveToFile(target, *mFilesystem);
  }
  path Target(const std::string& name) const { return path::fromUnixyPath(mDir / name); }
  static std::string Removal(const path& target) {
    return "The download failed and its partial file for " + target.toUnixyPath() + " is removed\n";
  }
  // What the folder holds while the file is written: a named temporary
  // shows, an unnamed file does not.
  std::size_t EntriesWhileWriting(std::size_t others) const {
    // With one other file in the folder this gives 1 for the unnamed path and 2 for each path that
    // falls back on a temporary.
    return others + (GetParam().refusal == 0 ? 0 : 1);
  }
  testing::TempDir mDir;
  std::unique_ptr<filesystem::posix_filesystem> mFilesystem;
};

// Runs every test of the fixture four times: once with unnamed files, and once for each of three
// errno values that must all lead to the named temporary.
INSTANTIATE_TEST_SUITE_P(
    WritePaths, SaveToFileTest,
    ::testing::Values(WritePath{"Unnamed", 0}, WritePath{"NotSupported", EOPNOTSUPP},
                      WritePath{"OlderKernel", EISDIR}, WritePath{"Refused", EINVAL}),
    [](const ::testing::TestParamInfo<WritePath>& info) { return std::string(info.param.name); });

TEST_P(SaveToFileTest, WritesTheChunksAndReplacesTheTargetAtFinish) {
  std::unique_ptr<Node> node = Make(Target("file"));
  EXPECT_EQ(node->describe(), "SaveToFile");
  // The old text has 26 characters and the new one 11, so writing over it in place would leave a
  // visible tail.
  testing::WriteFile(mDir / "file", "old content that is longer");
  EXPECT_TRUE(node->write("new "));
  EXPECT_TRUE(node->write(""));
  EXPECT_TRUE(node->write("content"));
  EXPECT_EQ(testing::FolderEntries(mDir.path()).size(), EntriesWhileWriting(1));
  // Nothing reaches the target before the chain accepted the data.
  EXPECT_EQ(testing::ReadFile(mDir / "file"), "old content that is longer");
  CaptureStderr();
  EXPECT_TRUE(node->finish());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(testing::ReadFile(mDir / "file"), "new content");
  // The temporary, where there was one, has taken the target's name, so no second entry remains.
  EXPECT_EQ(testing::FolderEntries(mDir.path()), std::set<std::string>{"file"});
}

TEST_P(SaveToFileTest, AnEmptyBodyLeavesAnEmptyFile) {
  testing::WriteFile(mDir / "file", "old");
  // No write came, so the file is first created inside finish() and must still replace the old
  // one.
  EXPECT_TRUE(Make(Target("file"))->finish());
  EXPECT_EQ(testing::ReadFile(mDir / "file"), "");
}

// Names another user or a component's manifest could have placed at the
// target or beside it are neither written through nor taken as the file.
TEST_P(SaveToFileTest, NeverWritesThroughALinkOrIntoAFileLeftBeside) {
  // Three traps: a target that is itself a link, a link beside the target kept, and an ordinary
  // file beside the target plain.
  testing::WriteFile(mDir / "outside", "precious");
  ASSERT_EQ(symlink((mDir / "outside").c_str(), (mDir / "link").c_str()), 0);
  ASSERT_EQ(symlink((mDir / "outside").c_str(), (mDir / "kept.tmp").c_str()), 0);
  testing::WriteFile(mDir / "plain.tmp", "left here");
  for (const char* name : {"link", "kept", "plain"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Node> node = Make(Target(name));
    EXPECT_TRUE(node->write("downloaded"));
    EXPECT_TRUE(node->finish());
    EXPECT_EQ(testing::ReadFile(mDir / name), "downloaded");
    struct stat st;
    // lstat does not follow links, so a target that was still a link would be seen as one; stat
    // would describe the file behind it.
    ASSERT_EQ(lstat((mDir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(testing::ReadFile(mDir / "outside"), "precious");
  EXPECT_EQ(testing::ReadFile(mDir / "plain.tmp"), "left here");
  // The full listing also proves that the entries beside the targets survived and that no
  // temporary was left over.
  EXPECT_EQ(testing::FolderEntries(mDir.path()),
            (std::set<std::string>{"outside", "link", "kept", "kept.tmp", "plain", "plain.tmp"}));
}

TEST_P(SaveToFileTest, ReportsATargetThatCannotBeOpened) {
  // The folder missing does not exist, so neither an unnamed file nor a temporary can be created
  // in it.
  const path target = Target("missing/file");
  const std::string text = target.toUnixyPath();
  const std::string refusal =
      "Failed to open file " + text + "\nFile " + text + " not open and could not be opened.\n";
  std::unique_ptr<Node> node = Make(target);
  CaptureStderr();
  EXPECT_FALSE(node->write("data"));
  EXPECT_EQ(GetCapturedStderr(), refusal);
  CaptureStderr();
  EXPECT_FALSE(node->finish());
  // Finish tries to open the file once more, which is why both opening messages come again ahead
  // of the failure lines.
  EXPECT_EQ(GetCapturedStderr(),
            refusal + "SaveToFile failed to self-finish\nSaveToFile failed\n" + Removal(target));
}

TEST_P(SaveToFileTest, AFileThatMissedDataFailsEvenWhenItOpensLater) {
  std::unique_ptr<Node> node = Make(Target("later/file"));
  CaptureStderr();
  EXPECT_FALSE(node->write("lost"));
  // Ends the first capture and discards its text, so that the second one can start.
  GetCapturedStderr();
  // Brings the folder into being, so that an opening at finish can now succeed.
  testing::WriteFile(mDir / "later/other", "");
  CaptureStderr();
  EXPECT_FALSE(node->finish());
  // No opening message is expected this time. The refusal comes from the chunk lost earlier,
  // without which the file would be incomplete.
  EXPECT_EQ(GetCapturedStderr(), "SaveToFile failed to self-finish\nSaveToFile failed\n" +
                                     Removal(Target("later/file")));
  EXPECT_EQ(testing::FolderEntries(mDir / "later"), std::set<std::string>{"other"});
}

// Files of this process may grow to `bytes` and no further (EFBIG), for as
// long as the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &mSaved);
    // By default this signal ends the process; ignored, it lets the write return EFBIG, which the
    // tests want to see reported.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = mSaved;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal does, so no write can meet the low limit while the
    // signal is deadly again.
    setrlimit(RLIMIT_FSIZE, &mSaved);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit mSaved;
};

TEST_P(SaveToFileTest, ReportsWriteAndCloseErrors) {
  const path target = Target("file");
  const std::string text = target.toUnixyPath();
  // Taken from the system's own message table, so the expected text does not depend on the wording
  // of one C library.
  const std::string error = std::generic_category().message(EFBIG);
  // Room for the captured standard error, none for what is written below.
  FileSizeLimit limit(1000);
  {
    // Larger than any stream buffer, so the write itself meets the limit.
    std::unique_ptr<Node> node = Make(target);
    CaptureStderr();
    EXPECT_FALSE(node->write(std::string(1 << 20, 'x')));
    EXPECT_EQ(GetCapturedStderr(),
              "Failed to write 1048576 bytes into file " + text + "\nError: " + error + "\n");
    CaptureStderr();
    // The failed write is remembered, so finish refuses although no further data came.
    EXPECT_FALSE(node->finish());
    EXPECT_EQ(GetCapturedStderr(),
              "SaveToFile failed to self-finish\nSaveToFile failed\n" + Removal(target));
  }
  {
    // The digest in front saw every byte; the missing ones fail the chain all
    // the same.
    const std::string data(1 << 20, 'x');
    // The expected digest is that of the full data, so the check accepts and only the saver can
    // fail this chain.
    InputNode input(makeCheckSHA1(SHA1::from_string(data), Make(target)));
    std::ostream stream(&input);
    CaptureStderr();
    stream.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_FALSE(input.finish());
    // The write error appears while data is streamed. At finish the check has no self-finish line,
    // since it accepted; it fails only because the saver below refused.
    EXPECT_EQ(GetCapturedStderr(), "Failed to write 1048576 bytes into file " + text +
                                       "\nError: " + error +
                                       "\nSaveToFile failed to self-finish\nSaveToFile failed\n" +
                                       Removal(target) + "CheckSHA1 failed\nInputNode failed\n");
  }
  {
    // A small write stays buffered until the close.
    // Capturing flushes every C stream, so it has to start before the write.
    std::unique_ptr<Node> node = Make(target);
    CaptureStderr();
    // 3000 bytes are over the limit of 1000, yet the write succeeds because they have not reached
    // the system so far; the close has to report the error.
    EXPECT_TRUE(node->write(std::string(3000, 'x')));
    EXPECT_FALSE(node->finish());
    EXPECT_EQ(GetCapturedStderr(), "Failed to close file " + text + "\nError: " + error +
                                       "\nSaveToFile failed to self-finish\nSaveToFile failed\n" +
                                       Removal(target));
  }
  EXPECT_TRUE(testing::FolderEntries(mDir.path()).empty());
}

TEST_P(SaveToFileTest, WrongDigestFailsTheChainInOrderAndKeepsNothing) {
  const path target = Target("file");
  testing::WriteFile(mDir / "file", "before");
  InputNode input(makeCheckSHA1(SHA1::from_string("expected"), Make(target)));
  std::ostream stream(&input);
  // Inserting a string hands it to the buffer in bulk through xsputn, so it works although single
  // characters do not.
  stream << "received";
  // InputNode does not override sync, and the default reports success, so a flush leaves the
  // stream good.
  stream.flush();
  EXPECT_TRUE(stream.good());
  CaptureStderr();
  EXPECT_FALSE(input.finish());
  // The saver prints its failure without a self-finish line: the check stopped the descent, so the
  // saver was failed without being asked.
  EXPECT_EQ(GetCapturedStderr(),
            "CheckSHA1 failed to self-finish\n"
            "SaveToFile failed\n" +
                Removal(target) +
                "CheckSHA1 failed\n"
                "InputNode failed\n");
  EXPECT_EQ(testing::ReadFile(mDir / "file"), "before");
  EXPECT_EQ(testing::FolderEntries(mDir.path()), std::set<std::string>{"file"});
}

TEST_P(SaveToFileTest, RightDigestKeepsTheFile) {
  InputNode input(makeCheckSHA1(SHA1::from_string("received"), Make(Target("file"))));
  std::ostream stream(&input);
  stream << "received";
  CaptureStderr();
  // The saver is asked only after the check has accepted, and the file takes its name in that
  // step.
  EXPECT_TRUE(input.finish());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(testing::ReadFile(mDir / "file"), "received");
}

TEST_P(SaveToFileTest, ADroppedChainLeavesNothing) {
  {
    std::unique_ptr<Node> node = Make(Target("file"));
    // The node goes out of scope with neither finish nor fail called, so its destruction alone has
    // to get rid of the partial file.
    EXPECT_TRUE(node->write("half"));
  }
  EXPECT_TRUE(testing::FolderEntries(mDir.path()).empty());
}

}  // namespace
}  // namespace velkor::net

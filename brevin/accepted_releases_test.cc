#include "brevin/accepted_releases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

using filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Repeats one character to the 64 of a SHA-256 in hex; use a hex digit, since load() checks the
// digest.
signed_release Release(std::uint64_t sequence, char digest) {
  signed_release release;
  release.sequence = sequence;
  release.manifest_sha256 = std::string(64, digest);
  return release;
}

const std::string kStable = "v1/products/launcher/abc/linux.json";
const std::string kBeta = "v1/products/launcher/def/linux.json";

TEST(AcceptedReleasesTest, RefusesRollbackAndAnotherManifestUnderTheSameSequence) {
  accepted_releases state;
  std::string reason;
  EXPECT_TRUE(state.admits(kStable, Release(5, 'a'), reason));
  EXPECT_TRUE(state.accept(kStable, Release(5, 'a')));
  // Accepting the same release again changes nothing, so there is nothing to save.
  EXPECT_FALSE(state.accept(kStable, Release(5, 'a')));

  EXPECT_TRUE(state.admits(kStable, Release(5, 'a'), reason));  // read again in the same start
  EXPECT_TRUE(state.admits(kStable, Release(6, 'b'), reason));
  EXPECT_TRUE(state.admits(kBeta, Release(1, 'c'), reason));  // each channel on its own
  EXPECT_FALSE(state.admits(kStable, Release(4, 'a'), reason));
  EXPECT_EQ(reason,
            "The release manifest is older than the one already accepted (sequence 4 < 5).");
  EXPECT_FALSE(state.admits(kStable, Release(5, 'b'), reason));
  EXPECT_EQ(reason,
            "The release manifest differs from the one already accepted with the same sequence "
            "(5).");
}

TEST(AcceptedReleasesTest, SavesAtomicallyAndReadsBack) {
  TempDir dir;
  const path file = path::fromUnixyPath(dir / accepted_releases::kFileName);
  accepted_releases state;
  state.accept(kStable, Release(5, 'a'));
  state.accept(kBeta, Release(9, 'b'));
  std::error_code ec;
  ASSERT_TRUE(state.save(file, ec)) << ec.message();
  // Counts the entries of the folder: the state file must be the only one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary left behind

  const accepted_releases loaded = accepted_releases::load(file);
  std::string reason;
  // The two refusals show that sequence and digest were both read back; the admission after them
  // would pass on an empty state too.
  EXPECT_FALSE(loaded.admits(kStable, Release(4, 'a'), reason));
  EXPECT_FALSE(loaded.admits(kBeta, Release(9, 'c'), reason));
  EXPECT_TRUE(loaded.admits(kBeta, Release(9, 'b'), reason));
}

// Whatever is found there instead of our state admits anything and is
// replaced by the next save: a link is replaced, never written through.
TEST(AcceptedReleasesTest, ABrokenOrForeignFileStartsAfresh) {
  TempDir dir;
  const std::string name = dir / accepted_releases::kFileName;
  const path file = path::fromUnixyPath(name);
  const std::string other = dir / "other";
  WriteFile(other, "precious");
  // In turn: no JSON, no object at the top, a negative sequence, a digest of the wrong length, and
  // a valid entry padded with 300 KiB of spaces. Only the 256 KiB limit stops the last one.
  for (const std::string& content :
       {std::string("not json"), std::string("[]"), std::string("{\"u\": {\"sequence\": -1}}"),
        std::string("{\"u\": {\"sequence\": 1, \"manifest_sha256\": \"x\"}}"),
        "{\"u\": {\"sequence\": 1, \"manifest_sha256\": \"" + std::string(64, 'a') + "\"}}" +
            std::string(300 * 1024, ' ')}) {
    SCOPED_TRACE(content.substr(0, 40));
    WriteFile(name, content);
    std::string reason;
    // Sequence 0 is below the 1 in the last two contents, so it would be refused if either entry
    // were taken over.
    EXPECT_TRUE(accepted_releases::load(file).admits("u", Release(0, 'b'), reason));
  }
  // symlink() fails when the name is already taken.
  std::filesystem::remove(name);
  ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0);
  std::string reason;
  EXPECT_TRUE(accepted_releases::load(file).admits(kStable, Release(0, 'b'), reason));
  accepted_releases state;
  state.accept(kStable, Release(3, 'a'));
  std::error_code ec;
  ASSERT_TRUE(state.save(file, ec));
  // The rename replaced the link itself, so its target keeps its content.
  EXPECT_EQ(ReadFile(other), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  // Refusing 2 after 3 shows that the new file holds the saved state.
  EXPECT_FALSE(accepted_releases::load(file).admits(kStable, Release(2, 'a'), reason));
}

// A folder (or any entry that is not a file) at the state's name would make
// every save fail for good: it is moved aside, kept as it was, and the record
// is written again, private to the player whatever the umask.
TEST(AcceptedReleasesTest, WhatIsNotAFileGoesAsideAndTheRecordIsWrittenPrivate) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;
    mode_t umask;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, 002},
      {"a regular file", [](const std::string& at) { WriteFile(at, "{}"); }, 000},
      {"a folder", [](const std::string& at) { WriteFile(at + "/inside.txt", "kept"); }, 002},
      {"a link to a folder",
       [](const std::string& at) {
         std::filesystem::create_directories(at + ".target");
         std::filesystem::create_directory_symlink(at + ".target", at);
       },
       022},
      {"a pipe", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, 002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string name = dir / accepted_releases::kFileName;
    c.plant(name);
    const auto before = std::filesystem::symlink_status(name).type();
    accepted_releases state;
    state.accept(kStable, Release(3, 'a'));
    const mode_t previous = ::umask(c.umask);
    std::error_code ec;
    path aside;
    const bool saved = state.save(path::fromUnixyPath(name), ec, &aside);
    ::umask(previous);
    ASSERT_TRUE(saved) << ec.message();
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string reason;
    EXPECT_FALSE(accepted_releases::load(path::fromUnixyPath(name))
                     .admits(kStable, Release(2, 'a'), reason));
    const bool moved = before != std::filesystem::file_type::not_found &&
                       before != std::filesystem::file_type::regular;
    ASSERT_EQ(aside == path(), !moved);
    if (!moved) continue;
    const std::string aside_name = aside.toUnixyPath();
    EXPECT_EQ(aside_name.rfind(name + ".", 0), 0u) << aside_name;
    EXPECT_EQ(std::filesystem::symlink_status(aside_name).type(), before);
    if (std::string(c.name) == "a folder") {
      EXPECT_EQ(ReadFile(aside_name + "/inside.txt"), "kept");
    }
  }
}

// The file of a build that keyed the state by URL: each URL-keyed entry
// counts for the path it ends with (the highest of several hosts'), and the
// next accept replaces them by the path's own entry.
TEST(AcceptedReleasesTest, CarriesOverTheStateKeyedByUrl) {
  TempDir dir;
  const std::string name = dir / accepted_releases::kFileName;
  const path file = path::fromUnixyPath(name);
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  WriteFile(name, "{\"https://origin/svc/" + kStable + "\":{\"sequence\":4,\"manifest_sha256\":\"" +
                      a + "\"},\"https://mirror/" + kStable +
                      "?t=1\":{\"sequence\":7,"
                      "\"manifest_sha256\":\"" +
                      b + "\"},\"https://origin/x" + kBeta +
                      "\":{\"sequence\":9,\"manifest_sha256\":\"" + a + "\"}}");
  accepted_releases state = accepted_releases::load(file);
  std::string reason;
  EXPECT_FALSE(state.admits(kStable, Release(6, 'a'), reason));
  EXPECT_EQ(reason,
            "The release manifest is older than the one already accepted (sequence 6 < 7).");
  EXPECT_TRUE(state.admits(kStable, Release(7, 'b'), reason));
  // "https://origin/x" + kBeta ends with "xv1/...": not the path's URL.
  EXPECT_TRUE(state.admits(kBeta, Release(1, 'a'), reason));

  // The same release as accepted before still rewrites the file by path.
  EXPECT_TRUE(state.accept(kStable, Release(7, 'b')));
  std::error_code ec;
  ASSERT_TRUE(state.save(file, ec)) << ec.message();
  const std::string saved = ReadFile(name);
  EXPECT_EQ(saved.find("https://origin/svc/"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"" + kStable + "\""), std::string::npos) << saved;
  EXPECT_FALSE(accepted_releases::load(file).admits(kStable, Release(6, 'b'), reason));
}

}  // namespace
}  // namespace velkor::brevin

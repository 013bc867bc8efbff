/*
 * Runs manifest::fromInspectedFolder on real temporary folders and compares the record, the error
 * code and the exact standard error text with what is expected. Inspect wraps one such call on a
 * posix_filesystem. The failed-size test makes the call itself, because it needs a filesystem of
 * its own. The fixture near the end does its inspections as nobody in a child, so results come
 * back to the test as an exit code and, in one test, through a file as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "brevin/manifest.h"
#include "filesystem/posix_filesystem.h"
#include "net/sha1.h"
#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

using filesystem::path;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// The outcomes of one inspection, held apart because they need not agree: for a fifo the record is
// invalid although `ec` is clear.
struct Inspected {
  manifest result;
  std::error_code ec;
  std::string stderr_text;
};

// The capture starts just before the call and ends right after it, so `stderr_text` holds what
// this inspection wrote and nothing from the test's own setup.
Inspected Inspect(const std::string& folder) {
  filesystem::posix_filesystem fs;
  Inspected inspected;
  ::testing::internal::CaptureStderr();
  inspected.result = manifest::fromInspectedFolder(fs, path::fromUnixyPath(folder), inspected.ec);
  inspected.stderr_text = ::testing::internal::GetCapturedStderr();
  return inspected;
}

path P(const char* text) { return path::fromUnixyPath(text); }

// The mode is set by chmod after writing, since the mode given when a file is created is cut by
// the umask. A failed assertion here leaves this helper but not the test that called it.
void WriteFileWithMode(const std::string& name, const std::string& content, mode_t mode) {
  WriteFile(name, content);
  ASSERT_EQ(chmod(name.c_str(), mode), 0) << name;
}

TEST(FolderInspectionTest, EmptyFolderGivesEmptyValidRecord) {
  TempDir temp;
  Inspected inspected = Inspect(temp.path());
  EXPECT_TRUE(inspected.result.valid);
  EXPECT_FALSE(inspected.ec);
  EXPECT_TRUE(inspected.result.files.empty());
  EXPECT_TRUE(inspected.result.links.empty());
  // The inspected folder itself is not an entry of its own record.
  EXPECT_TRUE(inspected.result.directories.empty());
  EXPECT_TRUE(inspected.result.sources.empty());
  EXPECT_EQ(inspected.stderr_text, "");
}

TEST(FolderInspectionTest, FolderThatCannotBeListedWritesOnlyTheClosingLine) {
  TempDir temp;
  WriteFile(temp / "plain", "x");
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {{"missing", ENOENT}, {"plain", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = temp / c.name;
    Inspected inspected = Inspect(folder);
    EXPECT_FALSE(inspected.result.valid);
    EXPECT_EQ(inspected.ec, std::error_code(c.error, std::generic_category()));
    EXPECT_TRUE(inspected.result.files.empty());
    EXPECT_TRUE(inspected.result.directories.empty());
    // The folder appears in the line as the caller gave it. The reason comes from strerror, so the
    // test does not depend on the platform's wording.
    EXPECT_EQ(inspected.stderr_text, "Failed to iterate over the " + folder +
                                         " directory: " + std::strerror(c.error) + "\n");
  }
}

TEST(FolderInspectionTest, DescribesFilesLinksAndDirectoriesWithoutFollowingLinks) {
  TempDir temp;
  // 5004 bytes with an ending unlike the rest, so a digest that stopped early or lost the tail
  // would not match.
  const std::string tool = std::string(5000, 't') + "tool";
  WriteFileWithMode(temp / "bin/tool", tool, 0755);
  WriteFileWithMode(temp / "lib/a.txt", "a", 0644);
  WriteFile(temp / "lib/deep/b.txt", "");
  // One link leads to a folder that exists and one to nothing. Following the first would add
  // entries such as current/a.txt and break the count of three files below; the second has nothing
  // to follow.
  ASSERT_EQ(symlink("lib", (temp / "current").c_str()), 0);
  ASSERT_EQ(symlink("../missing", (temp / "lib/dangling").c_str()), 0);

  // A trailing slash must not change the relative paths.
  Inspected inspected = Inspect(temp.path() + "/");
  ASSERT_TRUE(inspected.result.valid) << inspected.stderr_text;
  EXPECT_FALSE(inspected.ec);
  EXPECT_EQ(inspected.stderr_text, "");
  const manifest& m = inspected.result;
  EXPECT_EQ(m.directories, (std::set<path>{P("bin"), P("lib"), P("lib/deep")}));
  ASSERT_EQ(m.files.size(), 3u);
  const file_entry& bin_tool = m.files.at(P("bin/tool"));
  EXPECT_EQ(bin_tool.sha1, net::SHA1::from_string(tool));
  EXPECT_TRUE(bin_tool.executable);
  EXPECT_EQ(bin_tool.size, tool.size());
  const file_entry& a = m.files.at(P("lib/a.txt"));
  EXPECT_EQ(a.sha1, net::SHA1::from_string("a"));
  EXPECT_FALSE(a.executable);
  EXPECT_EQ(a.size, 1u);
  EXPECT_EQ(m.files.at(P("lib/deep/b.txt")).sha1, hash_of_empty_string);
  ASSERT_EQ(m.links.size(), 2u);
  // Targets are the text stored in the link, not resolved: "../missing" stays relative to lib,
  // where the link stands.
  EXPECT_EQ(m.links.at(P("current")).target, P("lib"));
  EXPECT_EQ(m.links.at(P("lib/dangling")).target, P("../missing"));
  EXPECT_TRUE(m.sources.empty());
}

TEST(FolderInspectionTest, OnlyTheOwnerExecuteBitMakesAFileExecutable) {
  struct Case {
    const char* name;
    mode_t mode;
    bool executable;
  };
  // The rows with false still carry some execute bit, except the last. 0654, for example, is rw-
  // for the owner and r-x for the group, so a check for any execute bit at all would wrongly
  // report true.
  const Case cases[] = {
      {"owner", 0744, true},  {"owner only", 0700, true}, {"all", 0755, true},
      {"group", 0654, false}, {"others", 0645, false},    {"group and others", 0611, false},
      {"none", 0644, false},
  };
  TempDir temp;
  for (const Case& c : cases) WriteFileWithMode(temp / c.name, "#!/bin/sh\n", c.mode);
  Inspected inspected = Inspect(temp.path());
  ASSERT_TRUE(inspected.result.valid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspected.result.files.at(P(c.name)).executable, c.executable);
  }
}

// A fifo is neither file, folder nor link. Opening one for reading would normally block until a
// writer came, so the test also shows that the inspection returns instead of waiting.
TEST(FolderInspectionTest, FifoStopsTheInspection) {
  TempDir temp;
  WriteFile(temp / "sub/a.txt", "a");
  ASSERT_EQ(mkfifo((temp / "sub/pipe").c_str(), 0644), 0);
  Inspected inspected = Inspect(temp.path());
  EXPECT_FALSE(inspected.result.valid);
  // The type query itself succeeded, so there is no closing line.
  EXPECT_FALSE(inspected.ec);
  EXPECT_EQ(inspected.stderr_text, " is something we can't handle yet\n");
}

// A filesystem whose status and size come from two looks, as the generic
// form gives them, and whose size of one file fails.
class failing_size_filesystem final : public filesystem::posix_filesystem {
 public:
  // Compared with the whole path in its unixy form, so it has to be set to the full path and not
  // to one relative to the folder.
  std::string failing;
  std::uint64_t file_size(const path& p, std::error_code& ec) const override {
    if (p.toUnixyPath() != failing) return posix_filesystem::file_size(p, ec);
    ec.assign(EIO, std::generic_category());
    return std::uint64_t(-1);
  }
  // Calls the base form by name, passing over the posix one, so that the size is asked for through
  // the virtual file_size and the override above gets its chance to fail.
  filesystem::file_status symlink_status_and_size(const path& p, std::uint64_t& size,
                                                  std::error_code& ec) const override {
    return base_filesystem::symlink_status_and_size(p, size, ec);
  }
};

TEST(FolderInspectionTest, FailedSizeStopsWithTwoLines) {
  TempDir temp;
  WriteFile(temp / "a.txt", "a");
  failing_size_filesystem fs;
  fs.failing = temp / "a.txt";
  std::error_code ec;
  ::testing::internal::CaptureStderr();
  const manifest m = manifest::fromInspectedFolder(fs, path::fromUnixyPath(temp.path()), ec);
  const std::string error = std::strerror(EIO);
  // The first line names the file whose size failed and the second the folder being inspected.
  // Both carry the same reason, and `ec` still holds it after the call.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "file_size failed with path " + fs.failing + " error: " + error +
                "\nFailed to iterate over the " + temp.path() + " directory: " + error + "\n");
  EXPECT_FALSE(m.valid);
  EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
}

// Runs as an ordinary user so that the permission bits are enforced.
class FolderInspectionAsNobodyTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test bodies from running at all. The temporary folder is opened to
  // 0755 because nobody must pass through it to reach anything inside.
  void SetUp() override {
    if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    // The child writes what it saw here, since it cannot use assertions.
    WriteFileWithMode(temp_ / "report", "", 0666);
  }

  // Inspects `folder` as nobody; returns 0 when valid, 1 when not, and
  // leaves the captured standard error in report().
  int InspectAsNobody(const std::string& folder) {
    return velkor::testing::RunAsNobody([&] {
      Inspected inspected = Inspect(folder);
      FILE* out = std::fopen((temp_ / "report").c_str(), "w");
      // 2 is kept apart from the results 0 and 1, so a report that could not be opened is not
      // mistaken for an inspection result.
      if (out == nullptr) return 2;
      std::fputs(inspected.stderr_text.c_str(), out);
      std::fclose(out);
      return inspected.result.valid ? 0 : 1;
    });
  }
  std::string report() const { return velkor::testing::ReadFile(temp_ / "report"); }

  TempDir temp_;
};

TEST_F(FolderInspectionAsNobodyTest, UnreadableSubfolderStopsWithTwoLines) {
  WriteFileWithMode(temp_ / "component/locked/secret", "s", 0644);
  ASSERT_EQ(chmod((temp_ / "component").c_str(), 0755), 0);
  // With 0700 nobody can still see that the folder exists, since its parent is 0755, but cannot
  // list it. The failure therefore comes in the middle of the walk and not at its start.
  ASSERT_EQ(chmod((temp_ / "component/locked").c_str(), 0700), 0);
  EXPECT_EQ(InspectAsNobody(temp_ / "component"), 1);
  const std::string denied = std::strerror(EACCES);
  EXPECT_EQ(report(), "Error while iterating:" + denied + "\nFailed to iterate over the " +
                          (temp_ / "component") + " directory: " + denied + "\n");
}

TEST_F(FolderInspectionAsNobodyTest, UnreadableFileDigestsAsEmptyInput) {
  // The size comes from the file's status, which needs no read permission, so it is 7 for
  // "content" even though the bytes cannot be read. The digest is then that of empty input, and
  // the record still counts as valid.
  WriteFileWithMode(temp_ / "component/private", "content", 0600);
  ASSERT_EQ(chmod((temp_ / "component").c_str(), 0755), 0);
  int result = velkor::testing::RunAsNobody([&] {
    filesystem::posix_filesystem fs;
    std::error_code ec;
    manifest m = manifest::fromInspectedFolder(fs, path::fromUnixyPath(temp_ / "component"), ec);
    // Each exit code marks the step that failed: 1 for the inspection, 2 for a missing entry, 3
    // for a wrong digest or size.
    if (!m.valid || ec) return 1;
    const auto it = m.files.find(P("private"));
    if (it == m.files.end()) return 2;
    return it->second.sha1 == hash_of_empty_string && it->second.size == 7 ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace velkor::brevin

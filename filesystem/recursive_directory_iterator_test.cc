/*
 * Runs the directory walk over small trees built in a temporary folder and checks which entries it
 * yields, in what order, and what it leaves in the error code. A shared fixture supplies the
 * filesystem, the folder and the error code, and one helper flattens a whole walk into relative
 * paths. Listing order is left open, so checks on folders with several entries compare relative
 * positions rather than a fixed sequence. The permission case runs its walk as an unprivileged
 * user and reports through a numeric result.
 */
#include "filesystem/recursive_directory_iterator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace velkor::filesystem {
namespace {

using velkor::testing::WriteFile;

std::error_code Errno(int value) { return std::error_code(value, std::generic_category()); }

class DirectoryIteratorTest : public ::testing::Test {
 protected:
  path P(const std::string& relative) const { return path::fromUnixyPath(tmp_ / relative); }
  std::string T(const std::string& relative) const { return tmp_ / relative; }

  // Every path of the walk, relative to `start`, in walk order.
  std::vector<std::string> Walk(const path& start) {
    std::vector<std::string> seen;
    // A failed increment can leave the iterator on the folder it could not open, so the check
    // inside the loop catches that. An error that ends the walk at once skips the body, so callers
    // check ec_ afterwards.
    for (recursive_directory_iterator it(fs_, start, ec_), end; it != end; ++it) {
      EXPECT_FALSE(ec_);
      path relative = it->path;
      // With start at tmp/s, the entry tmp/s/a/b loses the components up to s and becomes a/b.
      relative.erase_first_n(start.components.size());
      seen.push_back(relative.toUnixyPath());
    }
    return seen;
  }

  posix_filesystem fs_;
  velkor::testing::TempDir tmp_;
  // Starts out as an error, so a test that finds it clear shows that the walk cleared it.
  std::error_code ec_ = Errno(EBADMSG);
};

TEST_F(DirectoryIteratorTest, EmptyAndMissingStartFolders) {
  mkdir(T("empty").c_str(), 0755);
  recursive_directory_iterator empty(fs_, P("empty"), ec_);
  EXPECT_EQ(empty, recursive_directory_iterator());
  EXPECT_FALSE(ec_);

  recursive_directory_iterator missing(fs_, P("missing"), ec_);
  EXPECT_EQ(missing, recursive_directory_iterator());
  EXPECT_EQ(ec_, Errno(ENOENT));

  // Incrementing the end does nothing.
  ++missing;
  EXPECT_EQ(missing, recursive_directory_iterator());
}

TEST_F(DirectoryIteratorTest, WalksInPreOrderWithoutFollowingLinks) {
  WriteFile(T("s/a/b/c"), "");
  WriteFile(T("s/a/d"), "");
  mkdir(T("s/a/empty").c_str(), 0755);
  WriteFile(T("s/e"), "");
  WriteFile(T("elsewhere/hidden"), "");
  symlink(T("elsewhere").c_str(), T("s/a/link").c_str());

  std::vector<std::string> seen = Walk(P("s"));
  EXPECT_FALSE(ec_);
  // Following a/link would add a/link/hidden and make eight.
  ASSERT_EQ(seen.size(), 7u);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < seen.size(); ++i) position[seen[i]] = i;
  EXPECT_EQ(position.size(), 7u) << "an entry was yielded twice";
  for (const char* expected : {"a", "a/b", "a/b/c", "a/d", "a/empty", "a/link", "e"}) {
    EXPECT_EQ(position.count(expected), 1u) << expected;
  }
  // Each folder comes right before its first entry, and its entries follow
  // it without anything from outside in between.
  EXPECT_EQ(position["a/b/c"], position["a/b"] + 1);
  EXPECT_LT(position["a"], position["a/b"]);
  for (const char* inside : {"a/b", "a/b/c", "a/d", "a/empty", "a/link"}) {
    EXPECT_LT(position["a"], position[inside]);
    // The listing may put e before or after a, but never between a and something inside it.
    EXPECT_TRUE(position["e"] < position["a"] || position["e"] > position[inside]);
  }
}

TEST_F(DirectoryIteratorTest, CopiesShareTheWalk) {
  WriteFile(T("s/d/x"), "");
  WriteFile(T("s/d/y"), "");
  recursive_directory_iterator first(fs_, P("s"), ec_);
  ASSERT_NE(first, recursive_directory_iterator());
  EXPECT_EQ(first->path, P("s/d"));
  recursive_directory_iterator second = first;

  ++second;  // enters d through the copy
  EXPECT_EQ(first->path.parent_path(), P("s/d"));
  // A copy, because the next increment moves the entry both iterators share.
  const path seen = first->path;
  ++first;  // takes the other entry of d, not d again
  EXPECT_EQ(second->path.parent_path(), P("s/d"));
  EXPECT_NE(second->path, seen);
  ++second;
  EXPECT_FALSE(ec_);
  // The walk ended through `second`; `first` sees it too.
  EXPECT_EQ(second, recursive_directory_iterator());
  EXPECT_EQ(first, recursive_directory_iterator());
}

TEST_F(DirectoryIteratorTest, RangeForWalksEverything) {
  WriteFile(T("s/a/b"), "");
  std::vector<path> seen;
  for (const directory_entry& entry : recursive_directory_iterator(fs_, P("s"), ec_)) {
    seen.push_back(entry.path);
  }
  // Each folder holds a single entry, so the exact order can be compared here.
  EXPECT_EQ(seen, (std::vector<path>{P("s/a"), P("s/a/b")}));
}

TEST_F(DirectoryIteratorTest, ReplaceFilename) {
  directory_entry entry{fs_, P("s/a")};
  entry.replace_filename(path::fromUnixyPath("b/c"));
  EXPECT_EQ(entry.path, P("s/b/c"));
  entry.replace_filename(path::fromUnixyPath("/etc"));
  EXPECT_EQ(entry.path, path::fromUnixyPath("/etc"));
}

TEST_F(DirectoryIteratorTest, AFolderThatCannotBeOpenedStopsTheWalk) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  chmod(tmp_.path().c_str(), 0755);
  WriteFile(T("s/closed/x"), "");
  // The other user must be able to list s, so that closed is yielded before opening it fails.
  chmod(T("s").c_str(), 0755);
  // Only the owner may open this folder, which makes the first increment fail.
  chmod(T("s/closed").c_str(), 0700);
  // Codes: 1 wrong first entry, 2 error too early, 3 wrong error, 4 not ended.
  int result = velkor::testing::RunAsNobody([&] {
    std::error_code ec;
    recursive_directory_iterator it(fs_, P("s"), ec);
    if (ec || it == recursive_directory_iterator() || it->path != P("s/closed")) return 1;
    ++it;
    if (!ec) return 2;
    if (ec != std::errc::permission_denied) return 3;
    // The error left the iterator on closed; this second increment has to turn it into the end.
    ++it;
    return it == recursive_directory_iterator() ? 0 : 4;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace velkor::filesystem

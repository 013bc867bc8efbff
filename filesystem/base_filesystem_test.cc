/*
 * Runs the filesystem algorithms on real files below a temporary folder. The bare base_filesystem
 * must refuse its primitives; posix_filesystem supplies working ones, and two subclasses replace a
 * single primitive to force a failure. Most scenes are built and inspected with plain system calls
 * and file helpers, outside the class under test: P() names a path for that class, T() the same
 * place as text for the system calls. The fixture's ec_ starts with an unrelated error, which a
 * successful call has to clear.
 */
#include "filesystem/base_filesystem.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace velkor::filesystem {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

// Comparing std::error_code values compares the category too, so these checks also require the
// generic category; the same number in the system category would not match.
std::error_code Errno(int value) { return std::error_code(value, std::generic_category()); }

bool Exists(const std::string& text) {
  struct stat st;
  return lstat(text.c_str(), &st) == 0;
}

mode_t PermissionsOf(const std::string& text) {
  struct stat st;
  return lstat(text.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FilesystemAlgorithmsTest : public ::testing::Test {
 protected:
  FilesystemAlgorithmsTest() {
    char* real = realpath(tmp_.path().c_str(), nullptr);
    root_ = path::fromUnixyPath(real);
    free(real);
  }

  // Paths below the temporary folder, with every link in its own path
  // resolved, so that canonical results compare equal.
  path P(const std::string& relative) const { return root_ / relative; }
  std::string T(const std::string& relative) const { return P(relative).toUnixyPath(); }

  posix_filesystem fs_;
  velkor::testing::TempDir tmp_;
  path root_;
  // No test expects EBADMSG from a call, so a successful algorithm that left the code untouched
  // would still show it and fail the check for no error.
  std::error_code ec_ = Errno(EBADMSG);
};

TEST(BaseFilesystemTest, PrimitivesAreNotSupported) {
  base_filesystem fs;
  std::error_code ec;
  const path p = path::fromUnixyPath("/tmp");
  EXPECT_FALSE(fs.exists(p, ec));
  EXPECT_EQ(ec, Errno(ENOTSUP));
  ec.clear();
  EXPECT_EQ(fs.status(p, ec), (file_status{file_type::unknown, 0xffff}));
  EXPECT_EQ(ec, Errno(ENOTSUP));
  ec.clear();
  EXPECT_EQ(fs.file_size(p, ec), std::uint64_t(-1));
  EXPECT_EQ(ec, Errno(ENOTSUP));
  ec.clear();
  // A failed open still gives an object rather than null, and it is already finished, so a loop
  // that runs until finished() ends at once.
  std::unique_ptr<base_directory> listing = fs.open_directory(p, ec);
  EXPECT_EQ(ec, Errno(ENOTSUP));
  ASSERT_NE(listing, nullptr);
  EXPECT_TRUE(listing->finished());
  ec.clear();
  EXPECT_FALSE(fs.open_file(p, "rb", ec));
  EXPECT_EQ(ec, Errno(ENOTSUP));
  ec.clear();
  // Starts non-empty, so the later comparison with path() proves that a failed call resets its
  // output.
  path temporary = p;
  EXPECT_FALSE(fs.create_temporary_beside(p, temporary, ec));
  EXPECT_EQ(ec, Errno(ENOTSUP));
  EXPECT_EQ(temporary, path());
  ec.clear();
  // The algorithms stop at the first primitive.
  EXPECT_FALSE(fs.recursive_remove(p, ec));
  EXPECT_EQ(ec, Errno(ENOTSUP));
  ec.clear();
  EXPECT_FALSE(fs.copy_file(p, p / "x", false, ec));
  EXPECT_EQ(ec, Errno(ENOTSUP));
}

TEST_F(FilesystemAlgorithmsTest, AbsolutePathAgainstABase) {
  mkdir(T("base").c_str(), 0755);
  const path rooted = path::fromUnixyPath("/x/y");
  // A path with a root ignores the base; one without is joined to it. With a missing base the
  // input comes back unchanged and only ec_ tells of the failure.
  EXPECT_EQ(fs_.absolute_path(rooted, P("base"), ec_), rooted);
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.absolute_path(path::fromUnixyPath("a/b"), P("base"), ec_), P("base/a/b"));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.absolute_path(path::fromUnixyPath("a/b"), P("missing"), ec_),
            path::fromUnixyPath("a/b"));
  EXPECT_EQ(ec_, Errno(ENOENT));
}

TEST_F(FilesystemAlgorithmsTest, RecursiveMkdir) {
  WriteFile(T("plain"), "");
  // b/.. cancels out before folders are made: the path becomes a/c/d, and b must not appear on the
  // way.
  EXPECT_TRUE(fs_.recursive_mkdir(P("a/b/../c/d"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_TRUE(Exists(T("a/c/d")));
  EXPECT_FALSE(Exists(T("a/b")));

  // An existing folder counts as success and keeps its mode. 0700 differs from what a fresh mkdir
  // normally gives, so a mode that was reset would show.
  const mode_t before = PermissionsOf(T("a/c"));
  chmod(T("a/c").c_str(), 0700);
  EXPECT_TRUE(fs_.recursive_mkdir(P("a/c"), ec_));
  EXPECT_EQ(PermissionsOf(T("a/c")), 0700u);
  chmod(T("a/c").c_str(), before);

  ec_.clear();
  EXPECT_FALSE(fs_.recursive_mkdir(P("plain/x/y"), ec_));
  EXPECT_EQ(ec_, Errno(ENOTDIR));
  ec_.clear();
  EXPECT_FALSE(fs_.recursive_mkdir(P("plain"), ec_));
  EXPECT_EQ(ec_, Errno(ENOTDIR));
}

TEST_F(FilesystemAlgorithmsTest, RecursiveMkdirOfARelativePath) {
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the checks, which use absolute paths.
  path before = fs_.getcwd(ec_);
  mkdir(T("work").c_str(), 0755);
  ASSERT_TRUE(fs_.chdir(P("work"), ec_));
  EXPECT_TRUE(fs_.recursive_mkdir(path::fromUnixyPath("../made/x/../y"), ec_));
  EXPECT_FALSE(ec_);
  fs_.chdir(before, ec_);
  EXPECT_TRUE(Exists(T("made/y")));
  EXPECT_FALSE(Exists(T("made/x")));
}

TEST_F(FilesystemAlgorithmsTest, RemoveWhatIsNotThereSucceeds) {
  EXPECT_TRUE(fs_.remove(P("missing"), ec_));
  EXPECT_FALSE(ec_);
  ec_ = Errno(EBADMSG);
  EXPECT_TRUE(fs_.recursive_remove(P("missing/below"), ec_));
  EXPECT_FALSE(ec_);

  WriteFile(T("full/x"), "");
  EXPECT_FALSE(fs_.remove(P("full"), ec_));
  EXPECT_EQ(ec_, Errno(ENOTEMPTY));
}

TEST_F(FilesystemAlgorithmsTest, RecursiveRemoveDoesNotFollowLinks) {
  WriteFile(T("tree/a/b/c"), "1");
  WriteFile(T("tree/d"), "2");
  WriteFile(T("kept/inside"), "3");
  // One link leads to a folder outside the tree, the other to nothing. Both must go as entries;
  // descending through to-kept would delete kept/inside.
  symlink(T("kept").c_str(), T("tree/a/to-kept").c_str());
  symlink("nowhere", T("tree/dangling").c_str());

  EXPECT_TRUE(fs_.recursive_remove(P("tree"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_FALSE(Exists(T("tree")));
  EXPECT_EQ(ReadFile(T("kept/inside")), "3");

  symlink("kept", T("link").c_str());
  EXPECT_TRUE(fs_.recursive_remove(P("link"), ec_));
  EXPECT_FALSE(Exists(T("link")));
  EXPECT_EQ(ReadFile(T("kept/inside")), "3");
}

TEST_F(FilesystemAlgorithmsTest, RecursiveRemoveStopsAtAnEntryItCannotRemove) {
  // Root passes the permission checks this test relies on, so the removal has to run as an
  // unprivileged user, and only a privileged process can switch to one.
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  chmod(tmp_.path().c_str(), 0777);
  WriteFile(T("tree/locked/x"), "");
  // tree and the temporary folder are writable by everyone and only locked is not, so the EACCES
  // comes from unlinking x inside locked.
  chmod(T("tree").c_str(), 0777);
  chmod(T("tree/locked").c_str(), 0555);
  int result = velkor::testing::RunAsNobody([&] {
    std::error_code ec;
    if (fs_.recursive_remove(P("tree"), ec)) return 0;
    return ec.value();
  });
  EXPECT_EQ(result, EACCES);
  EXPECT_TRUE(Exists(T("tree/locked/x")));
}

TEST_F(FilesystemAlgorithmsTest, CopyFileReplacesTheDestination) {
  WriteFile(T("from"), std::string(100000, 'n'));
  WriteFile(T("to"), "old");
  chmod(T("from").c_str(), 0755);
  // The third argument alone decides the execute bits: with false a 0755 source gives none, and
  // further down with true a 0644 source gives all three.
  EXPECT_TRUE(fs_.copy_file(P("from"), P("to"), false, ec_));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(ReadFile(T("to")), std::string(100000, 'n'));
  EXPECT_EQ(PermissionsOf(T("to")) & 0111, 0u);
  EXPECT_EQ(velkor::testing::FolderEntries(root_.toUnixyPath()),
            (std::set<std::string>{"from", "to"}));

  chmod(T("from").c_str(), 0644);
  EXPECT_TRUE(fs_.copy_file(P("from"), P("to"), true, ec_));
  EXPECT_EQ(PermissionsOf(T("to")) & 0111, 0111u);

  WriteFile(T("empty"), "");
  // An empty source is a success here and empties the destination, unlike File::copy, which
  // reports false for it.
  EXPECT_TRUE(fs_.copy_file(P("empty"), P("to"), false, ec_));
  EXPECT_EQ(ReadFile(T("to")), "");
}

// Fails every write, as a full disk would.
class FullDiskFilesystem : public posix_filesystem {
 public:
  bool write_file(const file_handle&, std::string_view, std::error_code& ec) const override {
    ec = Errno(ENOSPC);
    return false;
  }
};

TEST_F(FilesystemAlgorithmsTest, CopyFileLeavesNoTemporaryOnFailure) {
  WriteFile(T("from"), "content");
  WriteFile(T("to"), "old");
  mkdir(T("dir").c_str(), 0755);
  WriteFile(T("dir/x"), "");

  struct Case {
    const char* name;
    const base_filesystem& fs;
    path from;
    path to;
    std::error_code error;
  };
  FullDiskFilesystem full;
  // POSIX rename gives EISDIR when a file would replace a folder, which is the code the third case
  // expects.
  const Case cases[] = {
      {"missing source", fs_, P("missing"), P("to"), Errno(ENOENT)},
      {"missing folder", fs_, P("from"), P("nowhere/to"), Errno(ENOENT)},
      {"rename onto a folder", fs_, P("from"), P("dir"), Errno(EISDIR)},
      {"write fails", full, P("from"), P("to"), Errno(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ec_.clear();
    EXPECT_FALSE(c.fs.copy_file(c.from, c.to, true, ec_));
    EXPECT_EQ(ec_, c.error);
    EXPECT_EQ(velkor::testing::FolderEntries(root_.toUnixyPath()),
              (std::set<std::string>{"from", "to", "dir"}));
  }
  EXPECT_EQ(ReadFile(T("to")), "old");
  EXPECT_EQ(ReadFile(T("dir/x")), "");
}

// What stands at the destination or at "<destination>.tmp", a link or a file
// someone left there, is replaced or left alone, never written through.
TEST_F(FilesystemAlgorithmsTest, CopyFileNeitherFollowsNorReusesWhatIsThere) {
  WriteFile(T("from"), "new");
  WriteFile(T("outside"), "precious");
  ASSERT_EQ(symlink(T("outside").c_str(), T("link").c_str()), 0);
  ASSERT_EQ(symlink(T("outside").c_str(), T("a.tmp").c_str()), 0);
  WriteFile(T("b.tmp"), "kept");
  // link is itself a link to outside and must become a regular file. For a and b the name with
  // .tmp added is already taken, by a link and by a file.
  for (const char* name : {"link", "a", "b"}) {
    SCOPED_TRACE(name);
    ec_ = Errno(EBADMSG);
    EXPECT_TRUE(fs_.copy_file(P("from"), P(name), false, ec_));
    EXPECT_FALSE(ec_);
    struct stat st;
    ASSERT_EQ(lstat(T(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(T(name)), "new");
  }
  EXPECT_EQ(ReadFile(T("outside")), "precious");
  EXPECT_EQ(ReadFile(T("b.tmp")), "kept");
  EXPECT_EQ(velkor::testing::FolderEntries(root_.toUnixyPath()),
            (std::set<std::string>{"from", "outside", "link", "a", "a.tmp", "b", "b.tmp"}));
}

TEST_F(FilesystemAlgorithmsTest, CanonicalResolvesLinksOneByOne) {
  WriteFile(T("real/sub/file"), "");
  // A relative target counts from the folder that holds the link, so real/up, which says
  // ../rel/sub, leads to rel/sub and from there to real/sub.
  symlink("real", T("rel").c_str());
  symlink(T("real/sub").c_str(), T("abs").c_str());
  symlink("../rel/sub", T("real/up").c_str());
  symlink("rel", T("chain").c_str());

  struct Case {
    const char* name;
    path in;
    path out;
  };
  // In the last case abs becomes real/sub first, .. then gives real, and sub/file ends at
  // real/sub/file. Cancelling abs/.. as text would give sub/file in the top folder, which does not
  // exist.
  const Case cases[] = {
      {"plain", P("real/sub/file"), P("real/sub/file")},
      {"relative link", P("rel/sub/file"), P("real/sub/file")},
      {"absolute link", P("abs/file"), P("real/sub/file")},
      {"link climbing out", P("real/up/file"), P("real/sub/file")},
      {"link to a link", P("chain/sub"), P("real/sub")},
      {"dots", P("real/./sub/../sub/file"), P("real/sub/file")},
      {"dot dot after a link", P("abs/../sub/file"), P("real/sub/file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ec_ = Errno(EBADMSG);
    EXPECT_EQ(fs_.canonical(c.in, ec_), c.out);
    EXPECT_FALSE(ec_);
  }

  path before = fs_.getcwd(ec_);
  ASSERT_TRUE(fs_.chdir(P("rel"), ec_));
  EXPECT_EQ(fs_.canonical(path::fromUnixyPath("sub/file"), ec_), P("real/sub/file"));
  fs_.chdir(before, ec_);
}

TEST_F(FilesystemAlgorithmsTest, CanonicalFailures) {
  symlink("nowhere", T("dangling").c_str());
  symlink("b", T("a").c_str());
  symlink("a", T("b").c_str());
  // self expands to self/x, then self/x/x, and so on: the path grows with each step and never
  // repeats, so comparing with earlier paths would not detect the cycle.
  symlink("self/x", T("self").c_str());
  struct Case {
    const char* name;
    path in;
    std::error_code error;
  };
  const Case cases[] = {
      {"missing", P("missing"), Errno(ENOENT)},
      {"dangling link", P("dangling"), Errno(ENOENT)},
      {"below a dangling link", P("dangling/x"), Errno(ENOENT)},
      {"cycle", P("a"), Errno(ELOOP)},
      {"growing cycle", P("self"), Errno(ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ec_.clear();
    EXPECT_EQ(fs_.canonical(c.in, ec_), path());
    EXPECT_EQ(ec_, c.error);
  }
}

// The kernel's own loop check stops a cycle before the walk sees it; this
// filesystem answers status without one, so the walk's own bound is tested.
class NoLoopCheckFilesystem : public posix_filesystem {
 public:
  file_status status(const path&, std::error_code& ec) const override {
    ec.clear();
    return {file_type::directory, 1};
  }
};

TEST_F(FilesystemAlgorithmsTest, CanonicalBoundsLinkExpansions) {
  symlink("b", T("a").c_str());
  symlink("a", T("b").c_str());
  NoLoopCheckFilesystem fs;
  // Without a limit on expansions a would lead to b and back forever, and the test would hang
  // instead of failing.
  EXPECT_EQ(fs.canonical(P("a"), ec_), path());
  EXPECT_EQ(ec_, Errno(ELOOP));
}

TEST_F(FilesystemAlgorithmsTest, WeaklyCanonical) {
  WriteFile(T("real/file"), "");
  symlink("real", T("link").c_str());
  struct Case {
    const char* name;
    path in;
    path out;
  };
  // Links are resolved as far as the path exists and the rest is appended with its dots cancelled:
  // in link/new/../other, link gives real and new/.. drops out, leaving real/other. A relative
  // input of which nothing exists stays relative.
  const Case cases[] = {
      {"existing", P("link/file"), P("real/file")},
      {"missing tail", P("link/new/deeper"), P("real/new/deeper")},
      {"tail with dots", P("link/new/../other"), P("real/other")},
      {"nothing exists", path::fromUnixyPath("no-such-velkor/./x/../y"),
       path::fromUnixyPath("no-such-velkor/y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ec_ = Errno(EBADMSG);
    EXPECT_EQ(fs_.weakly_canonical(c.in, ec_), c.out);
    EXPECT_FALSE(ec_);
  }
}

TEST_F(FilesystemAlgorithmsTest, Relative) {
  mkdir(T("a").c_str(), 0755);
  // a is shared, so one .. leaves d and b/c follows. Neither b nor d exists, so the arguments need
  // not. Equal paths give the empty path, not a dot.
  EXPECT_EQ(fs_.relative(P("a/b/c"), P("a/d"), ec_), path::fromUnixyPath("../b/c"));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.relative(P("a/b"), P("a/b"), ec_), path());
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.relative(P("a"), P("a/x/y"), ec_), path::fromUnixyPath("../.."));

  // Built by hand with a root that P("a") does not share; it comes back unchanged, together with
  // ENOENT.
  path drive;
  drive.root = "C";
  drive.components = {"no-such-velkor"};
  EXPECT_EQ(fs_.relative(drive, P("a"), ec_), drive);
  EXPECT_EQ(ec_, Errno(ENOENT));
}

}  // namespace
}  // namespace velkor::filesystem

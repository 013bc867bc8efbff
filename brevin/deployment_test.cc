// The new tree beside a component folder: its clone, the operations applied
// to it, the switch, and what a crash leaves.

#include "brevin/deployment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brevin/patch_choice.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "testing/file_watch.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

namespace fs = std::filesystem;
using filesystem::path;
using ::testing::HasSubstr;
using ::testing::Not;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// lstat describes a link itself rather than what it leads to, so dangling links can be examined
// too. A failed call is recorded as a nonfatal failure and the zeroed struct is returned, so the
// caller carries on with mode 0 and inode 0.
struct stat Lstat(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(lstat(name.c_str(), &st), 0) << name;
  return st;
}

// Looks at the owner's execute bit alone: 0755 counts as executable and 0644 does not. As Lstat
// does not follow links, pass the name of a file, not of a link to it.
bool Executable(const std::string& name) { return (Lstat(name).st_mode & S_IXUSR) != 0; }

// The mode is set by chmod after the write because the umask would trim a mode given at creation,
// while chmod applies it exactly. A failed ASSERT here leaves this helper only, so the calling
// test still goes on.
void WriteFileWithMode(const std::string& name, const std::string& content, mode_t mode) {
  WriteFile(name, content);
  ASSERT_EQ(chmod(name.c_str(), mode), 0) << name;
}

// A filesystem without hard links or without the exchange, as vfat or an
// older kernel is.
class limited_filesystem final : public filesystem::posix_filesystem {
 public:
  // With both switches left true this behaves as posix_filesystem does. The overrides are const
  // and read the switches on each call, so a test sets them before it hands the object to a
  // deployment.
  bool links = true;
  bool exchanges = true;
  // How the exchange is refused when `exchanges` is false.
  int refusal = EINVAL;
  // EPERM is what link() reports on Linux for a filesystem that has no hard links, so callers meet
  // the same error they would get from vfat.
  bool hard_link(const path& existing, const path& link, std::error_code& ec) const override {
    if (links) return posix_filesystem::hard_link(existing, link, ec);
    ec.assign(EPERM, std::generic_category());
    return false;
  }
  // The portable walk, which asks hard_link above.
  bool clone_tree(const path& from, const path& to, std::error_code& ec) const override {
    if (links) return posix_filesystem::clone_tree(from, to, ec);
    return base_filesystem::clone_tree(from, to, ec);
  }
  // The errno decides what a deployment does next. With the default EINVAL it falls back to two
  // renames, while EBUSY or EXDEV, a mount point's answers, make it carry out the plan in the
  // folder itself.
  bool exchange(const path& a, const path& b, std::error_code& ec) const override {
    if (exchanges) return posix_filesystem::exchange(a, b, ec);
    ec.assign(refusal, std::generic_category());
    return false;
  }
};

// googletest builds a new fixture for each test, so each one starts from its own temporary folder.
// The component, its .new and .old siblings, the staging folder and the log lie side by side in
// it, on one filesystem unless a test mounts another.
class DeploymentTest : public ::testing::Test {
 protected:
  // The sample release holds one of each kind of entry a clone has to reproduce: files with and
  // without the execute bit, a link inside the tree, a link that leaves it, nested folders without
  // files, and the version file.
  void SetUp() override {
    WriteFile(Old("a.txt"), "a");
    WriteFileWithMode(Old("bin/tool"), "#!/bin/sh\n", 0755);
    WriteFileWithMode(Old("bin/plain"), "plain", 0644);
    WriteFile(Old("lib/libx.so.1"), "x1");
    // The target is relative to lib/, so in a clone the same text leads to the clone's own library
    // and not back into the old tree.
    ASSERT_EQ(symlink("libx.so.1", Old("lib/libx.so").c_str()), 0);
    // This target climbs out of the component and out of the temporary folder. Code that followed
    // links rather than remaking them would leave the tree here, and Listing shows the difference
    // since it compares the link's text.
    ASSERT_EQ(symlink("../../outside", Old("away").c_str()), 0);
    // A walk that looked at files alone would lose these two folders. The inner one also makes
    // "empty" a folder that rmdir refuses, which AFailedOperationLeavesTheFolderAndNoNewTree
    // depends on.
    fs::create_directories(Old("empty/deeper"));
    WriteFile(Old(".version"), "1.0");
  }

  // Without a name the result has no trailing slash, so that a test can append to it: Old() +
  // ".old" names the sibling where the fallback switch parks a tree, while Old("a.txt") names a
  // file inside the component.
  std::string Old(const std::string& name = "") const {
    return temp_ / ("component" + (name.empty() ? "" : "/" + name));
  }
  // The ".new" suffix is spelled out here instead of being taken from new_tree_of, so a change of
  // the naming there makes these tests fail.
  std::string New(const std::string& name = "") const {
    return temp_ / ("component.new" + (name.empty() ? "" : "/" + name));
  }
  path Folder() const { return path::fromUnixyPath(Old()); }
  // Staging shares a parent with the component, so a staged file can be linked or renamed into the
  // new tree and keep its inode. The tests tell a move from a copy by that inode.
  std::string Staged(const std::string& name) const { return temp_ / ("staging/" + name); }

  // The entries below `folder` by relative name, with their kind, mode,
  // link target and content.
  static std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> entries;
    // The iterator does not descend into links to folders by default, so a link gives one entry
    // and the walk cannot leave the tree through it.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = fs::relative(entry.path(), folder).string();
      const struct stat st = Lstat(entry.path().string());
      // std::to_string prints the permission bits in decimal, and expected lines must do the same:
      // 0644 appears as 420, 0755 as 493 and a link's 0777 as 511. For example, a.txt with mode
      // 0644 gives "a.txt 420 = a".
      std::string line = name + " " + std::to_string(st.st_mode & 0777);
      if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(entry.path()).string();
      if (S_ISREG(st.st_mode)) line += " = " + ReadFile(entry.path().string());
      if (S_ISDIR(st.st_mode)) line += " /";
      entries.push_back(line);
    }
    // Directory iteration has no specified order. Without the sort, two equal trees could give
    // different lists.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // Begins `deploy` and applies every operation of its plan `solution`.
  static void BeginAndApply(deployment& deploy, const update_solution& solution) {
    // ASSERT macros return from this helper and not from the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on to finish() with a half-applied tree.
    // The first failing operation ends the loop.
    ASSERT_TRUE(deploy.begin());
    for (const update_operation& op : solution.operations) {
      std::error_code ec;
      deploy.apply(op, ec);
      ASSERT_FALSE(ec) << op.second_path.toUnixyPath() << ": " << ec.message();
    }
  }

  // Deploys on `fs`, all the way, the plan that deletes a.txt.
  void DeployDeletionOfA(const filesystem::base_filesystem& fs) {
    // The plan is declared before the deployment, which keeps a reference to its operations.
    // Locals are destroyed in reverse order, so the plan is still there when the deployment's
    // destructor runs.
    update_solution solution;
    solution.operations = {update_operation::DeleteFile(path::fromUnixyPath("a.txt"))};
    deployment deploy(fs, Folder(), solution, {}, log_);
    ASSERT_TRUE(deploy.begin());
    std::error_code ec;
    deploy.apply(solution.operations[0], ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(deploy.finish());
  }

  // Must stay declared before log_, whose initializer builds its file name from temp_. The reverse
  // order of destruction also closes the log before the folder object goes.
  TempDir temp_;
  filesystem::LogFile log_{path::fromUnixyPath(temp_ / "log.txt"), false, false};
};

// Runs the same clone twice, once through hard links and once through the portable walk that has
// to copy. The listings must match either way, while the inodes must match in the first pass and
// differ in the second.
TEST_F(DeploymentTest, CloneSharesEveryFileAndRemakesLinksAndFolders) {
  filesystem::posix_filesystem posix;
  limited_filesystem no_links;
  no_links.links = false;
  const filesystem::base_filesystem* const filesystems[] = {&posix, &no_links};
  for (const filesystem::base_filesystem* fs : filesystems) {
    const bool linked = fs == &posix;
    SCOPED_TRACE(linked ? "with hard links" : "without hard links");
    // clone_tree refuses a target that exists, so the tree made by the first pass has to go before
    // the second.
    fs::remove_all(New());
    std::error_code ec;
    ASSERT_TRUE(fs->clone_tree(Folder(), path::fromUnixyPath(New()), ec)) << ec.message();
    EXPECT_EQ(Listing(New()), Listing(Old()));
    for (const char* file : {"a.txt", "bin/tool", "bin/plain", "lib/libx.so.1", ".version"}) {
      SCOPED_TRACE(file);
      // Comparing the equality with `linked` checks both directions in one line: a copy where a
      // link was possible fails the test, and so does a shared inode where links are switched off.
      EXPECT_EQ(Lstat(New(file)).st_ino == Lstat(Old(file)).st_ino, linked);
    }
    EXPECT_TRUE(Executable(New("bin/tool")));
    EXPECT_FALSE(Executable(New("bin/plain")));
    EXPECT_TRUE(S_ISLNK(Lstat(New("lib/libx.so")).st_mode));
  }
}

TEST_F(DeploymentTest, CloneRefusesATreeThatIsAlreadyThere) {
  // A local named `fs` does not get in the way of the namespace alias: a name before `::` is
  // looked up among namespaces and types only. So `fs.clone_tree` means the object and
  // `fs::create_directories` the standard library, here and in the tests below.
  filesystem::posix_filesystem fs;
  fs::create_directories(New());
  std::error_code ec;
  // A clone never merges into an existing folder, even an empty one like this. background_clone
  // relies on the refusal to leave alone a tree that was there first.
  EXPECT_FALSE(fs.clone_tree(Folder(), path::fromUnixyPath(New()), ec));
  EXPECT_EQ(ec.value(), EEXIST);
}

// A vfat image, where the system refuses hard links and links altogether.
TEST_F(DeploymentTest, CloneCopiesOnAFilesystemWithoutHardLinks) {
  const std::string image = temp_ / "vfat.img";
  const std::string mount_point = temp_ / "vfat";
  fs::create_directories(mount_point);
  const std::string make =
      "truncate -s 8M " + image + " && mkfs.vfat " + image + " >/dev/null 2>&1";
  // The conditions run from left to right and stop at the first that holds, so mkfs and mount are
  // tried by root alone, and the mount only once the image was made. Any failure skips the test
  // rather than failing it.
  if (geteuid() != 0 || std::system(make.c_str()) != 0 ||
      std::system(("mount -o loop " + image + " " + mount_point + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no vfat image can be mounted here";
  const std::string folder = mount_point + "/component";
  WriteFile(folder + "/a.txt", "a");
  WriteFile(folder + "/dir/b.txt", "b");
  fs::create_directories(folder + "/empty");
  filesystem::posix_filesystem posix;
  std::error_code ec;
  // The result is kept and not asserted yet, because a failed ASSERT would return at once and
  // leave the image mounted inside the temporary folder.
  const bool cloned =
      posix.clone_tree(path::fromUnixyPath(folder), path::fromUnixyPath(folder + ".new"), ec);
  // Listings and inodes have to be read while the image is mounted. After the umount below, these
  // names no longer exist under the mount point.
  const std::vector<std::string> before = Listing(folder), after = Listing(folder + ".new");
  const ino_t original = Lstat(folder + "/a.txt").st_ino,
              copy = Lstat(folder + ".new/a.txt").st_ino;
  EXPECT_EQ(umount(mount_point.c_str()), 0);
  ASSERT_TRUE(cloned) << ec.message();
  EXPECT_EQ(after, before);
  EXPECT_NE(copy, original);
}

TEST_F(DeploymentTest, OperationsGoToTheNewTreeAndNeverWriteTheOldInodes) {
  WriteFile(Staged("once"), "new a");
  WriteFile(Staged("twice"), "shared");
  // The inode is noted now because the staged name is gone after the move. Finding the same number
  // at the target later proves that the file was moved and not rewritten.
  const ino_t moved = Lstat(Staged("once")).st_ino;
  update_solution solution;
  // Deletions come first, then folders, copies, links and modes, so a.txt is deleted and then
  // copied anew. The last argument of CopyFile and SetPermissions is the execute bit: 1 sets it
  // and 0 clears it. bin/plain lacks it already, so its operation has nothing to change.
  solution.operations = {
      update_operation::DeleteFile(path::fromUnixyPath("a.txt")),
      update_operation::DeleteFile(path::fromUnixyPath(".version")),
      update_operation::Rmdir(path::fromUnixyPath("empty/deeper")),
      update_operation::Mkdir(path::fromUnixyPath("data")),
      update_operation::CopyFile(path::fromUnixyPath(Staged("once")), path::fromUnixyPath("a.txt"),
                                 1),
      update_operation::CopyFile(path::fromUnixyPath(Staged("twice")),
                                 path::fromUnixyPath("data/one"), 0),
      update_operation::CopyFile(path::fromUnixyPath(Staged("twice")),
                                 path::fromUnixyPath("data/two"), 0),
      update_operation::Mklink(path::fromUnixyPath("data/link"), path::fromUnixyPath("one")),
      update_operation::SetPermissions(path::fromUnixyPath("bin/tool"), 0),
      update_operation::SetPermissions(path::fromUnixyPath("bin/plain"), 0),
  };
  const std::vector<std::string> old_listing = Listing(Old());
  const ino_t tool = Lstat(Old("bin/tool")).st_ino, plain = Lstat(Old("bin/plain")).st_ino;
  filesystem::posix_filesystem fs;
  deployment_options options;
  std::string version_seen;
  // The hook runs inside finish(), not in apply(). Writing the version in it is harmless to the
  // old release because the plan deleted .version from the new tree: the write makes a new file
  // instead of going through the hard link both trees shared.
  options.before_switch = [&](const path& tree) {
    // Until the switch the folder keeps its own version.
    version_seen = ReadFile(Old(".version"));
    WriteFile((tree / ".version").toUnixyPath(), "2.0");
    return true;
  };
  deployment deploy(fs, Folder(), solution, options, log_);
  ASSERT_NO_FATAL_FAILURE(BeginAndApply(deploy, solution));
  // Checked before finish(), while both trees exist. Cloned files share inodes with the old tree,
  // so a write or chmod made through the new name would show up in this listing as changed content
  // or mode.
  EXPECT_EQ(Listing(Old()), old_listing);
  // A file used once is moved, one used twice is copied; a mode change of a
  // shared file gets a file of its own, a mode already right keeps it.
  EXPECT_EQ(Lstat(New("a.txt")).st_ino, moved);
  EXPECT_FALSE(fs::exists(Staged("once")));
  EXPECT_EQ(ReadFile(Staged("twice")), "shared");
  EXPECT_NE(Lstat(New("bin/tool")).st_ino, tool);
  EXPECT_TRUE(Executable(Old("bin/tool")));
  // The same inode shows that a mode which is already right costs no copy. bin/tool above, whose
  // mode did change, had to get a file of its own.
  EXPECT_EQ(Lstat(New("bin/plain")).st_ino, plain);

  ASSERT_TRUE(deploy.finish());
  EXPECT_EQ(version_seen, "1.0");
  EXPECT_FALSE(fs::exists(New()));
  EXPECT_EQ(ReadFile(Old(".version")), "2.0");
  EXPECT_EQ(ReadFile(Old("a.txt")), "new a");
  EXPECT_TRUE(Executable(Old("a.txt")));
  EXPECT_FALSE(Executable(Old("bin/tool")));
  EXPECT_EQ(ReadFile(Old("data/two")), "shared");
  EXPECT_EQ(fs::read_symlink(Old("data/link")), "one");
  EXPECT_FALSE(fs::exists(Old("empty/deeper")));
  // The operations log as they would on the folder itself.
  const std::string log = ReadFile(temp_ / "log.txt");
  // The line names the component's own path although the file was written under component.new, so
  // the log reads the same whichever tree the work went to.
  EXPECT_THAT(log,
              HasSubstr("CopyFile(" + Staged("once") + ", " + Old("a.txt") + ", executable)\n"));
  EXPECT_THAT(log, HasSubstr("SetPermissions(" + Old("bin/tool") + ", not executable)\n"));
  EXPECT_THAT(log, HasSubstr("Mklink(" + Old("data/link") + ", one)\n"));
}

// A component's many copies come one after the other in a plan; they are
// carried out several at once, with and without hard links, and still log
// and report in list order.
TEST_F(DeploymentTest, ALongRunOfCopiesLandsWholeAndLogsInListOrder) {
  filesystem::posix_filesystem posix;
  limited_filesystem no_links;
  no_links.links = false;
  const filesystem::base_filesystem* const filesystems[] = {&posix, &no_links};
  for (const filesystem::base_filesystem* fs : filesystems) {
    SCOPED_TRACE(fs == &posix ? "with hard links" : "without hard links");
    // Leftovers of the first pass go, because the check further down expects the staging folder to
    // hold the shared file and nothing else.
    fs::remove_all(temp_ / "staging");
    update_solution solution;
    std::vector<std::string> expected;  // the listing of the new files
    std::vector<std::string> lines;     // the CopyFile lines, in order
    std::map<std::string, ino_t> staged_inodes;
    for (int d = 0; d < 4; ++d) {
      const std::string folder = "d" + std::to_string(d);
      solution.operations.push_back(update_operation::Mkdir(path::fromUnixyPath(folder)));
      expected.push_back(folder + " " + std::to_string(0755) + " /");
    }
    WriteFile(Staged("shared"), "shared");
    // Targets are spread over four folders, every third file is executable, and the six with i =
    // 7, 57, 107, 157, 207 and 257 read the same staged file. For i = 57 that gives d1/f57 with
    // mode 0755, while f7 has 0644, so copies of one source also need different modes and cannot
    // share an inode.
    for (int i = 0; i < 300; ++i) {
      const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
      const bool shared = i % 50 == 7;
      const std::string staged = shared ? "shared" : "s" + std::to_string(i);
      if (!shared) {
        WriteFile(Staged(staged), "content " + std::to_string(i));
        staged_inodes[name] = Lstat(Staged(staged)).st_ino;
      }
      const int executable = i % 3 == 0 ? 1 : 0;
      solution.operations.push_back(update_operation::CopyFile(
          path::fromUnixyPath(Staged(staged)), path::fromUnixyPath(name), executable));
      expected.push_back(name + " " + std::to_string(executable ? 0755 : 0644) + " = " +
                         (shared ? "shared" : "content " + std::to_string(i)));
      // `lines` keeps the plan's order and is never sorted, unlike `expected`. It is what proves
      // that results are logged in list order although several threads do the copying.
      lines.push_back("CopyFile(" + Staged(staged) + ", " + Old(name) +
                      (executable ? ", executable" : "") + ")");
    }
    // One that replaces a file of the old release, which a link cannot.
    WriteFile(Staged("new-a"), "new a");
    // No DeleteFile comes before this copy, so the new tree still holds an a.txt cloned from the
    // old one. The copy has to replace that name without writing to the inode, which the two a.txt
    // checks below confirm.
    solution.operations.push_back(update_operation::CopyFile(path::fromUnixyPath(Staged("new-a")),
                                                             path::fromUnixyPath("a.txt"), 0));
    lines.push_back("CopyFile(" + Staged("new-a") + ", " + Old("a.txt") + ")");
    solution.operations.push_back(
        update_operation::SetPermissions(path::fromUnixyPath("bin/plain"), 1));

    fs::remove_all(New());
    const std::string log_name = temp_ / "copies.txt";
    filesystem::LogFile log(path::fromUnixyPath(log_name), false, false);
    deployment deploy(*fs, Folder(), solution, {}, log);
    ASSERT_TRUE(deploy.begin());
    for (const update_operation& op : solution.operations) {
      std::error_code ec;
      deploy.apply(op, ec);
      ASSERT_FALSE(ec) << op.second_path.toUnixyPath() << ": " << ec.message();
    }
    std::vector<std::string> listing;
    for (const std::string& entry : Listing(New())) {
      // rfind with position 0 tests for a prefix. It keeps d0 to d3 and what lies in them; none of
      // the entries made by SetUp begins with "d".
      if (entry.rfind("d", 0) == 0) listing.push_back(entry);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing, expected);
    // The inodes must match in both passes, so a staged file read once is moved even where hard
    // links are refused. The shared file is not in this map, as its six readers each need a copy.
    for (const auto& [name, inode] : staged_inodes) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Lstat(New(name)).st_ino, inode);
    }
    // Moved files leave the staging folder; the shared one is still read.
    EXPECT_EQ(Listing(temp_ / "staging"),
              std::vector<std::string>{"shared " + std::to_string(0644) + " = shared"});
    EXPECT_EQ(ReadFile(New("a.txt")), "new a");
    EXPECT_EQ(ReadFile(Old("a.txt")), "a");
    EXPECT_TRUE(Executable(New("bin/plain")));
    std::vector<std::string> logged;
    std::istringstream log_text(ReadFile(log_name));
    for (std::string line; std::getline(log_text, line);) {
      if (line.rfind("CopyFile(", 0) == 0) logged.push_back(line);
    }
    EXPECT_EQ(logged, lines);
    // The tree is dropped rather than switched in, so that the second pass starts from the same
    // unchanged component.
    deploy.abandon();
  }
}

// A copy that fails in the middle of a long run fails at its own place in
// the list, and the tree the copies went to goes.
TEST_F(DeploymentTest, ACopyThatFailsInALongRunStopsThereAndLeavesTheFolder) {
  update_solution solution;
  solution.operations.push_back(update_operation::Mkdir(path::fromUnixyPath("data")));
  for (int i = 0; i < 200; ++i) {
    const std::string staged = Staged("s" + std::to_string(i));
    // Number 120 is never written to staging, so its copy fails with ENOENT while copies around it
    // may already be running or done.
    if (i != 120) WriteFile(staged, std::to_string(i));
    solution.operations.push_back(update_operation::CopyFile(
        path::fromUnixyPath(staged), path::fromUnixyPath("data/f" + std::to_string(i)), 0));
  }
  const std::vector<std::string> before = Listing(Old());
  filesystem::posix_filesystem fs;
  deployment deploy(fs, Folder(), solution, {}, log_);
  ASSERT_TRUE(deploy.begin());
  // Zero is a value the failure cannot have, since operation 0 is the Mkdir. If no copy failed,
  // the comparison with 121 below would catch it.
  std::size_t failed_at = 0;
  for (std::size_t k = 0; k < solution.operations.size(); ++k) {
    std::error_code ec;
    deploy.apply(solution.operations[k], ec);
    if (ec) {
      EXPECT_EQ(ec.value(), ENOENT);
      failed_at = k;
      break;
    }
  }
  // The Mkdir takes index 0, so copy i sits at index i + 1 and the missing s120 must be reported
  // at 121.
  EXPECT_EQ(failed_at, 121u);
  deploy.abandon();
  EXPECT_EQ(Listing(Old()), before);
  EXPECT_FALSE(fs::exists(New()));
  const std::string log = ReadFile(temp_ / "log.txt");
  EXPECT_THAT(log, HasSubstr("CopyFile(" + Staged("s120") + ", " + Old("data/f120") + ")\n"));
  // A thread may well have copied f121 ahead of time, yet its line must not appear: logging
  // happens in apply(), and the loop stopped at the failure before it.
  EXPECT_EQ(log.find("data/f121"), std::string::npos);
}

// Begun before the downloads, a new tree gets the operations before the
// copies at once, and each copy once every download of its staged file has
// ended (a file found staged at once). Until every download is checked a
// staged file is only linked: a run that fails then leaves each one whole
// where it was, and nothing is logged before apply().
TEST_F(DeploymentTest, BegunEarlyEachCopyWaitsForItsStagedFileAndAFailureKeepsThemAll) {
  const auto at = [](const std::string& name) { return path::fromUnixyPath(name); };
  // The copies happen on other threads, so the test polls for their effect with a generous limit.
  // The wait ends as soon as the name shows up; the full minute passes only when something is
  // wrong.
  const auto appears = [](const std::string& name) {
    return velkor::testing::WaitUntil([&] { return fs::exists(name); }, std::chrono::minutes(1));
  };
  update_solution solution;
  // The first three operations precede the first CopyFile and are applied early, and the five
  // copies follow as their files arrive. The Mklink and SetPermissions come after the run of
  // copies and wait for apply().
  solution.operations = {
      update_operation::DeleteFile(at("a.txt")),
      update_operation::Rmdir(at("empty/deeper")),
      update_operation::Mkdir(at("data")),
      update_operation::CopyFile(at(Staged("found")), at("data/found"), 0),
      update_operation::CopyFile(at(Staged("once")), at("a.txt"), 1),
      update_operation::CopyFile(at(Staged("twice")), at("data/one"), 0),
      update_operation::CopyFile(at(Staged("twice")), at("data/two"), 0),
      update_operation::CopyFile(at(Staged("late")), at("data/late"), 0),
      update_operation::Mklink(at("data/link"), at("one")),
      update_operation::SetPermissions(at("bin/tool"), 0),
  };
  const file_entry file;
  const source_entry source;
  // Two downloads write "late", one after the other.
  for (const char* name : {"once", "twice", "late", "late", "found"})
    solution.downloads.emplace_back(file, source, at(Staged(name)));
  // One flag per download, in the same order as solution.downloads. The fifth, "found", is already
  // staged, so no staged_ready call is needed for it.
  const std::vector<bool> staged = {false, false, false, false, true};
  WriteFile(Staged("found"), "found");
  const std::vector<std::string> old_listing = Listing(Old());
  const std::string log_name = temp_ / "log.txt";
  filesystem::posix_filesystem fs;
  // The failing pass comes first because it must leave the component and its staged "found"
  // untouched. The successful one switches in a new release, after which the starting state would
  // be gone.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "a download fails" : "every download ends well");
    for (const char* name : {"once", "twice", "late"}) fs::remove(Staged(name));
    deployment deploy(fs, Folder(), solution, {}, log_);
    deploy.begin_early(nullptr, solution.downloads, staged);
    // Copies start after the operations before them, so once this file is seen, the deletion of
    // a.txt and the Rmdir have been done. That is why the two absence checks below need no wait.
    ASSERT_TRUE(appears(New("data/found")));
    // Equal inodes under two existing names mean the file was linked. The staged name has to stay
    // until the downloads are checked, in case the run fails.
    EXPECT_EQ(Lstat(New("data/found")).st_ino, Lstat(Staged("found")).st_ino);
    EXPECT_FALSE(fs::exists(New("a.txt")));
    EXPECT_FALSE(fs::exists(New("empty/deeper")));

    WriteFile(Staged("once"), "new a");
    deploy.staged_ready(at(Staged("once")));
    ASSERT_TRUE(appears(New("a.txt")));
    EXPECT_EQ(Lstat(New("a.txt")).st_ino, Lstat(Staged("once")).st_ino);
    // There is no wait between the file's appearance and this check, so the mode must be set
    // before the file gets its final name.
    EXPECT_TRUE(Executable(New("a.txt")));
    // The first of two downloads of a file does not let its copy go: the
    // one copy thread of so short a run takes what is ready in turn.
    WriteFile(Staged("late"), "late");
    deploy.staged_ready(at(Staged("late")));
    WriteFile(Staged("twice"), "shared");
    deploy.staged_ready(at(Staged("twice")));
    ASSERT_TRUE(appears(New("data/two")));
    EXPECT_FALSE(fs::exists(New("data/late")));
    // Each operation line contains an opening parenthesis, so a log without one shows that none
    // was written, although the deletion and several copies are already in the new tree.
    EXPECT_THAT(ReadFile(log_name), Not(HasSubstr("(")));

    if (fails) {
      // Called without begin(), as in a run whose download failed. It has to stop the early
      // threads and then remove the tree they were filling.
      deploy.abandon();
      EXPECT_FALSE(fs::exists(New()));
      EXPECT_EQ(Listing(Old()), old_listing);
      for (const char* name : {"found", "once", "twice", "late"}) {
        SCOPED_TRACE(name);
        // A link count of 1 means that the staged name survived and that the second name in the
        // new tree is gone.
        EXPECT_EQ(Lstat(Staged(name)).st_nlink, 1u);
      }
      EXPECT_EQ(ReadFile(Staged("once")), "new a");
      continue;
    }
    deploy.staged_ready(at(Staged("late")));
    ASSERT_TRUE(appears(New("data/late")));
    deploy.downloads_checked();
    ASSERT_NO_FATAL_FAILURE(BeginAndApply(deploy, solution));
    // Checked, a staged file read once goes: its content is in the tree.
    deploy.settle();
    for (const char* name : {"found", "once", "late"}) EXPECT_FALSE(fs::exists(Staged(name)));
    EXPECT_EQ(ReadFile(Staged("twice")), "shared");
    // A mode change of a file shared with the old tree still gets a file
    // of its own.
    EXPECT_NE(Lstat(New("bin/tool")).st_ino, Lstat(Old("bin/tool")).st_ino);
    EXPECT_EQ(Listing(Old()), old_listing);
    ASSERT_TRUE(deploy.finish());
    EXPECT_FALSE(Executable(Old("bin/tool")));
    EXPECT_EQ(ReadFile(Old("a.txt")), "new a");
    EXPECT_EQ(ReadFile(Old("data/one")), "shared");
    EXPECT_EQ(ReadFile(Old("data/two")), "shared");
    EXPECT_EQ(ReadFile(Old("data/late")), "late");
    EXPECT_EQ(ReadFile(Old("data/found")), "found");
    EXPECT_EQ(fs::read_symlink(Old("data/link")), "one");
    EXPECT_FALSE(fs::exists(Old("empty/deeper")));
    // Every line, once, in the plan's order.
    const std::string log = ReadFile(log_name);
    // `last` holds where the previous line was found, so each line must come no earlier than the
    // one before it. Equal results from find and rfind mean that the line occurs exactly once,
    // early work included.
    std::size_t last = 0;
    for (const std::string& line :
         {"DeleteFile(" + Old("a.txt") + ")\n", "Rmdir(" + Old("empty/deeper") + ")\n",
          "Mkdir(" + Old("data") + ")\n",
          "CopyFile(" + Staged("found") + ", " + Old("data/found") + ")\n",
          "CopyFile(" + Staged("once") + ", " + Old("a.txt") + ", executable)\n",
          "CopyFile(" + Staged("twice") + ", " + Old("data/one") + ")\n",
          "CopyFile(" + Staged("twice") + ", " + Old("data/two") + ")\n",
          "CopyFile(" + Staged("late") + ", " + Old("data/late") + ")\n",
          "Mklink(" + Old("data/link") + ", one)\n",
          "SetPermissions(" + Old("bin/tool") + ", not executable)\n"}) {
      const std::size_t found = log.find(line);
      ASSERT_NE(found, std::string::npos) << line;
      EXPECT_GE(found, last) << line;
      EXPECT_EQ(log.rfind(line), found) << line;
      last = found;
    }
  }
}

TEST_F(DeploymentTest, AFailedOperationLeavesTheFolderAndNoNewTree) {
  update_solution solution;
  solution.operations = {update_operation::DeleteFile(path::fromUnixyPath("a.txt")),
                         update_operation::Rmdir(path::fromUnixyPath("empty"))};
  const std::vector<std::string> before = Listing(Old());
  filesystem::posix_filesystem fs;
  deployment deploy(fs, Folder(), solution, {}, log_);
  ASSERT_TRUE(deploy.begin());
  std::error_code ec;
  deploy.apply(solution.operations[0], ec);
  ASSERT_FALSE(ec);
  // "empty" still contains "deeper", hence ENOTEMPTY. The deletion of a.txt before it had
  // succeeded, so the unchanged listing below shows that it touched the new tree alone.
  deploy.apply(solution.operations[1], ec);
  EXPECT_EQ(ec.value(), ENOTEMPTY);
  deploy.abandon();
  EXPECT_EQ(Listing(Old()), before);
  EXPECT_FALSE(fs::exists(New()));
}

TEST_F(DeploymentTest, WithoutTheExchangeTwoRenamesSwitchTheTrees) {
  // `refusal` keeps its default EINVAL, which selects the two renames. finish() must then also
  // remove the old release from component.old, where the first rename parked it.
  limited_filesystem fs;
  fs.exchanges = false;
  ASSERT_NO_FATAL_FAILURE(DeployDeletionOfA(fs));
  EXPECT_FALSE(fs::exists(Old("a.txt")));
  EXPECT_TRUE(fs::exists(Old("bin/tool")));
  EXPECT_FALSE(fs::exists(New()));
  EXPECT_FALSE(fs::exists(temp_ / "component.old"));
}

// A switch refused as a mount point's is (a bind mount the look before the
// plan cannot see on older kernels): the plan is carried out in the folder
// from the complete new tree, the version recorded last.
TEST_F(DeploymentTest, ASwitchRefusedAsAMountPointsIsDoneInPlaceFromTheNewTree) {
  for (const int refusal : {EBUSY, EXDEV}) {
    SCOPED_TRACE(refusal);
    // The fixture's tree is replaced by a smaller one, so that the whole result can be listed
    // below, and the second pass does not start from what the first one updated.
    fs::remove_all(Old());
    WriteFile(Old("a.txt"), "a");
    WriteFileWithMode(Old("bin/tool"), "#!/bin/sh\n", 0755);
    WriteFile(Old("gone.txt"), "gone");
    WriteFile(Old(".version"), "1.0");
    WriteFile(Staged("new"), "new a");
    limited_filesystem fs;
    fs.exchanges = false;
    fs.refusal = refusal;
    update_solution solution;
    solution.operations = {
        update_operation::DeleteFile(path::fromUnixyPath("gone.txt")),
        update_operation::DeleteFile(path::fromUnixyPath(".version")),
        update_operation::Mkdir(path::fromUnixyPath("data")),
        update_operation::CopyFile(path::fromUnixyPath(Staged("new")), path::fromUnixyPath("a.txt"),
                                   1),
        update_operation::Mklink(path::fromUnixyPath("data/link"),
                                 path::fromUnixyPath("../elsewhere")),
        update_operation::SetPermissions(path::fromUnixyPath("bin/tool"), 0),
    };
    deployment_options options;
    std::vector<std::string> versions_written;
    // The hook is called twice in this case: once with the complete new tree before the refused
    // switch, and once with the component itself after the plan was carried out there. The
    // recorded paths check both calls and their order.
    options.before_switch = [&](const path& tree) {
      versions_written.push_back(tree.toUnixyPath());
      WriteFile((tree / ".version").toUnixyPath(), "2.0");
      return true;
    };
    deployment deploy(fs, Folder(), solution, options, log_);
    ASSERT_NO_FATAL_FAILURE(BeginAndApply(deploy, solution));
    ASSERT_TRUE(deploy.finish());
    EXPECT_THAT(versions_written, ::testing::ElementsAre(New(), Old()));
    // The modes are in decimal, as Listing prints them: 420 is 0644, 493 is 0755 and 511 is 0777.
    // a.txt has its new content although the staged file had one reader and could be moved away:
    // the second round takes its copies from component.new.
    EXPECT_THAT(Listing(Old()),
                ::testing::ElementsAre(".version 420 = 2.0", "a.txt 493 = new a", "bin 493 /",
                                       "bin/tool 420 = #!/bin/sh\n", "data 493 /",
                                       "data/link 511 -> ../elsewhere"));
    EXPECT_FALSE(fs::exists(New()));
    EXPECT_THAT(ReadFile(temp_ / "log.txt"),
                HasSubstr(Old() + " cannot be switched for a new tree (" + std::strerror(refusal) +
                          "): it is updated in place from " + New()));
  }
}

TEST_F(DeploymentTest, ExchangeSwapsTwoFolders) {
  filesystem::posix_filesystem fs;
  // This tree is deliberately not a clone. Having different files on each side makes it plain
  // which tree ended up where.
  WriteFile(New("only-new"), "n");
  path old_tree;
  std::error_code ec;
  ASSERT_TRUE(switch_trees(fs, Folder(), path::fromUnixyPath(New()), old_tree, ec)) << ec.message();
  // One exchange leaves the old release under the replacement's name, so the caller learns from
  // old_tree which folder to remove. After the two renames it would be component.old instead.
  EXPECT_EQ(old_tree, path::fromUnixyPath(New()));
  EXPECT_EQ(ReadFile(Old("only-new")), "n");
  EXPECT_EQ(ReadFile(New("a.txt")), "a");
}

// What a crash leaves at each step, and what the next run makes of it.
TEST_F(DeploymentTest, LeftoversOfACrashAreCleanedUp) {
  // The three flags say which of component, component.new and component.old exist when the next
  // run starts.
  struct Case {
    const char* name;
    bool folder, new_tree, old_tree;
  };
  const Case cases[] = {
      {"while cloning or applying, or just after an exchange", true, true, false},
      {"between the two renames of the fallback", false, true, true},
      {"after the fallback's second rename", true, false, true},
  };
  filesystem::posix_filesystem fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Old());
    fs::remove_all(New());
    fs::remove_all(temp_ / "component.old");
    // The release to keep is in the component when that exists, and otherwise in component.old.
    // kept.txt marks it, so finding the file in the component afterwards proves that the right
    // tree won.
    const std::string release = c.folder ? Old() : temp_ / "component.old";
    WriteFile(release + "/kept.txt", "the release");
    // With both folders present the switch had completed, so component.old is stale. It must be
    // removed and not renamed over the component.
    if (c.folder && c.old_tree) WriteFile(temp_ / "component.old/stale.txt", "x");
    if (c.new_tree) WriteFile(New("half/done.txt"), "partial");
    ASSERT_TRUE(recover_interrupted_deployment(fs, Folder(), log_));
    EXPECT_EQ(ReadFile(Old("kept.txt")), "the release");
    EXPECT_FALSE(fs::exists(New()));
    EXPECT_FALSE(fs::exists(temp_ / "component.old"));
  }
  EXPECT_THAT(ReadFile(temp_ / "log.txt"),
              HasSubstr("Restoring " + Old() + " from " + Old() + ".old\n"));
}

// Where each kind of component folder is updated, and which links are
// refused because someone else could change what they lead to.
TEST_F(DeploymentTest, ALinkedComponentIsUpdatedWhereItLeadsUnlessOthersCanChangeThat) {
  // `located` is the expected folder relative to the case's work folder; null means that
  // locate_component must refuse. `refusal` is then a piece of the log line to look for.
  struct Case {
    const char* name;
    std::function<void(const std::string& work)> make;  // `work`/linked and what it leads to
    const char* located;                                // below `work`; null: refused
    const char* refusal;
  };
  const passwd* nobody = getpwnam("nobody");
  // chmod follows the creation because the umask would otherwise cut 0777 down, and the folder
  // meant to be writable by others would not be.
  const auto folder = [](const std::string& name, mode_t mode) {
    fs::create_directories(name);
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"a folder", [&](const std::string& w) { folder(w + "/linked", 0755); }, "linked", nullptr},
      {"a link to a folder",
       [&](const std::string& w) {
         folder(w + "/disk/runtime", 0755);
         fs::create_symlink(w + "/disk/runtime", w + "/linked");
       },
       "disk/runtime", nullptr},
      {"relative links to a link",
       [&](const std::string& w) {
         folder(w + "/disk/runtime", 0755);
         fs::create_symlink("disk/hop", w + "/linked");
         // This target is relative to disk/, where the link lies, and not to the first link's
         // folder. The expected location is a plain disk/runtime, without the "./" or the trailing
         // slash.
         fs::create_symlink("./runtime/", w + "/disk/hop");
       },
       "disk/runtime", nullptr},
      {"a link to nothing yet",
       [&](const std::string& w) {
         folder(w + "/disk", 0755);
         fs::create_symlink("disk/runtime", w + "/linked");
       },
       "disk/runtime", nullptr},
      {"a link to a file",
       [&](const std::string& w) {
         WriteFile(w + "/disk/runtime", "");
         fs::create_symlink("disk/runtime", w + "/linked");
       },
       nullptr, "/disk/runtime\", which is not a folder."},
      {"a cycle of links",
       [&](const std::string& w) {
         fs::create_symlink("other", w + "/linked");
         fs::create_symlink("linked", w + "/other");
       },
       nullptr, "\" is a link that cannot be followed: "},
      {"a link to a folder others can write to",
       [&](const std::string& w) {
         folder(w + "/disk/runtime", 0777);
         fs::create_symlink("disk/runtime", w + "/linked");
       },
       nullptr, "/disk/runtime\", and other users can write to \""},
      {"a link into a folder others can write to",
       [&](const std::string& w) {
         folder(w + "/disk/runtime", 0755);
         // A sticky folder such as /tmp is refused too: others can still create names in it, and
         // the new tree would be made there.
         ASSERT_EQ(chmod((w + "/disk").c_str(), 01777), 0);
         fs::create_symlink("disk/runtime", w + "/linked");
       },
       nullptr, "Fix it with: chmod go-w '"},
      {"a link to another user's folder",
       [&](const std::string& w) {
         folder(w + "/disk/runtime", 0755);
         ASSERT_EQ(chown((w + "/disk/runtime").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         fs::create_symlink("disk/runtime", w + "/linked");
       },
       nullptr, "/disk/runtime\" belongs to another user. Link to a folder of your own"},
  };
  filesystem::posix_filesystem fs;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a folder to another user, and getpwnam returns null when there is no such
    // account. Skipping the row before make() runs also keeps its lambda from dereferencing that
    // null.
    if (c.name == std::string("a link to another user's folder") &&
        (geteuid() != 0 || nobody == nullptr))
      continue;
    const std::string work = temp_ / ("case-" + std::to_string(++row));
    folder(work, 0755);
    c.make(work);
    // Each case logs to a file of its own, so a message from an earlier case cannot satisfy this
    // one's check.
    const std::string log_name = work + ".log";
    filesystem::LogFile log(path::fromUnixyPath(log_name), false, false);
    component_location location;
    const bool located = locate_component(fs, path::fromUnixyPath(work + "/linked"), location, log);
    const std::string logged = ReadFile(log_name);
    EXPECT_EQ(located, c.located != nullptr) << logged;
    EXPECT_FALSE(location.mount_point);
    if (c.located != nullptr) {
      EXPECT_EQ(location.folder.toUnixyPath(), work + "/" + c.located);
    } else {
      EXPECT_THAT(logged, HasSubstr(c.refusal));
      EXPECT_THAT(logged, HasSubstr("\"" + work + "/linked\""));
    }
  }
}

// A mount point, of another filesystem or a bind mount of this one, cannot
// be exchanged: it is found before anything is planned, and said once.
TEST_F(DeploymentTest, AMountPointIsUpdatedInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string tmpfs = temp_ / "tmpfs", bound = temp_ / "bound";
  fs::create_directories(tmpfs);
  fs::create_directories(bound);
  // The mode matters: a tmpfs is 01777 by default, and locate_component refuses a link to a folder
  // others can write to, so the linked case below would fail.
  if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  // The bind mount shows the component a second time on the same filesystem, so comparing device
  // numbers would not reveal it. Where it is not permitted, the test goes on with the tmpfs alone.
  const bool bind = mount(Old().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The destructor also runs when an ASSERT returns early, and it runs before the fixture's temp_
  // goes. MNT_DETACH takes the mount out of the tree at once, even if something still uses it.
  struct Unmount {
    std::vector<std::string> folders;
    ~Unmount() {
      for (const std::string& folder : folders) umount2(folder.c_str(), MNT_DETACH);
    }
  } unmount{bind ? std::vector<std::string>{tmpfs, bound} : std::vector<std::string>{tmpfs}};
  filesystem::posix_filesystem fs;
  // A copy, because the link added below is to be looked at but must not end up in the list of
  // folders to unmount.
  std::vector<std::string> mounted = unmount.folders;
  fs::create_symlink(tmpfs, temp_ / "linked");
  mounted.push_back(temp_ / "linked");
  for (const std::string& folder : mounted) {
    SCOPED_TRACE(folder);
    component_location location;
    ASSERT_TRUE(locate_component(fs, path::fromUnixyPath(folder), location, log_));
    EXPECT_TRUE(location.mount_point);
  }
  component_location location;
  ASSERT_TRUE(locate_component(fs, Folder(), location, log_));
  EXPECT_FALSE(location.mount_point);
  const std::string logged = ReadFile(temp_ / "log.txt");
  const std::string line = tmpfs + " is a mount point, which cannot be switched for a new tree";
  EXPECT_THAT(logged, HasSubstr(line + ": it is updated in place"));
  // Once for each look, none for the plain folder.
  std::size_t lines = 0;
  // Counts the occurrences in the whole log. With the bind mount three folders were looked at, so
  // three lines are expected, and two without it; the look at the plain component must add none.
  for (std::size_t at = logged.find(" is a mount point"); at != std::string::npos;
       at = logged.find(" is a mount point", at + 1))
    ++lines;
  EXPECT_EQ(lines, mounted.size());
}

// In place, a file the player hard-linked from outside the folder keeps its
// own mode: the one in the folder gets an inode of its own first.
TEST_F(DeploymentTest, InPlaceAModeChangeNeverReachesAFileOutsideThroughAHardLink) {
  const std::string outside = temp_ / "outside.txt";
  WriteFileWithMode(outside, "shared", 0644);
  // A second name for the same inode. A plain chmod on the component's name would change the mode
  // of outside.txt as well.
  ASSERT_EQ(link(outside.c_str(), Old("linked.txt").c_str()), 0);
  filesystem::posix_filesystem fs;
  update_solution solution;
  solution.operations = {update_operation::SetPermissions(path::fromUnixyPath("linked.txt"), 1)};
  deployment_options options;
  options.in_place = true;
  deployment deploy(fs, Folder(), solution, options, log_);
  ASSERT_TRUE(deploy.begin());
  std::error_code ec;
  deploy.apply(solution.operations[0], ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(deploy.finish());
  EXPECT_EQ(Lstat(outside).st_mode & 0777, 0644u);
  // A link count of 1 shows that the name in the component no longer shares this inode: the file
  // was copied and replaced before its mode changed.
  EXPECT_EQ(Lstat(outside).st_nlink, 1u);
  EXPECT_TRUE(Executable(Old("linked.txt")));
  EXPECT_EQ(ReadFile(Old("linked.txt")), "shared");
}

// A filesystem on which one tree cannot be removed, as another user's
// leftover in the player's folder cannot.
class stuck_filesystem final : public filesystem::posix_filesystem {
 public:
  explicit stuck_filesystem(path stuck) : stuck_(std::move(stuck)) {}
  // Refuses the one path given to the constructor and passes on the rest, so trees under other
  // names can still be cleaned up.
  bool remove_tree(const path& p, std::error_code& ec) const override {
    if (!(p == stuck_)) return posix_filesystem::remove_tree(p, ec);
    ec.assign(EACCES, std::generic_category());
    return false;
  }

 private:
  path stuck_;
};

TEST_F(DeploymentTest, ALeftoverThatCannotBeRemovedStaysAndTheNewTreeGetsAName) {
  WriteFile(New("junk.txt"), "another user's");
  // What runs before left under names of their own, and names that only
  // look like them.
  WriteFile(temp_ / "component.new.0123456789ab/half.txt", "an unfinished tree");
  WriteFile(temp_ / "component.new.keep/mine.txt", "the player's");
  WriteFile(temp_ / "component.new.0123456789AB/mine.txt", "the player's");
  stuck_filesystem fs(path::fromUnixyPath(New()));
  // The leftover in component.new stays, yet recovery reports success, because the next tree can
  // be made under another name. A false here would needlessly stop the run.
  EXPECT_TRUE(recover_interrupted_deployment(fs, Folder(), log_));
  EXPECT_FALSE(fs::exists(temp_ / "component.new.0123456789ab"));
  EXPECT_TRUE(fs::exists(temp_ / "component.new.keep/mine.txt"));
  EXPECT_TRUE(fs::exists(temp_ / "component.new.0123456789AB/mine.txt"));

  ASSERT_NO_FATAL_FAILURE(DeployDeletionOfA(fs));
  EXPECT_FALSE(fs::exists(Old("a.txt")));
  EXPECT_EQ(ReadFile(New("junk.txt")), "another user's");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(temp_.path()))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  // The complete list matters: it shows that the tree made under a random name was switched in and
  // that the old release it was exchanged with was removed again.
  EXPECT_THAT(beside,
              ::testing::ElementsAre("component", "component.new", "component.new.0123456789AB",
                                     "component.new.keep", "log.txt"));
  EXPECT_THAT(ReadFile(temp_ / "log.txt"),
              HasSubstr("Could not remove the leftover " + New() + " (" + std::strerror(EACCES) +
                        "): the new tree is " + New() + "."));
}

TEST_F(DeploymentTest, BeginRemovesAnUnfinishedNewTree) {
  // begin() without a background clone removes a leftover under this name and clones afresh. Equal
  // listings show that the junk file is gone and was not merged into the clone.
  WriteFile(New("junk.txt"), "left by a crash");
  filesystem::posix_filesystem fs;
  deployment deploy(fs, Folder(), {}, {}, log_);
  ASSERT_TRUE(deploy.begin());
  EXPECT_EQ(Listing(New()), Listing(Old()));
  deploy.abandon();
}

// A clone made while the run did other work: the deployment goes on from
// it, a run that stops before deploying leaves no new tree, and a new
// tree that was there before is someone else's and stays.
TEST_F(DeploymentTest, ABackgroundCloneIsTakenOverOrRemoved) {
  struct Case {
    const char* name;
    bool new_tree_there;
    bool deployed;
  };
  const Case cases[] = {
      {"deployed", false, true},
      {"not deployed", false, false},
      {"a new tree was there", true, true},
      {"a new tree was there, not deployed", true, false},
  };
  filesystem::posix_filesystem fs;
  const std::vector<std::string> before = Listing(Old());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(New());
    if (c.new_tree_there) WriteFile(New("other.txt"), "not ours");
    update_solution solution;
    solution.operations = {update_operation::DeleteFile(path::fromUnixyPath("a.txt"))};
    {
      // The inner block ends the clone's life before the checks. Its destructor waits for the
      // thread and removes a clone that no deployment took, so looking at component.new inside the
      // block would be too early.
      background_clone early(fs, Folder());
      if (c.deployed) {
        deployment deploy(fs, Folder(), solution, {}, log_);
        if (c.new_tree_there) {
          // The clone found a tree under its name and failed with EEXIST. begin() learns that when
          // it takes the clone over, and must report it instead of removing the tree as it would a
          // leftover.
          EXPECT_FALSE(deploy.begin(&early));
          EXPECT_THAT(ReadFile(temp_ / "log.txt"),
                      HasSubstr("Could not prepare " + New() + " from " + Old() + ": " +
                                std::strerror(EEXIST) + "\n"));
          continue;
        }
        ASSERT_TRUE(deploy.begin(&early));
        std::error_code ec;
        deploy.apply(solution.operations[0], ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(deploy.finish());
      }
    }
    if (c.deployed) {
      EXPECT_FALSE(fs::exists(Old("a.txt")));
      EXPECT_FALSE(fs::exists(New()));
      // Puts back the file the deployment deleted, since the later cases compare the component
      // with the listing taken before the loop.
      WriteFile(Old("a.txt"), "a");
    } else {
      EXPECT_EQ(Listing(Old()), before);
      EXPECT_EQ(fs::exists(New()), c.new_tree_there);
    }
    if (c.new_tree_there) {
      EXPECT_EQ(ReadFile(New("other.txt")), "not ours");
    }
  }
}

// A filesystem that has `available` bytes free and says whether staging
// and component share it.
class sized_filesystem final : public filesystem::posix_filesystem {
 public:
  std::uint64_t available = 0;
  bool shared = true;
  // The path is ignored, so staging and component report the same amount. When they count as
  // separate filesystems, the larger need of the two decides.
  std::uint64_t available_space(const path&, std::error_code& ec) const override {
    ec.clear();
    return available;
  }
  bool same_filesystem(const path&, const path&, std::error_code& ec) const override {
    ec.clear();
    return shared;
  }
};

TEST_F(DeploymentTest, SpaceCheckCountsOnlyWhatIsWrittenAnew) {
  manifest current, wanted;
  // "big" keeps its content between the manifests and changes only the execute bit, so it needs no
  // download. Its 1000 bytes count only where the mode change has to break a hard link.
  current.files[path::fromUnixyPath("big")] = file_entry{std::string(40, 'b'), false, "", 1000};
  wanted.files[path::fromUnixyPath("big")] = file_entry{std::string(40, 'b'), true, "", 1000};
  wanted.files[path::fromUnixyPath("one")] = file_entry{std::string(40, '1'), false, "", 10};
  wanted.files[path::fromUnixyPath("two/a")] = file_entry{std::string(40, '2'), false, "", 100};
  wanted.files[path::fromUnixyPath("two/b")] = file_entry{std::string(40, '2'), false, "", 100};
  // Sources are given for the contents of "one" and "two" but not for that of "big", which is
  // already installed and is not fetched.
  for (const char digit : {'1', '2'}) {
    source_entry source;
    source.url = "https://127.0.0.1/" + std::string(1, digit);
    wanted.sources[std::string(40, digit)].insert(source);
  }
  const path staging = path::fromUnixyPath(temp_ / "staging");
  update_solution solution = computeUpdateSolution(staging, current, wanted);
  // Fetched as a patch or whole, a file takes its size once in staging: the
  // patch decodes into the staged file itself.
  patch_entry patch;
  // The patch and base sizes differ from every other number here, so a check that counted either
  // of them would miss the expected total.
  patch.size = 3;
  patch.base_size = 5000;
  auto chosen = std::make_shared<patch_choice>();
  chosen->patch = &patch;
  chosen->base = path::fromUnixyPath(temp_ / "installed");
  // The totals come to 1310, 1210 and 320 bytes. With staging elsewhere, the component needs 10 +
  // 200 + 1000 = 1210 and staging 110, so the component decides. In place, the 110 bytes of
  // downloads and 210 of copies add up, and "big" costs nothing.
  struct Case {
    const char* name;
    bool in_place, shared;
    std::uint64_t needed;  // on the filesystem that decides
  };
  // Downloads: 10 and 100, once per content. In a new tree: "one" is moved
  // where staging shares the filesystem, "two" is copied twice, and the mode
  // change of "big" breaks its link. In place: every copy, no link breaks.
  const Case cases[] = {
      {"new tree, one filesystem", false, true, 110 + 100 + 100 + 1000},
      {"new tree, staging elsewhere", false, false, 10 + 100 + 100 + 1000},
      {"in place", true, true, 110 + 10 + 100 + 100},
  };
  for (const bool patched : {false, true}) {
    for (download_operation& download : solution.downloads) {
      // The size of 100 picks out the download shared by two/a and two/b. The totals must be the
      // same with and without the patch.
      if (download.file_size() == 100) download.patch = patched ? chosen : nullptr;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (patched ? ", patched" : ""));
      sized_filesystem fs;
      fs.shared = c.shared;
      // Exactly the needed amount must pass and one byte less must fail, which pins the sum to the
      // byte and the comparison at its boundary.
      fs.available = c.needed;
      EXPECT_TRUE(
          enough_space_for(fs, solution, current, wanted, staging, Folder(), c.in_place, log_));
      fs.available = c.needed - 1;
      EXPECT_FALSE(
          enough_space_for(fs, solution, current, wanted, staging, Folder(), c.in_place, log_));
    }
  }
  EXPECT_THAT(
      ReadFile(temp_ / "log.txt"),
      HasSubstr("Not enough free space for the update: 1310 bytes needed, 1309 available.\n"));
}

}  // namespace
}  // namespace velkor::brevin

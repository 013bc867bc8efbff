/*
 * Runs the seed copy on real folders: a small seed is built under a temporary folder and refreshed
 * into a data folder beside it, and the tests then look at the files, modes and owners that
 * result. They cover a first copy, when a copy is kept or made again, links planted at names the
 * copy uses, data folders that must be refused, and a start by an ordinary user. The stamp passed
 * to each refresh stands for the package build, so repeating or changing it decides whether an
 * intact copy is kept.
 */
#include "bootstrap/seed_start.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velkor::filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Repeats the text that the copying code keeps in its own unnamed namespace; the two must stay
// equal byte for byte.
constexpr char kMarkerText[] =
    "This folder is a Tolvarine bootstrap bundle of its own: the bootstrap may replace it as a "
    "whole when it updates itself.\n";

class SeedCopyTest : public ::testing::Test {
 protected:
  // The program gets a set-id bit and group write on purpose, so that the copy has something to
  // strip. The data folder exists but holds no bundle, which makes a test's first refresh a plain
  // move into place.
  void SetUp() override {
    WriteFile(Seed() + "/bin/tolvarine", "#!/bin/sh\necho seed\n");
    WriteFile(Seed() + "/bin/tolvarine-updater", "updater");
    WriteFile(Seed() + "/share/icons/tolvarine.svg", "<svg/>");
    WriteFile(Seed() + "/" + kSeedMarker, "seed");
    chmod((Seed() + "/bin/tolvarine").c_str(), 04775);
    fs::create_directories(AppData());
  }

  std::string Seed() const { return temp_ / "opt/tolvarine"; }
  std::string AppData() const { return temp_ / "data/tolvarine"; }
  std::string Copy() const { return AppData() + "/bundle"; }

  // Every call opens the data folder and takes the lock anew, as a separate start would.
  bool Refresh(const std::string& stamp, std::string* error_out = nullptr) {
    LogFile log(path::fromUnixyPath(temp_ / "log.txt"), true, false);
    std::string error;
    const bool ok = refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(AppData()),
                                    stamp, log, error);
    if (error_out != nullptr) *error_out = error;
    return ok;
  }

  TempDir temp_;
};

TEST_F(SeedCopyTest, FirstStartCopiesTheSeedWithTheBundleMarker) {
  ASSERT_TRUE(Refresh("423 a\n"));
  EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "#!/bin/sh\necho seed\n");
  EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine-updater"), "updater");
  EXPECT_EQ(ReadFile(Copy() + "/share/icons/tolvarine.svg"), "<svg/>");
  EXPECT_EQ(ReadFile(Copy() + "/.tolvarine-bundle"), kMarkerText);
  EXPECT_TRUE(velkor::platform::canUpdateBootstrap(path::fromUnixyPath(Copy())));
  // Not a seed itself, and no set-id bit carried over.
  EXPECT_FALSE(isSeedBundle(path::fromUnixyPath(Copy())));
  EXPECT_TRUE(isSeedBundle(path::fromUnixyPath(Seed())));
  // Not even when a release brought a seed marker into the copy.
  WriteFile(Copy() + "/" + kSeedMarker, "from a release");
  EXPECT_FALSE(isSeedBundle(path::fromUnixyPath(Copy())));
  std::filesystem::remove(Copy() + "/" + kSeedMarker);
  struct stat info;
  ASSERT_EQ(stat((Copy() + "/bin/tolvarine").c_str(), &info), 0);
  // 04775 & 0755 is 0755: the set-id and group write bits go, the execute bits stay. The mode is
  // set with fchmod after writing, so the umask has no say in it.
  EXPECT_EQ(info.st_mode & 07777, 0755);
  EXPECT_EQ(ReadFile(AppData() + "/bundle.seed"), "423 a\n");
  // Nothing of the copy's building is left beside it.
  for (const auto& entry : fs::directory_iterator(AppData()))
    EXPECT_TRUE(entry.path().filename() == "bundle" || entry.path().filename() == "bundle.seed" ||
                entry.path().filename() == "bundle.lock")
        << entry.path();
}

TEST_F(SeedCopyTest, CopiesAgainOnlyForAnotherSeedOrABrokenCopy) {
  ASSERT_TRUE(Refresh("423 a\n"));
  // The copy's own update changed it: the same seed leaves it alone.
  WriteFile(Copy() + "/bin/tolvarine", "updated");
  WriteFile(Copy() + "/new-file", "from a release");
  // The stamp matches, and the program and the marker are still regular files, so the refresh
  // returns before copying; file contents are not compared.
  ASSERT_TRUE(Refresh("423 a\n"));
  EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "updated");

  // A new package: the copy starts again from the new seed.
  WriteFile(Seed() + "/bin/tolvarine", "seed 424");
  ASSERT_TRUE(Refresh("424 b\n"));
  EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "seed 424");
  // The new copy takes the place of the whole folder and is not merged into it, so files added by
  // an update vanish.
  EXPECT_FALSE(fs::exists(Copy() + "/new-file"));

  struct Case {
    const char* name;
    const char* remove;
  };
  // Each case breaks one thing the check looks for while the stamp stays "424 b", so the state of
  // the folder alone must cause the new copy. The empty suffix removes the whole bundle folder.
  const Case cases[] = {{"program gone", "/bin/tolvarine"},
                        {"marker gone", "/.tolvarine-bundle"},
                        {"copy gone", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Copy() + c.remove);
    ASSERT_TRUE(Refresh("424 b\n"));
    EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "seed 424");
    EXPECT_TRUE(fs::is_regular_file(Copy() + "/.tolvarine-bundle"));
  }
}

TEST_F(SeedCopyTest, NeverWritesThroughPlantedLinks) {
  const std::string elsewhere = temp_ / "elsewhere";
  WriteFile(elsewhere + "/keep", "keep");
  struct Case {
    const char* name;
    std::string link;
  };
  // Each link sits at a name the refresh uses itself. The one at the bundle is swapped out and
  // unlinked, the one with the building prefix goes with the leftovers, and the one at the
  // temporary stamp is unlinked before that file is created.
  const Case cases[] = {{"bundle", "/bundle"},
                        {"building folder", "/bundle.new-" + std::to_string(getpid()) + "-0"},
                        {"stamp", "/bundle.seed.new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the copy and its stamp, each case has to build again, and the name of the bundle is
    // free for the first link.
    fs::remove_all(Copy());
    fs::remove(AppData() + "/bundle.seed");
    fs::create_directory_symlink(elsewhere, AppData() + c.link);
    ASSERT_TRUE(Refresh("423 a\n"));
    // symlink_status does not follow links, so a link to a folder left at the bundle would fail
    // here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Copy())));
    EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "#!/bin/sh\necho seed\n");
    EXPECT_EQ(ReadFile(elsewhere + "/keep"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    fs::remove_all(AppData() + c.link);
  }
}

TEST_F(SeedCopyTest, RefusesADataFolderThatIsALinkOrMissing) {
  // The link leads to a real folder that this user owns, so only the refusal to follow links can
  // stop the refresh; had it been followed, the copy would have landed inside the seed.
  fs::create_directory_symlink(Seed(), temp_ / "linked");
  for (const std::string& app_data : {temp_ / "linked", temp_ / "missing"}) {
    SCOPED_TRACE(app_data);
    LogFile log(path::fromUnixyPath(temp_ / "log.txt"), true, false);
    std::string error;
    EXPECT_FALSE(refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(app_data),
                                 "423\n", log, error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(fs::exists(Seed() + "/bundle"));
}

TEST_F(SeedCopyTest, OrdinaryUserCopiesARootSeedIntoTheirOwnFolder) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch users";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The other user must be able to pass through both parent folders to reach the seed and the data
  // folder.
  chmod(temp_.path().c_str(), 0755);
  chmod((temp_ / "data").c_str(), 0755);
  // The refresh compares the folder's owner with the effective user, so write permission alone
  // would not do.
  ASSERT_EQ(chown(AppData().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Each step returns its own number, so a result other than 0 tells which one failed.
  const int result = velkor::testing::RunAsNobody([&] {
    if (access(Seed().c_str(), W_OK) == 0) return 10;  // the seed must be read-only here
    LogFile log(path::fromUnixyPath(AppData() + "/log.txt"), false, false);
    std::string error;
    if (!refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(AppData()), "423\n",
                         log, error))
      return 11;
    return ReadFile(Copy() + "/bin/tolvarine-updater") == "updater" ? 0 : 12;
  });
  EXPECT_EQ(result, 0);
  struct stat info;
  ASSERT_EQ(stat(Copy().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);

  // Another user's folder is refused.
  const int refused = velkor::testing::RunAsNobody([&] {
    LogFile log(path::fromUnixyPath(AppData() + "/log.txt"), true, false);
    std::string error;
    // This parent folder can be opened by the other user but is not theirs, so the owner check
    // refuses it before a lock file is created.
    return refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(temp_ / "data"),
                           "423\n", log, error)
               ? 1
               : 0;
  });
  EXPECT_EQ(refused, 0);
}

}  // namespace

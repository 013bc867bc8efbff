/*
 * Runs the seed start's copying on real folders below a temporary directory and checks the bytes,
 * modes, record, log lines and player messages it leaves. The fixture lays out a small seed and an
 * empty data folder, and its helper makes one start with a given stamp; a test usually starts
 * once, disturbs the copy, the record or the folders, then starts again and looks at the outcome.
 * The same stamp twice asks whether the copy is kept or repaired, while another stamp asks for a
 * new copy. Tests that switch users or mount a filesystem skip themselves where the process lacks
 * the rights. The last test needs no folders and covers the environment mark that a started copy
 * takes over.
 */
#include "bootstrap/seed_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "net/sha256.h"
#include "platform/platform.h"
#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace velkor::bootstrap {

namespace {

namespace fs = std::filesystem;
using velkor::filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Compared byte for byte with the copy's `.tolvarine-bundle`. The seed laid out below has no such
// file, so this text can only come from the copying itself, and a change of its wording there must
// be repeated here.
constexpr char kMarkerText[] =
    "This folder is a Tolvarine bootstrap bundle of its own: the bootstrap may replace it as a "
    "whole when it updates itself.\n";

// Googletest builds a new fixture for each test, so each starts with its own seed, data folder and
// log, and the damage one test does never reaches another.
class SeedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Seed() + "/bin/tolvarine", "#!/bin/sh\necho seed\n");
    WriteFile(Seed() + "/bin/tolvarine-updater", "updater");
    WriteFile(Seed() + "/share/icons/tolvarine.svg", "<svg/>");
    WriteFile(Seed() + "/" + kSeedMarker, "seed");
    // Set-uid and group write are there to be lost: 04775 in the seed has to arrive as 0755 in the
    // copy.
    chmod((Seed() + "/bin/tolvarine").c_str(), 04775);
    // The data folder has to exist before a start, because refreshSeedCopy refuses a missing one
    // instead of creating it.
    fs::create_directories(AppData());
  }

  std::string Seed() const { return temp_ / "opt/tolvarine"; }
  std::string AppData() const { return temp_ / "data/tolvarine"; }
  std::string Copy() const { return AppData() + "/bundle"; }

  // Makes one start with `stamp`. The log object lives only for this call, so a test reads the log
  // file after it is closed. `error_out` is filled on success too, which lets an assertion print
  // it either way.
  bool Refresh(const std::string& stamp, std::string* error_out = nullptr,
               std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    filesystem::LogFile log(path::fromUnixyPath(temp_ / "log.txt"), true, false);
    std::string error;
    const bool ok = refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(AppData()),
                                    stamp, wait, log, error);
    if (error_out != nullptr) *error_out = error;
    return ok;
  }

  std::string Log() const { return ReadFile(temp_ / "log.txt"); }

  TempDir temp_;
};

TEST_F(SeedCopyTest, FirstStartCopiesTheSeedWithTheBundleMarker) {
  // The stamp brings its own newline, since the record begins with it verbatim and so gets it as
  // its first line.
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
  // Both markers are present at this point, and the bundle marker decides: a copy taken for a seed
  // would be copied again instead of run.
  EXPECT_FALSE(isSeedBundle(path::fromUnixyPath(Copy())));
  std::filesystem::remove(Copy() + "/" + kSeedMarker);
  struct stat info;
  ASSERT_EQ(stat((Copy() + "/bin/tolvarine").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755);
  // The record: the stamp, then every entry with the files' sizes and digests.
  const std::string record = ReadFile(AppData() + "/bundle.seed");
  // `rfind` with position 0 can match only at the start, so this asks whether the record begins
  // with the stamp.
  EXPECT_EQ(record.rfind("423 a\n", 0), 0u) << record;
  // A file's line is F, size, digest and path with tabs between; the script is 20 bytes long. The
  // leading newline pins the match to the start of a line.
  EXPECT_NE(record.find("\nF\t20\t" + velkor::net::sha256("#!/bin/sh\necho seed\n") +
                        "\tbin/tolvarine\n"),
            std::string::npos)
      << record;
  // Folders are recorded by path alone. The two files are matched from the tab before their path,
  // which leaves their size and digest unchecked here.
  for (const char* line : {"\nD\tbin\n", "\nD\tshare/icons\n", "\tshare/icons/tolvarine.svg\n",
                           "\t.tolvarine-bundle\n"})
    EXPECT_NE(record.find(line), std::string::npos) << line << record;
  // Nothing of the copy's building is left beside it.
  for (const auto& entry : fs::directory_iterator(AppData()))
    EXPECT_TRUE(entry.path().filename() == "bundle" || entry.path().filename() == "bundle.seed" ||
                entry.path().filename() == "bundle.lock")
        << entry.path();
}

TEST_F(SeedCopyTest, CopiesAgainOnlyForAnotherSeedOrABrokenCopy) {
  ASSERT_TRUE(Refresh("423 a\n"));
  // The copy's own update changed it and recorded it: the same seed leaves
  // it alone.
  WriteFile(Copy() + "/bin/tolvarine", "updated");
  // A file the seed does not have. Once recorded it belongs to the copy, and it goes only when the
  // copy is built anew from the next seed.
  WriteFile(Copy() + "/new-file", "from a release");
  {
    filesystem::LogFile log(path::fromUnixyPath(temp_ / "log.txt"), true, false);
    recordUpdatedSeedCopy(path::fromUnixyPath(Copy()), log);
  }
  ASSERT_TRUE(Refresh("423 a\n"));
  // The seed still holds the old script, so "updated" can be read here only if the second start
  // copied nothing.
  EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "updated");

  // A new package: the copy starts again from the new seed.
  WriteFile(Seed() + "/bin/tolvarine", "seed 424");
  ASSERT_TRUE(Refresh("424 b\n"));
  EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "seed 424");
  EXPECT_FALSE(fs::exists(Copy() + "/new-file"));

  struct Case {
    const char* name;
    const char* remove;
  };
  // The last case removes the empty suffix, which is the copy's folder itself. The stamp stays
  // "424 b" throughout, so only the damage can cause a new copy, and each repaired copy is the
  // starting point of the next case.
  const Case cases[] = {
      {"program gone", "/bin/tolvarine"}, {"marker gone", "/.tolvarine-bundle"}, {"copy gone", ""}};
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
  // The copying runs in this very process, so its building folder's name, which contains the
  // process id, can be worked out and occupied beforehand.
  const Case cases[] = {{"bundle", "/bundle"},
                        {"building folder", "/bundle.new-" + std::to_string(getpid()) + "-0"},
                        {"stamp", "/bundle.seed.new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the old copy and record the start has to build and write everything, and the name
    // `bundle` is free for the first case's link.
    fs::remove_all(Copy());
    fs::remove(AppData() + "/bundle.seed");
    fs::create_directory_symlink(elsewhere, AppData() + c.link);
    ASSERT_TRUE(Refresh("423 a\n"));
    // symlink_status does not follow links, so a link to a folder left at `bundle` would fail here
    // although it leads to a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Copy())));
    EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "#!/bin/sh\necho seed\n");
    EXPECT_EQ(ReadFile(elsewhere + "/keep"), "keep");
    // One entry, `keep`, means that nothing was created through the link either; the check before
    // it shows only that `keep` was not overwritten.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    // remove_all deletes a link itself and not what it leads to, so `elsewhere` survives for the
    // next case.
    fs::remove_all(AppData() + c.link);
  }
}

TEST_F(SeedCopyTest, SomethingElseAtTheRecordsNameIsReplacedNotFollowedOrWaitedOn) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& record);
  };
  // Opening a pipe for reading normally blocks until a writer comes, so a start that simply opened
  // the record would hang here. The huge file is 64 MiB, which a start should not have to read as
  // a record.
  const Case cases[] = {
      {"folder", [](const std::string& record) { WriteFile(record + "/inside", "x"); }},
      {"pipe", [](const std::string& record) { mkfifo(record.c_str(), 0600); }},
      {"link", [](const std::string& record) { fs::create_symlink("/etc/hostname", record); }},
      {"huge file", [](const std::string& record) { fs::resize_file(record, 64 << 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Copy());
    fs::remove_all(AppData() + "/bundle.seed");
    // resize_file needs an existing file. Growing this one keeps the correct stamp at its front,
    // so the first line alone does not give it away.
    if (std::string(c.name) == "huge file") WriteFile(AppData() + "/bundle.seed", "423 a\n");
    c.plant(AppData() + "/bundle.seed");
    std::string error;
    ASSERT_TRUE(Refresh("423 a\n", &error)) << error;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(AppData() + "/bundle.seed")));
    EXPECT_EQ(ReadFile(AppData() + "/bundle.seed").rfind("423 a\n", 0), 0u);
    EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "#!/bin/sh\necho seed\n");
    // And the next start trusts what it wrote.
    ASSERT_TRUE(Refresh("423 a\n", &error)) << error;
  }
  // These are the words the log gets for a copy that fails its record, so their absence tells a
  // second start that kept the copy from one that quietly made it again.
  EXPECT_EQ(Log().find("cannot be trusted"), std::string::npos) << Log();
}

// The link leads to the seed, so a start that followed it would put its files there; the last
// check looks for that.
TEST_F(SeedCopyTest, RefusesADataFolderThatIsALinkOrMissing) {
  fs::create_directory_symlink(Seed(), temp_ / "linked");
  for (const std::string& app_data : {temp_ / "linked", temp_ / "missing"}) {
    SCOPED_TRACE(app_data);
    filesystem::LogFile log(path::fromUnixyPath(temp_ / "log.txt"), true, false);
    std::string error;
    EXPECT_FALSE(refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(app_data),
                                 "423\n", std::chrono::seconds(1), log, error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(fs::exists(Seed() + "/bundle"));
}

TEST_F(SeedCopyTest, OrdinaryUserCopiesARootSeedIntoTheirOwnFolder) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch users";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The other user has to be able to pass through these folders to reach the seed and the data
  // folder, but must not be able to write to them.
  chmod(temp_.path().c_str(), 0755);
  chmod((temp_ / "data").c_str(), 0755);
  ASSERT_EQ(chown(AppData().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The work reports by number, and each failing step has its own: 10 for a writable seed, 11 for
  // a failed copy, 12 for wrong contents.
  const int result = velkor::testing::RunAsNobody([&] {
    if (access(Seed().c_str(), W_OK) == 0) return 10;  // the seed must be read-only here
    // The log lies in the data folder because that is the folder handed over to this user; the
    // fixture's usual log is in one they cannot write to.
    filesystem::LogFile log(path::fromUnixyPath(AppData() + "/log.txt"), false, false);
    std::string error;
    if (!refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(AppData()), "423\n",
                         std::chrono::seconds(5), log, error))
      return 11;
    return ReadFile(Copy() + "/bin/tolvarine-updater") == "updater" ? 0 : 12;
  });
  EXPECT_EQ(result, 0);
  struct stat info;
  ASSERT_EQ(stat(Copy().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);

  // Another user's folder is refused.
  const int refused = velkor::testing::RunAsNobody([&] {
    filesystem::LogFile log(path::fromUnixyPath(AppData() + "/log.txt"), true, false);
    std::string error;
    // `data` still belongs to root with mode 0755, so this user can enter it but not write. The
    // whole message is compared, including the command with the user's name and the quoted folder.
    if (refreshSeedCopy(path::fromUnixyPath(Seed()), path::fromUnixyPath(temp_ / "data"), "423\n",
                        std::chrono::seconds(5), log, error))
      return 1;
    // Root's folder, as after a start as root: named with its fix.
    const std::string expected = "Tolvarine cannot write to its folder \"" + (temp_ / "data") +
                                 "\": it belongs to root. Fix it with: sudo chown -R nobody: '" +
                                 (temp_ / "data") + "'";
    return error == expected ? 0 : 2;
  });
  EXPECT_EQ(refused, 0);
}

TEST_F(SeedCopyTest, ACopyThatNoLongerMatchesItsRecordIsMadeAgain) {
  struct Case {
    const char* name;
    void (*harm)(const std::string& copy);
  };
  // Each case breaks one thing a start has to notice: size, digest, the set of entries, the kind
  // of an entry, or its mode. The record's lines hold no modes, so the cases with open permissions
  // depend on the modes found on disk.
  const Case cases[] = {
      {"program emptied",
       [](const std::string& copy) { fs::resize_file(copy + "/bin/tolvarine", 0); }},
      {"program changed, same size",
       [](const std::string& copy) {
         // This text is 20 bytes like the original, so the size agrees and only the digest can
         // show the change.
         WriteFile(copy + "/bin/tolvarine", "#!/bin/sh\necho evil\n");
       }},
      {"file added", [](const std::string& copy) { WriteFile(copy + "/bin/extra", "x"); }},
      {"file removed",
       [](const std::string& copy) { fs::remove(copy + "/share/icons/tolvarine.svg"); }},
      {"folder open to all", [](const std::string& copy) { chmod((copy + "/bin").c_str(), 0777); }},
      {"program writable by all",
       [](const std::string& copy) { chmod((copy + "/bin/tolvarine").c_str(), 0757); }},
      {"copy open to all", [](const std::string& copy) { chmod(copy.c_str(), 0777); }},
      {"program replaced by a link",
       [](const std::string& copy) {
         fs::remove(copy + "/bin/tolvarine");
         fs::create_symlink("/bin/true", copy + "/bin/tolvarine");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure the copy is whole before the harm, so that the case tests its own damage and
    // nothing left from the one before.
    ASSERT_TRUE(Refresh("423 a\n"));
    c.harm(Copy());
    std::string error;
    ASSERT_TRUE(Refresh("423 a\n", &error)) << error;
    EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "#!/bin/sh\necho seed\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Copy() + "/bin/tolvarine")));
    EXPECT_FALSE(fs::exists(Copy() + "/bin/extra"));
    EXPECT_EQ(ReadFile(Copy() + "/share/icons/tolvarine.svg"), "<svg/>");
    EXPECT_EQ(fs::status(Copy() + "/bin").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(Copy()).permissions(), fs::perms(0755));
    EXPECT_NE(Log().find("cannot be trusted"), std::string::npos) << Log();
  }
}

TEST_F(SeedCopyTest, TheCopysModesDoNotFollowTheUmask) {
  chmod((Seed() + "/share/icons/tolvarine.svg").c_str(), 0644);
  // A mask of 077 would cut 0755 down to 0700 if the copying relied on creation modes, while 0
  // would let through any write bits it asked for too generously.
  for (const mode_t mask : {mode_t{077}, mode_t{002}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(Copy());
    const mode_t old_mask = umask(mask);
    const bool copied = Refresh("423 a\n");
    // The umask belongs to the whole process, so it is put back before the assertion, which leaves
    // the test at once when it fails.
    umask(old_mask);
    ASSERT_TRUE(copied);
    struct Case {
      std::string entry;
      mode_t mode;
    };
    const Case cases[] = {{Copy(), 0755},
                          {Copy() + "/bin", 0755},
                          {Copy() + "/share/icons", 0755},
                          {Copy() + "/bin/tolvarine", 0755},
                          {Copy() + "/share/icons/tolvarine.svg", 0644},
                          {Copy() + "/.tolvarine-bundle", 0644},
                          {AppData() + "/bundle.seed", 0600},
                          {AppData() + "/bundle.lock", 0600}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.entry);
      struct stat info;
      ASSERT_EQ(lstat(c.entry.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
  }
}

TEST_F(SeedCopyTest, AFolderOtherUsersCanWriteIsRefusedBeforeTheCopyIsTrusted) {
  ASSERT_TRUE(Refresh("423 a\n"));
  struct Case {
    const char* name;
    std::string folder;
    mode_t mode;
    // Gives the folder to another user's group, so that the group write bit in 0775 really lets
    // someone else in. This case has a reason of its own in the message.
    bool foreign_group;
    const char* reason;
  };
  const Case cases[] = {
      {"data folder open to all", AppData(), 0777, false,
       "other users can write to it. Fix it with: chmod go-w '"},
      {"data folder shared with a group", AppData(), 0775, true,
       "its group holds other users, who can write to it. Fix it with: chmod go-w '"},
      {"seed open to all", Seed(), 0777, false,
       "other users can write to it. Fix it with: chmod go-w '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before;
    ASSERT_EQ(stat(c.folder.c_str(), &before), 0);
    chmod(c.folder.c_str(), c.mode);
    if (c.foreign_group) chown(c.folder.c_str(), 0, velkor::testing::OtherUser().gid);
    // Planted after the record was written, so the copy no longer matches it. A start that went as
    // far as comparing them would replace this file; finding it unchanged shows the refusal came
    // first.
    WriteFile(Copy() + "/bin/tolvarine", "planted");
    std::string error;
    EXPECT_FALSE(Refresh("423 a\n", &error));
    EXPECT_EQ(error, "Tolvarine will not load or update anything in \"" + c.folder +
                         "\": " + c.reason + c.folder + "'");
    // Neither trusted nor touched.
    EXPECT_EQ(ReadFile(Copy() + "/bin/tolvarine"), "planted");
    // The folder gets its earlier mode and owner back, or the next case would be refused for this
    // one's fault.
    chmod(c.folder.c_str(), before.st_mode & 07777);
    chown(c.folder.c_str(), before.st_uid, before.st_gid);
  }
}

TEST_F(SeedCopyTest, AWaitForAnotherCopyingStartIsBoundedAndTold) {
  const std::string lock = AppData() + "/bundle.lock";
  // An flock lock belongs to the open file and not to the process, so this descriptor shuts out
  // the one the start opens even though both are in one process, and can play the other start.
  const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  std::string error;
  // The wait is 200 ms and the message counts whole seconds, hence "0 seconds" below.
  EXPECT_FALSE(Refresh("423 a\n", &error, std::chrono::milliseconds(200)));
  close(held);
  EXPECT_EQ(error.rfind("Another start of Tolvarine has been preparing your copy in \"" + Copy() +
                            "\" for 0 seconds and has not finished.",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("fuser -v '" + lock + "'"), std::string::npos) << error;
  EXPECT_NE(Log().find("Waiting for another start of Tolvarine to finish preparing"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(fs::exists(Copy()));
}

TEST_F(SeedCopyTest, ACopyThatCannotFitNamesTheFolderAndTheSpace) {
  // 2 << 20 is 2097152 bytes, which the message rounds to 2.0 MB; the other seed files are too
  // small to show in that figure.
  WriteFile(Seed() + "/lib/big", std::string(2 << 20, 'x'));
  struct Case {
    const char* name;
    const char* options;  // of a small filesystem of its own for the data folder
  };
  // Too small to begin with; or too few inodes, which runs out mid-copy.
  const Case cases[] = {{"too small", "size=256k,mode=0755"},
                        {"too few inodes", "size=16m,nr_inodes=6,mode=0755"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mount covers the data folder and needs privileges an ordinary test run may not have, so
    // a failure skips the test.
    if (mount("tmpfs", AppData().c_str(), "tmpfs", 0, c.options) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string error;
    const bool copied = Refresh("423 a\n", &error);
    std::vector<std::string> left;
    // The names are gathered before the unmount, after which this path shows the folder
    // underneath. The iterator is gone by the end of the loop; an open folder would keep the
    // filesystem busy.
    for (const auto& entry : fs::directory_iterator(AppData()))
      left.push_back(entry.path().filename());
    umount(AppData().c_str());
    EXPECT_FALSE(copied);
    // The compared text stops after "needed, " because the free space that follows differs between
    // the cases.
    EXPECT_EQ(error.rfind("Unable to start Tolvarine: there is not enough free space in \"" +
                              AppData() + "\" for your copy of Tolvarine (2.0 MB needed, ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("Free some space there and start Tolvarine again."), std::string::npos)
        << error;
    // Nothing half made is left.
    EXPECT_EQ(left, std::vector<std::string>{"bundle.lock"});
  }
}

TEST(SeedStartMarkTest, IsHonouredOnlyForThisProcessAndNotPassedOn) {
  struct Case {
    std::string value;  // empty: unset
    bool mine;
  };
  // The value has to match as a whole: for process 123, "1230" begins with the right digits and
  // must still be refused.
  const Case cases[] = {{"", false},
                        {std::to_string(getpid()), true},
                        {std::to_string(getpid() + 1), false},
                        {std::to_string(getpid()) + "0", false},
                        {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (!c.value.empty()) setenv("TOLVARINE_SEED_STARTED", c.value.c_str(), 1);
    EXPECT_EQ(takeSeedStartMark(), c.mine);
    // The mark goes even when it named another process, so no program started later can inherit
    // it.
    EXPECT_EQ(getenv("TOLVARINE_SEED_STARTED"), nullptr);
    // Asking again after a mark that was ours gives false, because the first call used it up;
    // hence the rule to call it once.
    EXPECT_FALSE(takeSeedStartMark());
  }
}

}  // namespace

}  // namespace velkor::bootstrap

// The bootstrap and the updater run as an ordinary player while another
// ordinary user, the attacker, owns or may write to one of the folders the
// programs load from or update: each such folder is refused, by name and with
// its fix, before anything in it is loaded or changed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "testing/privileges.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::Environment;
using velkor::entry_test::Has;
using velkor::entry_test::RealPath;
using velkor::testing::ReadFile;
using velkor::testing::TestUser;
using velkor::testing::WriteFile;

// The parts of a run that the checks look at, with the status at -1 until a run fills it in.
struct PlayerRun {
  int status = -1;
  std::string out;
  std::string err;
};

class ForeignOwnerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Giving files to other users and running as one of them takes root; a skip here also keeps
    // the test body from running.
    if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch users";
    player_ = velkor::testing::Nobody();
    attacker_ = velkor::testing::OtherUser();
    // Root made this folder, and the player must be able to pass through it to reach the bundle.
    chmod(dir_.path().c_str(), 0755);
  }

  // A bundle, the player's data folders and an installed work folder, all
  // the player's, below a fresh folder of the test's.
  void Lay(const std::string& name) {
    root_ = RealPath(dir_.path()) + "/" + name;
    fs::create_directories(root_);
    chmod(root_.c_str(), 0755);
    fs::create_directories(Bundle() + "/bin");
    fs::copy_file(TOLVARINE_BOOTSTRAP, Bundle() + "/bin/tolvarine");
    fs::copy_file(TOLVARINE_UPDATER, Bundle() + "/bin/tolvarine-updater");
    for (const char* folder : {"data", "cache", "home"})
      fs::create_directories(root_ + "/" + folder);
    // Installed and current; the service is unreachable, so a start that
    // goes on runs what is installed.
    fs::create_directories(Launcher());
    fs::copy_file(EXIT_CODE_CORE, Launcher() + "/launcher.so");
    WriteFile(Launcher() + "/.version", "1.0");
    WriteFile(Runtime() + "/bin/java", "#!/bin/sh\nexit 0\n");
    chmod((Runtime() + "/bin/java").c_str(), 0755);
    WriteFile(Runtime() + "/.version", "17.0.2");
    for (const std::string& tree :
         {Bundle(), root_ + "/data", root_ + "/cache", root_ + "/home", Work()})
      GiveTo(tree, player_);

    env_ = Environment();
    env_.Set("XDG_DATA_HOME", root_ + "/data");
    env_.Set("XDG_CACHE_HOME", root_ + "/cache");
    env_.Set("HOME", root_ + "/home");
    env_.Set("TOLVARINE_MANIFEST_URL",
             "https://127.0.0.1:" + std::to_string(velkor::testing::UnusedLoopbackPort()) +
                 "/v1/products/launcher/x/linux.json");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "TMP", "TEMP", "TEMPDIR"})
      env_.Unset(name);
  }

  std::string Bundle() const { return root_ + "/bundle"; }
  std::string Work() const { return root_ + "/work"; }
  std::string Launcher() const { return Work() + "/launcher"; }
  std::string Runtime() const { return Work() + "/runtime/jre-x64"; }

  static void GiveTo(const std::string& tree, const TestUser& user) {
    // The iterator below yields the content but not the top folder itself.
    chown(tree.c_str(), user.uid, user.gid);
    // lchown changes a link itself and not the file it points to.
    for (const auto& entry : fs::recursive_directory_iterator(tree))
      lchown(entry.path().c_str(), user.uid, user.gid);
  }

  // Runs `command` as the player and waits for it.
  PlayerRun RunAsPlayer(const std::vector<std::string>& command) {
    // RunProgramAs is handed the way to switch users, so the program runs as the player while the
    // test itself stays root and can prepare the next case.
    const velkor::entry_test::Outcome outcome = velkor::entry_test::RunProgramAs(
        [&](const std::function<int()>& body) { return velkor::testing::RunAsUser(player_, body); },
        command, env_, root_, root_ + "/run");
    return {outcome.status, outcome.out, outcome.err};
  }

  velkor::testing::TempDir dir_;
  std::string root_;
  TestUser player_{};
  TestUser attacker_{};
  Environment env_;
};

TEST_F(ForeignOwnerTest, FoldersAnotherUserCanChangeAreRefusedByNameWithTheFix) {
  struct Case {
    const char* name;
    const char* program;
    // Prepares the folders; returns the folder that must be named.
    std::string (*prepare)(ForeignOwnerTest& t);
    const char* reason;  // empty: the start goes on and runs the core
  };
  // The blank at the end matters: it tells the loop below to append the quoted folder.
  const char* kOpen = "other users can write to it. Fix it with: chmod go-w ";
  const Case cases[] = {
      {"the player's own folders", "tolvarine", [](ForeignOwnerTest&) { return std::string(); },
       ""},
      {"a work folder open to all, the attacker's core planted in it", "tolvarine",
       [](ForeignOwnerTest& t) {
         // Both folders are bad now, but checkFolderOwnership looks at the work folder before the
         // launcher folder, so the work folder is the one named.
         chmod(t.Work().c_str(), 0777);
         GiveTo(t.Launcher(), t.attacker_);
         return t.Work();
       },
       kOpen},
      {"a work folder of the attacker's", "tolvarine",
       [](ForeignOwnerTest& t) {
         GiveTo(t.Work(), t.attacker_);
         return t.Work();
       },
       "it belongs to another user. Use a folder of your own that nobody else can write to "
       "(chmod go-w)."},
      {"a launcher folder open to all", "tolvarine",
       [](ForeignOwnerTest& t) {
         // The work folder above stays in order, which shows that the launcher folder is judged by
         // itself.
         chmod(t.Launcher().c_str(), 0777);
         return t.Launcher();
       },
       kOpen},
      {"the runtime's parent open to the attacker's group", "tolvarine",
       [](ForeignOwnerTest& t) {
         const std::string runtimes = t.Work() + "/runtime";
         // The player still owns the folder; with mode 0775 the group may write and others may
         // not, so the answer must be the group's message and not the one for others.
         chown(runtimes.c_str(), t.player_.uid, t.attacker_.gid);
         chmod(runtimes.c_str(), 0775);
         return runtimes;
       },
       "its group holds other users, who can write to it. Fix it with: chmod go-w "},
      {"the bundle's program folder open to all", "tolvarine",
       [](ForeignOwnerTest& t) {
         // The bundle folder itself keeps its mode, so the program folder inside it has to be the
         // one named.
         chmod((t.Bundle() + "/bin").c_str(), 0777);
         return t.Bundle() + "/bin";
       },
       kOpen},
      {"the updater on a work folder open to all", "tolvarine-updater",
       [](ForeignOwnerTest& t) {
         // The updater must refuse by itself when started directly, and it writes to its own log.
         chmod(t.Work().c_str(), 0777);
         return t.Work();
       },
       kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index names its folder: the first case is laid in "0", the second in "1", so no
    // case sees another's owners or modes.
    Lay(std::to_string(&c - cases));
    // Must follow Lay, which gives all trees to the player and would undo a change of owner made
    // earlier.
    const std::string folder = c.prepare(*this);

    const PlayerRun run = RunAsPlayer({Bundle() + "/bin/" + c.program, "--workDir", Work()});

    const bool refused = c.reason[0] != '\0';
    const std::string described =
        "exit " + std::to_string(run.status) + "\n--- out:\n" + run.out + "--- err:\n" + run.err;
    // The case with no reason is the control: it shows that the same layout does load the core, so
    // a refusal below comes from what prepare changed.
    if (!refused) {
      EXPECT_EQ(run.status, 3) << described;
      EXPECT_TRUE(Has(run.out, "test core returns 3")) << described;
      continue;
    }
    std::string message =
        "Tolvarine will not load or update anything in \"" + folder + "\": " + c.reason;
    // Completes the chmod command with the folder in single quotes, the form shellQuoted gives a
    // path that holds no quote itself.
    if (message.back() == ' ') message += "'" + folder + "'";
    EXPECT_EQ(run.status, 1) << described;
    // The core prints when it is loaded, so silence means that the refusal came first.
    EXPECT_FALSE(Has(run.out, "test core")) << described;
    EXPECT_TRUE(Has(run.err, "Tolvarine Launcher: " + message + "\n")) << described;
    const std::string log_name =
        std::string(c.program) == "tolvarine" ? "nativelog.txt" : "nativeupdaterlog.txt";
    const std::string log = ReadFile(root_ + "/data/tolvarine/" + log_name);
    EXPECT_TRUE(Has(log, "ERROR: " + message + "\n")) << log;
    EXPECT_FALSE(Has(log, "Deciding on update")) << log;
    // Nothing was taken away from the folders either.
    EXPECT_EQ(ReadFile(Launcher() + "/.version"), "1.0");
  }
}

TEST_F(ForeignOwnerTest, NoOtherUserCanHoldThePlayersUpdateLock) {
  Lay("lock");
  const std::string lock = Work() + "/.update.lock";
  // An earlier version left the lock readable by all: anyone could open it
  // and flock it, holding every start of the player's.
  WriteFile(lock, "");
  chmod(lock.c_str(), 0644);
  ASSERT_EQ(chown(lock.c_str(), player_.uid, player_.gid), 0);
  // The attacker opened it then and still holds it: the start is refused
  // at once with the fix, not held for the whole wait.
  env_.Set("TOLVARINE_UPDATE_LOCK_WAIT", "86400");
  velkor::testing::HeldAsUser holder(attacker_, [&] {
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.held());
  PlayerRun run = RunAsPlayer({Bundle() + "/bin/tolvarine-updater", "--workDir", Work()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Has(run.err, "Tolvarine Launcher: Cannot lock \"" + lock +
                               "\" against other updates: a program of the user id " +
                               std::to_string(attacker_.uid) + " (process "))
      << run.err;
  EXPECT_TRUE(
      Has(run.err, ") holds it. Remove it with: rm -f '" + lock + "' and start Tolvarine again.\n"))
      << run.err;
  holder.Release();

  // The fix: the next start makes a lock nobody else can open.
  fs::remove(lock);
  run = RunAsPlayer({Bundle() + "/bin/tolvarine-updater", "--workDir", Work()});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat info;
  ASSERT_EQ(stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600);
  const int attacker_open = velkor::testing::RunAsUser(attacker_, [&] {
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(attacker_open, 0);

  // One that root made in a start as root is named with its fix, and the
  // player's folders are left alone.
  ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
  run = RunAsPlayer({Bundle() + "/bin/tolvarine-updater", "--workDir", Work()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Has(run.err, "Tolvarine Launcher: Cannot lock \"" + lock +
                               "\" against other updates: it belongs to root. Remove it with: "
                               "rm -f '" +
                               lock + "' and start Tolvarine again.\n"))
      << run.err;
  EXPECT_EQ(ReadFile(Launcher() + "/.version"), "1.0");
}

// The player moved the launcher folder into a folder other users can write
// to and linked it. The attacker waits until the start has checked its
// folders and asks the network for the release (the service holds the
// connection), then swaps the linked folder for one of their own with their
// core: the start must have refused the link's folder before that.
TEST_F(ForeignOwnerTest, ALinkedComponentFolderIsJudgedWhereItLeads) {
  Lay("linked");
  const std::string shared = root_ + "/shared";
  fs::create_directories(shared);
  chmod(shared.c_str(), 0777);
  fs::rename(Launcher(), shared + "/launcher");
  fs::remove(shared + "/launcher/launcher.so");
  fs::copy_file(SAMPLE_LAUNCHER_CORE, shared + "/launcher/launcher.so");
  GiveTo(shared + "/launcher", player_);
  fs::create_symlink(shared + "/launcher", Launcher());
  lchown(Launcher().c_str(), player_.uid, player_.gid);

  const velkor::testing::SilentListener service;
  env_.Set("TOLVARINE_MANIFEST_URL", "https://127.0.0.1:" + std::to_string(service.port()) +
                                         "/v1/products/launcher/x/linux.json");

  std::atomic<bool> ended{false};
  PlayerRun run;
  std::thread player([&] {
    run = RunAsPlayer({Bundle() + "/bin/tolvarine", "--workDir", Work()});
    ended = true;
  });
  bool swapped = false;
  while (!ended) {
    pollfd waiting{service.fd(), POLLIN, 0};
    if (poll(&waiting, 1, 100) != 1) continue;
    const int connection = accept4(service.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (!swapped) {
      swapped = true;
      const int done = velkor::testing::RunAsUser(attacker_, [&] {
        std::error_code ec;
        fs::rename(shared + "/launcher", shared + "/players", ec);
        if (ec || !fs::create_directory(shared + "/launcher", ec)) return 1;
        fs::copy_file(EXIT_CODE_CORE, shared + "/launcher/launcher.so", ec);
        WriteFile(shared + "/launcher/.version", "1.0");
        return ec ? 1 : 0;
      });
      EXPECT_EQ(done, 0);
    }
    close(connection);
  }
  player.join();

  const std::string described =
      "exit " + std::to_string(run.status) + "\n--- out:\n" + run.out + "--- err:\n" + run.err;
  EXPECT_FALSE(Has(run.out, "test core returns 3")) << described;
  EXPECT_FALSE(swapped) << "the start asked the network before refusing\n" << described;
  EXPECT_EQ(run.status, 1) << described;
  EXPECT_TRUE(Has(run.err, "Tolvarine will not load or update anything in \"" + shared +
                               "\", where the link \"" + Launcher() + "\" leads (\"" + shared +
                               "/launcher\"): other users can write to it. Fix it with: chmod "
                               "go-w '" +
                               shared + "'\n"))
      << described;
}

// A package's read-only seed, root's, beside the player's folders: a start
// of its program copies it to the player's data folder and runs the copy.
class SeedStartTest : public ForeignOwnerTest {
 public:
  void LaySeed(const std::string& name) {
    Lay(name);
    fs::create_directories(Seed() + "/bin");
    fs::copy_file(TOLVARINE_BOOTSTRAP, Seed() + "/bin/tolvarine");
    fs::copy_file(TOLVARINE_UPDATER, Seed() + "/bin/tolvarine-updater");
    WriteFile(Seed() + "/.tolvarine-seed", "");
    for (const std::string& folder : {Seed(), Seed() + "/bin"}) chmod(folder.c_str(), 0755);
  }
  std::string Seed() const { return root_ + "/seed"; }
  std::string Data() const { return root_ + "/data/tolvarine"; }
  std::string Copy() const { return Data() + "/bundle"; }
  PlayerRun StartSeed() { return RunAsPlayer({Seed() + "/bin/tolvarine", "--workDir", Work()}); }
};

std::string Described(const PlayerRun& run) {
  return "exit " + std::to_string(run.status) + "\n--- out:\n" + run.out + "--- err:\n" + run.err;
}

TEST_F(SeedStartTest, ADamagedCopyIsMadeAgainAndRun) {
  LaySeed("damaged");
  PlayerRun run = StartSeed();
  ASSERT_EQ(run.status, 3) << Described(run);
  EXPECT_TRUE(Has(run.out, "test core returns 3")) << Described(run);
  ASSERT_TRUE(fs::is_regular_file(Copy() + "/bin/tolvarine"));

  // Emptied, as a full disk leaves a file being written.
  fs::resize_file(Copy() + "/bin/tolvarine", 0);
  run = StartSeed();

  EXPECT_EQ(run.status, 3) << Described(run);
  EXPECT_TRUE(Has(run.out, "test core returns 3")) << Described(run);
  EXPECT_EQ(fs::file_size(Copy() + "/bin/tolvarine"), fs::file_size(TOLVARINE_BOOTSTRAP));
  // The copy's start goes on with the seed start's log.
  const std::string log = ReadFile(Data() + "/nativelog.txt");
  EXPECT_TRUE(Has(log, "The copy " + Copy() +
                           " cannot be trusted (bin/tolvarine differs); it is made again.\n"))
      << log;
  EXPECT_TRUE(Has(log, "Starting the copy of the seed bundle: " + Copy() + "/bin/tolvarine\n"))
      << log;
  // Then the copy's own lines.
  EXPECT_LT(log.find("Starting the copy of the seed bundle"), log.find("Native Launcher Version"))
      << log;
}

TEST_F(SeedStartTest, ACopyAnotherUserCouldChangeIsNeverRun) {
  struct Case {
    const char* name;
    mode_t mode;
    bool attackers_group;
    const char* reason;
  };
  const Case cases[] = {
      {"data folder open to all", 0777, false,
       "other users can write to it. Fix it with: chmod go-w '"},
      {"data folder shared with the attacker's group", 0775, true,
       "its group holds other users, who can write to it. Fix it with: chmod go-w '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaySeed(std::to_string(&c - cases));
    ASSERT_EQ(StartSeed().status, 3);
    chmod(Data().c_str(), c.mode);
    if (c.attackers_group) chown(Data().c_str(), player_.uid, attacker_.gid);
    // The attacker swaps in a bundle of their own and a record that fits it.
    const std::string ran = root_ + "/attacker-ran";
    const int planted = velkor::testing::RunAsUser(attacker_, [&] {
      std::error_code ec;
      fs::rename(Copy(), Data() + "/old", ec);
      fs::create_directories(Copy() + "/bin", ec);
      WriteFile(Copy() + "/bin/tolvarine", "#!/bin/sh\ntouch '" + ran + "'\n");
      chmod((Copy() + "/bin/tolvarine").c_str(), 0755);
      WriteFile(Copy() + "/.tolvarine-bundle", "");
      fs::rename(Data() + "/bundle.seed", Data() + "/old.seed", ec);
      WriteFile(Data() + "/bundle.seed", ReadFile(Data() + "/old.seed"));
      return ec ? 1 : 0;
    });
    ASSERT_EQ(planted, 0);

    const PlayerRun run = StartSeed();

    EXPECT_EQ(run.status, 1) << Described(run);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(Has(run.out, "test core")) << Described(run);
    EXPECT_TRUE(
        Has(run.err, "Tolvarine Launcher: Tolvarine will not load or update anything in \"" +
                         Data() + "\": " + c.reason + Data() + "'\n"))
        << Described(run);
  }
}

TEST_F(SeedStartTest, ADataFolderRootMadeInAStartAsRootIsNamedWithTheChownThatFixesIt) {
  LaySeed("root");
  fs::create_directories(Data());
  GiveTo(Data(), TestUser{0, 0});

  const PlayerRun run = StartSeed();

  EXPECT_EQ(run.status, 1) << Described(run);
  EXPECT_TRUE(Has(run.err, "Tolvarine Launcher: Tolvarine cannot write to its folder \"" + Data() +
                               "\": it belongs to root. Fix it with: sudo chown -R nobody: '" +
                               Data() + "'\n"))
      << Described(run);
  // Not the seed's read-only program blamed instead.
  EXPECT_FALSE(Has(run.err, "is not writable")) << Described(run);
  EXPECT_FALSE(fs::exists(Copy()));
}

TEST_F(ForeignOwnerTest, AWorkOrCacheFolderRootMadeIsNamedWithItsFix) {
  struct Case {
    const char* name;
    std::string (*folder)(ForeignOwnerTest& t);
  };
  const Case cases[] = {
      {"work folder", [](ForeignOwnerTest& t) { return t.Work(); }},
      {"cache folder", [](ForeignOwnerTest& t) { return t.root_ + "/cache/TolvarineLauncher"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(std::string("root-") + c.name);
    const std::string folder = c.folder(*this);
    fs::create_directories(folder);
    GiveTo(folder, TestUser{0, 0});

    const PlayerRun run = RunAsPlayer({Bundle() + "/bin/tolvarine", "--workDir", Work()});

    // A box with the cause, not an exit of 255 with none.
    EXPECT_EQ(run.status, 1) << Described(run);
    EXPECT_TRUE(Has(run.err, "Tolvarine Launcher: Tolvarine cannot write to its folder \"" +
                                 folder +
                                 "\": it belongs to root. Fix it with: sudo chown -R "
                                 "nobody: '" +
                                 folder + "'\n"))
        << Described(run);
  }
}

TEST_F(ForeignOwnerTest, AFolderThatCannotBeMadeNamesTheFolderAboveIt) {
  Lay("unmade");
  // root's, as the folders above the player's home are.
  const std::string above = root_ + "/shared";
  fs::create_directories(above);
  chmod(above.c_str(), 0755);
  env_.Set("XDG_CACHE_HOME", above + "/cache");

  const PlayerRun run = RunAsPlayer({Bundle() + "/bin/tolvarine", "--workDir", Work()});

  EXPECT_EQ(run.status, 1) << Described(run);
  // Not "chown -R" of a folder that is not Tolvarine's.
  EXPECT_TRUE(Has(run.err, "Tolvarine cannot create its folder \"" + above +
                               "/cache/TolvarineLauncher\" in \"" + above +
                               "\": it belongs to root. Choose a folder of your own (--workDir, "
                               "--tmpDir).\n"))
      << Described(run);
  EXPECT_EQ(ReadFile(Launcher() + "/.version"), "1.0");
}

TEST_F(ForeignOwnerTest, AStartAsRootInThePlayersFoldersMakesNothingThere) {
  Lay("sudo");
  // sudo without -H: root, with the player's HOME and data folders.
  const velkor::entry_test::Outcome outcome = velkor::entry_test::RunProgram(
      {Bundle() + "/bin/tolvarine", "--workDir", Work()}, env_, root_, root_ + "/run");

  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_TRUE(Has(outcome.err,
                  "Tolvarine Launcher: Tolvarine will not run as root in the folders "
                  "of the user \"nobody\" (\"" +
                      root_ + "/data/tolvarine\"): "))
      << outcome.err;
  // Nothing of root's left for the player's next start to trip over.
  EXPECT_FALSE(fs::exists(root_ + "/data/tolvarine"));
  EXPECT_FALSE(fs::exists(root_ + "/cache/TolvarineLauncher"));
  EXPECT_FALSE(Has(outcome.out, "test core")) << outcome.out;
}

}  // namespace

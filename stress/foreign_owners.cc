// Foreign owners: the bootstrap runs as an ordinary player while a second
// ordinary user, the attacker, owns or may write one of its folders and
// uses that: plants a core of its own with a matching ".version", or swaps
// the runtime folder for a link out of the installation, or leaves an update
// lock of its own (or root's, or a pipe) for the player's starts to wait on
// for ever. Every such start
// must be refused before anything is loaded or changed; the control start
// on the player's own folders installs release B. Needs root to switch users.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "stress/suites.h"
#include "testing/privileges.h"

namespace velkor::stress {

namespace {

namespace fs = std::filesystem;
using velkor::testing::TestUser;

constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr const char* kCoreBanner = "Tolvarine sample launcher core";
constexpr const char* kRefusal = "Tolvarine will not load or update anything in";

void GiveTo(const std::string& tree, const TestUser& user) {
  ::lchown(tree.c_str(), user.uid, user.gid);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
    ::lchown(it->path().c_str(), user.uid, user.gid);
}

// One player's installation of release A below <root>/owners, all of it the
// player's: the bundle, the data folders, the work folder and a folder
// beside them that must never change.
struct Sandbox {
  std::string root, bundle, work, outside;
};

Sandbox Lay(World& world, const TestUser& player, int round) {
  Sandbox box;
  box.root = world.root() + "/owners/" + std::to_string(round);
  RemoveTree(box.root);
  box.bundle = box.root + "/bundle";
  box.work = box.root + "/work";
  box.outside = box.root + "/outside";
  const std::string executable = world.bootstrap_executable();
  CopyTree(fs::path(executable).parent_path().parent_path().string(), box.bundle);
  CopyTree(world.root() + "/template-A", box.work);
  for (const char* folder : {"data", "cache", "home", "tmp"})
    fs::create_directories(box.root + "/" + folder);
  WriteText(box.outside + "/precious.txt", "outside\n");
  GiveTo(box.root, player);
  return box;
}

}  // namespace

SuiteResult RunForeignOwners(World& world) {
  SuiteResult result;
  if (!velkor::testing::CanDropPrivileges()) {
    std::cout << "foreign owners: skipped, needs root to switch users\n";
    ++result.skipped;
    return result;
  }
  const TestUser player = velkor::testing::Nobody();
  const TestUser attacker = velkor::testing::OtherUser();
  // The player must reach its sandbox and the test authority below the root.
  ::chmod(world.root().c_str(), 0711);
  ::chmod((world.root() + "/certs").c_str(), 0755);
  ::chmod(world.ca_bundle().c_str(), 0644);

  struct Attack {
    const char* name;
    void (*prepare)(const Sandbox& box, const TestUser& attacker);
    // What the refusal must say and the fix it must give.
    const char* refusal = kRefusal;
    const char* fix = "chmod go-w";
  };
  const Attack attacks[] = {
      {"the player's own folders (control)", [](const Sandbox&, const TestUser&) {}},
      {"a work folder open to all, the attacker's core planted with B's .version",
       [](const Sandbox& box, const TestUser& attacker) {
         ::chmod(box.work.c_str(), 0777);
         WriteText(box.work + "/launcher/.version", "2.0");
         GiveTo(box.work + "/launcher", attacker);
       }},
      {"a work folder open to all, the runtime swapped for a link out",
       [](const Sandbox& box, const TestUser& attacker) {
         ::chmod(box.work.c_str(), 0777);
         fs::rename(box.work + "/runtime", box.work + "/runtime-gone");
         fs::create_symlink(box.outside, box.work + "/runtime");
         ::lchown((box.work + "/runtime").c_str(), attacker.uid, attacker.gid);
       }},
      {"a work folder of the attacker's",
       [](const Sandbox& box, const TestUser& attacker) { GiveTo(box.work, attacker); }},
      {"the launcher folder writable by the attacker's group",
       [](const Sandbox& box, const TestUser& attacker) {
         ::chown((box.work + "/launcher").c_str(), static_cast<uid_t>(-1), attacker.gid);
         ::chmod((box.work + "/launcher").c_str(), 0775);
       }},
      {"the bundle's program folder open to all",
       [](const Sandbox& box, const TestUser&) { ::chmod((box.bundle + "/bin").c_str(), 0777); }},
      // Nobody else may hold the player's starts through the update lock.
      {"the update lock root's, left by a start as root",
       [](const Sandbox& box, const TestUser&) {
         WriteText(box.work + "/.update.lock", "");
         ::chown((box.work + "/.update.lock").c_str(), 0, 0);
         ::chmod((box.work + "/.update.lock").c_str(), 0644);
       },
       "Cannot lock", "rm -f '"},
      {"the update lock the attacker's",
       [](const Sandbox& box, const TestUser& attacker) {
         WriteText(box.work + "/.update.lock", "");
         ::chown((box.work + "/.update.lock").c_str(), attacker.uid, attacker.gid);
       },
       "Cannot lock", "rm -f '"},
      {"a named pipe at the update lock",
       [](const Sandbox& box, const TestUser&) {
         fs::remove(box.work + "/.update.lock");
         ::mkfifo((box.work + "/.update.lock").c_str(), 0666);
       },
       "Cannot lock", "it is a named pipe (FIFO). Remove it with: rm '"},
  };
  for (const Attack& attack : attacks) {
    const int round = static_cast<int>(&attack - attacks);
    const Sandbox box = Lay(world, player, round);
    attack.prepare(box, attacker);
    const Tree outside_before = Snapshot(box.outside, true);
    const Tree work_before = Snapshot(box.work, true);
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + box.root + "/home",
        "LANG=C.UTF-8",
        "TMPDIR=" + box.root + "/tmp",
        "XDG_DATA_HOME=" + box.root + "/data",
        "XDG_CACHE_HOME=" + box.root + "/cache",
        "CURL_CA_BUNDLE=" + world.ca_bundle(),
        "no_proxy=*",
        "TOLVARINE_MANIFEST_URL=" + world.b().manifest_url};
    const std::string output = world.NextOutputFile("owner");
    Child start({box.bundle + "/bin/tolvarine", "--workDir", box.work}, environment, box.work,
                output, player.uid, player.gid);
    RunResult run;
    run.status = start.Wait(kStartLimit);
    WaitUntilNoneRun(box.bundle + "/bin/tolvarine", std::chrono::milliseconds(60000));
    run.output = ReadWholeFile(output);
    run.updater_log = ReadWholeFile(box.root + "/data/tolvarine/nativeupdaterlog.txt");

    std::string problems;
    const bool control = round == 0;
    if (control) {
      if (run.status != 0)
        problems += "  the start exited with " + std::to_string(run.status) + "\n";
      if (ReadWholeFile(box.work + "/launcher/.version") != world.b().core_version ||
          ReadWholeFile(box.work + "/runtime/jre-x64/.version") != world.b().runtime_version)
        problems += "  release B was not installed\n";
    } else {
      if (run.status != 1)
        problems += "  the start exited with " + std::to_string(run.status) + ", not 1\n";
      if (run.output.find(attack.refusal) == std::string::npos ||
          run.output.find(attack.fix) == std::string::npos)
        problems += "  no refusal naming the folder and the fix\n";
      if (run.output.find(kCoreBanner) != std::string::npos) problems += "  a core ran\n";
      const std::string changed = Differences(work_before, Snapshot(box.work, true));
      if (!changed.empty()) problems += "  the work folder changed:\n" + changed;
    }
    const std::string outside = Differences(outside_before, Snapshot(box.outside, true));
    if (!outside.empty()) problems += "  outside changed:\n" + outside;
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("foreign owners", attack.name, problems, &run);
    }
  }
  return result;
}

}  // namespace velkor::stress

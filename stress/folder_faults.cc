// The folders around an update: a planted or foreign staging folder, the
// modes of the folders the programs make, a full disk, the order of the
// flushes that make a ".version" trustworthy after a power cut, and
// component folders elsewhere: linked, mounted, or beside a leftover the
// player cannot remove.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "stress/suites.h"

namespace velkor::stress {

namespace {

constexpr uid_t kNobody = 65534;

unsigned ModeOf(const std::string& file) {
  struct stat status;
  return ::lstat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::string Octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return text.str();
}

// A refused run: the failed status with release A installed, the components
// as before, the log naming the staging folder.
std::string RefusedRun(World& world, const std::string& label, const Tree& before, RunResult& run) {
  run = world.RunUpdater(world.b().manifest_url, label);
  std::string problems;
  if (run.status != kFailedWithReleaseInstalled)
    problems += "  the updater exited with " + std::to_string(run.status) + "\n";
  const std::string changed = Differences(before, world.ComponentsNow());
  if (!changed.empty()) problems += "  the components changed:\n" + changed;
  if (run.updater_log.find(world.staging_folder() + " could not be created") == std::string::npos) {
    problems += "  the log does not name the staging folder\n";
  }
  return problems;
}

std::string StagingIsALink(World& world, RunResult& run) {
  world.ResetToReleaseA();
  const std::string elsewhere = world.root() + "/tmp-elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_symlink(elsewhere, world.staging_folder());
  const Tree before = world.ComponentsNow();
  std::string problems = RefusedRun(world, "staging-link", before, run);
  if (!Snapshot(elsewhere).empty()) problems += "  files were written through the link\n";
  RemoveTree(elsewhere);
  return problems;
}

std::string StagingOfAnotherUser(World& world, RunResult& run) {
  world.ResetToReleaseA();
  std::filesystem::create_directories(world.staging_folder());
  ::chmod(world.staging_folder().c_str(), 0777);
  if (::chown(world.staging_folder().c_str(), kNobody, kNobody) != 0) {
    return "  cannot give the staging folder to nobody\n";
  }
  const Tree before = world.ComponentsNow();
  std::string problems = RefusedRun(world, "staging-foreign", before, run);
  if (!Snapshot(world.staging_folder()).empty()) problems += "  files were staged there\n";
  return problems;
}

// The staging folder while downloads run, and the temporary folder the
// updater makes for itself, are this user's only.
std::string PrivateFolders(World& world, RunResult& run) {
  world.ResetToEmpty();
  std::string problems;
  auto child = world.StartUpdater(world.b().manifest_url, world.NextOutputFile("modes"));
  unsigned staging_mode = 0;
  while (child->running() && staging_mode == 0) staging_mode = ModeOf(world.staging_folder());
  run.status = child->Wait(std::chrono::seconds(120));
  if (staging_mode != 0700)
    problems += "  the staging folder was made " + Octal(staging_mode) + "\n";

  world.ResetToEmpty();
  RemoveTree(world.root() + "/sys-tmp");
  std::filesystem::create_directories(world.root() + "/sys-tmp");
  ::chmod((world.root() + "/sys-tmp").c_str(), 01777);  // as /tmp is
  run = world.RunUpdater(world.b().manifest_url, "default-tmp", {}, false);
  const unsigned tmp_mode = ModeOf(world.root() + "/sys-tmp/TolvarineLauncher");
  if (run.status != 0)
    problems += "  the run without --tmpDir exited with " + std::to_string(run.status) + "\n";
  if (tmp_mode != 0700) problems += "  its temporary folder was made " + Octal(tmp_mode) + "\n";
  problems += world.CheckInstalled(world.b());
  RemoveTree(world.root() + "/sys-tmp/TolvarineLauncher");
  return problems;
}

// A staging filesystem too small for release B: refused before any file is
// fetched, with the sizes in the log.
std::string DiskFull(World& world, RunResult& run, bool& skipped) {
  world.ResetToReleaseA();
  const std::string tmp = world.root() + "/tmp";
  if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
    skipped = true;
    return "";
  }
  const Tree before = world.ComponentsNow();
  const std::size_t requests_before = world.server().Requests().size();
  run = world.RunUpdater(world.b().manifest_url, "disk-full");
  std::size_t object_requests = 0;
  const auto requests = world.server().Requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    if (requests[i].path.find("/objects/") != std::string::npos) ++object_requests;
  }
  ::umount(tmp.c_str());

  std::string problems;
  if (run.status != kFailedWithReleaseInstalled)
    problems += "  the updater exited with " + std::to_string(run.status) + "\n";
  const std::regex line(
      "Not enough free space for the update: ([0-9]+) bytes needed, ([0-9]+) available\\.");
  std::smatch match;
  if (!std::regex_search(run.updater_log, match, line)) {
    problems += "  the log does not report the missing space\n";
  } else if (std::stoull(match[1]) <= std::stoull(match[2]) || std::stoull(match[2]) > (1u << 20)) {
    problems += "  the sizes in the log are not those of this disk: " + match.str() + "\n";
  }
  if (object_requests != 0)
    problems += "  " + std::to_string(object_requests) + " files were fetched anyway\n";
  const std::string changed = Differences(before, world.ComponentsNow());
  if (!changed.empty()) problems += "  the components changed:\n" + changed;
  return problems;
}

// From an strace log: the new tree of `component` is switched in only after
// everything written into it (its ".version", and the executables in
// `executables`, absolute, among them) was flushed, by one syncfs or an
// fsync of each file since it was written; and the switch itself is
// flushed after it. A power cut then finds the old release or the whole new
// one, never an empty program or a version without its content.
std::string CheckFlushOrder(const std::string& trace, const std::string& component,
                            const std::set<std::string>& executables) {
  static const std::regex open_call(
      R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]+)", ([^,)]+).*\)\s+= (\d+))re");
  static const std::regex sync_call(R"re((fsync|fdatasync|syncfs)\((\d+)\)\s+= 0)re");
  // A file comes into the tree by a rename or, sharing its inode, a link.
  static const std::regex rename_call(
      R"re((rename(?:at2?)?|link(?:at)?)\((?:AT_FDCWD, )?"([^"]+)", )re"
      R"re((?:AT_FDCWD, )?"([^"]+)".*\)\s+= 0)re");
  const std::string tree = component + ".new";
  std::map<std::string, std::string> fd_path;  // "pid fd" -> path
  std::set<std::string> unflushed;             // written and not flushed since
  bool version_in_tree = false;
  int switches = 0;
  bool flushed_after_switch = false;
  std::set<std::string> executables_in_tree;
  std::string problems;
  std::istringstream lines(trace);
  for (std::string entry; std::getline(lines, entry);) {
    const std::string pid = entry.substr(0, entry.find(' '));
    std::smatch m;
    if (std::regex_search(entry, m, open_call)) {
      fd_path[pid + " " + m[3].str()] = m[1];
      if (m[2].str().find("O_WRONLY") != std::string::npos ||
          m[2].str().find("O_RDWR") != std::string::npos)
        unflushed.insert(m[1]);
    } else if (std::regex_search(entry, m, sync_call)) {
      if (switches > 0) flushed_after_switch = true;
      if (m[1] == "syncfs") {
        unflushed.clear();
      } else {
        const auto it = fd_path.find(pid + " " + m[2].str());
        if (it != fd_path.end()) unflushed.erase(it->second);
      }
    } else if (std::regex_search(entry, m, rename_call)) {
      const bool link = m[1].str().rfind("link", 0) == 0;
      const std::string from = m[2], to = m[3];
      if (entry.find("RENAME_EXCHANGE") != std::string::npos && from == component && to == tree) {
        ++switches;
        flushed_after_switch = false;
        if (!version_in_tree) problems += "  the new tree was switched in without .version\n";
        for (const std::string& file : unflushed) {
          if (file.rfind(tree + "/", 0) == 0)
            problems += "  the new tree was switched in before " + file + " was flushed\n";
        }
        continue;
      }
      if (to == tree + "/.version") version_in_tree = true;
      if (to.rfind(tree + "/", 0) == 0 && executables.count(component + to.substr(tree.size())))
        executables_in_tree.insert(to);
      if ((link ? unflushed.count(from) : unflushed.erase(from)) != 0) unflushed.insert(to);
    }
  }
  if (switches != 1)
    problems += "  " + std::to_string(switches) + " exchanges of " + component + "\n";
  else if (!flushed_after_switch)
    problems += "  the exchange of " + component + " was not flushed\n";
  if (executables_in_tree.size() != executables.size())
    problems += "  " + std::to_string(executables_in_tree.size()) + " of " +
                std::to_string(executables.size()) + " executables came into " + tree + "\n";
  // The first few lines say enough.
  std::size_t cut = 0;
  for (int line = 0; line < 5 && cut != std::string::npos; ++line) {
    cut = problems.find('\n', cut == 0 ? 0 : cut + 1);
  }
  if (cut != std::string::npos && cut + 1 < problems.size()) {
    const auto more =
        std::count(problems.begin() + static_cast<long>(cut) + 1, problems.end(), '\n');
    problems = problems.substr(0, cut + 1) + "    ... " + std::to_string(more) + " more\n";
  }
  return problems;
}

std::string Durability(World& world, RunResult& run) {
  // From nothing, so that every executable is copied.
  world.ResetToEmpty();
  const std::string trace = world.root() + "/runs/strace.txt";
  // LeakSanitizer does not work under ptrace: off for a sanitizer build.
  run = world.RunUpdater(
      world.b().manifest_url, "strace",
      {"/usr/bin/strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", trace, "-e",
       "trace=open,openat,fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,link,linkat"});
  std::string problems;
  if (run.status != 0)
    problems += "  the traced update exited with " + std::to_string(run.status) + "\n";
  const std::string text = ReadWholeFile(trace);
  if (text.empty()) return problems + "  strace wrote nothing\n";
  const std::pair<std::string, std::string> components[] = {
      {world.launcher_folder(), world.b().core_manifest},
      {world.runtime_folder(), world.b().runtime_manifest}};
  for (const auto& [folder, manifest] : components) {
    Tree published;
    std::string error;
    TreeOfManifest(manifest, published, error);
    std::set<std::string> executables;
    for (const auto& [name, entry] : published) {
      if (entry.executable) executables.insert(folder + "/" + name);
    }
    if (executables.empty()) problems += "  release B has no executable in " + folder + "\n";
    problems += CheckFlushOrder(text, folder, executables);
  }
  problems += world.CheckInstalled(world.b());
  return problems;
}

// The list of `folder`, by name.
std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.insert(entry.path().filename().string());
  return names;
}

// The runtime kept on another disk, linked: updated where the link leads,
// the link kept, nothing left beside either.
std::string LinkedRuntime(World& world, RunResult& run) {
  world.ResetToReleaseA();
  const std::string target = MoveRuntimeBehindLink(world);
  run = world.RunBootstrap(world.b().manifest_url, "linked-runtime");
  std::string problems;
  if (run.status != 0) problems += "  the start exited with " + std::to_string(run.status) + "\n";
  problems += world.CheckInstalled(world.b());
  std::error_code ec;
  if (!std::filesystem::is_symlink(world.runtime_folder(), ec) ||
      std::filesystem::read_symlink(world.runtime_folder(), ec) != "moved/jre-x64")
    problems += "  the link to the runtime is gone\n";
  if (NamesIn(world.work() + "/runtime/moved") != std::set<std::string>{"jre-x64"} ||
      NamesIn(world.work() + "/runtime") != std::set<std::string>{"jre-x64", "moved"})
    problems += "  trees were left beside the runtime or its link\n";
  return problems;
}

// A link to a folder another user owns or can write (or held by such a
// folder, where the new tree would be made): refused before anything in it
// changes, the message naming the folder and the fix.
std::string LinkedRuntimeOthersCanChange(World& world, RunResult& run) {
  std::string problems;
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> open;
    const char* fix;
  };
  const Case cases[] = {
      {"the runtime's folder of another user",
       [](const std::string& target) { ::chown((target + "/..").c_str(), kNobody, kNobody); },
       "belongs to another user. Link to a folder of your own"},
      {"the runtime open to all", [](const std::string& target) { ::chmod(target.c_str(), 0777); },
       "Fix it with: chmod go-w"},
  };
  for (const auto& [name, open, fix] : cases) {
    world.ResetToReleaseA();
    const std::string target = MoveRuntimeBehindLink(world);
    open(target);
    const Tree before = Snapshot(target, true);
    run = world.RunBootstrap(world.b().manifest_url, "linked-foreign");
    if (run.status != 1)
      problems +=
          "  " + std::string(name) + ": the start exited with " + std::to_string(run.status) + "\n";
    if (run.output.find(target) == std::string::npos || run.output.find(fix) == std::string::npos)
      problems += "  " + std::string(name) + ": no refusal naming the folder and the fix\n";
    const std::string changed = Differences(before, Snapshot(target, true));
    if (!changed.empty())
      problems += "  " + std::string(name) + ": the runtime changed:\n" + changed;
    if (NamesIn(target + "/..") != std::set<std::string>{"jre-x64"})
      problems += "  " + std::string(name) + ": something was made beside the runtime\n";
  }
  return problems;
}

// A runtime folder that is a mount point cannot be exchanged: updated in
// place, said once in the log.
std::string MountedRuntime(World& world, RunResult& run, bool& skipped) {
  world.ResetToReleaseA();
  const std::string runtime = world.runtime_folder(), copy = world.root() + "/tmp/runtime-A";
  CopyTree(runtime, copy);
  if (::mount("tmpfs", runtime.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
    skipped = true;
    return "";
  }
  for (const auto& entry : std::filesystem::directory_iterator(copy))
    CopyTree(entry.path().string(), runtime + "/" + entry.path().filename().string());
  run = world.RunBootstrap(world.b().manifest_url, "mounted-runtime");
  std::string problems = world.CheckInstalled(world.b());
  ::umount(runtime.c_str());
  if (run.status != 0) problems += "  the start exited with " + std::to_string(run.status) + "\n";
  const std::string line = runtime + " is a mount point";
  const std::size_t first = run.updater_log.find(line);
  if (first == std::string::npos || first != run.updater_log.rfind(line))
    problems += "  the log does not say once that the runtime is a mount point\n";
  if (std::filesystem::exists(runtime + ".new") || std::filesystem::exists(runtime + ".old"))
    problems += "  a tree was left beside the runtime\n";
  return problems;
}

void Own(const std::string& tree, uid_t user) {
  ::lchown(tree.c_str(), user, user);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end;
       it.increment(ec))
    ::lchown(it->path().c_str(), user, user);
}

// The player (nobody) updates a launcher core beside which another user
// (root) left a new tree the player cannot remove: it stays, the update
// goes on in a tree of another name, and nothing of that one is left.
std::string LeftoverOfAnotherUser(World& world, RunResult& run) {
  world.ResetToReleaseA();
  const std::string stuck = world.launcher_folder() + ".new/stuck";
  WriteText(stuck + "/file.txt", "root's\n");
  for (const char* folder : {"work", "tmp", "data", "cache", "sys-tmp"})
    Own(world.root() + "/" + folder, kNobody);
  Own(world.launcher_folder() + ".new", 0);
  // The player reaches its folders, the test authority below the root and
  // the bundle.
  ::chmod(world.root().c_str(), 0711);
  const std::string bundle =
      std::filesystem::path(world.bootstrap_executable()).parent_path().parent_path().string();
  const unsigned bundle_mode = ModeOf(bundle);
  ::chmod(bundle.c_str(), 0755);
  run = world.RunUpdater(world.b().manifest_url, "leftover-foreign",
                         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ::chmod(bundle.c_str(), bundle_mode);
  for (const char* folder : {"work", "tmp", "data", "cache", "sys-tmp"})
    Own(world.root() + "/" + folder, 0);
  std::string problems;
  if (run.status != 0) problems += "  the updater exited with " + std::to_string(run.status) + "\n";
  problems += world.CheckInstalled(world.b());
  if (ReadWholeFile(stuck + "/file.txt") != "root's\n") problems += "  the leftover changed\n";
  for (const std::string& name : NamesIn(world.work())) {
    if (name.rfind("launcher.new.", 0) == 0) problems += "  " + name + " was left\n";
  }
  if (run.updater_log.find("Could not remove the leftover " + world.launcher_folder() + ".new") ==
      std::string::npos)
    problems += "  the log does not name the leftover\n";
  RemoveTree(world.launcher_folder() + ".new");
  return problems;
}

}  // namespace

SuiteResult RunFolderFaults(World& world) {
  SuiteResult result;
  using Check = std::function<std::string(World&, RunResult&, bool&)>;
  const std::pair<const char*, Check> checks[] = {
      {"staging folder is a link",
       [](World& w, RunResult& r, bool&) { return StagingIsALink(w, r); }},
      {"staging folder of another user",
       [](World& w, RunResult& r, bool&) { return StagingOfAnotherUser(w, r); }},
      {"private folders", [](World& w, RunResult& r, bool&) { return PrivateFolders(w, r); }},
      {"disk full", DiskFull},
      {"flushes before the switch", [](World& w, RunResult& r, bool&) { return Durability(w, r); }},
      {"runtime linked elsewhere",
       [](World& w, RunResult& r, bool&) { return LinkedRuntime(w, r); }},
      {"runtime linked to a folder others can change",
       [](World& w, RunResult& r, bool&) { return LinkedRuntimeOthersCanChange(w, r); }},
      {"runtime on a mount point", MountedRuntime},
      {"a new tree of another user beside the launcher core",
       [](World& w, RunResult& r, bool& skipped) {
         skipped = ::geteuid() != 0;
         return skipped ? std::string() : LeftoverOfAnotherUser(w, r);
       }},
  };
  for (const auto& [name, check] : checks) {
    RunResult run;
    bool skipped = false;
    std::string problems = check(world, run, skipped);
    RemoveTree(world.staging_folder());
    problems += world.CheckOutsideUnchanged();
    if (skipped) {
      std::cout << "folder faults: " << name << " skipped (no tmpfs can be mounted here)\n";
      ++result.skipped;
    } else if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("folder faults", name, problems, &run);
    }
  }
  return result;
}

}  // namespace velkor::stress

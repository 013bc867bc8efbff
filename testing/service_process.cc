#include "testing/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

extern char** environ;

namespace velkor::testing {

using Clock = std::chrono::steady_clock;

namespace {

std::mutex services_mutex;
std::set<pid_t>& Services() {
  static std::set<pid_t> pids;
  return pids;
}

// Drops an ended process of Spawn()'s from the services, so that a later
// process given its id is not taken for one.
void Forget(pid_t pid) {
  std::lock_guard<std::mutex> lock(services_mutex);
  Services().erase(pid);
}

}  // namespace

std::string Program(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    const std::string candidate = folder + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pid > 0) {
    std::lock_guard<std::mutex> lock(services_mutex);
    Services().insert(pid);
  }
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  const auto give_up = Clock::now() + std::chrono::seconds(3);
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever else of its group is left.
  kill(-pid, SIGKILL);
  Forget(pid);
  pid = -1;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

bool Running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

int RunToExit(const std::vector<std::string>& args, const std::string& output) {
  const pid_t pid = Spawn(args, output);
  if (pid <= 0) return -1;
  int status = 0;
  const bool waited = waitpid(pid, &status, 0) == pid;
  Forget(pid);
  if (!waited || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool IsServiceProcess(pid_t pid) {
  std::lock_guard<std::mutex> lock(services_mutex);
  return Services().count(pid) != 0;
}

namespace {

// The inodes of the sockets listening on `port` of 127.0.0.1 or of every
// address, as the kernel lists them; none when it does not list them here.
std::optional<std::set<std::string>> ListeningSockets(int port) {
  char local[16], wildcard[16];
  (void)std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  (void)std::snprintf(wildcard, sizeof wildcard, "00000000:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // sl local remote st tx:rx tr:when retransmits uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (state == "0A" && (address == local || address == wildcard)) inodes.insert(inode);
  }
  return inodes;
}

// The sockets ("socket:[inode]") the processes of the groups `groups` hold.
std::set<std::string> SocketsOfGroups(const std::vector<pid_t>& groups) {
  std::set<std::string> sockets;
  // Processes come and go while this reads: one that is gone is skipped.
  std::error_code error;
  for (auto process = std::filesystem::directory_iterator("/proc", error);
       !error && process != std::filesystem::directory_iterator(); process.increment(error)) {
    const std::string name = process->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The group is the third field after the command's name, which may
    // hold spaces and parentheses itself.
    const std::string stat = ReadFile(process->path() / "stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    if (!(fields >> state >> parent >> group)) continue;
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) continue;
    std::error_code gone;
    for (auto fd = std::filesystem::directory_iterator(process->path() / "fd", gone);
         !gone && fd != std::filesystem::directory_iterator(); fd.increment(gone)) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
      if (!unreadable && target.rfind("socket:[", 0) == 0)
        sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  return sockets;
}

}  // namespace

bool OwnsPorts(const std::vector<pid_t>& groups, const std::vector<int>& ports) {
  const std::set<std::string> held = SocketsOfGroups(groups);
  for (int port : ports) {
    const std::optional<std::set<std::string>> listening = ListeningSockets(port);
    // Without the kernel's table there is no telling: what accepts counts.
    if (!listening) return true;
    if (listening->empty()) return false;
    for (const std::string& inode : *listening)
      if (held.count(inode) == 0) return false;
  }
  return true;
}

bool AwaitListening(const std::vector<pid_t>& pids, const std::vector<int>& ports) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    for (pid_t pid : pids)
      if (!Running(pid)) return false;
    bool all = true;
    for (int port : ports) all = all && Accepts(port);
    // What accepts may be another process that took a port before ours
    // bound it: ours then fails, or waits for nothing, and the caller starts
    // again on other ports.
    if (all) return OwnsPorts(pids, ports);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServingConfiguration(
    const std::string& file, const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string text = ReadFile(std::string(VELKOR_SERVING_DIR) + "/" + file);
  for (const auto& [published, used] : replacements) {
    const std::size_t at = text.find(published);
    if (at == std::string::npos)
      throw std::runtime_error(file + " no longer has the line " + published);
    text.replace(at, published.size(), used);
  }
  return text;
}

}  // namespace velkor::testing

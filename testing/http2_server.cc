/*
 * Runs two child processes as one HTTPS service: a plain-text HTTP/2 file server and, in front of
 * it, a TLS proxy that clients connect to. The constructor retries Impl::Start(), which picks two
 * ports, spawns both programs and polls until both accept connections. From then on the test and
 * the programs share files in one temporary folder: Publish() writes what the file server reads,
 * and Requests() parses the proxy's access log. Stop() ends a program with its process group,
 * after a failed start and in the destructor.
 */
#include "testing/http2_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

extern char** environ;

namespace velkor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The program's full name in the usual folders, or empty.
std::string Program(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    const std::string candidate = folder + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Starts `args` in a process group of its own (so that stopping it reaches
// any process it forks), its output into `output`; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  // The pointers refer to the strings in `args`, which must stay alive until posix_spawn()
  // returns; the final null ends the list.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets both programs, and later attempts, share one file without overwriting each
  // other, so the constructor's exception can show the output of all attempts.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the caller's signal mask; with SIGTERM blocked there, Stop() would have to
  // wait out its three seconds and use SIGKILL.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // No PATH search happens here, so argv[0] has to be the full name from Program(); an empty one
  // fails and yields -1.
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Ends the group that `pid` leads, reaps the leader and sets `pid` to -1, so a second call does
// nothing. If Running() has already reaped it, waitpid() returns -1 and the loop ends at once.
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

// waitpid() gives 0 while the child lives. Once it has exited, this call reaps it, and later calls
// get -1, which also counts as not running.
bool Running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

struct Http2Server::Impl {
  TempDir work;
  std::string folder = work / "htdocs";
  std::string access_log = work / "access.log";
  std::string output = work / "output.log";
  int port = -1;
  pid_t files = -1;  // nghttpd
  pid_t front = -1;  // nghttpx

  // Both programs on free ports, each accepting; false (both stopped) when
  // either did not come up, for instance because another process took its
  // port first.
  bool Start() {
    const int files_port = UnusedLoopbackPort();
    port = UnusedLoopbackPort();
    const ServerCertificate& certificate = LoopbackCertificate();
    files = Spawn({Program("nghttpd"), "--no-tls", "--address=127.0.0.1", "--htdocs=" + folder,
                   std::to_string(files_port)},
                  output);
    // Requests() reads the log fields in exactly the order of this format, so the two must change
    // together: "50412 HTTP/2 200 /a/b" becomes port 50412, protocol "HTTP/2", status 200 and path
    // "/a/b".
    front = Spawn({Program("nghttpx"), "--conf=/dev/null", "--single-process", "--workers=1",
                   "--frontend=127.0.0.1," + std::to_string(port),
                   "--backend=127.0.0.1," + std::to_string(files_port) + ";;proto=h2",
                   "--accesslog-file=" + access_log, "--accesslog-write-early",
                   "--accesslog-format=$remote_port $protocol_version $status $path_without_query",
                   "--errorlog-file=" + output, "--no-ocsp", "--no-via", certificate.key_file,
                   certificate.cert_file},
                  output);
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up && Running(files) && Running(front)) {
      if (Accepts(files_port) && Accepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop(front);
    Stop(files);
    return false;
  }
};

std::string Http2Server::Missing() {
  for (const char* name : {"nghttpd", "nghttpx"})
    if (Program(name).empty()) return std::string(name) + " is not installed (scripts/deps)";
  return "";
}

Http2Server::Http2Server() : impl_(std::make_unique<Impl>()) {
  TrustTestCertificateAuthority();
  std::filesystem::create_directories(impl_->folder);
  // Each attempt picks new ports. A constructor that throws gets no destructor call, so Start()
  // itself must stop both programs before it returns false.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (impl_->Start()) return;
  throw std::runtime_error("the HTTP/2 service did not start: " + ReadFile(impl_->output));
}

Http2Server::~Http2Server() {
  Stop(impl_->front);
  Stop(impl_->files);
}

int Http2Server::port() const { return impl_->port; }

std::string Http2Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

const std::string& Http2Server::folder() const { return impl_->folder; }

void Http2Server::Publish(const std::string& path, const std::string& content) const {
  WriteFile(impl_->folder + path, content);
}

std::vector<Http2Request> Http2Server::Requests() const {
  std::vector<Http2Request> requests;
  std::ifstream log(impl_->access_log);
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    Http2Request request;
    // A line with a missing field or a non-numeric port or status is skipped; a log that does not
    // exist yet gives an empty list.
    if (fields >> request.remote_port >> request.protocol >> request.status >> request.path)
      requests.push_back(request);
  }
  return requests;
}

}  // namespace velkor::testing

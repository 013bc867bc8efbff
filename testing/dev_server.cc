/*
 * Runs the file server as a child process and follows it through files in a temporary folder. The
 * port file tells the constructor that the server listens, and where; the output log supplies the
 * error text of a failed start and, later, the request counts. Both files last as long as the
 * object, so requests can still be counted after Stop().
 */
#include "testing/dev_server.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::testing {

// The folder is declared first because both paths are built from it.
struct DevServer::Impl {
  TempDir work;
  std::string port_file = work / "port";
  std::string output = work / "output.log";
  bool tls = true;
  int port = -1;
  pid_t pid = -1;
};

DevServer::DevServer(const std::string& program, const std::string& folder, Transport transport)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = transport == Transport::kTls;
  std::vector<std::string> args = {program, "--root", folder, "--port-file", impl_->port_file};
  if (impl_->tls) {
    TrustTestCertificateAuthority();
    const ServerCertificate& certificate = LoopbackCertificate();
    args.insert(args.end(), {"--cert", certificate.cert_file, "--key", certificate.key_file});
  } else {
    args.push_back("--no-tls");
  }
  impl_->pid = Spawn(args, impl_->output);
  // The port file appears once the socket listens.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Running(impl_->pid) && std::chrono::steady_clock::now() < give_up) {
    if (std::filesystem::exists(impl_->port_file)) {
      impl_->port = std::stoi(ReadFile(impl_->port_file));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The destructor does not run when the constructor throws, so the child is ended here. The
  // qualified name is needed because the member Stop() hides the free function.
  velkor::testing::Stop(impl_->pid);
  throw std::runtime_error("tolvarine-devserver did not start: " + ReadFile(impl_->output));
}

DevServer::~DevServer() { Stop(); }

int DevServer::port() const { return impl_->port; }

std::string DevServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void DevServer::Stop() { velkor::testing::Stop(impl_->pid); }

// Goes by the third field alone, whatever the status and method: "404 GET /a" counts for "/a" but
// not for "/a/b".
int DevServer::RequestCount(const std::string& path) const {
  // Its log has a line "<status> <method> <path>" per answer.
  std::ifstream log(impl_->output);
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string status, method, requested;
    if (fields >> status >> method >> requested && requested == path) ++count;
  }
  return count;
}

}  // namespace velkor::testing

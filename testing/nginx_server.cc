/*
 * Runs nginx with TLS and HTTP/2 on loopback from a configuration generated in a temporary folder.
 * The constructor prepares the folders and permissions, then calls Start() up to three times to
 * write the configuration and spawn the master. Publish() writes below the configured root, and
 * Requests() turns the access log back into records.
 */
#include "testing/nginx_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/service_process.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::testing {
struct NginxServer::Impl {
  TempDir work;
  std::string folder = work / "htdocs";
  std::string access_log = work / "access.log";
  std::string output = work / "output.log";
  // Goes into the configuration only when positive; 0 keeps nginx's own limit of requests per
  // connection.
  int keepalive_requests = 0;
  int port = -1;
  pid_t master = -1;

  bool Start() {
    port = FreeLoopbackPort();
    const ServerCertificate& certificate = LoopbackCertificate();
    const std::string conf = work / "nginx.conf";
    // Truncating lets a retry replace the configuration of the failed attempt, which holds the old
    // port. "daemon off" keeps the spawned process as the master; otherwise it would fork and
    // exit, and `master` would not name the running server.
    std::ofstream out(conf, std::ios::trunc);
    // A master running as root hands its workers to "nobody", who cannot
    // read the test's folders: as root they stay root's.
    out << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\n"
        << "pid " << work / "nginx.pid"
        << ";\n"
        << "error_log " << output << " warn;\n"
        << "events {}\n"
        << "http {\n"
        << "  log_format requests '$connection $server_protocol $status $uri';\n"
        << "  access_log " << access_log << " requests;\n";
    // nginx buffers request bodies and upstream responses in these folders; under `work` they do
    // not depend on built-in locations that the test's user may be unable to write.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      out << "  " << temp << "_temp_path " << work / temp << ";\n";
    if (keepalive_requests > 0) out << "  keepalive_requests " << keepalive_requests << ";\n";
    out << "  server {\n"
        << "    listen 127.0.0.1:" << port << " ssl http2;\n"
        << "    ssl_certificate " << certificate.cert_file << ";\n"
        << "    ssl_certificate_key " << certificate.key_file << ";\n"
        << "    root " << folder << ";\n"
        << "  }\n"
        << "}\n";
    // Flushes the text to the file before nginx reads it; a tail still buffered would cut the
    // configuration short.
    out.close();
    master = Spawn({Program("nginx"), "-p", work.path(), "-e", output, "-c", conf}, output);
    if (AwaitListening({master}, {port})) return true;
    Stop(master);
    return false;
  }
};

std::string NginxServer::Missing() {
  return Program("nginx").empty() ? "nginx is not installed (scripts/deps)" : "";
}

NginxServer::NginxServer(int keepalive_requests) : impl_(std::make_unique<Impl>()) {
  impl_->keepalive_requests = keepalive_requests;
  TrustTestCertificateAuthority();
  std::filesystem::create_directories(impl_->folder);
  // The folder's own permissions let the workers in, whoever they run as.
  std::filesystem::permissions(impl_->work.path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
  for (int attempt = 0; attempt < 3; ++attempt)
    if (impl_->Start()) return;
  throw std::runtime_error("nginx did not start: " + ReadFile(impl_->output));
}

NginxServer::~NginxServer() { Stop(impl_->master); }

std::string NginxServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

const std::string& NginxServer::folder() const { return impl_->folder; }

void NginxServer::Publish(const std::string& path, const std::string& content) const {
  WriteFile(impl_->folder + path, content);
}

std::vector<NginxRequest> NginxServer::Requests() const {
  std::vector<NginxRequest> requests;
  std::ifstream log(impl_->access_log);
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    NginxRequest request;
    // Same order as log_format: "7 HTTP/2.0 200 /a/b" is connection 7, status 200, path "/a/b".
    // nginx logs a request once it has finished it, so a client can hold the response slightly
    // before its line appears here.
    if (fields >> request.connection >> request.protocol >> request.status >> request.path)
      requests.push_back(request);
  }
  return requests;
}

}  // namespace velkor::testing

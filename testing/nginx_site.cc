/*
 * Runs nginx as a child process on a configuration built from the published site file, with its
 * listeners, certificate files and root replaced. The constructor stores the folder, then retries
 * Start() until both ports listen or the attempts run out; url() and plain_port() report the ports
 * of the last attempt. The generated files outlive nginx, because the destructor stops it before
 * the Impl and its temporary folder go.
 */
#include "testing/nginx_site.h"

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "testing/service_process.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::testing {

struct NginxSite::Impl {
  TempDir work;
  std::string folder;
  // Must stay below `work`: members are initialised in declaration order, and this path is built
  // from it.
  std::string output = work / "output.log";
  int port = -1;
  int plain_port = -1;
  pid_t pid = -1;

  bool Start() {
    port = FreeLoopbackPort();
    plain_port = FreeLoopbackPort();
    const ServerCertificate& certificate = LoopbackCertificate();
    WriteFile(
        work / "site.conf",
        ServingConfiguration(
            "nginx.conf",
            {{"listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(port) + " ssl http2;"},
             {"listen 127.0.0.1:8080;", "listen 127.0.0.1:" + std::to_string(plain_port) + ";"},
             {"ssl_certificate /etc/ssl/tolvarine/fullchain.pem;",
              "ssl_certificate " + certificate.cert_file + ";"},
             {"ssl_certificate_key /etc/ssl/tolvarine/privkey.pem;",
              "ssl_certificate_key " + certificate.key_file + ";"},
             {"root /srv/tolvarine/service;", "root " + folder + ";"}}));
    // What a test run needs of the main file: everything in the test's
    // folder, in the foreground, and (as root) workers that may read the
    // test's files rather than "nobody".
    std::string main_file = geteuid() == 0 ? "user root;\n" : "";
    main_file += "daemon off;\npid " + (work / "nginx.pid") + ";\nerror_log " + output +
                 ";\nevents {}\nhttp {\n  access_log " + (work / "access.log") + ";\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      main_file += std::string("  ") + temp + "_temp_path " + (work / "tmp/") + temp + ";\n";
    main_file += "  include " + (work / "site.conf") + ";\n}\n";
    WriteFile(work / "nginx.conf", main_file);
    std::filesystem::create_directories(work / "tmp");
    // With `daemon off` this pid stays that of the nginx master; otherwise the first process would
    // exit, which AwaitListening() takes for a failed start.
    pid = Spawn({Program("nginx"), "-p", work.path(), "-e", output, "-c", work / "nginx.conf"},
                output);
    if (AwaitListening({pid}, {port, plain_port})) return true;
    Stop(pid);
    return false;
  }
};

std::string NginxSite::Missing() {
  return Program("nginx").empty() ? "nginx is not installed (scripts/deps nginx)" : "";
}

NginxSite::NginxSite(const std::string& folder) : impl_(std::make_unique<Impl>()) {
  TrustTestCertificateAuthority();
  impl_->folder = folder;
  // A port may be taken between FreeLoopbackPort() and nginx binding it, so each attempt picks new
  // ones. Spawn() appends to the log, so the exception carries the output of every attempt.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (impl_->Start()) return;
  throw std::runtime_error("nginx did not start: " + ReadFile(impl_->output));
}

NginxSite::~NginxSite() { Stop(impl_->pid); }

std::string NginxSite::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int NginxSite::plain_port() const { return impl_->plain_port; }

}  // namespace velkor::testing

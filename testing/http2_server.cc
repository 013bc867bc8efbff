/*
 * Runs nghttpx and nghttpd as child processes and reads the requests back from the nghttpx access
 * log. The constructor records the protocol choice and creates the served folder, then has Start()
 * pick ports and spawn the pair. After that, this object and the programs share files: Publish()
 * writes into the served folder and Requests() parses the log.
 */
#include "testing/http2_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/service_process.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::testing {
// `work` comes first because the paths below are initialized from it, in declaration order.
struct Http2Server::Impl {
  TempDir work;
  std::string folder = work / "htdocs";
  std::string access_log = work / "access.log";
  std::string output = work / "output.log";
  int port = -1;
  bool http2_only = false;
  pid_t files = -1;  // nghttpd
  pid_t front = -1;  // nghttpx

  // Both programs on free ports, each accepting; false (both stopped) when
  // either did not come up, for instance because another process took its
  // port first.
  bool Start() {
    // Only the nghttpx port is kept in `port`: url() has to lead through the front, which does the
    // TLS and the logging.
    const int files_port = FreeLoopbackPort();
    port = FreeLoopbackPort();
    const ServerCertificate& certificate = LoopbackCertificate();
    files = Spawn({Program("nghttpd"), "--no-tls", "--address=127.0.0.1", "--htdocs=" + folder,
                   std::to_string(files_port)},
                  output);
    std::vector<std::string> args = {
        Program("nghttpx"),
        "--conf=/dev/null",
        "--single-process",
        "--workers=1",
        "--frontend=127.0.0.1," + std::to_string(port),
        "--backend=127.0.0.1," + std::to_string(files_port) + ";;proto=h2",
        "--accesslog-file=" + access_log,
        "--accesslog-write-early",
        "--accesslog-format=$remote_port $protocol_version $status $path_without_query",
        "--errorlog-file=" + output,
        "--no-ocsp",
        "--no-via"};
    // Offers only h2 in ALPN: a client that does not ask for it gets no
    // reply at all.
    if (http2_only) args.push_back("--npn-list=h2");
    // nghttpx takes these two by position, the private key before the certificate.
    args.push_back(certificate.key_file);
    args.push_back(certificate.cert_file);
    front = Spawn(args, output);
    if (AwaitListening({files, front}, {files_port, port})) return true;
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

Http2Server::Http2Server(Protocols protocols) : impl_(std::make_unique<Impl>()) {
  impl_->http2_only = protocols == Protocols::kHttp2Only;
  TrustTestCertificateAuthority();
  std::filesystem::create_directories(impl_->folder);
  // Each attempt asks for new ports, so one lost to another process need not fail the next. A
  // failed Start() has already stopped its programs, which matters because the destructor does not
  // run when this constructor throws.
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
    // The order mirrors --accesslog-format: "40312 HTTP/2 200 /a/b" gives port 40312, status 200
    // and path "/a/b". A line lacking one of the four fields is left out.
    if (fields >> request.remote_port >> request.protocol >> request.status >> request.path)
      requests.push_back(request);
  }
  return requests;
}

}  // namespace velkor::testing

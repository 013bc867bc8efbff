#include "testing/https_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

namespace velkor::testing {

Reply Reply::Body(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::Chunked(std::string body, std::size_t chunk_size, std::chrono::milliseconds pause) {
  Reply reply = Body(std::move(body));
  reply.fault = Fault::kChunked;
  reply.chunk_size = std::max<std::size_t>(chunk_size, 1);
  reply.stall = pause;
  return reply;
}

Reply Reply::DropAfter(std::string body, std::size_t sent_bytes) {
  Reply reply = Body(std::move(body));
  reply.fault = Fault::kDropAfter;
  reply.sent_bytes = std::min(sent_bytes, reply.body.size());
  return reply;
}

Reply Reply::ResetAfter(std::string body, std::size_t sent_bytes) {
  Reply reply = DropAfter(std::move(body), sent_bytes);
  reply.fault = Fault::kResetAfter;
  return reply;
}

Reply Reply::StallFirst(std::chrono::milliseconds stall, std::string body) {
  Reply reply = Body(std::move(body));
  reply.fault = Fault::kStallFirst;
  reply.stall = stall;
  return reply;
}

Reply Reply::StallAfter(std::string body, std::size_t sent_bytes, std::chrono::milliseconds stall) {
  Reply reply = DropAfter(std::move(body), sent_bytes);
  reply.fault = Fault::kStallAfter;
  reply.stall = stall;
  return reply;
}

Reply Reply::Endless(std::string pattern) {
  Reply reply = Body(pattern.empty() ? std::string(1, 'x') : std::move(pattern));
  reply.fault = Fault::kEndless;
  return reply;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply reply = Body("", status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

namespace {

// Calls `act` with the descriptor and the client's port of each socket of
// this process accepted on `port`.
template <typename Act>
void ForEachAccepted(int port, Act act) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      continue;
    act(fd, ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port));
  }
}

// The server waits for an idle keep-alive connection to time out before it
// stops, and clients of this process keep theirs open. Shutting down the
// accepted sockets (local port == the server's) ends those waits at once;
// the server still closes them itself.
void ShutDownConnections(int port) {
  ForEachAccepted(port, [](int fd, int) { shutdown(fd, SHUT_RDWR); });
}

// Makes the closing of the server's socket to the client at `remote_port`
// send a reset instead of an orderly end.
void ResetOnClose(int port, int remote_port) {
  ForEachAccepted(port, [remote_port](int fd, int peer_port) {
    if (peer_port != remote_port) return;
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  });
}

}  // namespace

struct HttpsServer::Impl {
  explicit Impl(const ServerCertificate& certificate)
      : server(certificate.cert_file.c_str(), certificate.key_file.c_str()) {}

  void Handle(const httplib::Request& request, httplib::Response& response);
  void Answer(const Reply& reply, const httplib::Request& request, httplib::Response& response);
  bool ServeFile(const std::string& path, httplib::Response& response) const;
  // Waits `duration` or until the server stops; false when it stops.
  bool Stall(std::chrono::milliseconds duration);

  httplib::SSLServer server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::map<std::string, Reply> replies;
  std::map<std::string, std::deque<Reply>> turns;            // before `replies`
  std::vector<std::pair<std::string, std::string>> folders;  // URL prefix, folder
  std::vector<RecordedRequest> requests;
  std::atomic<std::uint64_t> endless_bytes{0};
};

namespace {

// Runs every connection on a thread of its own, so a stalled reply never holds
// up another connection.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Join the threads of connections that have ended by now.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->second) {
        it->first.join();  // past its last use of the lock: returns at once
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<bool>(false);
    threads_.emplace_back(std::thread([this, task = std::move(task), done] {
                            task();
                            std::lock_guard<std::mutex> lock(mutex_);
                            *done = true;
                          }),
                          done);
  }

  void shutdown() override {
    std::vector<std::pair<std::thread, std::shared_ptr<bool>>> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.first.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<bool>>> threads_;  // guarded
};

}  // namespace

void HttpsServer::Impl::Handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  record.body = request.body;
  record.remote_port = request.remote_port;
  for (const auto& header : request.headers) record.headers.insert(header);
  record.tls_session_reused = request.ssl != nullptr && SSL_session_reused(request.ssl) == 1;

  Reply reply;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(std::move(record));
    auto it = replies.find(request.path);
    if (auto turn = turns.find(request.path); turn != turns.end()) {
      reply = turn->second.front();
      found = true;
      if (turn->second.size() > 1) turn->second.pop_front();
    } else if (it != replies.end()) {
      reply = it->second;
      found = true;
    }
  }
  if (found) {
    Answer(reply, request, response);
  } else if ((request.method == "GET" || request.method == "HEAD") &&
             ServeFile(request.path, response)) {
  } else {
    response.status = 404;
    response.set_content("Not Found", "text/plain");
  }
}

void HttpsServer::Impl::Answer(const Reply& reply, const httplib::Request& request,
                               httplib::Response& response) {
  if (reply.before) reply.before();
  response.status = reply.status;
  // The server library cuts the body to the range, but leaves the status.
  if (!request.ranges.empty() && reply.status == 200) response.status = 206;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  auto body = std::make_shared<std::string>(reply.body);
  switch (reply.fault) {
    case Reply::Fault::kNone:
      response.set_content(*body, reply.content_type);
      break;
    case Reply::Fault::kStallFirst:
      if (!Stall(reply.stall)) return;
      response.set_content(*body, reply.content_type);
      break;
    case Reply::Fault::kChunked:
      response.set_chunked_content_provider(
          reply.content_type, [this, body, chunk = reply.chunk_size, pause = reply.stall](
                                  std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0 && pause.count() > 0 && !Stall(pause)) return false;
            if (offset >= body->size()) {
              sink.done();
            } else {
              sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
            }
            return true;
          });
      break;
    case Reply::Fault::kEndless:
      response.set_chunked_content_provider(
          reply.content_type, [this, body](std::size_t, httplib::DataSink& sink) {
            // Ends only when the client is gone.
            if (!sink.is_writable() || !sink.write(body->data(), body->size())) return false;
            endless_bytes += body->size();
            return true;
          });
      break;
    case Reply::Fault::kDropAfter:
    case Reply::Fault::kStallAfter:
    case Reply::Fault::kResetAfter:
      // Returning false from the provider makes the server close the
      // connection with the body incomplete.
      response.set_content_provider(body->size(), reply.content_type,
                                    [this, body, sent = reply.sent_bytes, stall = reply.stall,
                                     fault = reply.fault, remote_port = request.remote_port](
                                        std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset < sent)
                                        sink.write(body->data() + offset, sent - offset);
                                      if (fault == Reply::Fault::kStallAfter) Stall(stall);
                                      if (fault == Reply::Fault::kResetAfter)
                                        ResetOnClose(this->port, remote_port);
                                      return false;
                                    });
      break;
  }
}

bool HttpsServer::Impl::ServeFile(const std::string& path, httplib::Response& response) const {
  std::vector<std::pair<std::string, std::string>> roots;
  {
    std::lock_guard<std::mutex> lock(mutex);
    roots = folders;
  }
  for (const auto& [prefix, folder] : roots) {
    std::string base = prefix;
    if (base.empty() || base.back() != '/') base += '/';
    if (path.compare(0, base.size(), base) != 0) continue;
    std::filesystem::path relative(path.substr(base.size()));
    bool escapes = false;
    for (const auto& part : relative) escapes = escapes || part == "..";
    if (escapes || relative.empty()) continue;
    std::string file = folder + "/" + relative.string();
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) continue;
    response.status = 200;
    response.set_content(ReadFile(file), "application/octet-stream");
    return true;
  }
  return false;
}

bool HttpsServer::Impl::Stall(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex);
  return !stopping_changed.wait_for(lock, duration, [this] { return stopping; });
}

HttpsServer::HttpsServer() : HttpsServer(LoopbackCertificate()) {}

HttpsServer::HttpsServer(const ServerCertificate& certificate)
    : impl_(std::make_unique<Impl>(certificate)) {
  TrustTestCertificateAuthority();
  httplib::SSLServer& server = impl_->server;
  if (!server.is_valid()) throw std::runtime_error("HttpsServer: bad certificate or key");
  // Many requests on one connection, and idle connections closed soon so that
  // stopping never waits long for a client that keeps one open.
  server.set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this each response
  // waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(2);
  auto handler = [impl = impl_.get()](const httplib::Request& request,
                                      httplib::Response& response) {
    impl->Handle(request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("HttpsServer: cannot listen on 127.0.0.1");
  server.new_task_queue = [] { return new ConnectionThreads(); };
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not started yet.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server.stop();
  ShutDownConnections(impl_->port);
  impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void HttpsServer::Serve(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

void HttpsServer::ServeInTurn(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->turns[path].assign(replies.begin(), replies.end());
}

void HttpsServer::ServeFolder(const std::string& prefix, const std::string& folder) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->folders.emplace_back(prefix, folder);
}

int HttpsServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(),
                    [&](const RecordedRequest& request) { return request.path == path; }));
}

std::vector<RecordedRequest> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::uint64_t HttpsServer::EndlessBytesSent() const { return impl_->endless_bytes; }

int HttpsServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::set<int> ports;
  for (const RecordedRequest& request : impl_->requests) ports.insert(request.remote_port);
  return static_cast<int>(ports.size());
}

}  // namespace velkor::testing

#if defined(__SANITIZE_THREAD__)
// libcurl, OpenSSL and the server library are not built for the thread
// sanitizer. Their function-local statics and atomics order memory that they
// then hand to the C library, in ways the sanitizer cannot see; it is told to
// ignore what their calls into the C library touch, and still follows their
// locks. Any test program that runs this server gets the option.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

// A small static file server for developers: serves a published service
// folder on 127.0.0.1 so that a release tree can be tried locally, directly
// over TLS or, with --no-tls, as the origin of a cache on the same machine.
// Not part of what ships to players.
//
//   tolvarine-devserver --root DIR (--cert FILE --key FILE | --no-tls) [--port N]
//                       [--port-file FILE]
//
// With port 0 (the default) the system picks a free port; the port is printed
// on standard output and, with --port-file, written to that file once the
// server accepts connections.
//
// It answers as a caching proxy or CDN in front of it needs: what the
// publisher never rewrites (objects/, manifests/, releases/) may be kept for a
// year, the channels' small files below v1/ for a minute and then served
// stale while the cache asks again, and every file carries an ETag and a
// Last-Modified that conditional requests are answered against with 304.

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

httplib::Server* running_server = nullptr;

void StopOnSignal(int) {
  if (running_server != nullptr) running_server->stop();
}

int Usage() {
  std::cerr << "usage: tolvarine-devserver --root DIR (--cert FILE --key FILE | --no-tls) "
               "[--port N] [--port-file FILE]\n";
  return 2;
}

const char kImmutable[] = "public, max-age=31536000, immutable";
const char kChannelFiles[] = "max-age=60, stale-while-revalidate=86400";

// An HTTP date (IMF-fixdate) of `seconds` since the epoch.
std::string HttpDate(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The seconds of an IMF-fixdate, or -1 for anything else (the obsolete
// forms are not worth answering 304 to).
std::time_t ParseHttpDate(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&parts);
}

// The names below the root, or empty when `path` is not a plain file path
// ("..", ".", empty names, a folder).
std::vector<std::string> PathNames(const std::string& path) {
  std::vector<std::string> names;
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return {};
  if (path.find('\0') != std::string::npos) return {};
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return {};
    names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

// What a cache may do with the file at `names`: the publisher writes
// objects, component manifests and release manifests by digest under names
// it never reuses; the channels' release manifests and signatures change.
const char* CacheControl(const std::vector<std::string>& names) {
  const std::string& top = names.front();
  if (names.size() > 1 && (top == "objects" || top == "manifests" || top == "releases"))
    return kImmutable;
  if (names.size() > 1 && top == "v1") return kChannelFiles;
  return nullptr;
}

// A strong validator that changes whenever the file is replaced or changed:
// the publisher renames new files into place, so the inode changes too.
std::string EntityTag(const struct stat& status) {
  char text[80];
  std::snprintf(text, sizeof(text), "\"%llx-%llx-%llx\"",
                static_cast<unsigned long long>(status.st_ino),
                static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(status.st_mtim.tv_nsec),
                static_cast<unsigned long long>(status.st_size));
  return text;
}

// If-None-Match compares weakly: a W/ prefix on either side does not matter.
bool NoneMatchHits(const std::string& header, const std::string& tag) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t' || header[at] == ','))
      ++at;
    if (at >= header.size()) break;
    if (header[at] == '*') return true;
    if (header.compare(at, 2, "W/") == 0) at += 2;
    if (at >= header.size() || header[at] != '"') return false;
    const std::size_t close = header.find('"', at + 1);
    if (close == std::string::npos) return false;
    if (header.compare(at, close + 1 - at, tag) == 0) return true;
    at = close + 1;
  }
  return false;
}

bool NotModified(const httplib::Request& request, const struct stat& status,
                 const std::string& tag) {
  // With both, If-None-Match decides: the date is only to the second.
  if (request.has_header("If-None-Match"))
    return NoneMatchHits(request.get_header_value("If-None-Match"), tag);
  if (request.has_header("If-Modified-Since")) {
    const std::time_t since = ParseHttpDate(request.get_header_value("If-Modified-Since"));
    return since >= 0 && status.st_mtim.tv_sec <= since;
  }
  return false;
}

void NotFound(httplib::Response& response) {
  response.status = 404;
  // A file missing now may be published a moment later.
  response.set_header("Cache-Control", "no-cache");
  response.set_content("Not Found\n", "text/plain");
}

void ServeFile(const std::string& root, const httplib::Request& request,
               httplib::Response& response) {
  response.set_header("Date", HttpDate(std::time(nullptr)));
  const std::vector<std::string> names = PathNames(request.path);
  if (names.empty()) return NotFound(response);
  const int fd = open((root + request.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return NotFound(response);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return NotFound(response);
  }
  const std::string tag = EntityTag(status);
  response.set_header("ETag", tag);
  response.set_header("Last-Modified", HttpDate(status.st_mtim.tv_sec));
  if (const char* cache_control = CacheControl(names))
    response.set_header("Cache-Control", cache_control);
  if (NotModified(request, status, tag)) {
    close(fd);
    response.status = 304;
    // The length of what a 200 would send, never the empty body's.
    response.set_header("Content-Length", std::to_string(status.st_size));
    return;
  }
  // Ranges are not served: the bootstrap never asks for one, a cache
  // fetches whole files, and answering the whole file is always allowed.
  // The request is the server's own object, handed over as const.
  const_cast<httplib::Request&>(request).ranges.clear();
  response.set_header("Accept-Ranges", "none");
  const bool json =
      names.back().size() > 5 && names.back().compare(names.back().size() - 5, 5, ".json") == 0;
  // Read as sent, so that a large file never sits whole in memory.
  auto file = std::shared_ptr<int>(new int(fd), [](int* held) {
    close(*held);
    delete held;
  });
  response.set_content_provider(
      static_cast<std::size_t>(status.st_size),
      json ? "application/json" : "application/octet-stream",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[64 * 1024];
        const ssize_t got =
            pread(*file, buffer, std::min(length, sizeof(buffer)), static_cast<off_t>(offset));
        if (got <= 0) return false;
        return sink.write(buffer, static_cast<std::size_t>(got));
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, cert, key, port_file;
  int port = 0;
  bool tls = true;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-tls") {
      tls = false;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (option == "--root")
      root = value;
    else if (option == "--cert")
      cert = value;
    else if (option == "--key")
      key = value;
    else if (option == "--port")
      port = std::atoi(value.c_str());
    else if (option == "--port-file")
      port_file = value;
    else
      return Usage();
  }
  if (root.empty()) return Usage();
  if (tls ? cert.empty() || key.empty() : !cert.empty() || !key.empty()) return Usage();

  std::unique_ptr<httplib::Server> server;
  if (tls) {
    auto secure = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!secure->is_valid()) {
      std::cerr << "tolvarine-devserver: cannot load the certificate or key\n";
      return 1;
    }
    server = std::move(secure);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  struct stat root_status {};
  if (stat(root.c_str(), &root_status) != 0 || !S_ISDIR(root_status.st_mode)) {
    std::cerr << "tolvarine-devserver: " << root << " is not a folder\n";
    return 1;
  }
  // HEAD requests take this route too, without the body.
  server->Get(R"(/.*)", [root](const httplib::Request& request, httplib::Response& response) {
    ServeFile(root, request, response);
  });
  // What the server answers itself (another method, a malformed request)
  // is dated too.
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.has_header("Date")) response.set_header("Date", HttpDate(std::time(nullptr)));
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  server->set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::cerr << response.status << " " << request.method << " " << request.path << "\n";
  });

  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "tolvarine-devserver: cannot listen on 127.0.0.1\n";
    return 1;
  }
  running_server = server.get();
  std::signal(SIGINT, StopOnSignal);
  std::signal(SIGTERM, StopOnSignal);

  std::cout << port << std::endl;
  if (!port_file.empty()) {
    // Written beside its place and renamed, so a reader never sees half a number.
    std::string partial = port_file + ".partial";
    std::ofstream(partial) << port << "\n";
    std::rename(partial.c_str(), port_file.c_str());
  }
  return server->listen_after_bind() ? 0 : 1;
}

// A small static HTTPS file server for developers: serves a folder over TLS on
// 127.0.0.1 so that a published release tree can be tried locally. Not part of
// what ships to players.
//
//   tolvarine-devserver --root DIR --cert FILE --key FILE [--port N] [--port-file FILE]
//
// With port 0 (the default) the system picks a free port; the port is printed
// on standard output and, with --port-file, written to that file once the
// server accepts connections.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <httplib.h>

namespace {

httplib::SSLServer* running_server = nullptr;

void StopOnSignal(int) {
  if (running_server != nullptr) running_server->stop();
}

int Usage() {
  std::cerr << "usage: tolvarine-devserver --root DIR --cert FILE --key FILE [--port N] "
               "[--port-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, cert, key, port_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (option == "--root") root = value;
    else if (option == "--cert") cert = value;
    else if (option == "--key") key = value;
    else if (option == "--port") port = std::atoi(value.c_str());
    else if (option == "--port-file") port_file = value;
    else return Usage();
  }
  if (root.empty() || cert.empty() || key.empty()) return Usage();

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::cerr << "tolvarine-devserver: cannot load the certificate or key\n";
    return 1;
  }
  if (!server.set_mount_point("/", root)) {
    std::cerr << "tolvarine-devserver: " << root << " is not a folder\n";
    return 1;
  }
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::cerr << response.status << " " << request.method << " " << request.path << "\n";
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "tolvarine-devserver: cannot listen on 127.0.0.1\n";
    return 1;
  }
  running_server = &server;
  std::signal(SIGINT, StopOnSignal);
  std::signal(SIGTERM, StopOnSignal);

  std::cout << port << std::endl;
  if (!port_file.empty()) {
    // Written beside its place and renamed, so a reader never sees half a number.
    std::string partial = port_file + ".partial";
    std::ofstream(partial) << port << "\n";
    std::rename(partial.c_str(), port_file.c_str());
  }
  return server.listen_after_bind() ? 0 : 1;
}

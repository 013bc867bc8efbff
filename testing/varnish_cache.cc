/*
 * Runs hitch and varnishd as child processes and reads the cache's state through Varnish's own
 * tools. A request goes over TLS to hitch, in clear to varnishd and, on a miss, to the origin port
 * written into the VCL. The constructor writes the VCL and the PEM file before it starts the
 * processes, which read them at startup. Eviction and the fetch list reach the running varnishd
 * through its instance folder.
 */
#include "testing/varnish_cache.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "testing/service_process.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::testing {
struct VarnishCache::Impl {
  // Declared first, because the paths below are built from it during initialisation.
  TempDir work;
  std::string instance = work / "varnish";
  std::string vcl_file = work / "service.vcl";
  std::string pem_file = work / "hitch.pem";
  std::string output = work / "output.log";
  int port = -1;
  pid_t cache = -1;  // varnishd
  pid_t front = -1;  // hitch

  bool Start() {
    const int cache_port = FreeLoopbackPort();
    // The port callers see is hitch's; varnishd's own stays local to the attempt. Both are
    // requested afresh each time, so a retry is not tied to the ports that failed.
    port = FreeLoopbackPort();
    cache = Spawn({Program("varnishd"), "-F", "-n", instance, "-f", vcl_file, "-a",
                   "127.0.0.1:" + std::to_string(cache_port)},
                  output);
    std::vector<std::string> hitch = {Program("hitch"),
                                      "--frontend=[127.0.0.1]:" + std::to_string(port),
                                      "--backend=[127.0.0.1]:" + std::to_string(cache_port)};
    // hitch refuses to run its workers as root; Debian's package has a user for them.
    if (geteuid() == 0) hitch.push_back("--user=_hitch");
    hitch.push_back(pem_file);
    front = Spawn(hitch, output);
    if (AwaitListening({cache, front}, {cache_port, port})) return true;
    // After the third failure the constructor throws and ~VarnishCache does not run, so a failed
    // attempt has to stop its own processes.
    Stop(front);
    Stop(cache);
    return false;
  }
};

std::string VarnishCache::Missing() {
  for (const char* name : {"varnishd", "varnishadm", "varnishlog", "hitch"})
    if (Program(name).empty()) return std::string(name) + " is not installed (scripts/deps)";
  return "";
}

VarnishCache::VarnishCache(int origin_port) : impl_(std::make_unique<Impl>()) {
  TrustTestCertificateAuthority();
  // As root varnishd hands its processes to Debian's users "varnish" and
  // "vcache", which must reach the instance folder and read the VCL; as
  // another user it runs them as that user.
  chmod(impl_->work.path().c_str(), 0755);
  WriteFile(impl_->vcl_file,
            ServingConfiguration(
                "varnish.vcl",
                {{".port = \"8080\";", ".port = \"" + std::to_string(origin_port) + "\";"}}));
  chmod(impl_->vcl_file.c_str(), 0644);
  const ServerCertificate& certificate = LoopbackCertificate();
  // hitch reads the certificate and its private key from one file.
  WriteFile(impl_->pem_file, ReadFile(certificate.cert_file) + ReadFile(certificate.key_file));
  chmod(impl_->pem_file.c_str(), 0600);
  for (int attempt = 0; attempt < 3; ++attempt)
    if (impl_->Start()) return;
  throw std::runtime_error("the cache did not start: " + ReadFile(impl_->output));
}

VarnishCache::~VarnishCache() {
  Stop(impl_->front);
  Stop(impl_->cache);
}

int VarnishCache::port() const { return impl_->port; }

std::string VarnishCache::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// The ban compares the whole URL, query included: banning "/a" leaves "/a/b" cached.
void VarnishCache::Evict(const std::string& path) const {
  const std::string log = impl_->work / "evict.log";
  if (RunToExit({Program("varnishadm"), "-n", impl_->instance, "ban", "req.url", "==", path},
                log) != 0)
    throw std::runtime_error("varnishadm ban failed: " + ReadFile(log));
}

std::vector<CacheFetch> VarnishCache::Fetches() const {
  const std::string log = impl_->work / "fetches.log";
  std::filesystem::remove(log);
  // -d takes the records already in the log and exits instead of waiting for new ones; raw
  // grouping puts the transaction id on each line.
  if (RunToExit({Program("varnishlog"), "-n", impl_->instance, "-d", "-g", "raw", "-i", "BereqURL",
                 "-i", "TTL"},
                log) != 0)
    throw std::runtime_error("varnishlog failed: " + ReadFile(log));
  // Records of one fetch share its transaction id:
  //   <vxid> BereqURL b /path
  //   <vxid> TTL      b RFC <ttl> <grace> <keep> ...
  std::vector<CacheFetch> fetches;
  // Holds indexes, not pointers, since push_back may move the elements.
  std::map<std::string, std::size_t> by_id;
  std::istringstream lines(ReadFile(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, tag, side, value;
    if (!(fields >> id >> tag >> side >> value)) continue;
    if (tag == "BereqURL") {
      by_id[id] = fetches.size();
      fetches.push_back({value, 0, 0});
    } else if (tag == "TTL" && value == "RFC" && by_id.count(id) != 0) {
      // For example "7 BereqURL b /a" adds {"/a", 0, 0}, then "7 TTL b RFC 60 86400" sets ttl 60
      // and grace 86400. TTL records from another source than RFC are skipped, and a fetch without
      // an RFC one keeps its zeros.
      CacheFetch& fetch = fetches[by_id[id]];
      fields >> fetch.ttl >> fetch.grace;
    }
  }
  return fetches;
}

}  // namespace velkor::testing

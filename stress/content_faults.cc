// Served-content faults: one file of release B's launcher core is served
// wrongly (or from a server that must not be trusted) while the bootstrap
// updates an installation of release A.

#include <json/json.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "stress/suites.h"
#include "testing/tcp_listener.h"

namespace velkor::stress {

namespace {

using velkor::testing::HttpsServer;
using velkor::testing::Reply;

// One source of a file of release B: its URL, its path on the server and
// the bytes the server holds for it.
struct Source {
  std::string url;
  std::string path;
  std::string body;
};

std::vector<Source> SourcesOf(World& world, const std::string& file) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& text = world.b().core_manifest;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &document, &errors);
  std::vector<Source> sources;
  const std::string base = world.server().url("");
  const std::string prefix = world.server().url("/B");
  for (const Json::Value& source : document["files"][file]["downloads"]) {
    Source s;
    s.url = source["url"].asString();
    s.path = s.url.substr(base.size());
    s.body = ReadWholeFile(world.b().service + s.url.substr(prefix.size()));
    sources.push_back(s);
  }
  return sources;
}

// Release B with `file`'s sources moved to `other` (which serves the same
// tree): a release manifest URL.
std::string MovedTo(World& world, const std::string& name, const std::string& file,
                    HttpsServer& other) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& text = world.b().core_manifest;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &document, &errors);
  Json::Value& downloads = document["files"][file]["downloads"];
  const std::string base = world.server().url("");
  for (const std::string& kind : downloads.getMemberNames()) {
    const std::string url = downloads[kind]["url"].asString();
    downloads[kind]["url"] = other.url(url.substr(base.size()));
  }
  Json::StreamWriterBuilder writer;
  return world.ServeRelease(name, Json::writeString(writer, document), false);
}

struct Fault {
  std::string name;
  std::string file;  // of release B's launcher core
  // Applies the fault; returns the release manifest URL to start with.
  std::function<std::string(const std::vector<Source>&)> apply;
  // Removes it again (the release manifest URL is then B's own).
  std::function<void(const std::vector<Source>&)> remove;
  // The URL the log must name as failed.
  std::function<std::string(const std::vector<Source>&)> failed_url;
  std::function<std::string()> extra_check;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// A capped download peaks near the cap (its buffer reserves the cap instead
// of doubling), about 80 MiB with the program; an uncapped one of the
// 200 MiB below passes 300 MiB.
constexpr long kCapMemoryLimitKiB = 200 * 1024;

// Manifests are kept in memory: a service that sends without end, or
// announces more than the cap, must fail the download without the memory.
void ManifestCaps(World& world, SuiteResult& result) {
  HttpsServer& server = world.server();
  const std::string endless(200u << 20, ' ');  // far more than the 64 MiB cap
  const std::string endless_path = "/caps/endless.json";
  const std::string announced_path = "/caps/announced.json";
  server.Serve(endless_path, Reply::Chunked(endless, 1 << 20));
  server.Serve(announced_path, Reply::StallAfter(endless, 0, std::chrono::seconds(60)));

  struct Cap {
    const char* name;
    std::string release_manifest_url;
    bool quick;  // refused from its Content-Length, before any wait
  };
  const Cap caps[] = {
      {"endless release manifest", server.url(endless_path), false},
      {"endless component manifest", world.ServeRelease("endless", std::string(), true), false},
      {"component manifest announcing more than the cap",
       world.ServeRelease("announced", std::string(), true), true},
  };
  // The two component manifests above are replaced by the big replies.
  server.Serve("/variants/endless/core.json", Reply::Chunked(endless, 1 << 20));
  server.Serve("/variants/announced/core.json",
               Reply::StallAfter(endless, 0, std::chrono::seconds(60)));

  for (const Cap& cap : caps) {
    world.ResetToReleaseA();
    const Tree before = world.ComponentsNow();
    const auto start = std::chrono::steady_clock::now();
    // GNU time measures the updater alone: the driver's own memory, which a
    // child of it shares until exec, would count otherwise.
    const std::string measured = world.root() + "/runs/cap-rss.txt";
    std::vector<std::string> wrapper = {"/usr/bin/time", "-f", "%M", "-o", measured};
    if (kSanitized) {
      // Freed blocks held back by AddressSanitizer would count as in use.
      const char* options = std::getenv("ASAN_OPTIONS");
      wrapper.insert(wrapper.begin(),
                     {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (options ? options : "") +
                                          ":quarantine_size_mb=0"});
    }
    const RunResult run = world.RunUpdater(cap.release_manifest_url, "cap", wrapper);
    const auto took = std::chrono::steady_clock::now() - start;
    // Its last line; a line about the exit status may come first.
    std::string report = ReadWholeFile(measured);
    while (!report.empty() && report.back() == '\n') report.pop_back();
    const long max_rss_kb = std::atol(report.substr(report.rfind('\n') + 1).c_str());
    std::cout << "content faults: " << cap.name << ": the updater peaked at " << max_rss_kb / 1024
              << " MiB\n";
    std::string problems;
    if (run.updater_log.find("Could not get manifest from brevin backend.") == std::string::npos) {
      problems += "  the log does not say the manifest could not be fetched\n";
    }
    // The cap plus the program itself; without a cap the whole body is held.
    if (max_rss_kb == 0 || max_rss_kb > kCapMemoryLimitKiB) {
      problems += "  the updater grew to " + std::to_string(max_rss_kb / 1024) + " MiB\n";
    }
    if (cap.quick && took > std::chrono::seconds(5)) {
      problems += "  the announced size was not refused at once (" +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                  " s)\n";
    }
    const std::string changed = Differences(before, world.ComponentsNow());
    if (!changed.empty()) problems += "  the components changed:\n" + changed;
    problems += world.CheckOutsideUnchanged();
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("content faults", cap.name, problems, &run);
    }
  }
}

}  // namespace

SuiteResult RunContentFaults(World& world) {
  SuiteResult result;
  HttpsServer& server = world.server();
  const std::string b_url = world.b().manifest_url;

  // Servers that must be refused, serving the same release tree.
  HttpsServer other_host(velkor::testing::TrustedCertificateAuthority().Issue({"other.invalid"}));
  other_host.ServeFolder("/B", world.b().service);
  HttpsServer expired_server(world.expired_certificate());
  expired_server.ServeFolder("/B", world.b().service);
  velkor::testing::TcpListener plain_http;

  auto each = [&server](const std::vector<Source>& sources,
                        const std::function<Reply(const Source&)>& reply) {
    for (const Source& s : sources) server.Serve(s.path, reply(s));
  };
  auto restore = [&](const std::vector<Source>& sources) {
    each(sources, [](const Source& s) { return Reply::Body(s.body); });
  };
  auto on_server = [&](const std::vector<Source>& sources,
                       const std::function<Reply(const Source&)>& reply) {
    each(sources, reply);
    return b_url;
  };
  auto first_url = [](const std::vector<Source>& sources) { return sources.front().url; };
  auto nothing = [](const std::vector<Source>&) {};

  const std::vector<Fault> faults = {
      {"one flipped byte", "data/big.bin",
       [&](const auto& s) {
         return on_server(s, [](const Source& x) {
           std::string body = x.body;
           body[body.size() / 2] ^= 0x01;
           return Reply::Body(body);
         });
       },
       restore, first_url, nullptr},
      {"one flipped byte in an LZMA stream", "data/big.txt",
       [&](const auto& s) {
         return on_server(s, [](const Source& x) {
           std::string body = x.body;
           body[body.size() / 3] ^= 0x40;
           return Reply::Body(body);
         });
       },
       restore, first_url, nullptr},
      {"truncated body", "data/big.bin",
       [&](const auto& s) {
         return on_server(
             s, [](const Source& x) { return Reply::Body(x.body.substr(0, x.body.size() / 2)); });
       },
       restore, first_url, nullptr},
      {"longer body than announced", "data/big.bin",
       [&](const auto& s) {
         return on_server(s, [](const Source& x) { return Reply::Body(x.body + "and then some"); });
       },
       restore, first_url, nullptr},
      {"dropped connection mid-file", "data/big.bin",
       [&](const auto& s) {
         return on_server(
             s, [](const Source& x) { return Reply::DropAfter(x.body, x.body.size() / 2); });
       },
       restore, first_url, nullptr},
      {"500 for one file", "data/big.bin",
       [&](const auto& s) {
         return on_server(s, [](const Source&) { return Reply::Body("internal error", 500); });
       },
       restore, first_url, nullptr},
      {"stalled server", "data/big.bin",
       [&](const auto& s) {
         return on_server(s, [](const Source& x) {
           return Reply::StallAfter(x.body, x.body.size() / 3, std::chrono::seconds(90));
         });
       },
       restore, first_url, nullptr},
      {"redirect to http", "data/big.bin",
       [&](const auto& s) {
         return on_server(s,
                          [&](const Source& x) { return Reply::Redirect(plain_http.url(x.path)); });
       },
       restore, first_url,
       [&] {
         return plain_http.ConnectionCount() == 0 ? std::string()
                                                  : "  the plain http server was contacted\n";
       }},
      {"certificate for another host", "data/big.bin",
       [&](const auto&) { return MovedTo(world, "other-host", "data/big.bin", other_host); },
       nothing, [&](const auto& s) { return other_host.url(s.front().path); }, nullptr},
      {"expired certificate", "data/big.bin",
       [&](const auto&) { return MovedTo(world, "expired", "data/big.bin", expired_server); },
       nothing, [&](const auto& s) { return expired_server.url(s.front().path); }, nullptr},
  };

  ManifestCaps(world, result);
  for (const Fault& fault : faults) {
    world.ResetToReleaseA();
    const std::vector<Source> sources = SourcesOf(world, fault.file);
    std::string problems;
    if (sources.empty()) problems += "  release B has no source for " + fault.file + "\n";
    RunResult failed, recovered;
    if (problems.empty()) {
      const Tree before = world.ComponentsNow();
      const std::string url = fault.apply(sources);
      failed = world.RunBootstrap(url, "fault");
      // With release A installed the failed update gives way to it.
      if (failed.status != 0) {
        problems +=
            "  the start with the fault exited with " + std::to_string(failed.status) + "\n";
      }
      if (failed.output.find("Tolvarine sample launcher core") == std::string::npos)
        problems += "  the installed core did not run after the failed update\n";
      const std::string named = "Download of " + fault.failed_url(sources) + " failed.\nCause: ";
      if (failed.updater_log.find(named) == std::string::npos) {
        problems += "  the log does not say: " + named + "\n";
      }
      const std::string changed = Differences(before, world.ComponentsNow());
      if (!changed.empty()) problems += "  the faulty update changed the components:\n" + changed;
      if (fault.extra_check) problems += fault.extra_check();
      problems += world.CheckOutsideUnchanged();
      if (!problems.empty()) ReportFailure("content faults", fault.name, problems, &failed);

      fault.remove(sources);
      recovered = world.RunBootstrap(b_url, "recovery");
      std::string after;
      if (recovered.status != 0) {
        after +=
            "  the start without the fault exited with " + std::to_string(recovered.status) + "\n";
      }
      after += world.CheckInstalled(world.b());
      after += world.CheckOutsideUnchanged();
      if (!after.empty())
        ReportFailure("content faults", fault.name + ", next start", after, &recovered);
      problems += after;
    } else {
      ReportFailure("content faults", fault.name, problems);
    }
    problems.empty() ? ++result.passed : ++result.failed;
  }
  return result;
}

}  // namespace velkor::stress

// A trickling service: the release manifest, a component manifest or one
// file of release B arrives a byte every few seconds. The bootstrap must run
// what is installed once the manifest's deadline passes, and the updater
// must fail a slow download by the minimum rate instead of waiting for it.

#include <json/json.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "stress/suites.h"

namespace velkor::stress {
namespace {

using velkor::testing::Reply;
using Clock = std::chrono::steady_clock;

// Small limits keep the suite short; the defaults are the same mechanism
// with larger figures.
const std::vector<std::string> kSettings = {"TOLVARINE_MANIFEST_DEADLINE_SECONDS=3",
                                            "TOLVARINE_MINIMUM_RATE_BYTES=1024",
                                            "TOLVARINE_MINIMUM_RATE_SECONDS=3"};
// The deadline or the rate window, retries, the process starts and slack.
constexpr auto kLongest = std::chrono::seconds(40);
constexpr auto kByteEvery = std::chrono::seconds(2);

// The path on the server and the published bytes of the first source of
// `file` of release B's launcher core.
bool FirstSource(World& world, const std::string& file, std::string& path, std::string& body) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& text = world.b().core_manifest;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors)) return false;
  for (const Json::Value& source : document["files"][file]["downloads"]) {
    const std::string url = source["url"].asString();
    path = url.substr(world.server().url("").size());
    body = ReadWholeFile(world.b().service + url.substr(world.server().url("/B").size()));
    return true;
  }
  return false;
}

struct Case {
  std::string name;
  std::string path;      // served as a trickle
  std::string body;      // what it normally serves
  std::string log_line;  // the updater log must say it ("" for none)
};

std::string Seconds(Clock::duration d) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

SuiteResult RunTrickle(World& world, int rounds) {
  SuiteResult result;
  velkor::testing::HttpsServer& server = world.server();
  const std::string b_url = world.b().manifest_url;
  const std::string base = server.url("");

  std::vector<Case> cases;
  cases.push_back({"release manifest", b_url.substr(base.size()), world.b().release_manifest, ""});
  Json::Value releases;
  {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string& text = world.b().release_manifest;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &releases, &errors);
  }
  std::string core_manifest_url;
  for (const Json::Value& release : releases["launcher-core"])
    core_manifest_url = release["manifest"]["url"].asString();
  if (core_manifest_url.rfind(base, 0) == 0) {
    cases.push_back({"component manifest", core_manifest_url.substr(base.size()),
                     world.b().core_manifest, "Could not get manifest from brevin backend."});
  } else {
    ReportFailure("trickle", "component manifest", "  release B names no launcher-core manifest\n");
    ++result.failed;
  }
  std::string file_path, file_body;
  if (FirstSource(world, "data/big.bin", file_path, file_body)) {
    cases.push_back({"one file", file_path, file_body,
                     "Download of " + base + file_path + " failed.\nCause: "});
  } else {
    ReportFailure("trickle", "one file", "  release B has no source for data/big.bin\n");
    ++result.failed;
  }

  world.SetProgramSettings(kSettings);
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      world.ResetToReleaseA();
      const Tree before = world.ComponentsNow();
      server.Serve(c.path, Reply::Chunked(c.body, 1, kByteEvery));
      const auto start = Clock::now();
      const RunResult run = world.RunBootstrap(b_url, "trickle");
      const auto took = Clock::now() - start;
      server.Serve(c.path, Reply::Body(c.body));

      std::string problems;
      if (took > kLongest) problems += "  the start took " + Seconds(took) + "\n";
      // Either way the installed release A runs: no update was possible, or
      // the failed one gives way to what is installed.
      if (run.status != 0)
        problems += "  the start exited with " + std::to_string(run.status) + "\n";
      if (run.output.find("Tolvarine sample launcher core") == std::string::npos)
        problems += "  the installed core did not run\n";
      if (!c.log_line.empty() && run.updater_log.find(c.log_line) == std::string::npos)
        problems += "  the updater log does not say: " + c.log_line + "\n";
      const std::string changed = Differences(before, world.ComponentsNow());
      if (!changed.empty()) problems += "  the components changed:\n" + changed;
      problems += world.CheckOutsideUnchanged();
      if (round == 0)
        std::cout << "trickle: " << c.name << " ended after " << Seconds(took) << "\n";
      if (problems.empty()) {
        ++result.passed;
      } else {
        ++result.failed;
        ReportFailure("trickle", c.name + ", round " + std::to_string(round + 1), problems, &run);
      }
    }
  }
  world.SetProgramSettings({});
  return result;
}

}  // namespace velkor::stress

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stress/process.h"
#include "stress/tree.h"
#include "testing/https_server.h"
#include "testing/test_certificates.h"

namespace velkor::stress {

struct Options {
  std::string bundle;     // an installed bundle: bin/tolvarine, bin/tolvarine-updater
  std::string publisher;  // tolvarine-publish
  std::string core;       // the sample launcher core, launcher.so
  std::uint64_t seed = 1;
  bool keep = false;  // keep the folder of the run
};

// One published release of the launcher core and the runtime.
struct Release {
  std::string name;  // "A", "B": also its URL prefix and service folder
  std::string core_version;
  std::string runtime_version;
  std::string core_source;  // the folders published
  std::string runtime_source;
  std::string service;       // the static tree tolvarine-publish wrote
  std::string manifest_url;  // the release manifest
  std::string release_manifest;
  std::string core_manifest;  // the component manifests as published
  std::string runtime_manifest;
};

// The updater's status for an update that failed while a whole release is
// installed (every suite's release A): the bootstrap then plays that
// release, so such a start ends as the installed core does.
constexpr int kFailedWithReleaseInstalled = 2;

// What an update run left: the exit status and the output of the program.
struct RunResult {
  int status = -1;
  std::string output;
  std::string updater_log;
  bool relaunch_finished = true;
};

// Everything the suites share: a temporary folder with the installation,
// a canary folder beside it, two published releases (A and B) served by a
// loopback HTTPS server, and the means to run the real programs on them.
//
//   <root>/work/launcher, <root>/work/runtime/jre-x64   the components
//   <root>/tmp                                          --tmpDir (staging)
//   <root>/data                                         XDG_DATA_HOME (logs)
//   <root>/canary, <root>/outside                       must never change
class World {
 public:
  explicit World(const Options& options);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const Release& a() const { return a_; }
  const Release& b() const { return b_; }
  velkor::testing::HttpsServer& server() { return *server_; }
  std::mt19937_64& random() { return random_; }
  const std::string& root() const { return root_; }
  std::string work() const { return root_ + "/work"; }
  std::string launcher_folder() const { return root_ + "/work/launcher"; }
  std::string runtime_folder() const { return root_ + "/work/runtime/jre-x64"; }
  std::string staging_folder() const { return root_ + "/tmp/BrevinStaging"; }
  std::string updater_log_file() const { return root_ + "/data/tolvarine/nativeupdaterlog.txt"; }
  // A fresh file name below <root>/runs for a program's output.
  std::string NextOutputFile(const std::string& label);

  // Puts the components (and the staging folder) back to nothing installed
  // or to release A installed.
  void ResetToEmpty();
  void ResetToReleaseA();

  // Starts the updater as the bootstrap starts it, on `manifest_url`.
  // `wrapper` runs it (as strace does); without `with_tmp_dir` it picks its
  // temporary folder itself, below <root>/sys-tmp.
  std::unique_ptr<Child> StartUpdater(const std::string& manifest_url,
                                      const std::string& output_file,
                                      const std::vector<std::string>& wrapper = {},
                                      bool with_tmp_dir = true);
  RunResult RunUpdater(const std::string& manifest_url, const std::string& label,
                       const std::vector<std::string>& wrapper = {}, bool with_tmp_dir = true);
  // A normal start of the bootstrap; waits for the instance it relaunches.
  RunResult RunBootstrap(const std::string& manifest_url, const std::string& label);
  // The same start, not waited for: two at once are a double click.
  std::unique_ptr<Child> StartBootstrap(const std::string& manifest_url,
                                        const std::string& output_file);
  // The same start through a package's seed, a copy of the bundle marked as
  // one (made at the first call), which copies itself to the data folder
  // and runs the copy. ResetSeedCopy() removes that copy and its record.
  std::unique_ptr<Child> StartFromSeed(const std::string& manifest_url,
                                       const std::string& output_file);
  void ResetSeedCopy();
  // The player's copy of the seed, its program as /proc shows it.
  std::string seed_copy() const { return root_ + "/data/tolvarine/bundle"; }
  std::string seed_copy_executable() const;

  // "" when the components hold exactly `release` (content, execute bits,
  // links, no extra entries, ".version" files), else what differs.
  std::string CheckInstalled(const Release& release) const;
  // The same for one component: the launcher core, or else the runtime.
  std::string CheckComponent(bool core, const Release& release) const;
  // "" when everything outside the components, the staging and temporary
  // folder and the logs is as it was when the world was made.
  std::string CheckOutsideUnchanged() const;
  // What the components hold now, ".version" files included.
  Tree ComponentsNow() const;

  // Serves `core_manifest` as the launcher core's component manifest of a
  // release named `name` (with release B's runtime unless `core_only`), and
  // returns the URL of that release manifest. The core's version name is
  // `version`, or B's when empty.
  std::string ServeRelease(const std::string& name, const std::string& core_manifest,
                           bool core_only, const std::string& version = "");

  // NAME=value entries added to the programs' environment from now on, for
  // settings such as the time limits; an empty list removes them again.
  void SetProgramSettings(std::vector<std::string> settings) {
    program_settings_ = std::move(settings);
  }

  // The bundle's bootstrap, as /proc shows it.
  std::string bootstrap_executable() const;
  std::string ca_bundle() const { return root_ + "/certs/ca-bundle.pem"; }
  // A certificate for 127.0.0.1 that has expired, from an authority the
  // programs trust.
  // Issued by the trusted test authority for 127.0.0.1, expired an hour ago.
  const velkor::testing::ServerCertificate& expired_certificate() const { return expired_; }

 private:
  void Setup();
  void MakeContent();
  void Publish(Release& release);
  void InstallTemplate();
  std::vector<std::string> Environment(const std::string& manifest_url) const;
  std::vector<std::string> CommonArguments(bool with_tmp_dir = true) const;
  Tree Outside() const;

  Options options_;
  std::string root_;
  std::mt19937_64 random_;
  std::unique_ptr<velkor::testing::HttpsServer> server_;
  Release a_, b_;
  velkor::testing::ServerCertificate expired_;
  Tree outside_;
  int runs_ = 0;
  std::vector<std::string> program_settings_;
};

// Moves the runtime folder (when there is one) to <work>/runtime/moved and
// puts a link to it at its place, as a player who keeps the runtime on
// another disk does; returns the folder the link leads to.
std::string MoveRuntimeBehindLink(const World& world);

// A component folder's new tree: beside the folder a link at its place
// leads to, where the update makes it.
std::string NewTreeOf(const std::string& folder);

// Copies a folder with its links and modes (cp -a).
void CopyTree(const std::string& from, const std::string& to);
void RemoveTree(const std::string& folder);
void WriteText(const std::string& file, const std::string& text, bool executable = false);

}  // namespace velkor::stress

/*
 * Builds a private folder holding two releases, A and B, publishes both with the real publisher
 * into folders that a local HTTPS server serves, and installs A once as a template. A suite then
 * resets the work folder to empty or to that template, runs the updater or the bootstrap as a
 * child process, and compares the folders on disk with what was published. The setup order is
 * fixed: server, content, publishing, template, and last the baseline of everything outside the
 * components. The reset, run and check methods share that folder, so they must not overlap.
 */
#include "stress/world.h"

#include <glob.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace velkor::stress {

namespace fs = std::filesystem;

namespace {

// Passed to Child::Wait, which kills the child and returns -1 after this time, so a hung
// publisher, updater or bootstrap shows as a failed status instead of blocking the driver.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Takes one draw per byte and keeps the low 8 bits, so the generator's later output depends on
// `size`: changing one size shifts the content made after it from the same generator.
std::string RandomBytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// Text that compresses well, so that the publisher stores an LZMA stream.
std::string Text(std::mt19937_64& random, std::size_t size, const std::string& tag) {
  static const char* words[] = {"tolvarine ", "launcher ", "runtime ", "block ",
                                "stone ",     "river ",    "update ",  "bootstrap\n"};
  std::string text = tag + "\n";
  while (text.size() < size) text += words[random() % 8];
  // The loop may overshoot by part of a word; cutting it gives exactly `size` bytes, and also
  // shortens a tag longer than that.
  text.resize(size);
  return text;
}

std::string Json(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, value);
}

bool ParseJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// `target` is stored as written and need not exist; a relative one is resolved from the folder
// that holds the link, not from the driver's current folder.
void Link(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

// The bootstrap of the bundle `bundle`, its links resolved as /proc shows it.
std::string BootstrapIn(const std::string& bundle) {
  // WaitUntilNoneRun compares against /proc/<pid>/exe, which names the resolved file, so a bundle
  // reached through a link would never match unresolved. When realpath fails, the plain path is
  // returned.
  char resolved[PATH_MAX];
  const std::string program = bundle + "/bin/tolvarine";
  return ::realpath(program.c_str(), resolved) != nullptr ? resolved : program;
}

}  // namespace

// Makes missing parent folders and replaces existing content. The mode is set explicitly
// afterwards, so the result is 0755 or 0644 whatever the driver's umask.
void WriteText(const std::string& file, const std::string& text, bool executable) {
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(file.c_str(), executable ? 0755 : 0644);
}

// Links are copied as links. Followed instead, "outside-link" would turn into a copy of the folder
// it points to, and the copied installation would no longer equal the published one.
void CopyTree(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Errors are dropped, so a folder that does not exist is fine. A link inside is removed itself;
// what it points to stays.
void RemoveTree(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Puts the runtime behind a link: the real folder is moved to "runtime/moved/jre-x64" in the work
// folder and a relative link takes its old place. With no runtime installed nothing is moved and
// the link dangles. Returns the path of the real folder, which callers need because the usual path
// now names the link.
std::string MoveRuntimeBehindLink(const World& world) {
  const std::string moved = world.work() + "/runtime/moved";
  fs::create_directories(moved);
  ::chmod(moved.c_str(), 0755);
  const std::string target = moved + "/jre-x64";
  std::error_code ec;
  if (fs::is_directory(world.runtime_folder(), ec)) fs::rename(world.runtime_folder(), target);
  fs::create_symlink("moved/jre-x64", world.runtime_folder());
  return target;
}

// Gives the path of the new tree that belongs to `folder`: beside it, or beside the link's target
// when it is a link. After MoveRuntimeBehindLink the runtime's is "runtime/moved/jre-x64.new", not
// a name next to the link. If resolving fails, the name is built from the unresolved path.
std::string NewTreeOf(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_symlink(folder, ec)) return folder + ".new";
  const fs::path target = fs::weakly_canonical(folder, ec);
  return (ec ? folder : target.string()) + ".new";
}

World::World(const Options& options) : options_(options), random_(options.seed) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both mean /tmp. mkdtemp replaces the six X in this string's own
  // buffer, so afterwards `pattern` holds the name of the folder it made.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velkor-stress.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* folder : {"work", "tmp", "data", "runs", "cache", "home", "certs", "sys-tmp"}) {
    fs::create_directories(root_ + "/" + folder);
  }

  // A constructor that throws never gets its destructor run, so the folder has to be removed here;
  // `--keep` leaves it for inspection, as the destructor does.
  try {
    Setup();
  } catch (...) {
    if (!options_.keep) RemoveTree(root_);
    throw;
  }
}

void World::Setup() {
  // Where the programs' TMPDIR points: open to all, as /tmp is.
  ::chmod((root_ + "/sys-tmp").c_str(), 01777);
  server_ = std::make_unique<velkor::testing::HttpsServer>();
  // The programs trust the tests' authority, nothing else.
  expired_ =
      velkor::testing::TrustedCertificateAuthority().IssueExpired({"127.0.0.1", "localhost"});
  WriteText(ca_bundle(), ReadWholeFile(velkor::testing::TrustedCertificateAuthority().ca_file()));

  MakeContent();
  a_.name = "A";
  b_.name = "B";
  Publish(a_);
  Publish(b_);
  InstallTemplate();
  // Taken last, since publishing and installing write the service folders and "template-A" below
  // `root_`. These are part of the baseline, so a later change to them is reported as well.
  outside_ = Outside();
}

World::~World() {
  if (options_.keep) {
    std::cout << "stress: the run's folder is kept: " << root_ << "\n";
  } else {
    RemoveTree(root_);
  }
}

// The counter keeps names unique when a label repeats and sorts them by start: after four runs,
// "install-A" gives "runs/5-install-A.out".
std::string World::NextOutputFile(const std::string& label) {
  return root_ + "/runs/" + std::to_string(++runs_) + "-" + label + ".out";
}

std::string World::bootstrap_executable() const { return BootstrapIn(options_.bundle); }

// Releases A and B differ in every way an update can: files added, removed,
// changed, made executable, turned into directories and back, links moved,
// a link pointing out of the component, empty folders, and large files that
// take a while to fetch (one incompressible, one stored as LZMA).
void World::MakeContent() {
  // `r` carries the `--seed` value and is drawn from in sequence, A first and then B. Files that
  // must be equal in both releases cannot use it; they get generators of their own below.
  std::mt19937_64& r = random_;
  const std::string src = root_ + "/sources";
  const std::string core_library = ReadWholeFile(options_.core);
  if (core_library.empty()) throw std::runtime_error("cannot read " + options_.core);

  for (Release* release : {&a_, &b_}) {
    const bool is_b = release == &b_;
    const std::string core = src + (is_b ? "/core-B" : "/core-A");
    const std::string runtime = src + (is_b ? "/runtime-B" : "/runtime-A");
    release->core_source = core;
    release->runtime_source = runtime;
    release->core_version = is_b ? "2.0" : "1.0";
    release->runtime_version = is_b ? "17.0.2" : "17.0.1";

    WriteText(core + "/launcher.so", core_library);
    WriteText(core + "/README.txt", is_b ? "Core B\n" : "Core A\n");
    for (int i = 0; i < (is_b ? 32 : 24); ++i) {
      // B keeps 0-11, changes 12-17, drops 18-23 and adds 24-31.
      if (is_b && i >= 18 && i < 24) continue;
      // Seeded by the index, so a kept file gets the same size and bytes in both releases, while B
      // adds 1 from index 12 on. For i = 3 both use 23757; for i = 14, A uses 110866 and B 110867.
      // Sizes run from 1000 to 60999 bytes. None of this depends on `--seed`.
      std::mt19937_64 own(static_cast<std::uint64_t>(i) * 7919 + (is_b && i >= 12 ? 1 : 0));
      WriteText(core + "/data/text-" + std::to_string(i) + ".txt",
                Text(own, 1000 + (own() % 60000), "text " + std::to_string(i)));
    }
    for (int i = 0; i < 6; ++i) {
      // The same scheme by parity: blobs 1, 3 and 5 change in B, while 0, 2 and 4 stay identical
      // and should survive an update untouched.
      std::mt19937_64 own(static_cast<std::uint64_t>(i) * 104729 + (is_b && i % 2 == 1 ? 1 : 0));
      WriteText(core + "/data/blob-" + std::to_string(i) + ".bin",
                RandomBytes(own, 10000 + own() % 190000));
    }
    WriteText(core + "/bin/tool", "#!/bin/sh\necho tool\n", true);
    // Same bytes in both releases, with just the execute bit set in B, so comparing digests alone
    // would miss this change.
    WriteText(core + "/bin/helper", "#!/bin/sh\necho helper\n", is_b);
    WriteText(core + (is_b ? "/lib/libx.so.2" : "/lib/libx.so.1"), RandomBytes(r, 5000));
    Link(is_b ? "libx.so.2" : "libx.so.1", core + "/lib/libx.so");
    // Two levels up from "sources/core-A", and equally from "work/launcher", is `root_`, so the
    // link reaches the "outside" folder made at the end of this method. It is the reason Publish
    // passes --allow-external-links.
    Link("../../outside", core + "/outside-link");
    fs::create_directories(core + "/empty-dir");
    if (is_b) {
      // 3 MiB of random bytes, present in B alone, so an update from A must download it. The
      // trickle suite looks this file up by name.
      WriteText(core + "/data/big.bin", RandomBytes(r, 3 << 20));
      WriteText(core + "/data/big.txt", Text(r, 2 << 20, "big"));
      // Three changes of kind between A and B: "swap-a" goes from file to folder, "swap-b" from
      // folder to file, and "swap-c" from a link to "lib" to a file. An update that wrote "swap-c"
      // through the old link would hit the "lib" folder.
      WriteText(core + "/swap-a/inner.txt", "was a file\n");
      WriteText(core + "/swap-b", "was a folder\n");
      WriteText(core + "/swap-c", "was a link\n");
      WriteText(core + "/new/nested/deep/file.txt", "deep\n");
      fs::create_directories(core + "/empty-dir2");
    } else {
      WriteText(core + "/old/one.txt", "one\n");
      WriteText(core + "/old/deep/two.txt", "two\n");
      WriteText(core + "/swap-a", "a file in A\n");
      WriteText(core + "/swap-b/x.txt", "a folder in A\n");
      Link("lib", core + "/swap-c");
    }

    WriteText(runtime + "/bin/java",
              "#!/bin/sh\necho \"stand-in runtime " + release->runtime_version + "\"\n", true);
    WriteText(runtime + "/lib/modules", Text(r, is_b ? 300000 : 100000, "modules"));
    Link("lib", runtime + "/current");
    if (is_b) {
      WriteText(runtime + "/lib/extra.jar", RandomBytes(r, 500000));
    } else {
      WriteText(runtime + "/conf/a.properties", "a=1\n");
    }
  }

  // Beside the installation: must never change. "outside" is where the
  // components' outward link points.
  WriteText(root_ + "/canary/keep.txt", "canary\n");
  WriteText(root_ + "/canary/sub/deeper.bin", RandomBytes(r, 4096), true);
  Link("keep.txt", root_ + "/canary/link");
  WriteText(root_ + "/outside/precious.txt", "outside\n");
}

// Runs the publisher once per component into one service folder, then finds the release manifest
// it wrote and keeps the text of that and of both component manifests. CheckComponent and
// ServeRelease work from these texts later.
void World::Publish(Release& release) {
  release.service = root_ + "/service-" + release.name;
  const std::string base = server_->url("/" + release.name);
  server_->ServeFolder("/" + release.name, release.service);
  const std::pair<const char*, std::string> components[] = {{"launcher-core", release.core_source},
                                                            {"jre-x64", release.runtime_source}};
  for (const auto& [component, source] : components) {
    const std::string version =
        std::string(component) == "jre-x64" ? release.runtime_version : release.core_version;
    // The publisher gets just these two environment variables. Child's destructor does not wait,
    // so the Wait below is what makes sure the files are complete before they are read; a timeout
    // gives -1 and stops the setup too.
    Child publish(
        {options_.publisher, "--service", release.service, "--base-url", base, "--component",
         component, "--version", version, "--from", source, "--allow-external-links"},
        {"PATH=/usr/bin:/bin", "TMPDIR=" + root_ + "/sys-tmp"}, root_, NextOutputFile("publish"));
    if (publish.Wait(kRunLimit) != 0) throw std::runtime_error("tolvarine-publish failed");
  }

  glob_t found;
  // The `*` stands for one folder whose name the driver does not know in advance. Exactly one
  // match is required, as with several it would be unclear which manifest the programs should be
  // given.
  const std::string pattern = release.service + "/v1/products/launcher/*/linux.json";
  if (::glob(pattern.c_str(), 0, nullptr, &found) != 0 || found.gl_pathc != 1) {
    throw std::runtime_error("no release manifest in " + release.service);
  }
  // Copied into a string because the matched paths belong to `found` and are gone after globfree.
  const std::string manifest_file = found.gl_pathv[0];
  ::globfree(&found);
  // Swaps the service folder for the base URL: "<service>/v1/products/launcher/X/linux.json"
  // becomes "<base>/v1/products/launcher/X/linux.json". The loop below goes the other way, from a
  // manifest's URL to its file.
  release.manifest_url = base + manifest_file.substr(release.service.size());
  release.release_manifest = ReadWholeFile(manifest_file);

  Json::Value document;
  if (!ParseJson(release.release_manifest, document)) {
    throw std::runtime_error("unreadable release manifest");
  }
  for (const char* component : {"launcher-core", "jre-x64"}) {
    const Json::Value& releases = document[component];
    // The last release listed for the component is the one whose manifest is kept.
    const std::string url = releases[releases.size() - 1]["manifest"]["url"].asString();
    const std::string text = ReadWholeFile(release.service + url.substr(base.size()));
    (std::string(component) == "jre-x64" ? release.runtime_manifest : release.core_manifest) = text;
  }
}

std::vector<std::string> World::CommonArguments(bool with_tmp_dir) const {
  if (!with_tmp_dir) return {"--workDir", work()};
  return {"--workDir", work(), "--tmpDir", root_ + "/tmp"};
}

// Child passes exactly this list, so the driver's own environment stays out except for the
// sanitizer options. Home, data, cache and temporary folders all lie below `root_`, which keeps
// the user's own files out of the run and lets Outside() see stray writes to the home folder.
std::vector<std::string> World::Environment(const std::string& manifest_url) const {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "HOME=" + root_ + "/home",
                                  "LANG=C.UTF-8",
                                  "TMPDIR=" + root_ + "/sys-tmp",
                                  "XDG_DATA_HOME=" + root_ + "/data",
                                  "XDG_CACHE_HOME=" + root_ + "/cache",
                                  "CURL_CA_BUNDLE=" + ca_bundle(),
                                  "no_proxy=*",
                                  "TOLVARINE_MANIFEST_URL=" + manifest_url};
  // A sanitizer build of the programs reports the same way as the driver's.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), program_settings_.begin(), program_settings_.end());
  return env;
}

// `wrapper` goes in front of the updater's command line, so a tracer such as strace can start it;
// pid() is then the wrapper's process. The caller must Wait for or Kill the child.
std::unique_ptr<Child> World::StartUpdater(const std::string& manifest_url,
                                           const std::string& output_file,
                                           const std::vector<std::string>& wrapper,
                                           bool with_tmp_dir) {
  const std::string bundle = options_.bundle;
  std::vector<std::string> argv = wrapper;
  const std::vector<std::string> updater = {bundle + "/bin/tolvarine-updater",
                                            "--nativePath",
                                            bundle,
                                            "--nativeStartupPath",
                                            bundle + "/bin",
                                            "--nativeExecutable",
                                            bundle + "/bin/tolvarine"};
  argv.insert(argv.end(), updater.begin(), updater.end());
  for (const std::string& argument : CommonArguments(with_tmp_dir)) argv.push_back(argument);
  return std::make_unique<Child>(argv, Environment(manifest_url), bundle, output_file);
}

// Waits for the updater process alone, unlike RunBootstrap, and so does not fill in
// `relaunch_finished`. The status is -1 when the run limit passed.
RunResult World::RunUpdater(const std::string& manifest_url, const std::string& label,
                            const std::vector<std::string>& wrapper, bool with_tmp_dir) {
  const std::string output = NextOutputFile(label);
  RunResult result;
  auto child = StartUpdater(manifest_url, output, wrapper, with_tmp_dir);
  result.status = child->Wait(kRunLimit);
  result.output = ReadWholeFile(output);
  result.updater_log = ReadWholeFile(updater_log_file());
  return result;
}

std::unique_ptr<Child> World::StartBootstrap(const std::string& manifest_url,
                                             const std::string& output_file) {
  std::vector<std::string> argv = {options_.bundle + "/bin/tolvarine"};
  for (const std::string& argument : CommonArguments()) argv.push_back(argument);
  // Started from the work folder, as a player's desktop would.
  return std::make_unique<Child>(argv, Environment(manifest_url), work(), output_file);
}

std::unique_ptr<Child> World::StartFromSeed(const std::string& manifest_url,
                                            const std::string& output_file) {
  const std::string seed = root_ + "/seed";
  // The seed is laid on first use and shared by later calls. The marker file that tells the two
  // kinds of bundle apart is written last and doubles as the sign that the copy is there.
  if (!fs::exists(seed + "/.tolvarine-seed")) {
    CopyTree(options_.bundle, seed);
    fs::remove(seed + "/.tolvarine-bundle");
    WriteText(seed + "/.tolvarine-seed", "");
  }
  std::vector<std::string> argv = {seed + "/bin/tolvarine"};
  for (const std::string& argument : CommonArguments()) argv.push_back(argument);
  return std::make_unique<Child>(argv, Environment(manifest_url), work(), output_file);
}

// fs::remove does not fail on a missing file, so this can also be called before any start from the
// seed.
void World::ResetSeedCopy() {
  RemoveTree(seed_copy());
  fs::remove(root_ + "/data/tolvarine/bundle.seed");
}

std::string World::seed_copy_executable() const { return BootstrapIn(seed_copy()); }

RunResult World::RunBootstrap(const std::string& manifest_url, const std::string& label) {
  const std::string output = NextOutputFile(label);
  RunResult result;
  // This ends when the first process does. A relaunched instance is not the driver's child, so the
  // wait by executable below covers it; `relaunch_finished` is false if it had to be killed after
  // 60 seconds. The output is read after both, to include what that instance may still write to
  // the same file.
  result.status = StartBootstrap(manifest_url, output)->Wait(kRunLimit);
  // The instance relaunched after an update runs the launcher core; it must
  // be done before the folders are looked at.
  result.relaunch_finished =
      WaitUntilNoneRun(bootstrap_executable(), std::chrono::milliseconds(60000));
  result.output = ReadWholeFile(output);
  result.updater_log = ReadWholeFile(updater_log_file());
  return result;
}

// Installs A into an empty work folder with the real updater and keeps a copy, so that each later
// reset to A is a plain copy and not another download.
void World::InstallTemplate() {
  ResetToEmpty();
  const RunResult run = RunUpdater(a_.manifest_url, "install-A");
  const std::string problems = CheckInstalled(a_);
  // Status and content are both checked: a wrong tree behind an exit status of 0 would become the
  // starting point of every case that resets to A.
  if (run.status != 0 || !problems.empty()) {
    throw std::runtime_error("installing release A failed (status " + std::to_string(run.status) +
                             "):\n" + problems + run.output);
  }
  CopyTree(work(), root_ + "/template-A");
  ResetToEmpty();
}

// Neither reset touches the data, cache or home folders, so what the programs store there carries
// over from one case to the next.
void World::ResetToEmpty() {
  RemoveTree(work());
  RemoveTree(root_ + "/tmp");
  fs::create_directories(work());
  fs::create_directories(root_ + "/tmp");
}

void World::ResetToReleaseA() {
  RemoveTree(work());
  RemoveTree(root_ + "/tmp");
  fs::create_directories(root_ + "/tmp");
  // CopyTree makes the work folder itself. The old one must be gone by then, since fs::copy fails
  // on files that already exist.
  CopyTree(root_ + "/template-A", work());
}

// Returns "" when the component on disk is exactly `release`, else one text with all problems
// found, as a failed check does not stop the later ones. Modes beyond the execute bit and
// modification times are not compared.
std::string World::CheckComponent(bool core, const Release& release) const {
  const std::string name = core ? "launcher core" : "runtime";
  const std::string folder = core ? launcher_folder() : runtime_folder();
  const std::string& source = core ? release.core_source : release.runtime_source;
  const std::string& manifest = core ? release.core_manifest : release.runtime_manifest;
  const std::string& version = core ? release.core_version : release.runtime_version;
  std::string problems;
  Tree installed = Snapshot(folder);
  const auto version_file = installed.find(".version");
  if (version_file == installed.end()) {
    problems += "  " + name + ": no .version\n";
  } else {
    const std::string text = ReadWholeFile(folder + "/.version");
    // An exact comparison: "2.0" followed by a newline would be reported as wrong.
    if (text != version)
      problems += "  " + name + ": .version holds '" + text + "', not '" + version + "'\n";
    // Neither the manifest nor the source folder has this file, so leaving it in would show up as
    // a difference in both comparisons below.
    installed.erase(version_file);
  }
  Tree published;
  std::string error;
  if (!TreeOfManifest(manifest, published, error))
    problems += "  " + name + ": unreadable published manifest: " + error + "\n";
  const std::string against_manifest = Differences(published, installed);
  if (!against_manifest.empty())
    problems += "  " + name + " differs from its published manifest:\n" + against_manifest;
  // Compared with the source as well, because an installation can match its manifest while the
  // publisher described the source wrongly.
  const std::string against_source = Differences(Snapshot(source), installed);
  if (!against_source.empty())
    problems += "  " + name + " differs from the published folder:\n" + against_source;
  return problems;
}

std::string World::CheckInstalled(const Release& release) const {
  return CheckComponent(true, release) + CheckComponent(false, release);
}

// Taken with modes and modification times, so a rewrite with the same content counts as a change.
// "work" itself is not skipped, just the named entries in it, so an unexpected file beside the
// components is noticed.
Tree World::Outside() const {
  // The update lock is the updater's own file in the work folder; the
  // trees beside a component are its update's; "owners" holds the
  // foreign-owner suite's installations; "seed" the package's seed that
  // StartFromSeed() lays.
  return Snapshot(root_, true,
                  {"work/launcher", "work/launcher.new", "work/launcher.old", "work/runtime",
                   "work/.update.lock", "tmp", "data", "runs", "cache", "owners", "seed"});
}

std::string World::CheckOutsideUnchanged() const {
  const std::string differences = Differences(outside_, Outside());
  return differences.empty() ? "" : "  outside the components:\n" + differences;
}

// Both components in one tree, with names such as "launcher/README.txt", for comparing before and
// after a run. A missing folder adds no entries and so looks the same as an empty one.
Tree World::ComponentsNow() const {
  Tree now;
  for (const auto& [prefix, folder] :
       {std::pair<std::string, std::string>{"launcher/", launcher_folder()},
        {"runtime/", runtime_folder()}}) {
    for (const auto& [name, entry] : Snapshot(folder, true)) now[prefix + name] = entry;
  }
  return now;
}

// Serves a variant of release B whose launcher core has `core_manifest` as its single release, and
// returns the URL to start the programs with. Unless `core_only` is set, B's genuine runtime entry
// stays in the document; an empty `version` means B's own, "2.0".
std::string World::ServeRelease(const std::string& name, const std::string& core_manifest,
                                bool core_only, const std::string& version) {
  Json::Value document;
  ParseJson(b_.release_manifest, document);
  const std::string core_path = "/variants/" + name + "/core.json";
  const std::string release_path = "/variants/" + name + "/linux.json";
  Json::Value release;
  release["availability"]["group"] = 0;
  release["availability"]["progress"] = 100;
  // Digest and size are computed from the crafted text, so the release manifest describes it
  // correctly and a refusal comes from what the component manifest says, not from a mismatch here.
  release["manifest"]["sha1"] = Sha1Hex(core_manifest);
  release["manifest"]["size"] = static_cast<Json::UInt64>(core_manifest.size());
  release["manifest"]["url"] = server_->url(core_path);
  release["version"]["name"] = version.empty() ? b_.core_version : version;
  document["launcher-core"] = Json::Value(Json::arrayValue);
  document["launcher-core"].append(release);
  if (core_only) document.removeMember("jre-x64");
  server_->Serve(core_path, velkor::testing::Reply::Body(core_manifest));
  server_->Serve(release_path, velkor::testing::Reply::Body(Json(document)));
  return server_->url(release_path);
}

}  // namespace velkor::stress

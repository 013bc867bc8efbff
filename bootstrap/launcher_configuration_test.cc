/*
 * Runs the launcher configuration against a local HTTPS server and a temporary folder tree, then
 * checks its entries, flags, standard output and log. The first fixture points the manifest URL
 * variable at the server, and its Decide() builds log, settings and configuration in the order
 * their references need. Tests with several rows must call Reset() between them, which destroys
 * these objects in reverse and returns to the starting folder. The second fixture calls only the
 * static profile reader, with output values that no row expects, so that an untouched output can
 * be told from a written one.
 */
#include "bootstrap/launcher_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "net/net.h"
#include "platform/platform.h"
#include "settings/build_config.h"
#include "settings/settings.h"
#include "testing/https_server.h"
#include "testing/privileges.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"

namespace velkor::bootstrap {

namespace {

using velkor::brevin::selection_strategy;
using velkor::filesystem::path;
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

using Lines = std::vector<std::string>;

// The server answers the release channel's manifest under this path. Another channel differs only
// in the long identifier segment, as the channel test shows.
constexpr char kManifestPath[] =
    "/v1/products/launcher/8c6e1f0a2b9d47e3a5c0f7b1d4e2a96c3b5f8d10/linux.json";

// The log's lines after its byte-order mark, without their line ends.
Lines LogLines(const std::string& file) {
  std::string text = ReadFile(file);
  // rfind with position 0 tests for a prefix only; the mark is three bytes long in UTF-8.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Lines lines;
  std::size_t start = 0;
  // Text after the last line end still counts as a line, while a final line end adds no empty one:
  // "a\nb" and "a\nb\n" both give two lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

using velkor::testing::UnusedLoopbackPort;

// Whether `block` appears in `lines` as consecutive lines.
bool HasBlock(const Lines& lines, const Lines& block) {
  if (block.size() > lines.size()) return false;
  // The bound is written as a sum, because subtracting the block's size from an unsigned count
  // could wrap around.
  for (std::size_t i = 0; i + block.size() <= lines.size(); ++i) {
    if (std::equal(block.begin(), block.end(), lines.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  }
  return false;
}

// Turns the lines into one string, so that a failed comparison prints the whole log in readable
// form.
std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Group and progress default to 0, so a test that does not care about the rollout can write just
// {{"7"}}.
struct Release {
  std::string version;
  unsigned group = 0;
  unsigned progress = 0;
};

// One release manifest member: a component and its releases, in order.
std::string Component(const std::string& name, const std::vector<Release>& releases) {
  // Names and versions are inserted without JSON escaping, so they must not contain quotes,
  // backslashes or control characters.
  std::string text = "\"" + name + "\": [";
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const Release& r = releases[i];
    if (i > 0) text += ", ";
    text += "{\"version\": {\"name\": \"" + r.version +
            "\"}, \"availability\": {\"group\": " + std::to_string(r.group) +
            ", \"progress\": " + std::to_string(r.progress) +
            "}, \"manifest\": {\"url\": \"https://example.invalid/" + name + "/" + r.version +
            ".json\", \"sha1\": \"" + std::string(40, 'a') + "\", \"size\": 12}}";
  }
  return text + "]";
}

// Joins members made by Component() into one object; an empty list gives "{}".
std::string Manifest(const std::vector<std::string>& components) {
  std::string text = "{";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) text += ", ";
    text += components[i];
  }
  return text + "}";
}

// A manifest in which every component is at `version`.
std::string ManifestAt(const std::string& version) {
  // "jre-x64" has to equal the runtime name that the settings choose, otherwise the runtime would
  // be reported as absent from the manifest.
  return Manifest({Component("launcher-bootstrap", {{version}}),
                   Component("launcher-core", {{version}}), Component("jre-x64", {{version}})});
}

// Holds what one start of the launcher needs. The destructor order matters too: config_ is
// declared last of the three objects, so it goes before the settings and the log it refers to.
class LauncherConfigurationTest : public ::testing::Test {
 protected:
  // Runs once, before the first server and the first download of the suite.
  static void SetUpTestSuite() { velkor::net::initialize(); }

  void SetUp() override {
    // With a null buffer glibc allocates the result itself, so it has to be freed here after the
    // copy.
    char* cwd = getcwd(nullptr, 0);
    start_dir_ = cwd;
    free(cwd);
    // Resolved, as the configuration resolves the folders it logs.
    char* real = realpath(dir_.path().c_str(), nullptr);
    // Without resolving, a temporary folder reached through a symbolic link would make the
    // expected log paths differ from the logged ones.
    base_ = real;
    free(real);
    server_ = std::make_unique<HttpsServer>();
    base_url_ = server_->url(kManifestPath);
    // The variable must be set before Decide(), because the constructor looks it up at that
    // moment. The last argument replaces a value that is already there.
    setenv("TOLVARINE_MANIFEST_URL", base_url_.c_str(), 1);
    // Gives the bundle its bin folder, which Decide() passes as the start-up path. No marker is
    // written, so the bootstrap is not decided by default.
    WriteFile(Bundle() + "/bin/.keep", "");
  }

  void TearDown() override {
    // The objects go first, while the variable is still set and the server still runs.
    Reset();
    unsetenv("TOLVARINE_MANIFEST_URL");
  }

  // Drops the configuration of the last Decide(), for the next row.
  void Reset() {
    // The configuration keeps references to both other objects, so it has to be destroyed before
    // them.
    config_.reset();
    settings_.reset();
    log_.reset();
    // Settings make the application folder the current one.
    EXPECT_EQ(chdir(start_dir_.c_str()), 0);
  }

  std::string Bundle() const { return base_ + "/bundle"; }
  std::string Work() const { return base_ + "/work"; }
  std::string LauncherVersionFile() const { return Work() + "/launcher/.version"; }
  // The folder carries the runtime's component name, so this path and the "jre-x64" of the
  // manifests belong together.
  std::string RuntimeVersionFile() const { return Work() + "/runtime/jre-x64/.version"; }
  std::string LogPath() const { return base_ + "/nativelog.txt"; }

  // Tests with several rows call this again for the same path, and the reply given last is the one
  // they expect to be sent.
  void ServeManifest(const std::string& text) { server_->Serve(kManifestPath, Reply::Body(text)); }

  // Builds the settings and the configuration for a command line of
  // `options`; keeps what the configuration wrote to standard output.
  LauncherConfiguration& Decide(const std::vector<std::string>& options = {}) {
    // All folders lie below base_, so a run touches nothing outside the temporary folder. The
    // program sits in the bundle's bin folder, which makes Bundle() the folder that is tested for
    // the marker.
    args_ = {Bundle() + "/bin/tolvarine", "--workDir",      Work(), "--tmpDir", base_ + "/tmp",
             "--nativeStartupPath",       Bundle() + "/bin"};
    args_.insert(args_.end(), options.begin(), options.end());
    // Every row uses the same path, and many compare the whole log, so opening the file here has
    // to start it afresh.
    log_ =
        std::make_unique<velkor::filesystem::LogFile>(path::fromUnixyPath(LogPath()), false, false);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Settings are built from the member args_ rather than from a local list, so the arguments are
    // still there for as long as settings_ is.
    settings_ = std::make_unique<velkor::settings::Settings>(args_);
    // The work folders have to exist before the configuration looks for files in them.
    settings_->createFolders();
    config_ = std::make_unique<LauncherConfiguration>(*settings_, *log_);
    // Both captures end before the function returns, since GoogleTest allows only one capture per
    // stream at a time. The standard error output is thrown away.
    stdout_ = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // The reference is valid only until the next Reset(), which destroys the object.
    return *config_;
  }

  // Reads the file anew on each call, while the log is still open. That works because the
  // configuration ends its messages with std::endl, which flushes them.
  Lines Log() const { return LogLines(LogPath()); }

  TempDir dir_;
  std::string base_;
  std::string start_dir_;
  std::unique_ptr<HttpsServer> server_;
  std::string base_url_;
  std::vector<std::string> args_;
  std::unique_ptr<velkor::filesystem::LogFile> log_;
  std::unique_ptr<velkor::settings::Settings> settings_;
  std::unique_ptr<LauncherConfiguration> config_;
  std::string stdout_;
};

TEST_F(LauncherConfigurationTest, WithoutProfileUsesReleaseChannelAndStableVersions) {
  // Neither release has a rollout here. The stable strategy takes the last one listed, so
  // "snapshot" must not be chosen.
  ServeManifest(Manifest(
      {Component("launcher-core", {{"snapshot"}, {"stable"}}), Component("jre-x64", {{"8"}})}));
  // Only the runtime gets a version file, and it matches the manifest. The launcher has none and
  // therefore counts as "unknown".
  WriteFile(RuntimeVersionFile(), "8");

  LauncherConfiguration& config = Decide();

  EXPECT_EQ(stdout_, base_url_ + "\n");
  // Exactly one request, although three components are looked at: they share a single manifest.
  EXPECT_EQ(server_->RequestCount(kManifestPath), 1);
  ASSERT_TRUE(config.launcherCoreUpdate.has_value());
  // The comparison covers the whole entry, not just the version, so the manifest's URL and sha1
  // must have arrived in their proper fields.
  EXPECT_EQ(*config.launcherCoreUpdate,
            (UpdateEntry{"stable", "https://example.invalid/launcher-core/stable.json",
                         std::string(40, 'a'), ""}));
  EXPECT_TRUE(config.launcherCoreNeedsUpdate);
  EXPECT_FALSE(config.javaRuntimeNeedsUpdate);
  EXPECT_TRUE(config.needsUpdate());
  // The complete log in its order. Strategy 0 is stable_versions and client 0 is the constructor's
  // initial bucket, as there is no profile that could change them.
  const Lines expected = {
      "Using configuration at path: " + Work() + "/launcher_profiles.json",
      "Failed to determine configuration file size: No such file or directory",
      "Releases are not signature-checked: this build has no release keys.",
      "launcher-bootstrap update ignored because the bootstrap is not installed in a bundle of "
      "its own.",
      "Error opening: " + LauncherVersionFile() + ", Error message: No such file or directory",
      "Deciding on update with strategy 0 and clientID 0",
      "We should change launcher-core from unknown to stable",
      "launcher-core update is needed.",
      "Deciding on update with strategy 0 and clientID 0",
      "Version of jre-x64 is current, no action is necessary.",
      "Bootstrap is current",
  };
  EXPECT_EQ(Joined(Log()), Joined(expected));
}

TEST_F(LauncherConfigurationTest, DecidesByBehaviourAndInstalledVersion) {
  // As long as the version file's limit of 128 bytes, so four more characters in the file are
  // exactly what gets cut.
  const std::string long_version(128, 'x');
  // Each row sets the command line, the installed version and the manifest, and states the
  // decision with the log lines that must appear next to each other.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> installed;  // the launcher's ".version", if any
    std::string manifest;
    bool needs_update;
    std::optional<std::string> entry_version;
    Lines log;
  };
  // Together the rows pin down the precedence: skipping wins over a repair given with it, and a
  // repair wins over equal versions but not over a missing release. The line end in "7\n" is kept,
  // so its log message breaks into two lines. In the row without a file the release is named
  // "unknown" on purpose, to equal the fallback.
  const Case cases[] = {
      {"current with Normal",
       {},
       "7",
       Manifest({Component("launcher-core", {{"7"}})}),
       false,
       "7",
       {"Deciding on update with strategy 0 and clientID 0",
        "Version of launcher-core is current, no action is necessary.", "Bootstrap is current"}},
      {"current with Repair",
       {"--repair"},
       "7",
       Manifest({Component("launcher-core", {{"7"}})}),
       true,
       "7",
       {"Version of launcher-core is current, no action is necessary.",
        "launcher-core update forced"}},
      {"different with Repair",
       {"--repair"},
       "6",
       Manifest({Component("launcher-core", {{"7"}})}),
       true,
       "7",
       {"We should change launcher-core from 6 to 7", "launcher-core update forced"}},
      {"different with SkipUpdate",
       {"--skipUpdate", "--repair"},
       "6",
       Manifest({Component("launcher-core", {{"7"}})}),
       false,
       "7",
       {"We should change launcher-core from 6 to 7",
        "launcher-core update ignored because of command line options or previous update "
        "failure."}},
      {"version file with a line end",
       {},
       "7\n",
       Manifest({Component("launcher-core", {{"7"}})}),
       true,
       "7",
       {"We should change launcher-core from 7", " to 7", "launcher-core update is needed."}},
      {"version file longer than 128 bytes",
       {},
       long_version + "yyyy",
       Manifest({Component("launcher-core", {{long_version}})}),
       false,
       long_version,
       {"Version of launcher-core is current, no action is necessary.", "Bootstrap is current"}},
      {"no version file",
       {},
       std::nullopt,
       Manifest({Component("launcher-core", {{"unknown"}})}),
       false,
       "unknown",
       {"Error opening: " + LauncherVersionFile() + ", Error message: No such file or directory",
        "Deciding on update with strategy 0 and clientID 0",
        "Version of launcher-core is current, no action is necessary.", "Bootstrap is current"}},
      {"component absent from the manifest",
       {"--repair"},
       "7",
       Manifest({Component("launcher-java", {{"8"}})}),
       false,
       std::nullopt,
       {"Remote manifest has no launcher-core component.",
        "We cannot update launcher-core because the manifest is not known."}},
      {"component without releases",
       {"--repair"},
       "7",
       Manifest({Component("launcher-core", {})}),
       false,
       std::nullopt,
       {"Deciding on update with strategy 0 and clientID 0",
        "There is no launcher-core release to change to.",
        "We cannot update launcher-core because the manifest is not known."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row installed. Its result is not looked at, because the file may
    // not be there.
    unlink(LauncherVersionFile().c_str());
    if (c.installed) WriteFile(LauncherVersionFile(), *c.installed);
    ServeManifest(c.manifest);

    LauncherConfiguration& config = Decide(c.options);

    EXPECT_EQ(config.launcherCoreNeedsUpdate, c.needs_update);
    // On this platform the launcher flavour in use is the core, so both must agree in every row.
    EXPECT_EQ(config.shouldUpdateLauncher(), c.needs_update);
    // Stops the test on a mismatch, because the entry is dereferenced next.
    ASSERT_EQ(config.launcherCoreUpdate.has_value(), c.entry_version.has_value());
    if (c.entry_version) {
      EXPECT_EQ(config.launcherCoreUpdate->version, *c.entry_version);
    }
    EXPECT_FALSE(config.launcherJavaUpdate.has_value());
    // Looks for a block instead of the entire log, as the lines about the bootstrap and the
    // runtime are not this test's concern.
    EXPECT_TRUE(HasBlock(Log(), c.log)) << Joined(Log());
    // The next Decide() opens the same log path and builds new settings, so this row's objects
    // must be gone by then.
    Reset();
  }
}

TEST_F(LauncherConfigurationTest, ClientTokenChoosesTheExperimentRelease) {
  // Bucket 1 falls below the 2 % rollout of "experiment"; bucket 171 (71 of
  // 100) does not and gets the last release.
  struct Case {
    const char* token;
    std::string deciding;
    std::string chosen;
  };
  // The tokens give 0x0a ^ 0x0b = 1 and 0xab = 171; the odd "c" of the second is dropped. Strategy
  // 2 is controlled_experiment.
  const Case cases[] = {
      {"0a0b", "Deciding on update with strategy 2 and clientID 1", "experiment"},
      {"abc", "Deciding on update with strategy 2 and clientID 171", "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // No "updateStrategy" is given: the token alone is what switches to the experiment.
    WriteFile(Work() + "/launcher_profiles.json",
              std::string("{\"clientToken\": \"") + c.token + "\"}");
    // The same two releases are offered in both rows, so only the bucket can cause the different
    // choice.
    ServeManifest(
        Manifest({Component("launcher-core", {{"experiment", 0, 2}, {"stable", 0, 100}})}));

    LauncherConfiguration& config = Decide();

    ASSERT_TRUE(config.launcherCoreUpdate.has_value());
    EXPECT_EQ(config.launcherCoreUpdate->version, c.chosen);
    EXPECT_TRUE(
        HasBlock(Log(), {c.deciding, "We should change launcher-core from unknown to " + c.chosen}))
        << Joined(Log());
    Reset();
  }
}

TEST_F(LauncherConfigurationTest, OtherChannelFetchesItsOwnManifest) {
  // The identifier is the SHA-1 of "launcher_linux_beta".
  const std::string channel_path =
      "/v1/products/launcher/bb3355e087ada56549e6342233b57bf65d9d7147/linux.json";
  server_->Serve(channel_path, Reply::Body(Manifest({Component("launcher-core", {{"beta-1"}})})));
  // The release manifest is served as well, so fetching the wrong channel would show up as
  // "release-1" and not merely as a failed download.
  ServeManifest(Manifest({Component("launcher-core", {{"release-1"}})}));
  // There is no token in this profile, which shows that the channel takes effect without one.
  WriteFile(Work() + "/launcher_profiles.json", R"({"settings": {"channel": "beta"}})");

  LauncherConfiguration& config = Decide();

  // The printed URL must be the rewritten one, as that is the one requested.
  EXPECT_EQ(stdout_, server_->url(channel_path) + "\n");
  EXPECT_EQ(server_->RequestCount(channel_path), 1);
  EXPECT_EQ(server_->RequestCount(kManifestPath), 0);
  ASSERT_TRUE(config.launcherCoreUpdate.has_value());
  EXPECT_EQ(config.launcherCoreUpdate->version, "beta-1");
}

TEST_F(LauncherConfigurationTest, WithoutUsableManifestNothingIsDecided) {
  // A row without a reply stands for a host that cannot be reached, the others for a host that
  // answers with something unusable.
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens on the URL
    std::string line;
    std::string problem;  // the start of manifestProblem; "!" stands for the URL
  };
  const std::string fetch = "Could not get manifest from brevin backend.";
  const std::string parse = "Remote manifest parsing failed.";
  const std::string invalid = "the release manifest at ! is not valid";
  // The first two rows fail before a manifest arrives, the other three after it. The two groups
  // differ in their log line and in the wording of manifestProblem.
  const Case cases[] = {
      {"unreachable", std::nullopt, fetch, "could not download !: Failed to connect"},
      {"not found", Reply::Body("missing", 404), fetch, "could not download !: HTTP status 404"},
      {"not JSON", Reply::Body("{\"launcher-core\": "), parse, invalid},
      {"component not an array", Reply::Body(R"({"launcher-core": {"a": 1}})"), parse, invalid},
      {"member of the wrong type",
       Reply::Body(R"({"launcher-core": [{"version": "7", "manifest": {"url": "https://x/"}}]})"),
       parse, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker, so that only the manifest keeps the bootstrap from being decided.
    WriteFile(Bundle() + "/" + velkor::platform::kBundleMarker, "");
    WriteFile(LauncherVersionFile(), "7");
    // The unreachable row replaces this with an address of its own, and the expected problem text
    // is completed from whichever is in use.
    std::string url = server_->url(kManifestPath);
    if (c.reply) {
      server_->Serve(kManifestPath, *c.reply);
    } else {
      // Nothing listens on this port, so the connection is refused at once instead of running into
      // a timeout.
      url = "https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + kManifestPath;
      setenv("TOLVARINE_MANIFEST_URL", url.c_str(), 1);
    }
    std::string problem = c.problem;
    // Every row's text must contain a "!", because replace would throw for a position that was not
    // found.
    problem.replace(problem.find('!'), 1, url);

    // Repair is used since it forces updates: if even that sets no flag, the missing manifest
    // alone is the reason.
    LauncherConfiguration& config = Decide({"--repair"});

    EXPECT_FALSE(config.bootstrapUpdate || config.launcherCoreUpdate || config.launcherJavaUpdate ||
                 config.javaRuntimeUpdate);
    EXPECT_FALSE(config.bootstrapNeedsUpdate || config.launcherCoreNeedsUpdate ||
                 config.launcherJavaNeedsUpdate || config.javaRuntimeNeedsUpdate);
    EXPECT_FALSE(config.needsUpdate());
    const Lines log = Log();
    // Guards the calls to back() below, which are undefined for an empty log.
    ASSERT_FALSE(log.empty());
    // Compares the beginning only, because the rest of the message is not fixed by the row.
    EXPECT_EQ(config.manifestProblem.rfind(problem, 0), 0u) << config.manifestProblem;
    // A failed request says its cause in the log, right after the summary.
    if (c.line == fetch) {
      ASSERT_GE(log.size(), 2u);
      // The size check above makes this index valid: with two or more lines, size minus two is the
      // last but one.
      EXPECT_EQ(log[log.size() - 2], fetch) << Joined(log);
      EXPECT_EQ(log.back(), config.manifestProblem);
    } else {
      EXPECT_EQ(log.back(), c.line) << Joined(log);
    }
    // Reset() would not be enough here, as a row may have changed the URL variable. Running both
    // steps gives the next row a new server and a matching variable; files in the temporary folder
    // stay and are written again.
    TearDown();
    SetUp();
  }
}

TEST_F(LauncherConfigurationTest, BootstrapIsDecidedOnlyInABundleOfItsOwn) {
  // Newer than whatever version this build was configured with.
  const std::string newer = velkor::settings::BuildConfig.version + ".1";
  ServeManifest(ManifestAt(newer));
  // The row without the marker comes first; the marker's presence is the only thing that changes
  // between the two runs.
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "with the marker" : "without the marker");
    const std::string marker_file = Bundle() + "/" + velkor::platform::kBundleMarker;
    unlink(marker_file.c_str());
    if (marker) WriteFile(marker_file, "");

    LauncherConfiguration& config = Decide();

    // All three expectations follow the marker: no marker means neither an entry nor a flag, even
    // though the manifest offers another version.
    EXPECT_EQ(config.bootstrapUpdate.has_value(), marker);
    EXPECT_EQ(config.bootstrapNeedsUpdate, marker);
    EXPECT_EQ(config.shouldUpdateBootstrap(), marker);
    // The other components are decided either way.
    EXPECT_TRUE(config.launcherCoreNeedsUpdate);
    // Neither component has a version file, so both count as "unknown" and need the update.
    EXPECT_TRUE(config.javaRuntimeNeedsUpdate);
    const Lines log = Log();
    const std::string ignored =
        "launcher-bootstrap update ignored because the bootstrap is not installed in a bundle "
        "of its own.";
    // Exactly one of the two messages may appear, so each is checked for presence in one row and
    // for absence in the other. This also needs a log without lines from the row before.
    EXPECT_EQ(HasBlock(log, {ignored}), !marker) << Joined(log);
    EXPECT_EQ(HasBlock(log, {"We should change launcher-bootstrap from " +
                                 velkor::settings::BuildConfig.version + " to " + newer,
                             "launcher-bootstrap update is needed."}),
              marker)
        << Joined(log);
    Reset();
  }
}

TEST_F(LauncherConfigurationTest, NeedsUpdateIgnoresTheUnusedLauncherFlavour) {
  // The test makes sense only where the core is the flavour in use, so it stops here on a platform
  // that runs the Java launcher.
  ASSERT_FALSE(velkor::platform::shouldUseJar());
  // launcher-java is newer, but this platform runs the core, which is current.
  ServeManifest(Manifest({Component("launcher-core", {{"7"}}), Component("jre-x64", {{"8"}}),
                          Component("launcher-java", {{"9"}})}));
  // Core and runtime are both current, which leaves the Java launcher's "9" as the only thing that
  // could ask for an update.
  WriteFile(LauncherVersionFile(), "7");
  WriteFile(RuntimeVersionFile(), "8");

  LauncherConfiguration& config = Decide();

  EXPECT_FALSE(config.launcherJavaUpdate.has_value());
  EXPECT_FALSE(config.needsUpdate());
  // The flags are public, so the test can produce a state that the constructor does not create on
  // this platform: a set flag for the unused flavour.
  config.launcherJavaNeedsUpdate = true;
  EXPECT_FALSE(config.shouldUpdateLauncher());
  EXPECT_FALSE(config.needsUpdate());
  // The counterpart: once the flag of the flavour in use is set, both queries must report it.
  config.launcherCoreNeedsUpdate = true;
  EXPECT_TRUE(config.shouldUpdateLauncher());
  EXPECT_TRUE(config.needsUpdate());
  // The unused flavour must not even be mentioned, which shows that no decision was attempted for
  // it.
  for (const std::string& line : Log()) EXPECT_EQ(line.find("launcher-java"), std::string::npos);
}

TEST_F(LauncherConfigurationTest, InvalidateVersionsRemovesBothFiles) {
  struct Case {
    const char* name;
    bool launcher_file;
    bool runtime_folder;
    bool runtime_file;
    Lines log;
  };
  // The second and third rows differ in the cause: with the folder present the removal fails,
  // without it the absolute path cannot be found. Launcher lines come first because that folder is
  // handled first.
  const Case cases[] = {
      {"both present", true, true, true, {}},
      {"runtime file missing",
       true,
       true,
       false,
       {"Couldn't remove jre component .version: No such file or directory"}},
      {"runtime folder missing",
       false,
       false,
       false,
       {"Couldn't remove launcher component .version: No such file or directory",
        "Couldn't find absolute path to jre component: No such file or directory"}},
  };
  ServeManifest(ManifestAt("1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherConfiguration& config = Decide();
    // Remembers where the constructor's lines end, so that only those of invalidateVersions are
    // compared.
    const std::size_t before = Log().size();
    // The files are created after Decide(), so they have no influence on its decision.
    if (c.launcher_file) WriteFile(LauncherVersionFile(), "1");
    // Writing a file below it creates the runtime folder without a ".version" in it.
    if (c.runtime_folder) WriteFile(Work() + "/runtime/jre-x64/bin/java", "");
    if (c.runtime_file) WriteFile(RuntimeVersionFile(), "1");

    config.invalidateVersions();

    struct stat info;
    // A failing stat is what is wanted: the file must be gone, whether it was removed just now or
    // never existed.
    EXPECT_NE(stat(LauncherVersionFile().c_str(), &info), 0);
    EXPECT_NE(stat(RuntimeVersionFile().c_str(), &info), 0);
    const Lines log = Log();
    // An empty expectation means silence: a successful removal logs nothing.
    EXPECT_EQ(Joined(Lines(log.begin() + static_cast<std::ptrdiff_t>(before), log.end())),
              Joined(c.log));
    Reset();
    // The last row expects the runtime folder to be missing, so it must not be left over from an
    // earlier one.
    std::filesystem::remove_all(Work() + "/runtime");
  }
}

// readUpdatePreferences on its own: the outputs start from values that no
// row expects, so that an output left alone shows.
class ReadUpdatePreferencesTest : public ::testing::Test {
 protected:
  static constexpr auto kUntouchedStrategy = static_cast<selection_strategy>(9);
  // Cannot be a result of clientBucketOf, which yields 0 to 255.
  static constexpr std::int32_t kUntouchedBucket = -5;

  // Sets all outputs back before each call, so rows cannot influence one another.
  void Read(const std::string& profile) {
    strategy_ = kUntouchedStrategy;
    bucket_ = kUntouchedBucket;
    channel_ = "untouched";
    {
      // The inner scope closes the log before its lines are read back.
      velkor::filesystem::LogFile log(path::fromUnixyPath(dir_ / "log.txt"), false, false);
      LauncherConfiguration::readUpdatePreferences(path::fromUnixyPath(profile), strategy_, bucket_,
                                                   channel_, log);
    }
    log_ = LogLines(dir_ / "log.txt");
  }

  TempDir dir_;
  selection_strategy strategy_;
  std::int32_t bucket_;
  std::string channel_;
  Lines log_;
};

TEST_F(ReadUpdatePreferencesTest, ReadsTokenStrategyAndChannel) {
  const std::string no_token =
      "Failed to get clientToken from configuration, launcher updater will fall back to using "
      "stable versions instead of controlled experiment versions.";
  const auto stable = selection_strategy::stable_versions;
  const auto snapshots = selection_strategy::snapshots;
  const auto experiment = selection_strategy::controlled_experiment;
  // `bucket` and `channel` carry the untouched values where the profile must not write them; `log`
  // is the entire expected log.
  struct Case {
    const char* profile;
    selection_strategy strategy;
    std::int32_t bucket;
    std::string channel;
    Lines log;
  };
  // A parsed profile always yields a strategy, so the rows without a token expect stable rather
  // than the untouched value. "ffff00" shows that a real token may still give bucket 0, as 0xff ^
  // 0xff ^ 0x00 = 0, and "12" is read as hexadecimal 18. With "nightly" the token decides, just as
  // if no strategy were named.
  const Case cases[] = {
      {R"({})", stable, kUntouchedBucket, "untouched", {no_token}},
      {R"({"clientToken": "", "updateStrategy": "controlled_experiment"})",
       stable,
       kUntouchedBucket,
       "untouched",
       {no_token}},
      {R"({"clientToken": "0a0b"})", experiment, 1, "untouched", {}},
      {R"({"clientToken": "abc"})", experiment, 171, "untouched", {}},
      {R"({"clientToken": "0a0b", "updateStrategy": "controlled_experiment"})",
       experiment,
       1,
       "untouched",
       {}},
      {R"({"clientToken": "ffff00"})", experiment, 0, "untouched", {}},
      // Pairs that do not start with a hexadecimal digit count for nothing;
      // a pair that does counts by its leading digits.
      {R"({"clientToken": "zz0a-1 b+c"})", experiment, 10, "untouched", {}},
      {R"({"clientToken": "a-"})", experiment, 10, "untouched", {}},
      {R"({"clientToken": "12", "updateStrategy": "stable_versions"})",
       stable,
       0x12,
       "untouched",
       {}},
      {R"({"updateStrategy": "snapshots"})", snapshots, kUntouchedBucket, "untouched", {no_token}},
      {R"({"clientToken": "01", "updateStrategy": "nightly"})", experiment, 1, "untouched", {}},
      {R"({"settings": {"channel": "beta"}})", stable, kUntouchedBucket, "beta", {no_token}},
      {R"({"settings": {"channel": 5}})", stable, kUntouchedBucket, "untouched", {no_token}},
      {R"({"settings": "beta", "channel": "x"})",
       stable,
       kUntouchedBucket,
       "untouched",
       {no_token}},
      // Stopped by a type error after the bucket was written.
      {R"({"clientToken": "0a0b", "updateStrategy": {"a": 1}, "settings": {"channel": "b"}})",
       kUntouchedStrategy,
       1,
       "untouched",
       {"Failed to parse configuration file (LogicError): Type is not convertible to string"}},
      {R"(["clientToken"])",
       kUntouchedStrategy,
       kUntouchedBucket,
       "untouched",
       {"Failed to parse configuration file (LogicError): in Json::Value::find(begin, end): "
        "requires objectValue or nullValue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    WriteFile(dir_ / "launcher_profiles.json", c.profile);
    // Every row overwrites the same profile file, then reads it with fresh outputs.
    Read(dir_ / "launcher_profiles.json");
    EXPECT_EQ(strategy_, c.strategy);
    EXPECT_EQ(bucket_, c.bucket);
    EXPECT_EQ(channel_, c.channel);
    // Compared in full, so an unexpected extra message fails the row as well.
    EXPECT_EQ(Joined(log_), Joined(c.log));
  }
}

TEST_F(ReadUpdatePreferencesTest, UnreadableProfileKeepsEveryOutput) {
  struct Case {
    const char* name;
    std::string profile;  // empty: no file at all
    std::string log_start;
  };
  // In the nesting row 5000 brackets exceed the reader's limit; jsoncpp reports that by throwing,
  // so the message comes from the catch block and not from the parse result. The "comment after a
  // value" row passes the parser and is stopped by the separate comment check.
  const Case cases[] = {
      {"missing", "", "Failed to determine configuration file size: No such file or directory"},
      {"a folder", "/", "Failed to determine configuration file size: Is a directory"},
      {"not JSON", "{\"clientToken\": ",
       "Failed to parse configuration file: * Line 1, Column 17 Syntax error: value, object or "
       "array expected."},
      {"duplicate keys", R"({"clientToken": "01", "clientToken": "02"})",
       "Failed to parse configuration file: * Line 1, Column"},
      {"comments", "{} // profile", "Failed to parse configuration file: * Line 1, Column"},
      // Strict mode lets this one through.
      {"comment after a value", "{\"clientToken\": \"01\" /* more */}",
       "Failed to parse configuration file: the file holds a comment"},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'),
       "Failed to parse configuration file (RuntimeError): Exceeded stackLimit in readValue()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name serves as the file name, so no row finds a file left by another, and
    // "missing" really is missing.
    const std::string profile = dir_ / c.name;
    if (c.profile == "/") {
      // A file inside is the way to create a folder with the profile's name.
      WriteFile(profile + "/inside", "");
    } else if (!c.profile.empty()) {
      WriteFile(profile, c.profile);
    }
    Read(profile);
    EXPECT_EQ(strategy_, kUntouchedStrategy);
    EXPECT_EQ(bucket_, kUntouchedBucket);
    EXPECT_EQ(channel_, "untouched");
    // One problem gives one line, even for jsoncpp's errors, which span several. The assertion
    // also protects the access to the first line below.
    ASSERT_EQ(log_.size(), 1u) << Joined(log_);
    // Only the start is compared, since several rows leave out the end of the parser's message.
    EXPECT_EQ(log_[0].rfind(c.log_start, 0), 0u) << log_[0];
  }
}

TEST_F(ReadUpdatePreferencesTest, ProfileThatCannotBeOpenedIsLogged) {
  // File modes do not stop root, so the test must act as another user, and only root can switch to
  // one.
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  // Readable folders, a file nobody may read, and a log nobody may write.
  const std::string open = dir_ / "open";
  WriteFile(open + "/launcher_profiles.json", R"({"clientToken": "01"})");
  // The other user must be able to pass through the temporary folder to reach the one inside it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Write access is needed here because the log is created in this folder by the unprivileged
  // user.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  // With mode 0 the size can still be asked for, as that depends on the folder's permissions. The
  // failure therefore comes from opening the file, which is the message expected below.
  ASSERT_EQ(chmod((open + "/launcher_profiles.json").c_str(), 0), 0);
  const int result = velkor::testing::RunAsNobody([&] {
    selection_strategy strategy = kUntouchedStrategy;
    std::int32_t bucket = kUntouchedBucket;
    std::string channel = "untouched";
    {
      // Closed at the end of this scope, before LogLines reads the file.
      velkor::filesystem::LogFile log(path::fromUnixyPath(open + "/log.txt"), false, false);
      LauncherConfiguration::readUpdatePreferences(
          path::fromUnixyPath(open + "/launcher_profiles.json"), strategy, bucket, channel, log);
    }
    const bool untouched = strategy == kUntouchedStrategy && bucket == kUntouchedBucket;
    const bool logged = LogLines(open + "/log.txt") ==
                        Lines{"Failed to open configuration file: Permission denied"};
    // Packs both checks into one number that survives as the call's result: 0 is success, 1 means
    // an output changed, 2 means the log differs, 3 means both.
    return (untouched ? 0 : 1) | (logged ? 0 : 2);
  });
  EXPECT_EQ(result, 0);
}

}  // namespace

}  // namespace velkor::bootstrap

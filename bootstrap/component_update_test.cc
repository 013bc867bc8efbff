/*
 * Runs UpdateBrevinComponent against a loopback HTTPS service and checks what it leaves on disk,
 * in the log, on the standard streams and on the window. The suite shares one server over one
 * service folder; PublishRelease adds a release there, reads the manifest back and builds the
 * UpdateEntry that Update hands to the code under test together with a recording window. Releases
 * stay in the shared folder from one test to the next, so the tests publish versions of their own,
 * while component, staging folder and log belong to the single test. The stdout_ and stderr_
 * checks are meaningful only after Update has run.
 */
#include "bootstrap/component_update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "bootstrap/recording_window.h"
#include "brevin/release_manifest.h"
#include "filesystem/log_file.h"
#include "net/net.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"

namespace velkor::bootstrap {

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::RecordingWindow;
using velkor::filesystem::path;
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Drops a leading UTF-8 byte order mark, three bytes, so that the first line compares equal to
// plain text. getline yields no extra empty line after a final newline, so lines.back() is the
// last line written.
std::vector<std::string> Lines(const std::string& file) {
  std::string text = ReadFile(file);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The error_code form makes a folder that does not exist give an empty set instead of an
// exception. PublishRelease relies on that: before the first release the service need not have an
// objects folder yet.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.insert(entry.path().filename().string());
  return names;
}

// A download service with releases of one component, published with the
// release publisher, shared by the tests of this file.
class ComponentUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velkor::net::initialize();
    shared_ = new TempDir;
    server_ = new HttpsServer;
    // The folder has to exist before the server is pointed at it. Releases are published into it
    // later, while the server is already running.
    fs::create_directories(Service());
    server_->ServeFolder("/", Service());
  }

  static void TearDownTestSuite() {
    // The server goes first, since the folder it serves lies inside the TempDir deleted next.
    delete server_;
    delete shared_;
    server_ = nullptr;
    shared_ = nullptr;
  }

  static std::string Service() { return *shared_ / "service"; }

  // Publishes `version` with `files` (name, content) and returns its entry;
  // `objects` receives the service paths of the files it added.
  // `links` (name, target) are published as links.
  static UpdateEntry PublishRelease(
      const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
      std::vector<std::string>* objects = nullptr,
      const std::vector<std::pair<std::string, std::string>>& links = {}) {
    const std::string from = *shared_ / ("release-" + version);
    for (const auto& [name, content] : files) WriteFile(from + "/" + name, content);
    // Matters when `files` is empty: then no WriteFile has made the release folder, and the links
    // below would have no place to go.
    fs::create_directories(from);
    for (const auto& [name, target] : links) fs::create_symlink(target, from + "/" + name);
    // Names present before publishing. Whatever is in the folder afterwards and not in this set
    // was added by this release; an object that an earlier release already brought is not
    // reported.
    const std::set<std::string> before = Entries(Service() + "/objects");
    std::string problem;
    std::vector<std::string> options;
    if (!links.empty()) options.push_back("--allow-external-links");
    EXPECT_TRUE(velkor::entry_test::Publish(Service(), server_->url(""), "launcher-core", version,
                                            from, problem, options))
        << problem;
    if (objects != nullptr) {
      for (const std::string& name : Entries(Service() + "/objects"))
        if (before.count(name) == 0) objects->push_back("/objects/" + name);
    }
    // Finds the manifest by its file name, so the test does not depend on the folders the
    // publisher puts it in. The manifest can list releases of earlier tests too, hence the search
    // by version.
    for (const auto& entry : fs::recursive_directory_iterator(Service())) {
      if (entry.path().filename() != "linux.json") continue;
      const auto manifest =
          velkor::brevin::release_manifest::fromBrevinManifestContents(ReadFile(entry.path()));
      for (const auto& release : manifest.componentsByName.at("launcher-core").releases) {
        if (release.version == version)
          return {version, release.manifestSource.url, release.manifestSource.sha1,
                  release.manifestSource.sha256};
      }
    }
    ADD_FAILURE() << "no release " << version << " in the release manifest";
    return {};
  }

  void SetUp() override {
    root_ = dir_.path();
    log_ = std::make_unique<filesystem::LogFile>(path::fromUnixyPath(LogPath()), false, false);
  }

  std::string Component() const { return root_ + "/component"; }
  std::string Staging() const { return root_ + "/staging"; }
  std::string LogPath() const { return root_ + "/log.txt"; }

  // Captures the streams around this one call, so stdout_ and stderr_ hold what the latest run
  // wrote and a second call overwrites them. The result is kept aside because both captures must
  // be ended whether the update succeeded or not.
  bool Update(const UpdateEntry& entry, RecordingWindow& window) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool result =
        UpdateBrevinComponent(entry, "Test component", path::fromUnixyPath(Component()),
                              path::fromUnixyPath(Staging()), window, *log_);
    stdout_ = ::testing::internal::GetCapturedStdout();
    stderr_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // The two pointers belong to the suite: SetUpTestSuite sets them, TearDownTestSuite deletes and
  // clears them. The members after them are new for each test, because gtest builds a fixture
  // object per test.
  static TempDir* shared_;
  static HttpsServer* server_;
  TempDir dir_;
  std::string root_;
  std::unique_ptr<filesystem::LogFile> log_;
  std::string stdout_;
  std::string stderr_;
};

TempDir* ComponentUpdateTest::shared_ = nullptr;
HttpsServer* ComponentUpdateTest::server_ = nullptr;

TEST_F(ComponentUpdateTest, SuccessfulRunWritesExactlyTheVersionAndDrivesTheWindow) {
  const UpdateEntry entry = PublishRelease("2.1.3", {{"a.txt", "alpha\n"}, {"b/c.txt", "gamma"}});
  RecordingWindow window;

  ASSERT_TRUE(Update(entry, window)) << stderr_;
  // Once the changes are applied, for whoever started the program.
  EXPECT_EQ(stdout_, "OK\n");

  EXPECT_EQ(ReadFile(Component() + "/.version"), "2.1.3");
  // Five bytes for the five characters of "2.1.3": no trailing newline and no byte order mark.
  EXPECT_EQ(fs::file_size(Component() + "/.version"), 5u);
  EXPECT_EQ(ReadFile(Component() + "/a.txt"), "alpha\n");
  // Compares the whole set, so a temporary file left behind by the update would fail here as well.
  EXPECT_EQ(Entries(Component()), (std::set<std::string>{".version", "a.txt", "b"}));
  EXPECT_FALSE(fs::exists(Staging()));

  const std::vector<std::string> lines = Lines(LogPath());
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("Brevin update in folder " + Component() + " from source " + entry.manifestUrl +
                  " to version 2.1.3 will run now."));
  EXPECT_TRUE(
      has("Brevin update succeeded, writing version file to: " + Component() + "/.version !"));
  // The display name is for the window only.
  for (const std::string& line : lines) EXPECT_EQ(line.find("Test component"), std::string::npos);

  const std::vector<RecordingWindow::Call> calls = window.calls();
  ASSERT_GE(calls.size(), 4u);
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 4; ++i) first.push_back(calls[i].ToString());
  EXPECT_EQ(first, (std::vector<std::string>{"beginUpdate", "setProgress 0",
                                             "setTitle Updating Test component...", "setStatus "}));

  // After that: status lines, and progress values each given as
  // setIndeterminate(false) then setProgress, except -1, which only makes
  // the window indeterminate and leaves its percentage alone.
  std::vector<std::string> statuses;
  int indeterminate = 0;
  for (std::size_t i = 4; i < calls.size(); ++i) {
    const RecordingWindow::Call& call = calls[i];
    SCOPED_TRACE("call " + std::to_string(i) + ": " + call.ToString());
    if (call.name == "setStatus") {
      statuses.push_back(call.text);
    } else if (call.name == "setIndeterminate" && call.flag) {
      ++indeterminate;
    } else if (call.name == "setIndeterminate") {
      // Checks the two calls as a pair and steps over the second one. A setProgress without
      // setIndeterminate(false) right before it therefore lands in the else branch as unexpected.
      // The ASSERT keeps i + 1 inside the vector.
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ(calls[i + 1].name, "setProgress");
      EXPECT_GE(calls[i + 1].percent, 0);
      EXPECT_LE(calls[i + 1].percent, 100);
      ++i;
    } else {
      ADD_FAILURE() << "unexpected call";
    }
  }
  EXPECT_EQ(statuses,
            (std::vector<std::string>{
                "Downloading manifest...", "Inspecting current version and preparing for update...",
                "Downloading update files...", "Updating...", "Cleaning up..."}));
  EXPECT_GE(indeterminate, 1);
}

TEST_F(ComponentUpdateTest, FailedRunLeavesTheVersionFileAsItWas) {
  std::vector<std::string> objects;
  const UpdateEntry published = PublishRelease("5.0", {{"only-in-5.txt", "five"}}, &objects);
  ASSERT_FALSE(objects.empty());
  // The manifest of 5.0 stays available while the files it added answer 404, so the last case gets
  // past the manifest and fails on the download.
  for (const std::string& object : objects) server_->Serve(object, Reply::Body("gone", 404));
  UpdateEntry wrong_digest = published;
  // Forty hex digits, the length of a SHA-1, so the value is well formed and fails by comparison.
  // The SHA-256 stays right: one differing digest must be enough to refuse the manifest.
  wrong_digest.manifestSha1 = std::string(40, 'b');

  struct Case {
    const char* name;
    UpdateEntry entry;
    const char* version_before;  // null: no ".version"
  };
  const Case cases[] = {
      {"manifest digest differs, nothing installed", wrong_digest, nullptr},
      {"manifest digest differs, older version installed", wrong_digest, "4.0"},
      {"a file is missing on the service, older version installed", published, "4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a component folder, so neither files nor a ".version" of the
    // previous case can satisfy its checks.
    fs::remove_all(Component());
    if (c.version_before != nullptr) WriteFile(Component() + "/.version", c.version_before);
    RecordingWindow window;

    EXPECT_FALSE(Update(c.entry, window));

    if (c.version_before != nullptr)
      EXPECT_EQ(ReadFile(Component() + "/.version"), c.version_before);
    else
      EXPECT_FALSE(fs::exists(Component() + "/.version"));
    EXPECT_FALSE(fs::exists(Component() + "/only-in-5.txt"));
    const std::vector<std::string> lines = Lines(LogPath());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Brevin update failed!");
    EXPECT_FALSE(stderr_.empty());  // the update run names its problem
    EXPECT_EQ(stdout_, "");
  }
}

// A release may name entries after the files the update itself writes: a
// link at ".version.partial" or at "<file>.tmp", or a file at "<file>.tmp",
// kept from one release to the next. None of them is written through or
// taken for the update's own temporary.
TEST_F(ComponentUpdateTest, EntriesNamedLikeTheUpdatesTemporariesAreLeftAlone) {
  const std::string outside = root_ + "/outside.txt";
  WriteFile(outside, "precious");
  const std::vector<std::pair<std::string, std::string>> links = {
      {".version.partial", outside}, {".version.tmp", outside}, {"a.txt.tmp", outside}};
  const UpdateEntry first = PublishRelease(
      "1", {{"a.txt", "one"}, {"b.txt", "bee"}, {"b.txt.tmp", "kept"}}, nullptr, links);
  // The version holds line breaks and shell text. It has to arrive in ".version" byte for byte,
  // which the comparison with second.version below checks.
  const UpdateEntry second =
      PublishRelease("2\necho x >> ~/.bashrc\n#",
                     {{"a.txt", "two"}, {"b.txt", "bee 2"}, {"b.txt.tmp", "kept"}}, nullptr, links);
  RecordingWindow window;
  ASSERT_TRUE(Update(first, window)) << stderr_;
  ASSERT_TRUE(Update(second, window)) << stderr_;

  EXPECT_EQ(ReadFile(outside), "precious");
  // symlink_status looks at the entry itself. Plain status would follow a link and accept a
  // ".version" that is a link to a regular file.
  for (const char* name : {".version", "a.txt", "b.txt", "b.txt.tmp"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Component() + "/" + name))) << name;
  for (const auto& link : links)
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Component() + "/" + link.first))) << link.first;
  EXPECT_EQ(ReadFile(Component() + "/.version"), second.version);
  EXPECT_EQ(ReadFile(Component() + "/a.txt"), "two");
  EXPECT_EQ(ReadFile(Component() + "/b.txt"), "bee 2");
  EXPECT_EQ(ReadFile(Component() + "/b.txt.tmp"), "kept");
  EXPECT_EQ(Entries(Component()),
            (std::set<std::string>{".version", ".version.partial", ".version.tmp", "a.txt",
                                   "a.txt.tmp", "b.txt", "b.txt.tmp"}));
}

}  // namespace

}  // namespace velkor::bootstrap

// Runs the real tolvarine-publish executable and reads what it wrote back
// with the parsers the bootstrap uses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "brevin/manifest.h"
#include "brevin/release_manifest.h"
#include "brevin/release_signature.h"
#include "filesystem/posix_filesystem.h"
#include "net/ed25519.h"
#include "net/node.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "net/zstd_patch_node.h"
#include "settings/build_config.h"
#include "testing/temp_dir.h"

namespace velkor::publish {
namespace {

namespace fs = std::filesystem;
using brevin::compression_type_t;
using brevin::manifest;
using brevin::release_manifest;
using filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const char kBaseUrl[] = "https://downloads.example.test/service";
const char kProductId[] = "0123456789abcdef0123456789abcdef01234567";

struct PublishRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the publisher with `args`, its output captured in files of `scratch`.
PublishRun RunPublisher(const std::vector<std::string>& args, const TempDir& scratch) {
  const std::string out_file = scratch / "publish.out", err_file = scratch / "publish.err";
  std::vector<char*> argv;
  std::string program = TOLVARINE_PUBLISH;
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  PublishRun run;
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  run.out = ReadFile(out_file);
  run.err = ReadFile(err_file);
  return run;
}

void WriteFileWithMode(const std::string& name, const std::string& content, mode_t mode) {
  WriteFile(name, content);
  ASSERT_EQ(chmod(name.c_str(), mode), 0) << name;
}

void ExpectSameContent(const manifest& actual, const manifest& expected) {
  EXPECT_EQ(actual.directories, expected.directories);
  ASSERT_EQ(actual.files.size(), expected.files.size());
  for (const auto& [p, e] : expected.files) {
    SCOPED_TRACE(p.toUnixyPath());
    ASSERT_EQ(actual.files.count(p), 1u);
    const brevin::file_entry& a = actual.files.at(p);
    EXPECT_EQ(a.sha1, e.sha1);
    EXPECT_EQ(a.executable, e.executable);
    EXPECT_EQ(a.size, e.size);
  }
  ASSERT_EQ(actual.links.size(), expected.links.size());
  for (const auto& [p, e] : expected.links) {
    SCOPED_TRACE(p.toUnixyPath());
    ASSERT_EQ(actual.links.count(p), 1u);
    EXPECT_EQ(actual.links.at(p).target, e.target);
  }
}

manifest InspectFolder(const std::string& folder) {
  filesystem::posix_filesystem fs;
  std::error_code ec;
  return manifest::fromInspectedFolder(fs, path::fromUnixyPath(folder), ec);
}

std::vector<std::string> Versions(const brevin::component& c) {
  std::vector<std::string> versions;
  for (const brevin::release& r : c.releases) versions.push_back(r.version);
  return versions;
}

// Identity and content of every file below a folder.
struct FileState {
  ino_t inode;
  timespec mtime;
  std::string content;
};
std::map<std::string, FileState> Snapshot(const std::string& folder) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat st;
    stat(entry.path().c_str(), &st);
    files[entry.path().lexically_relative(folder).string()] = {st.st_ino, st.st_mtim,
                                                               ReadFile(entry.path())};
  }
  return files;
}
bool Unchanged(const FileState& a, const FileState& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.content == b.content;
}

class PublishTest : public ::testing::Test {
 protected:
  std::string service() const { return temp_ / "service"; }

  PublishRun Publish(const std::string& component, const std::string& version,
                     const std::string& from, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--service",   service(), "--base-url", kBaseUrl,
                                     "--component", component, "--version",  version,
                                     "--from",      from};
    if (std::find(extra.begin(), extra.end(), "--product-id") == extra.end()) {
      args.push_back("--product-id");
      args.push_back(kProductId);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPublisher(args, temp_);
  }

  // Publishes and expects success.
  void MustPublish(const std::string& component, const std::string& version,
                   const std::string& from, std::vector<std::string> extra = {}) {
    PublishRun run = Publish(component, version, from, std::move(extra));
    ASSERT_EQ(run.status, 0) << run.err;
  }

  std::string ReleaseFile(const std::string& relative = std::string("v1/products/launcher/") +
                                                        kProductId + "/linux.json") const {
    return service() + "/" + relative;
  }

  release_manifest ReadRelease(const std::string& file) const {
    filesystem::posix_filesystem fs;
    std::error_code ec;
    release_manifest result =
        release_manifest::fromBrevinManifestFile(fs, path::fromUnixyPath(file), ec);
    EXPECT_FALSE(ec) << file << ": " << ec.message();
    return result;
  }
  release_manifest ReadRelease() const { return ReadRelease(ReleaseFile()); }
  static std::string ReleaseUrl() {
    return std::string(kBaseUrl) + "/v1/products/launcher/" + kProductId + "/linux.json";
  }
  // The release manifest's bytes as stored by their digest.
  std::string ReleaseByDigest(const std::string& text) const {
    return service() + "/releases/" + net::sha256(text) + ".json";
  }

  // The service file a URL of the service names.
  std::string ServiceFile(const std::string& url) const {
    const std::string base = kBaseUrl;
    EXPECT_EQ(url.compare(0, base.size() + 1, base + "/"), 0) << url;
    return service() + url.substr(base.size());
  }

  manifest ReadComponent(const brevin::release& r) const {
    filesystem::posix_filesystem fs;
    std::error_code ec;
    manifest result = manifest::fromBrevinManifestFile(
        fs, path::fromUnixyPath(ServiceFile(r.manifestSource.url)), ec);
    EXPECT_FALSE(ec) << ec.message();
    return result;
  }

  TempDir temp_;
};

std::string Decompressed(const std::string& lzma_alone) {
  auto buffer = std::make_shared<std::string>();
  std::unique_ptr<net::Node> chain = net::makeUnLZMAAlone(net::makeSaveToBuffer(buffer));
  if (!chain->write(lzma_alone) || !chain->finish()) return "<not decodable>";
  return *buffer;
}

TEST_F(PublishTest, OutputReadsBackAsTheFolderItDescribes) {
  const std::string from = temp_ / "from";
  const std::string big(20000, 'z');
  WriteFileWithMode(from + "/bin/tool", "#!/bin/sh\necho tool\n", 0700);
  WriteFile(from + "/lib/a.txt", "same");
  WriteFileWithMode(from + "/lib/b.txt", "same", 0600);
  WriteFile(from + "/lib/big.txt", big);
  WriteFile(from + "/empty", "");
  fs::create_directories(from + "/cache/inner");
  ASSERT_EQ(symlink("lib", (from + "/current").c_str()), 0);
  ASSERT_EQ(symlink("../bin/tool", (from + "/lib/tool").c_str()), 0);
  const std::map<std::string, FileState> source_before = Snapshot(from);

  MustPublish("launcher-core", "1.0", from, {"--progress", "30", "--group", "7"});

  release_manifest releases = ReadRelease();
  ASSERT_TRUE(releases.valid);
  ASSERT_EQ(releases.componentsByName.size(), 1u);
  const brevin::component& core = releases.componentsByName.at("launcher-core");
  ASSERT_EQ(core.releases.size(), 1u);
  const brevin::release& r = core.releases[0];
  EXPECT_EQ(r.version, "1.0");
  EXPECT_EQ(r.group, 7u);
  EXPECT_EQ(r.progress, 30u);
  EXPECT_EQ(r.manifestSource.kind, brevin::source_entry::download);
  EXPECT_EQ(r.manifestSource.compression, compression_type_t::raw);
  // The component manifest is stored under its own digest, which the release
  // names with its size.
  const std::string manifest_text = ReadFile(ServiceFile(r.manifestSource.url));
  EXPECT_EQ(r.manifestSource.sha1, net::SHA1::from_string(manifest_text));
  EXPECT_EQ(r.manifestSource.url,
            std::string(kBaseUrl) + "/manifests/" + r.manifestSource.sha1 + ".json");
  EXPECT_EQ(r.manifestSource.size, manifest_text.size());

  const manifest published = ReadComponent(r);
  ASSERT_TRUE(published.valid);
  ExpectSameContent(published, InspectFolder(from));
  EXPECT_EQ(published.directories.count(path::fromUnixyPath("cache/inner")), 1u);

  // Equal contents share one source set, and every content has its raw
  // object; the LZMA one only where it is smaller.
  EXPECT_EQ(published.sources.size(), 4u);
  for (const auto& [p, file] : published.files) {
    SCOPED_TRACE(p.toUnixyPath());
    const auto& sources = published.sources.at(file.sha1);
    const bool compressed = p == path::fromUnixyPath("lib/big.txt");
    ASSERT_EQ(sources.size(), compressed ? 2u : 1u);
    for (const brevin::source_entry& source : sources) {
      const std::string object = ServiceFile(source.url);
      const std::string bytes = ReadFile(object);
      EXPECT_EQ(net::SHA1::from_string(bytes), source.sha1);
      EXPECT_EQ(bytes.size(), source.size);
      struct stat st;
      ASSERT_EQ(stat(object.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "objects are readable by the server";
      if (source.compression == compression_type_t::lzma) {
        EXPECT_EQ(source.url, std::string(kBaseUrl) + "/objects/" + file.sha1 + ".lzma");
        EXPECT_LT(source.size, file.size);
        EXPECT_EQ(Decompressed(bytes), big);
      } else {
        ASSERT_EQ(source.compression, compression_type_t::raw);
        EXPECT_EQ(source.url, std::string(kBaseUrl) + "/objects/" + file.sha1);
        EXPECT_EQ(source.sha1, file.sha1);
      }
    }
  }

  // Nothing half-written is left where the service serves, and the source
  // folder is untouched.
  for (const auto& entry : fs::recursive_directory_iterator(service()))
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
  const std::map<std::string, FileState> source_after = Snapshot(from);
  ASSERT_EQ(source_after.size(), source_before.size());
  for (const auto& [name, state] : source_before)
    EXPECT_TRUE(Unchanged(source_after.at(name), state)) << name;
}

TEST_F(PublishTest, RefusesWhatTheManifestsCannotDescribe) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool allow_external_links;
  };
  auto link = [](const char* target, const char* name) {
    return [=](const std::string& from) {
      fs::create_directories(fs::path(from + "/" + name).parent_path());
      ASSERT_EQ(symlink(target, (from + "/" + name).c_str()), 0);
    };
  };
  const Case cases[] = {
      {"fifo",
       [](const std::string& from) { ASSERT_EQ(mkfifo((from + "/pipe").c_str(), 0644), 0); },
       false},
      {"socket",
       [](const std::string& from) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string name = from + "/socket";
         ASSERT_LT(name.size(), sizeof address.sun_path);
         name.copy(address.sun_path, name.size());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       false},
      {"absolute link", link("/etc/passwd", "abs"), false},
      {"link climbing out", link("../../outside", "sub/up"), false},
      {"link to the folder's parent", link("..", "parent"), false},
      {"link climbing out through another link",
       [&](const std::string& from) {
         link(".", "here")(from);
         link("here/../outside", "out")(from);
       },
       false},
      {"non-UTF-8 file name", [](const std::string& from) { WriteFile(from + "/bad\xff", "x"); },
       false},
      {"non-UTF-8 folder name",
       [](const std::string& from) { WriteFile(from + "/dir\xc3(/file", "x"); }, false},
      {"non-UTF-8 link target", link("target\xff", "l"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(service());
    TempDir case_temp;
    const std::string from = case_temp / "from";
    WriteFile(from + "/ok.txt", "ok");
    c.make(from);
    std::vector<std::string> extra;
    if (c.allow_external_links) extra.push_back("--allow-external-links");
    PublishRun run = Publish("launcher-core", "1.0", from, extra);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("tolvarine-publish: ", 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(ReleaseFile()));
    EXPECT_TRUE(!fs::exists(service() + "/manifests") || fs::is_empty(service() + "/manifests"));
  }
}

TEST_F(PublishTest, ExternalLinksArePublishedWhenAllowed) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/ok.txt", "ok");
  ASSERT_EQ(symlink("/usr/lib/jvm", (from + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("../shared/x", (from + "/up").c_str()), 0);
  MustPublish("jre-x64", "17", from, {"--allow-external-links"});
  const manifest published =
      ReadComponent(ReadRelease().componentsByName.at("jre-x64").releases[0]);
  ASSERT_TRUE(published.valid);
  EXPECT_EQ(published.links.at(path::fromUnixyPath("abs")).target,
            path::fromUnixyPath("/usr/lib/jvm"));
  EXPECT_EQ(published.links.at(path::fromUnixyPath("up")).target,
            path::fromUnixyPath("../shared/x"));
}

TEST_F(PublishTest, RefusesBadCommandLines) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/ok.txt", "ok");
  const std::vector<std::string> service_args = {"--service", service(), "--component", "jre-x64",
                                                 "--version", "1",       "--from",      from};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"no base URL", {}},
      {"plain http", {"--base-url", "http://downloads.example.test"}},
      {"unknown position", {"--base-url", kBaseUrl, "--position", "middle"}},
      {"negative progress", {"--base-url", kBaseUrl, "--progress", "-1"}},
      {"unknown option", {"--base-url", kBaseUrl, "--force"}},
      {"option without value", {"--base-url", kBaseUrl, "--group"}},
      {"no expiry", {"--base-url", kBaseUrl, "--expires-in", "0"}},
      {"an expiry past ten years", {"--base-url", kBaseUrl, "--expires-in", "3661"}},
      {"an expiry past 2^32 days", {"--base-url", kBaseUrl, "--expires-in", "4294967297"}},
      {"no jobs", {"--base-url", kBaseUrl, "--jobs", "0"}},
      {"a preset past 9", {"--base-url", kBaseUrl, "--lzma-preset", "10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = service_args;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PublishRun run = RunPublisher(args, temp_);
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(run.err.empty());
    EXPECT_FALSE(fs::exists(service()));
  }
  // A number out of its range is refused with the range, by resign too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--expires-in", "3661"},
        std::vector<std::string>{"resign", "--expires-in", "0"}}) {
    const PublishRun run = RunPublisher(args, temp_);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "tolvarine-publish: invalid value for --expires-in: " + args.back() +
                           " (a whole number from 1 to 3660)\n");
  }
  EXPECT_NE(RunPublisher({"--help"}, temp_).out.find("1 to 3660 days"), std::string::npos);
  // The identifier becomes a folder name of the service tree.
  PublishRun run = Publish("launcher-core", "1.0", from, {"--product-id", "../../elsewhere"});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere"));
}

TEST_F(PublishTest, RerunOnlyAddsWhatIsNew) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/keep.txt", std::string(5000, 'k'));
  WriteFile(from + "/change.txt", "before");
  MustPublish("launcher-core", "1.0", from);
  const std::map<std::string, FileState> first = Snapshot(service());

  MustPublish("launcher-core", "1.0", from);
  const std::map<std::string, FileState> again = Snapshot(service());
  ASSERT_EQ(again.size(), first.size());
  for (const auto& [name, state] : first) {
    SCOPED_TRACE(name);
    ASSERT_EQ(again.count(name), 1u);
    EXPECT_TRUE(Unchanged(again.at(name), state));
  }

  WriteFile(from + "/change.txt", "after");
  WriteFile(from + "/added.txt", std::string(7000, 'a'));
  MustPublish("launcher-core", "2.0", from);
  const std::map<std::string, FileState> second = Snapshot(service());
  const std::string release = std::string("v1/products/launcher/") + kProductId + "/linux.json";
  for (const auto& [name, state] : first) {
    SCOPED_TRACE(name);
    ASSERT_EQ(second.count(name), 1u);
    if (name != release) {
      EXPECT_TRUE(Unchanged(second.at(name), state));
    }
  }
  // New: the objects of the two new contents, the new component manifest
  // and the new release manifest by its digest.
  const std::vector<std::string> new_contents = {net::SHA1::from_string("after"),
                                                 net::SHA1::from_string(std::string(7000, 'a'))};
  int new_manifests = 0;
  for (const auto& [name, state] : second) {
    if (first.count(name) != 0) continue;
    SCOPED_TRACE(name);
    if (name.rfind("manifests/", 0) == 0) {
      ++new_manifests;
      continue;
    }
    if (name.rfind("releases/", 0) == 0) {
      EXPECT_EQ(name, "releases/" + net::sha256(ReadFile(ReleaseFile())) + ".json");
      continue;
    }
    bool of_new_content = false;
    for (const std::string& sha1 : new_contents)
      of_new_content = of_new_content || name.rfind("objects/" + sha1, 0) == 0;
    EXPECT_TRUE(of_new_content);
  }
  EXPECT_EQ(new_manifests, 1);
  EXPECT_TRUE(fs::exists(service() + "/objects/" + new_contents[0]));
  EXPECT_TRUE(fs::exists(service() + "/objects/" + new_contents[1] + ".lzma"));
  EXPECT_EQ(Versions(ReadRelease().componentsByName.at("launcher-core")),
            (std::vector<std::string>{"1.0", "2.0"}));
}

TEST_F(PublishTest, PositionAndReplacementOfTheSameVersion) {
  auto folder = [&](const std::string& name) {
    const std::string from = temp_ / ("from-" + name);
    WriteFile(from + "/version.txt", name);
    return from;
  };
  MustPublish("launcher-core", "1.0", folder("a"));
  MustPublish("launcher-core", "2.0", folder("b"));
  MustPublish("launcher-core", "3.0-snapshot", folder("c"), {"--position", "first"});
  MustPublish("jre-x64", "17", folder("jre"));
  {
    const release_manifest releases = ReadRelease();
    ASSERT_TRUE(releases.valid);
    const brevin::component& core = releases.componentsByName.at("launcher-core");
    EXPECT_EQ(Versions(core), (std::vector<std::string>{"3.0-snapshot", "1.0", "2.0"}));
    EXPECT_EQ(
        brevin::selectSuitableRelease(core, brevin::selection_strategy::snapshots, 0)->version,
        "3.0-snapshot");
    EXPECT_EQ(brevin::selectSuitableRelease(core, brevin::selection_strategy::stable_versions, 0)
                  ->version,
              "2.0");
    EXPECT_EQ(core.releases[1].progress, 100u);
    EXPECT_EQ(core.releases[1].group, 0u);
  }

  // 1.0 again with other content would reach new players only: refused,
  // whatever differs, unless asked for.
  const std::string published_before = ReadFile(ReleaseFile());
  {
    const std::string mode = temp_ / "from-mode";
    WriteFileWithMode(mode + "/version.txt", "a", 0755);
    const std::string link = temp_ / "from-link";
    WriteFile(link + "/version.txt", "a");
    ASSERT_EQ(symlink("version.txt", (link + "/current").c_str()), 0);
    for (const std::string& other : {folder("a2"), mode, link}) {
      SCOPED_TRACE(other);
      const PublishRun refused = Publish("launcher-core", "1.0", other);
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("tolvarine-publish: launcher-core 1.0 is published already with "
                                 "other content; players who have it would keep the old files. "
                                 "Publish a new version, or give --replace"),
                std::string::npos)
          << refused.err;
      EXPECT_EQ(ReadFile(ReleaseFile()), published_before);
    }
  }
  // The same content may come again, say with another rollout, and so may a
  // link written as the manifest does not write it.
  MustPublish("launcher-core", "2.0", folder("b"), {"--progress", "50"});
  EXPECT_EQ(ReadRelease().componentsByName.at("launcher-core").releases.at(2).progress, 50u);
  const std::string dotted = temp_ / "from-dotted";
  WriteFile(dotted + "/sub/version.txt", "d");
  ASSERT_EQ(symlink(".//version.txt", (dotted + "/sub/current").c_str()), 0);
  MustPublish("jre-x64", "18", dotted);
  MustPublish("jre-x64", "18", dotted, {"--group", "2"});

  // With --replace, 1.0 replaces the earlier one; it goes where asked.
  MustPublish("launcher-core", "1.0", folder("a2"), {"--progress", "5", "--replace"});
  const release_manifest releases = ReadRelease();
  ASSERT_TRUE(releases.valid);
  const brevin::component& core = releases.componentsByName.at("launcher-core");
  ASSERT_EQ(Versions(core), (std::vector<std::string>{"3.0-snapshot", "2.0", "1.0"}));
  EXPECT_EQ(core.releases[2].progress, 5u);
  const manifest replaced = ReadComponent(core.releases[2]);
  EXPECT_EQ(replaced.files.at(path::fromUnixyPath("version.txt")).sha1,
            net::SHA1::from_string("a2"));
  EXPECT_EQ(Versions(releases.componentsByName.at("jre-x64")),
            (std::vector<std::string>{"17", "18"}));
}

TEST_F(PublishTest, ChannelAndProductIdChooseTheReleaseManifestPath) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "a");

  // The channel's manifest lives where the bootstrap computes its URL.
  MustPublish("launcher-core", "beta-1", from, {"--channel", "beta"});
  const std::string release_url =
      std::string(kBaseUrl) + "/v1/products/launcher/" + kProductId + "/linux.json";
  const std::string beta_url = brevin::getManifestUrlForChannel("launcher", release_url, "beta");
  EXPECT_EQ(beta_url, std::string(kBaseUrl) + "/v1/products/launcher/" +
                          net::SHA1::from_string("launcher_linux_beta") + "/linux.json");
  EXPECT_EQ(Versions(ReadRelease(ServiceFile(beta_url)).componentsByName.at("launcher-core")),
            (std::vector<std::string>{"beta-1"}));
  EXPECT_FALSE(fs::exists(ReleaseFile()));

  // Without --product-id, the identifier of the build's own URL.
  MustPublish("launcher-core", "1.0", from, {"--product-id", ""});
  const std::string built_in = settings::builtInConfig().manifestUrl;
  const std::string folder = built_in.substr(0, built_in.rfind('/'));
  const std::string id = folder.substr(folder.rfind('/') + 1);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(Versions(ReadRelease(ReleaseFile("v1/products/launcher/" + id + "/linux.json"))
                         .componentsByName.at("launcher-core")),
            (std::vector<std::string>{"1.0"}));
}

// The release manifest already there is read strictly; one nested too deep
// is refused with the reader's message, never brings the publisher down.
TEST_F(PublishTest, RefusesAReleaseManifestThatIsNotAStrictObject) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "a");
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"nested too deep", std::string(2000, '['), "Exceeded stackLimit in readValue()."},
      {"comment after a value", "{\"launcher-core\": [] /* x */}", "the document holds a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ReleaseFile(), c.text);
    const PublishRun run = Publish("launcher-core", "1.0", from);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("is not a JSON object: " + std::string(c.error)), std::string::npos)
        << run.err;
  }
}

TEST_F(PublishTest, BootstrapReleaseCarriesTheBundleMarker) {
  const std::string from = temp_ / "bundle";
  WriteFileWithMode(from + "/bin/tolvarine", "#!/bin/sh\necho 423\n", 0755);
  WriteFileWithMode(from + "/bin/tolvarine-updater", "binary", 0755);
  WriteFile(from + "/.tolvarine-seed", "a package's seed");
  const std::string makers_entry =
      "[Desktop Entry]\nName=Tolvarine\nExec=/home/maker/games/tolvarine/bin/tolvarine\n"
      "Icon=/home/maker/games/tolvarine/share/icons/hicolor/scalable/apps/tolvarine.svg\n";
  WriteFile(from + "/share/applications/tolvarine.desktop", makers_entry);
  MustPublish("launcher-bootstrap", "423", from);
  MustPublish("launcher-core", "1.0", from);
  const release_manifest releases = ReadRelease();
  const manifest bootstrap =
      ReadComponent(releases.componentsByName.at("launcher-bootstrap").releases[0]);
  const manifest core = ReadComponent(releases.componentsByName.at("launcher-core").releases[0]);
  ASSERT_TRUE(bootstrap.valid);
  const path marker = path::fromUnixyPath(".tolvarine-bundle");
  ASSERT_EQ(bootstrap.files.count(marker), 1u);
  EXPECT_FALSE(bootstrap.files.at(marker).executable);
  const std::string& marker_sha1 = bootstrap.files.at(marker).sha1;
  EXPECT_NE(marker_sha1, brevin::hash_of_empty_string);
  EXPECT_EQ(net::SHA1::from_file(service() + "/objects/" + marker_sha1), marker_sha1);
  EXPECT_EQ(bootstrap.files.count(path::fromUnixyPath("bin/tolvarine")), 1u);
  EXPECT_EQ(core.files.count(marker), 0u);
  // Published from a package's seed, the release is still no seed.
  EXPECT_EQ(bootstrap.files.count(path::fromUnixyPath(".tolvarine-seed")), 0u);
  // The marker belongs to the release only, not to the source folder.
  EXPECT_FALSE(fs::exists(from + "/.tolvarine-bundle"));
  // The desktop entry carries no folder of the maker's: the bootstrap that
  // installs the bundle makes it name that bundle. The core's is its own.
  const std::string& entry_sha1 =
      bootstrap.files.at(path::fromUnixyPath("share/applications/tolvarine.desktop")).sha1;
  EXPECT_EQ(ReadFile(service() + "/objects/" + entry_sha1),
            "[Desktop Entry]\nName=Tolvarine\nExec=tolvarine\nIcon=tolvarine\n");
  EXPECT_EQ(ReadFile(from + "/share/applications/tolvarine.desktop"), makers_entry);
  EXPECT_EQ(core.files.at(path::fromUnixyPath("share/applications/tolvarine.desktop")).sha1,
            net::SHA1::from_string(makers_entry));

  // A folder with something else under the marker's name cannot be published.
  WriteFileWithMode(from + "/bin/tolvarine", "#!/bin/sh\necho 424\n", 0755);
  fs::create_directories(from + "/.tolvarine-bundle");
  const PublishRun refused = Publish("launcher-bootstrap", "424", from);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(".tolvarine-bundle"), std::string::npos) << refused.err;
}

TEST_F(PublishTest, RefusesReleasesTheBootstrapWouldUpdateForEver) {
  const std::string bundle = temp_ / "bundle";
  WriteFileWithMode(bundle + "/bin/tolvarine",
                    "#!/bin/sh\n[ \"$1\" = --version ] && { echo 423; exit 0; }\nexit 1\n", 0755);
  WriteFileWithMode(bundle + "/bin/tolvarine-updater", "#!/bin/sh\nexit 0\n", 0755);
  const std::string plain = temp_ / "plain";
  WriteFile(plain + "/a.txt", "a");
  struct Case {
    const char* name;
    std::string component;
    std::string version;
    std::string from;
    std::vector<std::string> extra;
    const char* error;  // null: published
  };
  const Case cases[] = {
      {"the bootstrap's own version", "launcher-bootstrap", "423", bundle, {}, nullptr},
      {"another version than the program reports",
       "launcher-bootstrap",
       "424",
       bundle,
       {},
       "bin/tolvarine --version reports 423, not the release's 424"},
      {"no programs",
       "launcher-bootstrap",
       "423",
       plain,
       {},
       "a launcher-bootstrap release needs the executable bin/tolvarine in "},
      {"an unknown component",
       "launcher-cor",
       "1.0",
       plain,
       {},
       "the bootstrap knows no component launcher-cor (it knows launcher-bootstrap, "
       "launcher-core, launcher-java, jre-x64, jre-x86; use --allow-unknown-component"},
      {"an unknown component, allowed",
       "tools",
       "1.0",
       plain,
       {"--allow-unknown-component"},
       nullptr},
      {"a version of 128 bytes", "launcher-core", std::string(128, 'v'), plain, {}, nullptr},
      {"a version of 129 bytes",
       "jre-x64",
       std::string(129, 'v'),
       plain,
       {},
       "--version is 129 bytes long; the bootstrap reads at most 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PublishRun run = Publish(c.component, c.version, c.from, c.extra);
    if (c.error == nullptr) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(std::string("tolvarine-publish: ") + c.error), std::string::npos)
        << run.err;
  }
  // Only the accepted ones are offered.
  const release_manifest releases = ReadRelease();
  EXPECT_EQ(Versions(releases.componentsByName.at("launcher-bootstrap")),
            (std::vector<std::string>{"423"}));
  EXPECT_EQ(releases.componentsByName.count("launcher-cor"), 0u);
  EXPECT_EQ(releases.componentsByName.count("jre-x64"), 0u);
}

// The bootstrap release goes to every player: ELF files that still carry
// what `strip` removes are refused unless allowed, and so are ELF files the
// publisher cannot read to the end of their section table.
TEST_F(PublishTest, RefusesBootstrapReleasesWithUnstrippedElfFiles) {
  const std::string bundle = temp_ / "bundle";
  WriteFileWithMode(bundle + "/bin/tolvarine", "#!/bin/sh\necho 423\n", 0755);
  WriteFileWithMode(bundle + "/bin/tolvarine-updater", "#!/bin/sh\nexit 0\n", 0755);
  // This build's publisher carries its debugging information; stripped, none.
  const std::string unstripped = temp_ / "unstripped", stripped = temp_ / "stripped";
  fs::copy_file(TOLVARINE_PUBLISH, unstripped);
  ASSERT_EQ(std::system(("strip -o '" + stripped + "' '" + unstripped + "'").c_str()), 0);
  const std::string elf = ReadFile(stripped);
  ASSERT_GT(elf.size(), 64u);
  // A header whose section table lies past the end, or holds more entries
  // than the file has bytes.
  std::string past_end = elf, too_many = elf;
  const uint64_t far = uint64_t{1} << 40;
  std::memcpy(&past_end[40], &far, 8);   // e_shoff
  too_many[60] = too_many[61] = '\xff';  // e_shnum
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> extra;
    std::vector<std::string> errors;  // parts of the refusal; none: published
  };
  const Case cases[] = {
      {"stripped", elf, {}, {}},
      {"not stripped",
       ReadFile(unstripped),
       {},
       {"but lib/helper still carries symbols or debugging information (.debug_",
        "): make the bundle with cmake --install BUILD --strip, or give --allow-debug-symbols "
        "to publish it as it is\n"}},
      {"not stripped, allowed", ReadFile(unstripped), {"--allow-debug-symbols"}, {}},
      {"a section table past the end", past_end, {}, {"is an ELF file whose section table"}},
      {"more sections than bytes", too_many, {}, {"is an ELF file whose section table"}},
      {"only the magic",
       "\x7f"
       "ELF",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileWithMode(bundle + "/lib/helper", c.content, 0755);
    std::vector<std::string> extra = {"--replace", "--lzma-preset", "0"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const PublishRun run = Publish("launcher-bootstrap", "423", bundle, extra);
    EXPECT_EQ(run.status, c.errors.empty() ? 0 : 1) << run.err;
    for (const std::string& part : c.errors)
      EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
  }
  // What is not a bootstrap release is not looked at.
  const std::string core = temp_ / "core";
  WriteFile(core + "/launcher.so", ReadFile(unstripped));
  MustPublish("launcher-core", "1.0", core, {"--lzma-preset", "0"});
}

// Bytes no encoder can shrink, the same on every run.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = generator();
    std::memcpy(&bytes[i], &word, 8);
  }
  return bytes;
}

std::string TextBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(generator() % 1000) + " of text\n";
  text.resize(size);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST_F(PublishTest, ParallelRunWritesWhatASerialRunWrites) {
  const std::string from = temp_ / "from";
  for (unsigned i = 0; i < 24; ++i) {
    const std::string name = from + "/dir" + std::to_string(i % 4) + "/file" + std::to_string(i);
    WriteFile(name, i % 3 == 0 ? RandomBytes(40000 + i, i) : TextBytes(30000 + 1000 * i, i));
  }
  WriteFile(from + "/copy-of-file1", TextBytes(31000, 1));  // one content, two names
  WriteFile(from + "/random-large.bin", RandomBytes(3 << 19, 99));
  WriteFile(from + "/text-large.txt", TextBytes(3 << 19, 98));
  WriteFile(from + "/empty", "");

  std::map<std::string, std::string> trees[2];
  const char* jobs[] = {"1", "8"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(jobs[run]);
    const std::string tree = temp_ / ("service" + std::to_string(run));
    PublishRun result =
        RunPublisher({"--service", tree, "--base-url", kBaseUrl, "--component", "launcher-core",
                      "--version", "1.0", "--from", from, "--product-id", kProductId, "--jobs",
                      jobs[run], "--lzma-preset", "1"},
                     temp_);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
      if (entry.is_regular_file())
        trees[run][entry.path().lexically_relative(tree).string()] = ReadFile(entry.path());
  }
  EXPECT_EQ(trees[0], trees[1]);

  // The large random file gave up on LZMA after its first megabyte; the
  // large text was compressed and decodes back.
  const std::string random_sha1 = net::SHA1::from_file(from + "/random-large.bin");
  const std::string text_sha1 = net::SHA1::from_file(from + "/text-large.txt");
  EXPECT_EQ(trees[1].count("objects/" + random_sha1 + ".lzma"), 0u);
  EXPECT_EQ(trees[1]["objects/" + random_sha1 + ".lzma-info"], "- 1572864\n");
  ASSERT_EQ(trees[1].count("objects/" + text_sha1 + ".lzma"), 1u);
  EXPECT_EQ(Decompressed(trees[1]["objects/" + text_sha1 + ".lzma"]), TextBytes(3 << 19, 98));
}

TEST_F(PublishTest, SummaryLineAndManifestUrlWhenNotOnATerminal) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", TextBytes(5000, 1));
  WriteFile(from + "/b.txt", TextBytes(6000, 2));
  PublishRun run = Publish("launcher-core", "1.0", from, {"--channel", "beta"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  const std::vector<std::string> err = Lines(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_EQ(err[0].rfind("launcher-core 1.0: 2 files, 2 contents (2 new, 2 with LZMA), ", 0), 0u)
      << err[0];
  EXPECT_NE(err[0].find(" MB/s)"), std::string::npos) << err[0];
  // The last line is the URL itself, the release channel's as the bootstrap
  // wants it even when publishing to another channel.
  const std::vector<std::string> out = Lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            std::string(kBaseUrl) + "/v1/products/launcher/" + kProductId + "/linux.json");
}

TEST_F(PublishTest, ProgressIsDrawnOnATerminal) {
  const std::string from = temp_ / "from";
  for (int i = 0; i < 6; ++i) WriteFile(from + "/f" + std::to_string(i), TextBytes(200000, i));
  std::vector<std::string> args = {
      TOLVARINE_PUBLISH, "--service", service(), "--base-url", kBaseUrl, "--component",
      "launcher-core",   "--version", "1.0",     "--from",     from,     "--product-id",
      kProductId};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_file = temp_ / "publish.out";
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Standard error stays on the terminal, standard output goes to a file.
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  for (;;) {
    pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) break;
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    screen.append(buffer, static_cast<size_t>(got));
  }
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << screen;
  EXPECT_NE(screen.find("\r\033[Kstoring: 6/6 files, 1.2/1.2 MB, "), std::string::npos) << screen;
  EXPECT_NE(screen.find("launcher-core 1.0: 6 files, 6 contents"), std::string::npos) << screen;
  EXPECT_NE(Lines(ReadFile(out_file)).back().find("/linux.json"), std::string::npos);
}

}  // namespace
}  // namespace velkor::publish

namespace velkor::publish {
namespace {

// Every digest is there twice: the SHA-256 next to each SHA-1, of the same
// bytes, signed or not.
TEST_F(PublishTest, WritesTheSha256OfEveryDigestedDownload) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/small", "small");
  WriteFile(from + "/big", std::string(20000, 'z'));
  MustPublish("launcher-core", "1.0", from);
  const release_manifest releases = ReadRelease();
  const brevin::release& r = releases.componentsByName.at("launcher-core").releases.at(0);
  EXPECT_EQ(r.manifestSource.sha256,
            net::SHA256::from_string(ReadFile(ServiceFile(r.manifestSource.url))));
  const manifest published = ReadComponent(r);
  int lzma_sources = 0;
  for (const auto& [p, file] : published.files) {
    SCOPED_TRACE(p.toUnixyPath());
    EXPECT_EQ(file.sha256, net::SHA256::from_file(from + "/" + p.toUnixyPath()));
    for (const brevin::source_entry& source : published.sources.at(file.sha1)) {
      EXPECT_EQ(source.sha256, net::SHA256::from_string(ReadFile(ServiceFile(source.url))));
      lzma_sources += source.compression == compression_type_t::lzma;
    }
  }
  EXPECT_EQ(lzma_sources, 1);
}

// keygen, publishing with --signing-key and resign, read back with the
// bootstrap's own verification.
TEST_F(PublishTest, SignsEveryReleaseManifestItWritesAndResignsOnlyTheSignature) {
  // The folders the key goes into are made, for its owner only.
  const std::string key = temp_ / "keys/release/release.pem";
  PublishRun keygen = RunPublisher({"keygen", "--out", key}, temp_);
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  for (const std::string& folder : {temp_ / "keys", temp_ / "keys/release"}) {
    struct stat folder_st;
    ASSERT_EQ(stat(folder.c_str(), &folder_st), 0) << folder;
    EXPECT_EQ(folder_st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(keygen.out.rfind("VELKOR_RELEASE_KEYS=", 0), 0u) << keygen.out;
  const std::string public_key = keygen.out.substr(20, 64);
  EXPECT_EQ(keygen.out, "VELKOR_RELEASE_KEYS=" + public_key + "\n");
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  // An existing key is never overwritten.
  const std::string pem = ReadFile(key);
  EXPECT_NE(RunPublisher({"keygen", "--out", key}, temp_).status, 0);
  EXPECT_EQ(ReadFile(key), pem);

  const auto verify = [&](brevin::signed_release& out) {
    std::string reason;
    const bool ok = brevin::verify_release_signature(
        ReadFile(ReleaseFile() + ".sig"), ReadFile(ReleaseFile()), ReleaseUrl(), {public_key},
        static_cast<std::int64_t>(time(nullptr)), out, reason);
    EXPECT_TRUE(ok) << reason;
    return ok;
  };
  const std::string from = temp_ / "from";
  WriteFile(from + "/a", "a");
  MustPublish("launcher-core", "1.0", from, {"--signing-key", key});
  brevin::signed_release first;
  ASSERT_TRUE(verify(first));
  EXPECT_EQ(first.sequence, 1u);
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  EXPECT_NEAR(static_cast<double>(first.expires_at - now), 30.0 * 86400, 60);

  // A rerun of the same release keeps the document; a new release signs anew.
  const std::string first_document = ReadFile(ReleaseFile() + ".sig");
  MustPublish("launcher-core", "1.0", from, {"--signing-key", key});
  EXPECT_EQ(ReadFile(ReleaseFile() + ".sig"), first_document);
  MustPublish("launcher-core", "2.0", from, {"--signing-key", key, "--expires-in", "3"});
  brevin::signed_release second;
  ASSERT_TRUE(verify(second));
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_NEAR(static_cast<double>(second.expires_at - now), 3.0 * 86400, 60);

  // resign: the next sequence and a new expiry; nothing else changes.
  const std::map<std::string, FileState> before = Snapshot(service());
  PublishRun resign =
      RunPublisher({"resign", "--service", service(), "--base-url", kBaseUrl, "--product-id",
                    kProductId, "--signing-key", key, "--expires-in", "10"},
                   temp_);
  ASSERT_EQ(resign.status, 0) << resign.err;
  brevin::signed_release third;
  ASSERT_TRUE(verify(third));
  EXPECT_EQ(third.sequence, 3u);
  EXPECT_EQ(third.manifest_sha256, second.manifest_sha256);
  EXPECT_NEAR(static_cast<double>(third.expires_at - now), 10.0 * 86400, 60);
  const std::map<std::string, FileState> after = Snapshot(service());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, state] : before) {
    SCOPED_TRACE(name);
    if (name.size() < 4 || name.substr(name.size() - 4) != ".sig") {
      EXPECT_TRUE(Unchanged(after.at(name), state));
    }
  }

  // Every manifest written is also there by its digest, byte for byte.
  EXPECT_EQ(ReadFile(ReleaseByDigest(ReadFile(ReleaseFile()))), ReadFile(ReleaseFile()));

  // A signed service is not published to unsigned unless asked, and then
  // the publisher says the document is stale.
  const std::string signed_manifest = ReadFile(ReleaseFile());
  const PublishRun forgotten = Publish("launcher-core", "3.0", from);
  EXPECT_EQ(forgotten.status, 1);
  EXPECT_NE(forgotten.err.find("is signed: give --signing-key, or --unsigned"), std::string::npos)
      << forgotten.err;
  EXPECT_EQ(ReadFile(ReleaseFile()), signed_manifest);
  MustPublish("launcher-core", "3.0", from, {"--unsigned"});
  PublishRun unsigned_run = Publish("launcher-core", "4.0", from, {"--unsigned"});
  EXPECT_EQ(unsigned_run.status, 0);
  EXPECT_NE(unsigned_run.err.find("no longer matches the release manifest"), std::string::npos)
      << unsigned_run.err;
}

// The players' bootstraps know the keys the release was signed with: a key
// that signed none of its signatures needs --new-key, for publish and
// resign alike; the keys that signed it may always sign again.
TEST_F(PublishTest, SigningWithAKeyTheSignatureWasNotMadeWithNeedsNewKey) {
  const std::string old_key = temp_ / "keys/old.pem", new_key = temp_ / "keys/new.pem";
  for (const std::string& key : {old_key, new_key})
    ASSERT_EQ(RunPublisher({"keygen", "--out", key}, temp_).status, 0);
  const std::string from = temp_ / "from";
  WriteFile(from + "/a", "a");
  MustPublish("launcher-core", "1.0", from, {"--signing-key", old_key});
  const auto resign = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"resign", "--service",    service(), "--base-url",
                                     kBaseUrl, "--product-id", kProductId};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPublisher(args, temp_);
  };
  struct Step {
    const char* name;
    bool resign;  // else a publish of the next version
    std::vector<std::string> extra;
    bool signs;
  };
  const Step steps[] = {
      {"publish with the new key", false, {"--signing-key", new_key}, false},
      {"resign with the new key", true, {"--signing-key", new_key}, false},
      {"publish with both keys",
       false,
       {"--signing-key", old_key, "--signing-key", new_key},
       false},
      {"resign with the old key", true, {"--signing-key", old_key}, true},
      {"rotation: both keys, the new one allowed",
       false,
       {"--signing-key", old_key, "--signing-key", new_key, "--new-key"},
       true},
      {"the new key alone, which signed the last", true, {"--signing-key", new_key}, true},
      {"the old key no longer signed the last", false, {"--signing-key", old_key}, false},
  };
  int version = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::map<std::string, FileState> before = Snapshot(service());
    const PublishRun run =
        step.resign ? resign(step.extra)
                    : Publish("launcher-core", std::to_string(++version) + ".0", from, step.extra);
    if (step.signs) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("signed no signature of " + ReleaseFile() +
                           ".sig: bootstraps that do not know it refuse the release. When the "
                           "bootstraps in use carry it, give --new-key to sign with it"),
              std::string::npos)
        << run.err;
    const std::map<std::string, FileState> after = Snapshot(service());
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, state] : before) EXPECT_TRUE(Unchanged(after.at(name), state)) << name;
  }
}

// The signed description names the manifest's path (so its product and
// channel), the base and the mirrors; a change of mirrors signs anew, on a
// rerun as on resign, and an older document without them is brought up to
// date by resign.
TEST_F(PublishTest, SignedDescriptionSaysWhereTheReleaseBelongs) {
  const std::string key = temp_ / "release.pem";
  ASSERT_EQ(RunPublisher({"keygen", "--out", key}, temp_).status, 0);
  std::string raw;
  ASSERT_TRUE(net::ed25519_public_key(ReadFile(key), raw));
  const auto described = [&](const std::string& file, const std::string& url) {
    brevin::signed_release out;
    std::string reason;
    EXPECT_TRUE(brevin::verify_release_signature(
        ReadFile(file + ".sig"), ReadFile(file), url, {net::to_hex(raw)},
        static_cast<std::int64_t>(time(nullptr)), out, reason))
        << reason;
    return out;
  };
  const std::string from = temp_ / "from";
  WriteFile(from + "/a", "a");
  MustPublish("launcher-core", "1.0", from,
              {"--signing-key", key, "--mirror", "https://m1.example/x/", "--mirror",
               "https://m2.example"});
  brevin::signed_release first = described(ReleaseFile(), ReleaseUrl());
  EXPECT_EQ(first.path, std::string("v1/products/launcher/") + kProductId + "/linux.json");
  EXPECT_EQ(first.base, kBaseUrl);
  EXPECT_EQ(first.mirrors,
            (std::vector<std::string>{"https://m1.example/x", "https://m2.example"}));

  // The same release with other mirrors: the manifest stays, the
  // description is signed again.
  const std::string manifest_text = ReadFile(ReleaseFile());
  MustPublish("launcher-core", "1.0", from,
              {"--signing-key", key, "--mirror", "https://m2.example"});
  EXPECT_EQ(ReadFile(ReleaseFile()), manifest_text);
  brevin::signed_release second = described(ReleaseFile(), ReleaseUrl());
  EXPECT_EQ(second.sequence, first.sequence + 1);
  EXPECT_EQ(second.mirrors, std::vector<std::string>{"https://m2.example"});

  // Another channel's document names that channel's path.
  MustPublish("launcher-core", "1.1", from, {"--signing-key", key, "--channel", "beta"});
  const std::string beta = brevin::getManifestUrlForChannel("launcher", ReleaseUrl(), "beta");
  const std::string beta_file = service() + beta.substr(std::string(kBaseUrl).size());
  EXPECT_EQ(described(beta_file, beta).path, beta.substr(std::string(kBaseUrl).size() + 1));
  EXPECT_EQ(ReadFile(ReleaseByDigest(ReadFile(beta_file))), ReadFile(beta_file));

  // A document of the older form, and a service without releases/: resign
  // adds what is missing.
  const std::string manifest = ReadFile(ReleaseFile());
  brevin::signed_release old;
  old.manifest_sha256 = net::sha256(manifest);
  old.manifest_size = manifest.size();
  old.sequence = 9;
  old.expires_at = static_cast<std::int64_t>(time(nullptr)) + 3600;
  old.expires = brevin::format_utc_time(old.expires_at);
  std::string document;
  ASSERT_TRUE(brevin::make_release_signature(old, {ReadFile(key)}, document));
  WriteFile(ReleaseFile() + ".sig", document);
  fs::remove_all(service() + "/releases");
  PublishRun resign =
      RunPublisher({"resign", "--service", service(), "--base-url", kBaseUrl, "--product-id",
                    kProductId, "--signing-key", key, "--mirror", "https://m3.example"},
                   temp_);
  ASSERT_EQ(resign.status, 0) << resign.err;
  const brevin::signed_release renewed = described(ReleaseFile(), ReleaseUrl());
  EXPECT_EQ(renewed.sequence, 10u);
  EXPECT_EQ(renewed.path, first.path);
  EXPECT_EQ(renewed.mirrors, std::vector<std::string>{"https://m3.example"});
  EXPECT_EQ(ReadFile(ReleaseByDigest(manifest)), manifest);
}

// What bootstraps fetch from must be a plain https base; nothing is written
// for a bad one, on publish as on resign.
TEST_F(PublishTest, RefusesBaseAndMirrorUrlsThatAreNotPlainHttpsBases) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a", "a");
  const char* bad[] = {"http://m.example",
                       "https://",
                       "https:///x",
                       "https://m.example/a b",
                       "https://m.example?x",
                       "https://m.example/x#y",
                       "https://u:p@m.example",
                       "m.example",
                       "https://m.example/a\\b"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--service", service(), "--base-url", url, "--component",
                                   "launcher-core", "--version", "1", "--from", from},
          std::vector<std::string>{"--service", service(), "--base-url", kBaseUrl, "--component",
                                   "launcher-core", "--version", "1", "--from", from, "--mirror",
                                   url},
          std::vector<std::string>{"resign", "--service", service(), "--base-url", kBaseUrl,
                                   "--signing-key", temp_ / "k.pem", "--mirror", url}}) {
      PublishRun run = RunPublisher(args, temp_);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err.rfind(
                    std::string("tolvarine-publish: ") +
                        (args[0] == "resign" || args[3] == kBaseUrl ? "--mirror " : "--base-url "),
                    0),
                0u)
          << run.err;
      EXPECT_FALSE(fs::exists(service()));
    }
  }
}

TEST_F(PublishTest, RefusesSigningKeysThatAreMissingBrokenOrInTheServiceFolder) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a", "a");
  fs::create_directories(service());
  const std::string served_key = service() + "/release.pem";
  ASSERT_EQ(RunPublisher({"keygen", "--out", served_key}, temp_).status, 0);
  WriteFile(temp_ / "broken.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  for (const std::string& key : {served_key, temp_ / "missing.pem", temp_ / "broken.pem"}) {
    SCOPED_TRACE(key);
    PublishRun run = Publish("launcher-core", "1.0", from, {"--signing-key", key});
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(fs::exists(ReleaseFile() + ".sig"));
    EXPECT_FALSE(fs::exists(ReleaseFile()));
    EXPECT_NE(run.err, "");
  }
  // A key that others than its owner may read or change is no private key.
  const std::string key = temp_ / "keys/release.pem";
  ASSERT_EQ(RunPublisher({"keygen", "--out", key}, temp_).status, 0);
  for (const mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    char shown[8];
    snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    const std::string refusal = "tolvarine-publish: the signing key " + key +
                                " is open to its group or others (mode " + shown + "): chmod 600 " +
                                key + "\n";
    PublishRun run = Publish("launcher-core", "1.0", from, {"--signing-key", key});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal);
    EXPECT_FALSE(fs::exists(ReleaseFile()));
  }
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  MustPublish("launcher-core", "1.0", from, {"--signing-key", key});
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  const PublishRun resign = RunPublisher({"resign", "--service", service(), "--base-url", kBaseUrl,
                                          "--product-id", kProductId, "--signing-key", key},
                                         temp_);
  EXPECT_EQ(resign.status, 1);
  EXPECT_NE(resign.err.find("is open to its group or others (mode 0644)"), std::string::npos)
      << resign.err;
  EXPECT_NE(RunPublisher({"resign", "--service", service(), "--base-url", kBaseUrl}, temp_).status,
            0);
}

// The file a patch rebuilds from `base`, as the bootstrap applies it.
std::string Patched(const std::string& base_file, std::uint64_t base_size, const std::string& patch,
                    std::uint64_t file_size, const TempDir& scratch) {
  auto buffer = std::make_shared<std::string>();
  std::unique_ptr<net::Node> chain =
      net::makeZstdPatch(path::fromUnixyPath(base_file), base_size, file_size,
                         path::fromUnixyPath(scratch.path()), net::makeSaveToBuffer(buffer));
  if (!chain->write(patch) || !chain->finish()) return "<not decodable>";
  return *buffer;
}

TEST_F(PublishTest, ChangedFilesGetPatchesAgainstTheLastReleases) {
  const std::string from = temp_ / "from";
  std::vector<std::string> tools = {RandomBytes(300000, 1)};
  for (unsigned i = 1; i < 3; ++i) {
    std::string next = tools.back();
    next.replace(1000 * i, 100, RandomBytes(100, 10 + i));
    next.insert(150000, RandomBytes(2000, 20 + i));
    tools.push_back(next);
  }
  for (unsigned i = 0; i < 3; ++i) {
    WriteFile(from + "/bin/tool", tools[i]);
    WriteFile(from + "/replaced", RandomBytes(100000, 30 + i));  // nothing to reuse
    WriteFile(from + "/small", RandomBytes(60000, 40 + i));      // below 64 KiB
    PublishRun run = Publish("launcher-core", std::to_string(i + 1) + ".0", from);
    ASSERT_EQ(run.status, 0) << run.err;
    if (i == 2) {
      EXPECT_NE(run.err.find("patches: from 2.0, "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("; from 1.0, "), std::string::npos) << run.err;
    }
  }
  const release_manifest published = ReadRelease();
  const manifest last =
      ReadComponent(published.componentsByName.at("launcher-core").releases.back());
  ASSERT_TRUE(last.valid);
  EXPECT_EQ(last.patches.count(last.files.at(path::fromUnixyPath("replaced")).sha1), 0u);
  EXPECT_EQ(last.patches.count(last.files.at(path::fromUnixyPath("small")).sha1), 0u);
  const brevin::file_entry& tool = last.files.at(path::fromUnixyPath("bin/tool"));
  ASSERT_EQ(last.patches.count(tool.sha1), 1u);
  const std::vector<brevin::patch_entry>& patches = last.patches.at(tool.sha1);
  ASSERT_EQ(patches.size(), 2u);
  std::set<std::string> bases;
  for (const brevin::patch_entry& patch : patches) {
    SCOPED_TRACE(patch.base_sha1);
    bases.insert(patch.base_sha1);
    const std::string bytes = ReadFile(ServiceFile(patch.url));
    EXPECT_EQ(bytes.size(), patch.size);
    EXPECT_EQ(net::SHA1::from_string(bytes), patch.sha1);
    EXPECT_EQ(net::SHA256::from_string(bytes), patch.sha256);
    EXPECT_LT(patch.size * 50, tool.size);
    EXPECT_TRUE(Patched(service() + "/objects/" + patch.base_sha1, patch.base_size, bytes,
                        tool.size, temp_) == tools[2]);
  }
  EXPECT_EQ(bases, (std::set<std::string>{net::SHA1::from_string(tools[0]),
                                          net::SHA1::from_string(tools[1])}));

  // A rerun makes nothing again; fewer earlier releases give fewer patches.
  const std::map<std::string, FileState> before = Snapshot(service());
  MustPublish("launcher-core", "3.0", from);
  const std::map<std::string, FileState> after = Snapshot(service());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, state] : before) EXPECT_TRUE(Unchanged(after.at(name), state)) << name;
  for (const auto& [count, expected] : {std::pair<const char*, std::size_t>{"1", 1}, {"0", 0}}) {
    SCOPED_TRACE(count);
    MustPublish("launcher-core", "3.0", from, {"--patches-from", count});
    const release_manifest republished = ReadRelease();
    const manifest again =
        ReadComponent(republished.componentsByName.at("launcher-core").releases.back());
    EXPECT_EQ(again.patches.count(tool.sha1) == 0 ? 0 : again.patches.at(tool.sha1).size(),
              expected);
  }
}

// Past 16 MiB a patch also looks for long matches, which takes tables of
// its own: a large file with an insertion still gets its patch.
TEST_F(PublishTest, ALargeFileGetsItsPatchToo) {
  const std::string from = temp_ / "from";
  std::string large = TextBytes(17 << 20, 5);
  WriteFile(from + "/large.txt", large);
  MustPublish("launcher-core", "1.0", from, {"--lzma-preset", "0"});
  large.insert(8 << 20, RandomBytes(1 << 16, 6));
  WriteFile(from + "/large.txt", large);
  MustPublish("launcher-core", "2.0", from, {"--lzma-preset", "0"});
  const release_manifest published = ReadRelease();
  const manifest last =
      ReadComponent(published.componentsByName.at("launcher-core").releases.back());
  const std::string sha1 = net::SHA1::from_string(large);
  ASSERT_EQ(last.patches.count(sha1), 1u);
  EXPECT_LT(last.patches.at(sha1).front().size, 200000u);
}

}  // namespace
}  // namespace velkor::publish

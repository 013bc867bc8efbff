// Updates whose changed files come as zstd patches against what is
// installed, from a loopback HTTPS service that counts what it sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brevin/update_run.h"
#include "filesystem/log_file.h"
#include "net/net.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"
#include "testing/zstd_patch.h"

namespace velkor::brevin {
namespace {

namespace fs = std::filesystem;
using filesystem::path;
using ::testing::HasSubstr;
using ::testing::Not;
using velkor::testing::IncompressibleBytes;
using velkor::testing::MakeZstdPatch;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::WriteFile;

// Two releases of a program: the second with a few edits and an insertion.
std::string NextRelease(std::string file, unsigned seed) {
  file.replace(1000, 64, IncompressibleBytes(64, seed));
  file.insert(file.size() / 2, IncompressibleBytes(3000, seed + 1));
  return file;
}

std::string Digests(const std::string& bytes) {
  return "\"sha1\": \"" + net::SHA1::from_string(bytes) + "\", \"sha256\": \"" +
         net::SHA256::from_string(bytes) + "\", \"size\": " + std::to_string(bytes.size());
}

// A service of hand-made component manifests: whole files as raw objects,
// patches beside them, each under a prefix of the test's own.
class PatchUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net::initialize();
    server_ = new velkor::testing::HttpsServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A patch as the manifest lists it: its bytes as published and as served.
  struct Patch {
    std::string base;
    std::string published;
    Reply served;  // the published bytes unless a test says otherwise
  };

  struct File {
    std::string name;
    std::string content;
    std::vector<Patch> patches;
  };

  std::string Serve(const std::string& relative, Reply reply) {
    sent_[prefix_ + relative] = reply.body.size();
    server_->Serve(prefix_ + relative, std::move(reply));
    return server_->url(prefix_ + relative);
  }

  // Publishes `files` under a fresh prefix and returns the entry naming them.
  UpdateEntry Publish(const std::vector<File>& files) {
    prefix_ = "/service-" + std::to_string(++publications_);
    std::string entries;
    for (const File& file : files) {
      const std::string sha1 = net::SHA1::from_string(file.content);
      const std::string url = Serve("/objects/" + sha1, Reply::Body(file.content));
      std::string patches;
      int n = 0;
      for (const Patch& patch : file.patches) {
        const std::string patch_url =
            Serve("/patches/" + sha1 + "-" + std::to_string(n++),
                  patch.served.body.empty() && patch.served.fault == Reply::Fault::kNone
                      ? Reply::Body(patch.published)
                      : patch.served);
        patches += std::string(patches.empty() ? "" : ", ") + "{\"format\": \"zstd\", \"base\": {" +
                   Digests(patch.base) + "}, \"url\": \"" + patch_url + "\", " +
                   Digests(patch.published) + "}";
      }
      entries += std::string(entries.empty() ? "" : ", ") + "\"" + file.name +
                 "\": {\"type\": \"file\", \"downloads\": {\"raw\": {" + Digests(file.content) +
                 ", \"url\": \"" + url + "\"}}" +
                 (patches.empty() ? "" : ", \"patches\": [" + patches + "]") + "}";
    }
    const std::string manifest_url =
        Serve("/manifest.json", Reply::Body("{\"files\": {" + entries + "}}"));
    return UpdateEntry{"2.0", manifest_url, "", ""};
  }

  // The body bytes the service sent for the objects and patches since the
  // last call, counted from the requests it answered.
  std::uint64_t BytesSent() {
    std::uint64_t bytes = 0;
    const std::vector<velkor::testing::RecordedRequest> requests = server_->Requests();
    for (std::size_t i = counted_; i < requests.size(); ++i) {
      const auto sent = sent_.find(requests[i].path);
      if (sent != sent_.end() && requests[i].path.find("/manifest.json") == std::string::npos)
        bytes += sent->second;
    }
    counted_ = requests.size();
    return bytes;
  }

  struct Run {
    bool ok = false;
    std::string log;
    std::string errors;
    std::vector<double> progress;
  };

  Run Update(const UpdateEntry& entry) {
    Run run;
    const std::string log_file = temp_ / ("log-" + std::to_string(publications_) + ".txt");
    {
      filesystem::LogFile log(path::fromUnixyPath(log_file), false, false);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      run.ok = brevinUpdate(
          entry, path::fromUnixyPath(target()), path::fromUnixyPath(staging()), log,
          [&](double p) { run.progress.push_back(p); }, nullptr);
      ::testing::internal::GetCapturedStdout();
      run.errors = ::testing::internal::GetCapturedStderr();
    }
    run.log = ReadFile(log_file);
    return run;
  }

  std::string target() const { return temp_ / "target"; }
  std::string staging() const { return temp_ / "staging"; }
  int Requests(const std::string& url) const {
    return server_->RequestCount(url.substr(server_->url("").size()));
  }

  static velkor::testing::HttpsServer* server_;
  velkor::testing::TempDir temp_;
  std::string prefix_;
  std::map<std::string, std::uint64_t> sent_;
  std::size_t counted_ = 0;
  int publications_ = 0;
};

velkor::testing::HttpsServer* PatchUpdateTest::server_ = nullptr;

TEST_F(PatchUpdateTest, ChangedFilesComeAsPatchesOfWhatIsInstalled) {
  const std::string tool1 = IncompressibleBytes(300000, 1), tool2 = NextRelease(tool1, 2);
  const std::string data1 = IncompressibleBytes(200000, 3), data2 = NextRelease(data1, 4);
  const std::string moved = IncompressibleBytes(100000, 5);
  WriteFile(target() + "/bin/tool", tool1);
  WriteFile(target() + "/data/old-name", data1);  // the base, at another path
  WriteFile(target() + "/same", moved);
  const std::vector<File> release = {
      {"bin/tool",
       tool2,
       {{IncompressibleBytes(300000, 9), MakeZstdPatch(IncompressibleBytes(300000, 9), tool2), {}},
        {tool1, MakeZstdPatch(tool1, tool2), {}}}},
      {"data/new-name", data2, {{data1, MakeZstdPatch(data1, data2), {}}}},
      {"same", moved, {}},
  };
  const UpdateEntry entry = Publish(release);
  const std::uint64_t patches =
      release[0].patches[1].published.size() + release[1].patches[0].published.size();
  const std::uint64_t whole = tool2.size() + data2.size();

  const Run run = Update(entry);
  ASSERT_TRUE(run.ok) << run.log << run.errors;
  EXPECT_EQ(ReadFile(target() + "/bin/tool"), tool2);
  EXPECT_EQ(ReadFile(target() + "/data/new-name"), data2);
  EXPECT_FALSE(fs::exists(target() + "/data/old-name"));
  EXPECT_EQ(ReadFile(target() + "/same"), moved);
  // Only the patches whose base is installed went over the wire.
  EXPECT_EQ(BytesSent(), patches);
  EXPECT_LT(patches * 20, whole);
  EXPECT_THAT(run.log, Not(HasSubstr("The patch for")));
  // Progress follows the bytes fetched, up to 85 at the end of the downloads.
  std::vector<double> downloading;
  for (double p : run.progress) {
    if (p >= 5 && p <= 85 && (downloading.empty() || downloading.back() < 85))
      downloading.push_back(p);
  }
  ASSERT_FALSE(downloading.empty());
  EXPECT_TRUE(std::is_sorted(downloading.begin(), downloading.end()));
  EXPECT_DOUBLE_EQ(downloading.back(), 85);
}

// Whatever goes wrong with a patch, the file comes whole in the same run,
// with one line saying why; nothing the patch made is kept.
TEST_F(PatchUpdateTest, AFailedPatchFallsBackToTheWholeFile) {
  const std::string base = IncompressibleBytes(300000, 1), file = NextRelease(base, 2);
  const std::string good = MakeZstdPatch(base, file);
  std::string corrupted = good;
  corrupted[corrupted.size() / 2] ^= 0x5a;
  std::string other = base, other_file = file;
  other.replace(100000, 20000, IncompressibleBytes(20000, 9));
  other_file.replace(100000, 20000, other.substr(100000, 20000));
  // The header of a frame asking for a window of 2^27 bytes, and an empty
  // last block.
  const std::string wide_window("\x28\xb5\x2f\xfd\x00\x88\x01\x00\x00", 9);
  const std::string longer = MakeZstdPatch(base, file + "more");
  struct Case {
    const char* name;
    std::string published;  // what the manifest's digests are of
    Reply served;
    const char* cause;  // in the log line
    const char* error;  // on standard error
  };
  const char* const refused = "The downloaded data did not pass its checks";
  const Case cases[] = {
      {"corrupted", corrupted, Reply::Body(corrupted), refused, "zstd error while patching"},
      {"made for another base", MakeZstdPatch(other, other_file), Reply(), refused,
       "zstd error while patching"},
      {"a window larger than allowed", wide_window, Reply::Body(wide_window), refused,
       "asks for a window of 134217728 bytes"},
      {"more output than the file", longer, Reply::Body(longer), refused,
       "announces 303004 bytes, not the 303000"},
      {"endless", good, Reply::Endless(good), "", ""},
      {"not the published bytes", good, Reply::Body(corrupted), refused, "SHA"},
      {"missing", good, Reply::Body("gone", 404), "HTTP status 404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    WriteFile(target() + "/bin/tool", base);
    const UpdateEntry entry = Publish({{"bin/tool", file, {{base, c.published, c.served}}}});
    const Run run = Update(entry);
    ASSERT_TRUE(run.ok) << run.log << run.errors;
    EXPECT_TRUE(ReadFile(target() + "/bin/tool") == file);
    EXPECT_THAT(run.log, HasSubstr("The patch for bin/tool failed: " + std::string(c.cause)));
    EXPECT_THAT(run.errors, HasSubstr(c.error));
    EXPECT_THAT(run.log, HasSubstr("; downloading the whole file.\n"));
    EXPECT_EQ(Requests(server_->url(prefix_ + "/objects/" + net::SHA1::from_string(file))), 1);
    EXPECT_FALSE(fs::exists(staging()));
  }
}

// A base that is not what the patch was made for, because the installed
// file changed or because it is not there, gets no patch: the whole file
// comes, and the patch is never asked for.
TEST_F(PatchUpdateTest, NoPatchWithoutItsBaseInstalled) {
  const std::string base = IncompressibleBytes(300000, 1), file = NextRelease(base, 2);
  struct Case {
    const char* name;
    std::string installed;
  };
  const Case cases[] = {
      {"modified", base.substr(0, 1000) + "edited" + base.substr(1006)},
      {"shorter", base.substr(1)},
      {"absent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    if (!c.installed.empty()) WriteFile(target() + "/bin/tool", c.installed);
    const UpdateEntry entry =
        Publish({{"bin/tool", file, {{base, MakeZstdPatch(base, file), {}}}}});
    BytesSent();
    const Run run = Update(entry);
    ASSERT_TRUE(run.ok) << run.log << run.errors;
    EXPECT_TRUE(ReadFile(target() + "/bin/tool") == file);
    EXPECT_EQ(BytesSent(), file.size());
    EXPECT_THAT(run.log, Not(HasSubstr("The patch for")));
  }
}

}  // namespace
}  // namespace velkor::brevin

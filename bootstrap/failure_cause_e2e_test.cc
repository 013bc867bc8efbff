// What the player is told when a start fails: each cause reaches the log and
// the message box, which a fake zenity on the PATH records.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/desktop_test_environment.h"
#include "bootstrap/entry_test_support.h"
#include "testing/https_server.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::Describe;
using velkor::entry_test::Environment;
using velkor::entry_test::Has;
using velkor::entry_test::Outcome;
using velkor::entry_test::RealPath;
using velkor::entry_test::RunProgram;
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Both tests that count on an unreachable service and the one that serves a manifest use this
// path, so the cases differ in server, port or scheme and not in path.
const std::string kManifestPath = "/v1/products/launcher/x/linux.json";

// "127.0.0.1:port" of "https://127.0.0.1:port/path".
std::string HostOf(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

class FailureCauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = RealPath(dir_.path());
    // Records the text of every message box, one a line block; feeds the
    // progress window's input to nowhere.
    velkor::entry_test::PrepareDesktop(
        root_,
        "#!/bin/sh\n"
        "for a; do case \"$a\" in\n"
        "  --progress) exec cat > /dev/null ;;\n"
        "  --text=*) printf '%s\\n--\\n' \"${a#--text=}\" >> \"$0.boxes\" ;;\n"
        "esac; done\n",
        env_);
  }

  Outcome Start() {
    return RunProgram({root_ + "/bundle/bin/tolvarine", "--workDir", root_ + "/work"}, env_, root_,
                      root_ + "/run", std::chrono::seconds(30));
  }
  // The texts of the boxes since the file was last removed, in order, each closed by a line "--".
  std::string Boxes() const { return ReadFile(root_ + "/fakebin/zenity.boxes"); }
  // The two programs log to separate files below XDG_DATA_HOME, so a test must read the log of the
  // program that met the failure.
  std::string BootstrapLog() const { return root_ + "/data/tolvarine/nativelog.txt"; }
  std::string UpdaterLog() const { return root_ + "/data/tolvarine/nativeupdaterlog.txt"; }

  TempDir dir_;
  std::string root_;
  Environment env_;
};

TEST_F(FailureCauseTest, AFirstStartThatReachesNoServiceSaysWhyAndWhereTheLogIs) {
  HttpsServer trusted;
  HttpsServer other_host(velkor::testing::TrustedCertificateAuthority().Issue({"example.org"}));
  HttpsServer untrusted(velkor::testing::UntrustedCertificateAuthority().Issue({"127.0.0.1"}));
  struct Case {
    const char* name;
    std::string url;
    std::string cause;  // the start of libcurl's text or the status
    std::string fix;    // a part of the box's fix line
  };
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(velkor::testing::UnusedLoopbackPort()) + kManifestPath;
  const Case cases[] = {
      {"wrong authority", untrusted.url(kManifestPath), "SSL certificate problem: ",
       "The certificate of 127.0.0.1:" + std::to_string(untrusted.port()) +
           " was not accepted. For a private download service, set CURL_CA_BUNDLE"},
      {"another host's certificate", other_host.url(kManifestPath),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       "The certificate of 127.0.0.1:" + std::to_string(other_host.port()) + " was not accepted"},
      {"not found", trusted.url(kManifestPath), "HTTP status 404",
       "The download service 127.0.0.1:" + std::to_string(trusted.port()) + " does not serve"},
      {"closed port", closed, "Failed to connect to 127.0.0.1 port ",
       "Check the network connection and that 127.0.0.1:"},
      {"plain http", "http://127.0.0.1:" + std::to_string(trusted.port()) + kManifestPath,
       "Protocol \"http\" ", "Check the options Tolvarine was started with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/data");
    fs::remove(root_ + "/fakebin/zenity.boxes");
    env_.Set("TOLVARINE_MANIFEST_URL", c.url);

    const Outcome outcome = Start();

    EXPECT_EQ(outcome.status, 1) << Describe(outcome);
    const std::string problem = "could not download " + c.url + ": " + c.cause;
    const std::string log = ReadFile(BootstrapLog());
    EXPECT_TRUE(Has(log, "Could not get manifest from brevin backend.\n" + problem)) << log;
    EXPECT_EQ(Boxes().rfind("Unable to download Tolvarine: the download service could not be "
                            "reached and nothing is installed yet. Check the connection and "
                            "start again.\n\nCause: " +
                                problem,
                            0),
              0u)
        << Boxes();
    EXPECT_TRUE(Has(Boxes(), "\nWhat to do: " + c.fix)) << Boxes();
    EXPECT_TRUE(Has(Boxes(), "\nDetails are in " + BootstrapLog() + "\n--\n")) << Boxes();
    EXPECT_FALSE(Has(Boxes(), "Launcher plugin")) << Boxes();
  }
}

TEST_F(FailureCauseTest, AFailedComponentUpdateNamesTheComponentAndTheCause) {
  HttpsServer server;
  struct Case {
    const char* name;
    std::string manifest;
    std::string box;
  };
  const std::string missing = server.url("/missing.json");
  const auto component = [&missing](const std::string& name, const std::string& version) {
    return "{\"" + name + "\": [{\"version\": {\"name\": \"" + version +
           "\"}, \"availability\": {\"group\": 0, \"progress\": 100}, \"manifest\": "
           "{\"url\": \"" +
           missing + "\", \"sha1\": \"" + std::string(40, 'a') + "\", \"size\": 12}}]}";
  };
  const std::string core = component("launcher-core", "1.0");
  const std::string runtime = component("jre-x64", "17");
  const Case cases[] = {
      {"launcher core", core, "Unable to update the Tolvarine Game Launcher"},
      {"runtime", runtime, "Unable to update the Tolvarine Runtime Environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/data");
    fs::remove(root_ + "/fakebin/zenity.boxes");
    server.Serve(kManifestPath, Reply::Body(c.manifest));
    env_.Set("TOLVARINE_MANIFEST_URL", server.url(kManifestPath));

    const Outcome outcome = Start();

    EXPECT_EQ(outcome.status, 1) << Describe(outcome);
    const std::string cause = "could not download " + missing + ": HTTP status 404";
    EXPECT_TRUE(Has(ReadFile(UpdaterLog()), cause + "\n")) << ReadFile(UpdaterLog());
    EXPECT_EQ(Boxes(), c.box + "\n\nCause: " + cause + "\nWhat to do: The download service " +
                           HostOf(missing) +
                           " does not serve this release as it should: start again later, or "
                           "tell the release's maker.\nDetails are in " +
                           UpdaterLog() + "\n--\n");
  }
}

TEST_F(FailureCauseTest, ADisplayWithoutADialogToolIsLoggedOnce) {
  fs::remove(root_ + "/fakebin/zenity");
  // The system folders go as well, since they may hold a real zenity or kdialog.
  env_.Set("PATH", root_ + "/fakebin");
  env_.Set(
      "TOLVARINE_MANIFEST_URL",
      "https://127.0.0.1:" + std::to_string(velkor::testing::UnusedLoopbackPort()) + kManifestPath);

  const Outcome outcome = Start();

  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  const std::string log = ReadFile(BootstrapLog());
  const std::string line =
      "No dialog tool found (zenity or kdialog): messages for the player go to standard error "
      "only.\n";
  // First and last occurrence coincide when the line appears once, but also when it is missing;
  // the next check rules that out.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_TRUE(Has(log, line)) << log;
  // The box still reaches standard error.
  EXPECT_TRUE(Has(outcome.err, "Tolvarine Launcher: Unable to download Tolvarine")) << outcome.err;
}

TEST_F(FailureCauseTest, ABrokenUpdateLockIsNamedWithItsFix) {
  const std::string work = root_ + "/work";
  const std::string lock = work + "/.update.lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(lock); }},
      {"a link", [&] { fs::create_symlink(root_ + "/elsewhere", lock); }},
  };
  HttpsServer server;
  server.Serve(kManifestPath, Reply::Body("{\"launcher-core\": [{\"version\": {\"name\": \"1\"}, "
                                          "\"manifest\": {\"url\": \"" +
                                          server.url("/m.json") + "\"}}]}"));
  env_.Set("TOLVARINE_MANIFEST_URL", server.url(kManifestPath));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    fs::remove(root_ + "/fakebin/zenity.boxes");
    c.plant();

    const Outcome outcome = Start();

    EXPECT_EQ(outcome.status, 1) << Describe(outcome);
    const std::string boxes = Boxes();
    EXPECT_EQ(boxes.rfind("Cannot lock \"" + lock + "\" against other updates: ", 0), 0u) << boxes;
    EXPECT_TRUE(Has(boxes, "\nWhat to do: " + lock +
                               " is the lock file that keeps two updates from running at once and "
                               "holds nothing else: removing it as said above loses nothing.\n"))
        << boxes;
  }
}

}  // namespace

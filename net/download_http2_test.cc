// Downloads started on one engine against a service that speaks HTTP/2:
// streams multiplexed on one connection, a paused stream, and large bodies
// on the same connections, spooled or paused.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/download.h"
#include "net/http_request.h"
#include "net/net.h"
#include "net/node.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "net/transfer_engine.h"
#include "testing/http2_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

using velkor::testing::Http2Request;
using velkor::testing::Http2Server;

using test::Body;

// A chain end that holds its first write until opened, as a slow disk does.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

class GatedNode : public Node {
 public:
  GatedNode(Gate& gate, std::unique_ptr<Node> next) : Node(std::move(next)), mGate(gate) {}
  bool write(std::string_view data) override {
    mGate.Wait();
    return Node::write(data);
  }

 private:
  Gate& mGate;
};

// Downloads into buffers on one engine, each checked against its body's
// SHA-1, and what each ended with.
class Batch {
 public:
  explicit Batch(TransferEngine& engine) : mEngine(engine) {}
  // Aborts what still runs and waits for its `done`, which comes after the
  // download may be destroyed.
  ~Batch() {
    mDownloads.clear();
    WaitForAll(std::chrono::seconds(10));
  }

  // Index of the new download. `gate`, when given, holds its chain.
  std::size_t Start(const std::string& url, const std::string& body, std::uint64_t declared,
                    Gate* gate = nullptr, Download::ProgressCallback progress = nullptr) {
    const std::size_t i = mDownloads.size();
    mBuffers.push_back(std::make_shared<std::string>());
    std::unique_ptr<Node> chain = makeSaveToBuffer(mBuffers.back(), declared);
    if (gate != nullptr) chain = std::make_unique<GatedNode>(*gate, std::move(chain));
    chain = makeCheckSHA1(SHA1::from_string(body), std::move(chain));
    mDownloads.push_back(std::make_unique<Download>(std::make_unique<InputNode>(std::move(chain)),
                                                    std::make_unique<HTTPRequest>(url)));
    mDownloads.back()->setMaximumBodySize(declared);
    if (mSpool != nullptr)
      mDownloads.back()->setSpoolFolder(filesystem::path::fromUnixyPath(*mSpool));
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mResults.push_back(-1);
    }
    mDownloads.back()->start(mEngine, std::move(progress), [this, i](bool ok) {
      std::lock_guard<std::mutex> lock(mMutex);
      mResults[i] = ok;
      mChanged.notify_all();
    });
    return i;
  }

  // Whether the downloads `which` all ended within `limit`.
  bool WaitFor(const std::set<std::size_t>& which, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] {
      for (std::size_t i : which)
        if (mResults[i] < 0) return false;
      return true;
    });
  }
  bool WaitForAll(std::chrono::seconds limit) {
    std::set<std::size_t> all;
    for (std::size_t i = 0; i < mResults.size(); ++i) all.insert(i);
    return WaitFor(all, limit);
  }

  // 1 ended well, 0 failed, -1 still running.
  int result(std::size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mResults[i];
  }
  const std::string& buffer(std::size_t i) const { return *mBuffers[i]; }
  Download& download(std::size_t i) { return *mDownloads[i]; }
  // The downloads started from now on spool in `folder`.
  void SpoolIn(const std::string* folder) { mSpool = folder; }

 private:
  TransferEngine& mEngine;
  const std::string* mSpool = nullptr;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<int> mResults;
  std::vector<std::shared_ptr<std::string>> mBuffers;
  std::vector<std::unique_ptr<Download>> mDownloads;
};

class Http2DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Http2Server::Missing();
    if (!missing.empty()) {
      // CI installs it with the other test packages: there it must run.
      if (std::getenv("CI") != nullptr) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    initialize();
    mServer = std::make_unique<Http2Server>();
  }

  // The logged requests below `prefix`, by path.
  std::map<std::string, Http2Request> Logged(const std::string& prefix) const {
    std::map<std::string, Http2Request> by_path;
    for (const Http2Request& request : mServer->Requests())
      if (request.path.rfind(prefix, 0) == 0) by_path[request.path] = request;
    return by_path;
  }

  std::unique_ptr<Http2Server> mServer;
};

// Many streams on one connection, over several engines in turn (a new
// connection each): libcurl 7.88 leaves the last few hundred bytes of one
// stream in ten or so unread, with the service done and the transfer not
// paused, until the engine nudges it; without the nudge that download
// fails at the idle limit (30 s), past the wait below.
TEST_F(Http2DownloadTest, ManyDownloadsAtOnceRideOneConnection) {
  constexpr int kFiles = 40;
  constexpr int kRounds = 8;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(Body(1000 + 3000 * i, i));
    mServer->Publish("/many/" + std::to_string(i), bodies.back());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TransferEngine engine(8);
    Batch batch(engine);
    for (int i = 0; i < kFiles; ++i)
      batch.Start(mServer->url("/many/" + std::to_string(i)), bodies[i], bodies[i].size());
    ASSERT_TRUE(batch.WaitForAll(std::chrono::seconds(10)));
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch.result(i), 1) << batch.download(i).error_text();
      EXPECT_TRUE(batch.buffer(i) == bodies[i]);
    }
  }
  // The last round's requests, each over HTTP/2 and all on one connection.
  std::map<std::string, Http2Request> logged = Logged("/many/");
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kFiles));
  std::set<int> ports;
  for (const auto& [path, request] : logged) {
    EXPECT_EQ(request.protocol, "HTTP/2") << path;
    ports.insert(request.remote_port);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// How many of the process's descriptors refer to a file in `folder`, one
// without a name included.
std::size_t OpenIn(const std::string& folder) {
  std::size_t count = 0;
  for (const std::filesystem::directory_entry& fd :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    count += !error && target.rfind(folder + "/", 0) == 0;
  }
  return count;
}

// A chain that takes no data fills its queue, and with no spool folder the
// rest of its body waits in the temporary folder rather than pausing the
// stream (a paused stream whose data is in flight can stop libcurl reading
// the connection for every stream): the other streams of the connection go
// on, the held one's body all comes in, and the chain, let go, ends whole.
TEST_F(Http2DownloadTest, ASlowConsumerDoesNotStopTheOtherStreams) {
  constexpr int kOthers = 20;
  const std::string slow_body = Body(3 << 20, 99);  // shared: below the own-connection size
  mServer->Publish("/pause/slow", slow_body);
  std::vector<std::string> bodies;
  for (int i = 0; i < kOthers; ++i) {
    bodies.push_back(Body(20000 + 5000 * i, i));
    mServer->Publish("/pause/" + std::to_string(i), bodies.back());
  }
  velkor::testing::TempDir temporary;
  velkor::testing::ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
  TransferEngine engine(8);
  Gate gate;
  std::mutex mutex;
  std::condition_variable arrived;
  double slow_progress = 0;
  {
    Batch batch(engine);
    // Opened before the batch goes, so that a failed check cannot leave a
    // worker waiting.
    struct Opener {
      Gate& gate;
      ~Opener() { gate.Open(); }
    } opener{gate};
    const std::size_t slow = batch.Start(mServer->url("/pause/slow"), slow_body, slow_body.size(),
                                         &gate, [&](double percent) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           slow_progress = percent;
                                           arrived.notify_all();
                                         });
    std::set<std::size_t> others;
    for (int i = 0; i < kOthers; ++i)
      others.insert(
          batch.Start(mServer->url("/pause/" + std::to_string(i)), bodies[i], bodies[i].size()));
    ASSERT_TRUE(batch.WaitFor(others, std::chrono::seconds(20)));
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(
          arrived.wait_for(lock, std::chrono::seconds(20), [&] { return slow_progress >= 100; }))
          << "the held stream stopped at " << slow_progress << " %";
    }
    // Not in memory: in a file of the temporary folder, with no name.
    EXPECT_EQ(OpenIn(temporary.path()), 1u);
    EXPECT_TRUE(velkor::testing::FolderEntries(temporary.path()).empty());
    EXPECT_EQ(batch.result(slow), -1);
    gate.Open();
    ASSERT_TRUE(batch.WaitFor({slow}, std::chrono::seconds(20)));
    EXPECT_EQ(batch.result(slow), 1) << batch.download(slow).error_text();
    EXPECT_TRUE(batch.buffer(slow) == slow_body);
    for (std::size_t i : others) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch.result(i), 1) << batch.download(i).error_text();
      EXPECT_TRUE(batch.buffer(i) == bodies[i - 1]);
    }
  }
  EXPECT_EQ(OpenIn(temporary.path()), 0u);
  std::set<int> ports;
  for (const auto& [path, request] : Logged("/pause/")) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request.protocol, "HTTP/2");
    ports.insert(request.remote_port);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// Bodies declared above and below 4 MiB all go over HTTP/2, without a spool
// folder in one round and spooled in the other, on one engine, so that the second round
// finds the first one's connections. Nothing crosses.
TEST_F(Http2DownloadTest, SmallAndLargeDownloadsArriveWholeOverHttp2) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"small0", 1000},    {"large0", 5 << 20}, {"small1", 70000}, {"edge", 4 << 20},
      {"large1", 6 << 20}, {"small2", 10},      {"small3", 3000},  {"small4", 200000},
      {"small5", 40000},   {"small6", 90000},   {"small7", 1},     {"large2", (4 << 20) + 1},
  };
  velkor::testing::TempDir spool;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < cases.size(); ++i) bodies.push_back(Body(cases[i].size, i));
  TransferEngine engine(8);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string prefix = "/mix" + std::to_string(round) + "/";
    for (std::size_t i = 0; i < cases.size(); ++i)
      mServer->Publish(prefix + cases[i].name, bodies[i]);
    Batch batch(engine);
    if (round == 1) batch.SpoolIn(&spool.path());
    for (std::size_t i = 0; i < cases.size(); ++i)
      batch.Start(mServer->url(prefix + cases[i].name), bodies[i], cases[i].size);
    ASSERT_TRUE(batch.WaitForAll(std::chrono::seconds(30)));
    const std::map<std::string, Http2Request> logged = Logged(prefix);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(batch.result(i), 1) << batch.download(i).error_text();
      EXPECT_TRUE(batch.buffer(i) == bodies[i]);
      ASSERT_EQ(logged.count(prefix + cases[i].name), 1u);
      EXPECT_EQ(logged.at(prefix + cases[i].name).protocol, "HTTP/2");
    }
  }
  // The spooled bodies' files had no name and are gone.
  EXPECT_TRUE(velkor::testing::FolderEntries(spool.path()).empty());
}

// The streams open up once a response shows HTTP/2, not once a transfer
// has ended: with every chain held, so that no transfer can end (each body
// is larger than what a download queues before it pauses, and with no
// temporary folder to put the rest in, each pauses), every request still
// goes out. On a slow link the largest files, which start first, end
// late, and until then only as many transfers as connections would run.
TEST_F(Http2DownloadTest, StreamsOpenUpOnceAResponseComesOverHttp2) {
  constexpr std::size_t kFiles = 2 * TransferEngine::kConnectionsPerHost;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kFiles; ++i) {
    bodies.push_back(Body(3 << 19, static_cast<unsigned>(i)));
    mServer->Publish("/early/" + std::to_string(i), bodies.back());
  }
  velkor::testing::TempDir work;
  velkor::testing::ScopedEnv tmpdir("TMPDIR", (work / "missing").c_str());
  TransferEngine engine(4 * kFiles);
  Gate gate;
  Batch batch(engine);
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  } opener{gate};
  for (std::size_t i = 0; i < kFiles; ++i)
    batch.Start(mServer->url("/early/" + std::to_string(i)), bodies[i], bodies[i].size(), &gate);
  // The service logs a request before it sends the body; it has no way to
  // wait for its log, so look at it until all are in or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t asked = 0;
  while ((asked = Logged("/early/").size()) < kFiles && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(asked, kFiles) << "requests that went out while no transfer could end";
  gate.Open();
  ASSERT_TRUE(batch.WaitForAll(std::chrono::seconds(30)));
  for (std::size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch.result(i), 1) << batch.download(i).error_text();
    EXPECT_TRUE(batch.buffer(i) == bodies[i]);
  }
}

// A service that offers only h2: a large body comes over it as the small
// ones do, spooled beside its target while it arrives.
TEST_F(Http2DownloadTest, AServiceThatSpeaksOnlyHttp2DeliversALargeFile) {
  Http2Server only(Http2Server::Protocols::kHttp2Only);
  const std::string body = Body(64 << 20, 7);
  only.Publish("/large", body);
  velkor::testing::TempDir spool;
  TransferEngine engine(8);
  Batch batch(engine);
  batch.SpoolIn(&spool.path());
  batch.Start(only.url("/large"), body, body.size());
  ASSERT_TRUE(batch.WaitForAll(std::chrono::seconds(60)));
  EXPECT_EQ(batch.result(0), 1) << batch.download(0).error_text();
  EXPECT_TRUE(batch.buffer(0) == body);
  const std::vector<Http2Request> requests = only.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].protocol, "HTTP/2");
}

// The process's resident peak in bytes since the last reset.
std::size_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  return 0;
}

// Several large bodies whose chains take nothing until every body is in:
// the streams never pause, and what the process holds grows by little
// more than the engine's budget.
TEST_F(Http2DownloadTest, SlowChainsKeepMemoryWithinTheBudget) {
  constexpr int kFiles = 4;
  constexpr std::size_t kSize = 24 << 20;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(Body(kSize, i));
    mServer->Publish("/slow/" + std::to_string(i), bodies.back());
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::size_t before = PeakResident();
  velkor::testing::TempDir spool;
  TransferEngine engine(8);
  Gate gate;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<double> progress(kFiles, 0);
  {
    Batch batch(engine);
    struct Opener {
      Gate& gate;
      ~Opener() { gate.Open(); }
    } opener{gate};
    batch.SpoolIn(&spool.path());
    for (int i = 0; i < kFiles; ++i) {
      batch.Start(mServer->url("/slow/" + std::to_string(i)), bodies[i], kSize, &gate,
                  [&, i](double percent) {
                    std::lock_guard<std::mutex> lock(mutex);
                    progress[i] = percent;
                    arrived.notify_all();
                  });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] {
        for (double p : progress)
          if (p < 100) return false;
        return true;
      })) << "the bodies did not all arrive while their chains held still";
    }
    const std::size_t grown = PeakResident() - before;
    EXPECT_LE(engine.buffer_peak(), TransferEngine::kBufferBudget);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The budget, and room for the libraries' own buffers; a paused stream
    // would have taken up to 32 MiB for each body. (A sanitizer keeps freed
    // memory and shadows it: there the process's peak says nothing.)
    EXPECT_LE(grown, TransferEngine::kBufferBudget + (16 << 20)) << grown / (1 << 20) << " MiB";
#else
    (void)grown;
#endif
    gate.Open();
    ASSERT_TRUE(batch.WaitForAll(std::chrono::seconds(60)));
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch.result(i), 1) << batch.download(i).error_text();
      EXPECT_TRUE(batch.buffer(i) == bodies[i]);
    }
  }
  for (const auto& [path, request] : Logged("/slow/"))
    EXPECT_EQ(request.protocol, "HTTP/2") << path;
}

}  // namespace
}  // namespace velkor::net

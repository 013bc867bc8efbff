// Many downloads on one engine: concurrency, the bounded queue that pauses a
// transfer whose chain is slow, aborts mid-run, and the threads it costs.

#include "net/transfer_engine.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/download.h"
#include "net/http_request.h"
#include "net/net.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/test_certificates.h"

namespace velkor::net {
namespace {

using std::chrono::milliseconds;
using velkor::testing::Reply;

using test::Body;

// Blocks every write until opened, as a chain on a stalled disk would.
class GateNode : public Node {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
  };
  GateNode(std::shared_ptr<Gate> gate, std::unique_ptr<Node> next)
      : Node(std::move(next)), mGate(std::move(gate)) {}
  bool write(std::string_view data) override {
    std::unique_lock<std::mutex> lock(mGate->mutex);
    mGate->entered = true;
    mGate->changed.notify_all();
    mGate->changed.wait(lock, [this] { return mGate->open; });
    lock.unlock();
    return Node::write(data);
  }

 private:
  std::shared_ptr<Gate> mGate;
};

// The results of started downloads, waited for by the test.
class Results {
 public:
  std::function<void(bool)> Slot(std::size_t i) {
    return [this, i](bool ok) {
      std::lock_guard<std::mutex> lock(mMutex);
      mResults[i] = ok ? 1 : 0;
      mChanged.notify_all();
    };
  }
  explicit Results(std::size_t count) : mResults(count, -1) {}
  // True when every download in [from, to) ended within `limit`.
  bool WaitFor(std::size_t from, std::size_t to, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < to; ++i)
        if (mResults[i] < 0) return false;
      return true;
    });
  }
  int at(std::size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mResults[i];
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<int> mResults;
};

std::unique_ptr<Download> BufferDownload(const std::string& url, const std::string& sha1,
                                         std::shared_ptr<std::string> buffer,
                                         std::shared_ptr<GateNode::Gate> gate = nullptr) {
  std::unique_ptr<Node> chain = makeSaveToBuffer(std::move(buffer));
  if (gate) chain = std::make_unique<GateNode>(std::move(gate), std::move(chain));
  chain = makeCheckSHA1(sha1, std::move(chain));
  return std::make_unique<Download>(std::make_unique<InputNode>(std::move(chain)),
                                    std::make_unique<HTTPRequest>(url));
}

// The threads of this process, or only those named `name`.
int ThreadCount(const std::string& name = "") {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string text;
      std::getline(comm, text);
      count += name.empty() || text == name;
    }
    closedir(tasks);
  }
  return count;
}

// True once `condition` holds, looked at every few milliseconds, or false
// when `limit` passed first.
bool Eventually(const std::function<bool()>& condition, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class TransferEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }
  velkor::testing::HttpsServer mServer;
};

TEST_F(TransferEngineTest, RunsManyDownloadsAtOnceOverFewConnections) {
  constexpr std::size_t kCount = 40;
  constexpr std::size_t kAtOnce = 6;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kCount; ++i) {
    bodies.push_back(Body(1000 + i * 7919, static_cast<unsigned>(i)));
    mServer.Serve("/f/" + std::to_string(i), Reply::Chunked(bodies[i], 4096, milliseconds(2)));
  }
  TransferEngine engine(kAtOnce);
  Results results(kCount);
  std::vector<std::shared_ptr<std::string>> buffers;
  std::vector<std::unique_ptr<Download>> downloads;
  for (std::size_t i = 0; i < kCount; ++i) {
    buffers.push_back(std::make_shared<std::string>());
    downloads.push_back(BufferDownload(mServer.url("/f/" + std::to_string(i)),
                                       SHA1::from_string(bodies[i]), buffers[i]));
    downloads[i]->start(engine, nullptr, results.Slot(i));
  }
  ASSERT_TRUE(results.WaitFor(0, kCount, milliseconds(20000)));
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results.at(i), 1);
    EXPECT_TRUE(*buffers[i] == bodies[i]);
  }
  // Several at once, never more than allowed, each connection reused.
  EXPECT_GT(mServer.ConnectionCount(), 1);
  EXPECT_LE(mServer.ConnectionCount(), static_cast<int>(kAtOnce));
}

// A chain that stops taking data fills its queue; the transfer then pauses
// (its bytes stay with the server) while the others go on, and it completes
// once the chain moves again, past its idle and rate limits.
TEST_F(TransferEngineTest, SlowChainPausesItsTransferWithoutHoldingOthers) {
  velkor::testing::ScopedEnv rate_bytes("TOLVARINE_MINIMUM_RATE_BYTES", "100000");
  velkor::testing::ScopedEnv rate_seconds("TOLVARINE_MINIMUM_RATE_SECONDS", "1");
  const std::string big = Body(16 << 20, 1);
  mServer.Serve("/big", Reply::Body(big));
  constexpr std::size_t kOthers = 8;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kOthers; ++i) {
    bodies.push_back(Body(200000, static_cast<unsigned>(i + 2)));
    mServer.Serve("/other/" + std::to_string(i), Reply::Body(bodies[i]));
  }
  TransferEngine engine(4);
  Results results(kOthers + 1);
  auto gate = std::make_shared<GateNode::Gate>();
  auto big_buffer = std::make_shared<std::string>();
  auto slow = BufferDownload(mServer.url("/big"), SHA1::from_string(big), big_buffer, gate);
  slow->request().setTimeOut(500);
  std::atomic<std::uint64_t> received{0};
  slow->start(
      engine,
      [&](double percent) {
        received = static_cast<std::uint64_t>(percent / 100 * static_cast<double>(big.size()));
      },
      results.Slot(kOthers));
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, milliseconds(10000), [&] { return gate->entered; }));
  }
  std::vector<std::unique_ptr<Download>> others;
  std::vector<std::shared_ptr<std::string>> buffers;
  for (std::size_t i = 0; i < kOthers; ++i) {
    buffers.push_back(std::make_shared<std::string>());
    others.push_back(BufferDownload(mServer.url("/other/" + std::to_string(i)),
                                    SHA1::from_string(bodies[i]), buffers[i]));
    others[i]->start(engine, nullptr, results.Slot(i));
  }
  EXPECT_TRUE(results.WaitFor(0, kOthers, milliseconds(10000)));
  for (std::size_t i = 0; i < kOthers; ++i) EXPECT_EQ(results.at(i), 1) << i;
  // Held past the idle limit and a rate window while paused.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(results.at(kOthers), -1);
  // The queue's bound, a chunk in the gate and one refused: far below the body.
  EXPECT_LT(received.load(), 2u << 20);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  ASSERT_TRUE(results.WaitFor(kOthers, kOthers + 1, milliseconds(20000)));
  EXPECT_EQ(results.at(kOthers), 1);
  EXPECT_TRUE(*big_buffer == big);
}

// Aborts from another thread and destruction of running downloads end them
// at once, failed; one that runs beside them all along completes, and the
// engine goes on with the rest.
TEST_F(TransferEngineTest, AbortDuringARunEndsOnlyThoseAborted) {
  const std::string body = Body(100000, 3);
  mServer.Serve("/stall", Reply::StallAfter(body, 30000, milliseconds(20000)));
  mServer.Serve("/fine", Reply::Body(body));
  // 120 chunks 15 ms apart: it runs while the others start and end.
  const std::string trickle = Body(60000, 4);
  mServer.Serve("/beside", Reply::Chunked(trickle, 500, milliseconds(15)));
  TransferEngine engine(8);
  constexpr std::size_t kStalled = 6;
  Results results(kStalled + 2);
  auto beside_buffer = std::make_shared<std::string>();
  auto beside = BufferDownload(mServer.url("/beside"), SHA1::from_string(trickle), beside_buffer);
  std::atomic<bool> beside_started{false};
  beside->start(
      engine, [&beside_started](double) { beside_started = true; }, results.Slot(kStalled + 1));
  std::vector<std::unique_ptr<Download>> stalled;
  std::vector<std::shared_ptr<std::string>> buffers;
  std::atomic<int> started{0};
  for (std::size_t i = 0; i < kStalled; ++i) {
    buffers.push_back(std::make_shared<std::string>());
    stalled.push_back(BufferDownload(mServer.url("/stall"), SHA1::from_string(body), buffers[i]));
    stalled[i]->start(
        engine, [&started](double) { ++started; }, results.Slot(i));
  }
  const auto begin = std::chrono::steady_clock::now();
  Eventually([&] { return started >= static_cast<int>(kStalled) && beside_started; },
             milliseconds(10000));
  ASSERT_EQ(results.at(kStalled + 1), -1);
  std::thread aborter([&] {
    for (std::size_t i = 0; i < kStalled / 2; ++i) stalled[i]->request().abort();
  });
  aborter.join();
  ::testing::internal::CaptureStderr();
  for (std::size_t i = kStalled / 2; i < kStalled; ++i) stalled[i].reset();
  EXPECT_TRUE(results.WaitFor(0, kStalled, milliseconds(3000)));
  for (std::size_t i = 0; i < kStalled; ++i) EXPECT_EQ(results.at(i), 0) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  ASSERT_TRUE(results.WaitFor(kStalled + 1, kStalled + 2, milliseconds(20000)));
  EXPECT_EQ(results.at(kStalled + 1), 1);
  EXPECT_TRUE(*beside_buffer == trickle);

  auto buffer = std::make_shared<std::string>();
  auto fine = BufferDownload(mServer.url("/fine"), SHA1::from_string(body), buffer);
  fine->start(engine, nullptr, results.Slot(kStalled));
  EXPECT_TRUE(results.WaitFor(kStalled, kStalled + 1, milliseconds(10000)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(results.at(kStalled), 1);
  EXPECT_TRUE(*buffer == body);
}

// Requests on one engine cost no thread each: the network thread and the
// workers are made once.
TEST_F(TransferEngineTest, RequestsStartNoThreadOfTheirOwn) {
  mServer.Serve("/small", Reply::Body("small"));
  TransferEngine engine(4);
  HTTPRequest warm_up(mServer.url("/small"));
  warm_up.setEngine(engine);
  warm_up.send();  // the network thread has named itself by now
  const int networks = ThreadCount("tolvarine-net");
  Results results(60);
  for (std::size_t i = 0; i < 60; ++i) {
    HTTPRequest request(mServer.url("/small"));
    request.setEngine(engine);
    request.send();
    EXPECT_EQ(request.state(), RequestState::Done);
    auto download = BufferDownload(mServer.url("/small"), SHA1::from_string("small"),
                                   std::make_shared<std::string>());
    download->start(engine, nullptr, results.Slot(i));
    ASSERT_TRUE(results.WaitFor(i, i + 1, milliseconds(5000)));
  }
  EXPECT_EQ(ThreadCount("tolvarine-net"), networks);
  EXPECT_GE(ThreadCount("tolvarine-work"), 1);
  // The workers follow the cores, not the transfers.
  EXPECT_LE(ThreadCount("tolvarine-work"),
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u)));
}

// What the network thread posts is handed over at the end of its round; a
// task that waits for a later one of the same round does not hold that one
// back, however few workers are woken for them.
TEST_F(TransferEngineTest, PostedTaskRunsWhileAnEarlierOneWaitsForIt) {
  mServer.Serve("/small", Reply::Body("small"));
  std::promise<void> second_ran;
  std::promise<bool> first_saw_it;
  std::future<bool> seen = first_saw_it.get_future();
  std::atomic<bool> posted{false};
  // Made after the promises: its end runs what is left of the tasks.
  TransferEngine engine(4);
  auto download = BufferDownload(mServer.url("/small"), SHA1::from_string("small"),
                                 std::make_shared<std::string>());
  Results results(1);
  download->start(
      engine,
      [&](double) {
        // On the network thread: both tasks wait for the end of its round.
        if (posted.exchange(true)) return;
        std::shared_future<void> ran = second_ran.get_future().share();
        engine.post([&first_saw_it, ran] {
          first_saw_it.set_value(ran.wait_for(std::chrono::seconds(20)) ==
                                 std::future_status::ready);
        });
        engine.post([&second_ran] { second_ran.set_value(); });
      },
      results.Slot(0));
  ASSERT_TRUE(results.WaitFor(0, 1, milliseconds(20000)));
  ASSERT_TRUE(posted);
  EXPECT_TRUE(seen.get());
}

// The process's engine lets its network thread go when there is no work, so
// none of ours runs while the process exits; the next request brings it back.
TEST_F(TransferEngineTest, SharedEngineThreadEndsWhenIdleAndComesBack) {
  mServer.Serve("/small", Reply::Body("small"));
  HTTPRequest first(mServer.url("/small"));
  first.send();
  ASSERT_EQ(first.state(), RequestState::Done);
  EXPECT_EQ(ThreadCount("tolvarine-net"), 1);
  // Its idle limit is 2 s; the bound only ends a test whose thread stays.
  EXPECT_TRUE(Eventually([] { return ThreadCount("tolvarine-net") == 0; }, milliseconds(30000)));
  HTTPRequest second(mServer.url("/small"));
  second.send();
  EXPECT_EQ(second.state(), RequestState::Done);
  EXPECT_EQ(second.defaultOutput().str(), "small");
}

// A request that may run on its caller's thread does so while the engine
// has no network thread at work, with the same limits and checks as on one,
// and on the engine's connections: those it opens serve the later
// transfers. Once a network thread runs, the requests go to it.
TEST_F(TransferEngineTest, LoneRequestsRunOnTheCallingThreadWhileTheEngineIsIdle) {
  const std::string body = Body(50000, 5);
  mServer.Serve("/file", Reply::Body(body));
  mServer.Serve("/chunked", Reply::Chunked(body, 4096));
  mServer.Serve("/missing", Reply::Body("no", 404));
  mServer.Serve("/moved", Reply::Redirect(mServer.url("/file")));
  mServer.Serve("/cut", Reply::DropAfter(body, 1000));
  mServer.Serve("/slow", Reply::Chunked(body, 100, milliseconds(20)));
  velkor::testing::HttpsServer untrusted(
      velkor::testing::UntrustedCertificateAuthority().Issue({"127.0.0.1"}));
  untrusted.Serve("/file", Reply::Body(body));
  struct Case {
    const char* name;
    std::string url;
    int tries;
    milliseconds deadline;
    RequestState state;
    int status;
    int tries_made;
  };
  const Case cases[] = {
      // Those that close their connection first: the last one open serves
      // the download below.
      {"retried", mServer.url("/cut"), 2, milliseconds(0), RequestState::Failed, -100, 2},
      {"past its deadline", mServer.url("/slow"), 3, milliseconds(150), RequestState::Failed, -100,
       1},
      {"untrusted", untrusted.url("/file"), 1, milliseconds(0), RequestState::Failed, -100, 1},
      {"plain http", "http://127.0.0.1:1/file", 1, milliseconds(0), RequestState::Failed, -100, 1},
      {"whole body", mServer.url("/file"), 1, milliseconds(0), RequestState::Done, 200, 1},
      {"chunked", mServer.url("/chunked"), 1, milliseconds(0), RequestState::Done, 200, 1},
      {"error status", mServer.url("/missing"), 1, milliseconds(0), RequestState::Done, 404, 1},
      {"redirect", mServer.url("/moved"), 1, milliseconds(0), RequestState::Done, 200, 1},
  };
  TransferEngine engine(4);
  const std::thread::id caller = std::this_thread::get_id();
  // The process's engine may still have one from an earlier test.
  const int networks = ThreadCount("tolvarine-net");
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest request(c.url);
    request.setEngine(engine);
    request.setRunOnCallingThread(true);
    request.setNumberOfDownloadTries(c.tries);
    if (c.deadline.count() > 0) request.setDeadline(c.deadline);
    bool elsewhere = false;
    request.setProgressCallback([&](std::uint64_t, std::uint64_t) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    request.send();
    EXPECT_EQ(request.state(), c.state);
    EXPECT_EQ(request.statusCode(), c.status);
    EXPECT_EQ(request.triesMade(), c.tries_made);
    if (c.status == 200) {
      EXPECT_TRUE(request.defaultOutput().str() == body);
    }
    EXPECT_FALSE(elsewhere);
    EXPECT_LE(ThreadCount("tolvarine-net"), networks);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(untrusted.RequestCount("/file"), 0);
  // The connection stays for what follows, on a network thread.
  const int connections = mServer.ConnectionCount();
  Results results(1);
  auto download = BufferDownload(mServer.url("/file"), SHA1::from_string(body),
                                 std::make_shared<std::string>());
  download->start(engine, nullptr, results.Slot(0));
  ASSERT_TRUE(results.WaitFor(0, 1, milliseconds(10000)));
  EXPECT_EQ(results.at(0), 1);
  EXPECT_EQ(mServer.ConnectionCount(), connections);
  HTTPRequest later(mServer.url("/file"));
  later.setEngine(engine);
  later.setRunOnCallingThread(true);
  bool on_caller = false;
  later.setProgressCallback([&](std::uint64_t, std::uint64_t) {
    on_caller = on_caller || std::this_thread::get_id() == caller;
  });
  later.send();
  EXPECT_EQ(later.state(), RequestState::Done);
  EXPECT_FALSE(on_caller);
}

// Another thread's transfer never runs on a caller's thread: its submission
// moves the work, the caller's transfer included, to a network thread; both
// complete. So does an abort from another thread end a request run by its
// caller.
TEST_F(TransferEngineTest, CallerHandsItsWorkOverWhenAnotherThreadSubmits) {
  const std::string body = Body(20000, 6);
  mServer.Serve("/slow", Reply::Chunked(body, 2000, milliseconds(10)));
  mServer.Serve("/file", Reply::Body(body));
  mServer.Serve("/stall", Reply::StallAfter(body, 100, milliseconds(20000)));
  TransferEngine engine(4);
  const std::thread::id caller = std::this_thread::get_id();
  HTTPRequest own(mServer.url("/slow"));
  own.setEngine(engine);
  own.setRunOnCallingThread(true);
  Results results(1);
  auto other = BufferDownload(mServer.url("/file"), SHA1::from_string(body),
                              std::make_shared<std::string>());
  std::atomic<bool> other_on_caller{false};
  std::vector<bool> own_on_caller;
  own.setProgressCallback([&](std::uint64_t, std::uint64_t) {
    own_on_caller.push_back(std::this_thread::get_id() == caller);
    if (own_on_caller.size() != 1) return;
    // Submitted while the caller runs its request.
    std::thread([&] {
      other->start(
          engine,
          [&](double) {
            if (std::this_thread::get_id() == caller) other_on_caller = true;
          },
          results.Slot(0));
    }).join();
  });
  own.send();
  EXPECT_EQ(own.state(), RequestState::Done);
  EXPECT_TRUE(own.defaultOutput().str() == body);
  ASSERT_TRUE(results.WaitFor(0, 1, milliseconds(10000)));
  EXPECT_EQ(results.at(0), 1);
  EXPECT_FALSE(other_on_caller);
  ASSERT_GE(own_on_caller.size(), 2u);
  EXPECT_TRUE(own_on_caller.front());
  EXPECT_FALSE(own_on_caller.back());

  TransferEngine idle(4);
  HTTPRequest stalled(mServer.url("/stall"));
  stalled.setEngine(idle);
  stalled.setRunOnCallingThread(true);
  stalled.setNumberOfDownloadTries(3);
  std::promise<void> first_bytes;
  std::atomic<bool> signalled{false};
  stalled.setProgressCallback([&](std::uint64_t, std::uint64_t) {
    if (!signalled.exchange(true)) first_bytes.set_value();
  });
  std::thread aborter([&] {
    first_bytes.get_future().wait();
    stalled.abort();
  });
  stalled.send();
  aborter.join();
  EXPECT_EQ(stalled.state(), RequestState::Aborted);
  EXPECT_EQ(stalled.triesMade(), 1);
}

}  // namespace
}  // namespace velkor::net

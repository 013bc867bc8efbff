/*
 * Runs downloads against a local HTTPS server and checks what a caller can observe: the result,
 * the error text, the lines on stderr, the saved data, the progress reports and the requests the
 * server recorded. A test first registers a reply under a path, then builds a download on that
 * path and calls it, which blocks until the outcome is known; one test instead starts several on a
 * TransferEngine and waits for their callbacks. The server and its request record are shared by
 * the suite, so paths must not collide between tests. Stderr is captured around a run that is
 * expected to log, and each capture has to be collected before the next begins.
 */
#include "net/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "net/http_request.h"
#include "net/net.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "net/transfer_engine.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

using test::RecordingNode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using velkor::testing::Reply;

using test::Body;

// GoogleTest builds a new fixture object for each test, so the folder and the log start out empty
// every time, while the static server lives from the first test to the last.
class DownloadTest : public ::testing::Test {
 protected:
  // One server for the suite: stopping one waits out its clients' kept-alive
  // connections. Each test serves its own paths.
  static void SetUpTestSuite() {
    initialize();
    mServer = new velkor::testing::HttpsServer();
  }
  static void TearDownTestSuite() {
    delete mServer;
    mServer = nullptr;
  }

  // The same file is read back through mDir / name, so a test has to use one name for both.
  filesystem::path Target(const std::string& name) const {
    return filesystem::path::fromUnixyPath(mDir / name);
  }

  // A download whose chain ends in a recording node, so the test sees what
  // reached the chain before it was failed.
  std::unique_ptr<Download> RecordingDownload(const std::string& url) {
    // The chain owns its nodes through unique_ptr, so the test cannot keep hold of the recording
    // node itself. It shares the log with the node instead, and can read it after the run.
    return std::make_unique<Download>(
        std::make_unique<InputNode>(std::make_unique<RecordingNode>("end", mLog)),
        std::make_unique<HTTPRequest>(url));
  }

  static velkor::testing::HttpsServer* mServer;
  velkor::testing::TempDir mDir;
  // A test that runs several downloads must replace or clear the log before it builds the next
  // one, or the data and events of the runs add up.
  std::shared_ptr<RecordingNode::Log> mLog = std::make_shared<RecordingNode::Log>();
};

// Null outside the time between SetUpTestSuite and TearDownTestSuite, so no static initializer may
// use it.
velkor::testing::HttpsServer* DownloadTest::mServer = nullptr;

TEST_F(DownloadTest, SavesABodyIntoABufferWithOrWithoutADigest) {
  const std::string body = Body(100000);
  mServer->Serve("/manifest.json", Reply::Body(body));
  // Both passes fetch the same path, since a reply registered with Serve answers repeated
  // requests.
  for (const std::string& digest : {SHA1::from_string(body), std::string()}) {
    SCOPED_TRACE(digest.empty() ? "no digest" : "digest");
    auto buffer = std::make_shared<std::string>();
    CaptureStderr();
    // The temporary Download lives until the end of this full expression, which is long enough
    // because the call returns only once the transfer is over.
    EXPECT_TRUE((*make_download_buf(mServer->url("/manifest.json"), digest, buffer))());
    EXPECT_EQ(GetCapturedStderr(), "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 100000 bytes.
    EXPECT_TRUE(*buffer == body);
  }
}

TEST_F(DownloadTest, SavesABodyIntoAFileWithItsDigestChecked) {
  const std::string body = Body(300000);
  mServer->Serve("/files/a", Reply::Body(body));
  auto download =
      make_download_file(mServer->url("/files/a"), SHA1::from_string(body), Target("a"));
  // The request can be inspected through the download before it has run.
  EXPECT_EQ(download->request().url(), mServer->url("/files/a"));
  CaptureStderr();
  EXPECT_TRUE((*download)());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(velkor::testing::ReadFile(mDir / "a") == body);
  EXPECT_EQ(download->request().triesMade(), 1);
}

TEST_F(DownloadTest, AnEmptyBodyMakesAnEmptyFile) {
  mServer->Serve("/empty", Reply::Body(""));
  std::vector<double> progress;
  auto download = make_download_file(mServer->url("/empty"), SHA1::from_string(""), Target("e"));
  EXPECT_TRUE((*download)([&](double p) { progress.push_back(p); }));
  EXPECT_EQ(velkor::testing::ReadFile(mDir / "e"), "");
  EXPECT_TRUE(progress.empty());  // a length of 0 reports nothing
}

// The transfer itself succeeds here and the mismatch shows only when the chain is finished.
// CheckSHA1 reports that first, then the failure is logged from the saving node back to InputNode,
// which comes last. The comparison is exact, so a changed message or order breaks this test.
TEST_F(DownloadTest, AWrongDigestFailsEveryNodeInOrder) {
  mServer->Serve("/files/b", Reply::Body("unexpected content"));
  // Kept in a variable because the expected log names the same path.
  const filesystem::path target = Target("a");
  auto download =
      make_download_file(mServer->url("/files/b"), SHA1::from_string("expected"), target);
  CaptureStderr();
  EXPECT_FALSE((*download)());
  EXPECT_EQ(GetCapturedStderr(),
            "CheckSHA1 failed to self-finish\n"
            "SaveToFile failed\n"
            "The download failed and its partial file for " +
                target.toUnixyPath() +
                " is removed\n"
                "CheckSHA1 failed\n"
                "InputNode failed\n");
  EXPECT_EQ(download->error_text(), "The downloaded data did not pass its checks");
  // Nothing unverified stays on disk.
  EXPECT_TRUE(velkor::testing::FolderEntries(mDir.path()).empty());
}

TEST_F(DownloadTest, AnErrorStatusDeliversTheBodyAndFailsTheChain) {
  mServer->Serve("/missing", Reply::Body("not here", 404));
  auto download = RecordingDownload(mServer->url("/missing"));
  CaptureStderr();
  EXPECT_FALSE((*download)());
  // The log offers three attempts, but a 404 is final after the first. The recording node notes
  // its failure in mLog and prints nothing, so InputNode is the only node named.
  EXPECT_EQ(GetCapturedStderr(), "Request of " + mServer->url("/missing") +
                                     " failed (attempt 1 of 3): HTTP status 404\n"
                                     "Request failed, failing all nodes.\nInputNode failed\n");
  EXPECT_EQ(download->error_text(), "HTTP status 404");
  EXPECT_EQ(mLog->data, "not here");
  EXPECT_EQ(mLog->events, std::vector<std::string>{"end.fail"});
  EXPECT_EQ(download->request().statusCode(), 404);

  mServer->Serve("/broken", Reply::Body("server error", 500));
  auto buffer = std::make_shared<std::string>();
  CaptureStderr();
  EXPECT_FALSE((*make_download_buf(mServer->url("/broken"), "", buffer))());
  EXPECT_EQ(GetCapturedStderr(),
            "Request of " + mServer->url("/broken") +
                " failed (attempt 1 of 3): HTTP status 500\n"
                "Request failed, failing all nodes.\nSaveToBuffer failed\nInputNode failed\n");
  // The page of an error status must not be mistaken for content, so the caller's buffer is still
  // empty after the failure.
  EXPECT_EQ(*buffer, "");
}

// Without a validator in the first response, the delivered part cannot be
// resumed, and a retry from the start would show the chain those bytes again.
TEST_F(DownloadTest, ATransportFailureFailsTheChainAfterOneAttempt) {
  // The reply breaks off after 300 of the 1000 bytes, and it carries neither an ETag nor a
  // Last-Modified header.
  const std::string body = Body(1000);
  mServer->Serve("/cut", Reply::DropAfter(body, 300));
  auto download = RecordingDownload(mServer->url("/cut"));
  CaptureStderr();
  EXPECT_FALSE((*download)());
  // The wording of a transport error is not fixed by this test, so the text the download reports
  // is spliced into the expected log. The check that it is not empty keeps that comparison from
  // passing on a blank reason.
  const std::string line = "Request of " + mServer->url("/cut") + " failed (attempt 1 of 3): ";
  EXPECT_EQ(GetCapturedStderr(), line + download->error_text() +
                                     "\nRequest failed, failing all nodes.\nInputNode failed\n");
  EXPECT_NE(download->error_text(), "");
  EXPECT_EQ(download->request().triesMade(), 1);
  EXPECT_EQ(mServer->RequestCount("/cut"), 1);
  EXPECT_EQ(mLog->events, std::vector<std::string>{"end.fail"});
}

// Each report is 100 × bytes so far ÷ announced bytes.
void ExpectProgressMatches(const std::vector<double>& progress,
                           const std::vector<std::size_t>& pieces, double expected_length) {
  // A fatal assertion leaves only this helper, not the calling test. It is needed here because the
  // loop indexes both vectors by the same position.
  ASSERT_EQ(progress.size(), pieces.size());
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    received += pieces[i];
    // Exact equality of doubles holds only if the download does the same arithmetic: multiply as
    // an integer, then divide once. With 500 of 1000 bytes received that is 50000 / 1000 = 50.
    EXPECT_EQ(progress[i], static_cast<double>(received * 100) / expected_length);
  }
}

TEST_F(DownloadTest, ReportsProgressAsAPercentageOfTheAnnouncedLength) {
  const std::string body = Body(1000);
  // The server sends 500 of the 1000 bytes, waits, and closes.
  mServer->Serve("/half", Reply::StallAfter(body, 500, std::chrono::milliseconds(200)));
  std::vector<double> progress;
  auto half = RecordingDownload(mServer->url("/half"));
  CaptureStderr();
  EXPECT_FALSE((*half)([&](double p) { progress.push_back(p); }));
  // Collected to end the capture and then dropped, since only the progress matters here.
  GetCapturedStderr();
  // Must be fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 50);
  ExpectProgressMatches(progress, mLog->pieces, 1000);

  mServer->Serve("/whole", Reply::Body(body));
  // The reports and the log are emptied together, because they are matched index by index and
  // leftovers from the first run would shift one against the other.
  progress.clear();
  *mLog = {};
  auto whole = RecordingDownload(mServer->url("/whole"));
  EXPECT_TRUE((*whole)([&](double p) { progress.push_back(p); }));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  ExpectProgressMatches(progress, mLog->pieces, 1000);
}

// A chunked reply announces no total, yet the callback is still called. The last report covers
// 100000 bytes, and 100 × 100000 = 10000000 stays below 1e-9 only when divided by more than 1e16,
// so an unknown length has to act as a huge divisor and not as zero.
TEST_F(DownloadTest, ProgressStaysNearZeroWithoutALength) {
  mServer->Serve("/chunked", Reply::Chunked(Body(100000), 4096));
  std::vector<double> progress;
  auto buffer = std::make_shared<std::string>();
  EXPECT_TRUE((*make_download_buf(mServer->url("/chunked"), "", buffer))(
      [&](double p) { progress.push_back(p); }));
  EXPECT_EQ(buffer->size(), 100000u);
  ASSERT_FALSE(progress.empty());
  for (double p : progress) {
    EXPECT_GT(p, 0);
    EXPECT_LT(p, 1e-9);
  }
}

// Calling the download without a callback must not overwrite one set on the request beforehand.
// That one receives byte counts, not a percentage.
TEST_F(DownloadTest, AnEmptyCallbackKeepsTheRequestsOwn) {
  mServer->Serve("/own", Reply::Body(Body(1000)));
  auto download = RecordingDownload(mServer->url("/own"));
  std::uint64_t last_received = 0;
  download->request().setProgressCallback(
      [&](std::uint64_t received, std::uint64_t) { last_received = received; });
  EXPECT_TRUE((*download)());
  EXPECT_EQ(last_received, 1000u);
}

// The two replies reach the limit in different ways: one announces 200000 bytes up front, the
// other reveals its size only as chunks of 4096 bytes add up past 10000. Both must log the same
// message and leave the buffer empty.
TEST_F(DownloadTest, RefusesABodyLargerThanItsLimit) {
  const std::string body = Body(200000);
  mServer->Serve("/big/announced", Reply::Body(body));
  mServer->Serve("/big/chunked", Reply::Chunked(body, 4096));
  for (const char* url_path : {"/big/announced", "/big/chunked"}) {
    SCOPED_TRACE(url_path);
    auto buffer = std::make_shared<std::string>();
    std::unique_ptr<Download> download = make_download_buf(mServer->url(url_path), "", buffer);
    download->setMaximumBodySize(10000);
    CaptureStderr();
    EXPECT_FALSE((*download)());
    const std::string err = GetCapturedStderr();
    EXPECT_NE(
        err.find("The response of " + mServer->url(url_path) + " is larger than 10000 bytes.\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("SaveToBuffer failed"), std::string::npos) << err;
    EXPECT_TRUE(buffer->empty());
  }
}

// Whether the page announces its length or comes in chunks past the limit.
TEST_F(DownloadTest, AnErrorPageLongerThanTheLimitIsReportedAsItsStatus) {
  // The status is set afterwards, as the chunked reply is built from only a body and a chunk size.
  Reply chunked = Reply::Chunked(Body(20000), 1000);
  chunked.status = 404;
  const std::pair<const char*, Reply> pages[] = {{"announced", Reply::Body(Body(20000), 404)},
                                                 {"chunked", chunked}};
  for (const auto& [name, reply] : pages) {
    SCOPED_TRACE(name);
    // Both passes use one path, so the second registration has to take the place of the first.
    mServer->Serve("/gone", reply);
    auto buffer = std::make_shared<std::string>();
    std::unique_ptr<Download> download = make_download_buf(mServer->url("/gone"), "", buffer);
    // Far below the 20000 bytes of the page, and even below its first chunk of 1000, so the limit
    // is passed at once in both forms. The status must still win as the reported reason.
    download->setMaximumBodySize(6);
    CaptureStderr();
    EXPECT_FALSE((*download)());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(download->error_text(), "HTTP status 404") << err;
    EXPECT_EQ(download->error_category(), velkor::failure_category::http_status);
    EXPECT_EQ(err.find("is larger than"), std::string::npos) << err;
    EXPECT_TRUE(buffer->empty());
  }
}

TEST_F(DownloadTest, RefusesAnAnnouncedLengthBeforeAnyBodyArrives) {
  // The body never comes: only the announced length can end this request
  // before the idle time-out.
  mServer->Serve("/big/silent",
                 Reply::StallAfter(Body(20000), 0, std::chrono::milliseconds(60000)));
  auto buffer = std::make_shared<std::string>();
  std::unique_ptr<Download> download = make_download_buf(mServer->url("/big/silent"), "", buffer);
  download->setMaximumBodySize(10000);
  CaptureStderr();
  EXPECT_FALSE((*download)());
  EXPECT_NE(GetCapturedStderr().find("is larger than 10000 bytes."), std::string::npos);
}

// No limit is set on this download, so the refusal shows that make_download_buf applies one by
// itself. The number in the message is 64 × 1024 × 1024 = 67108864.
TEST_F(DownloadTest, ManifestDownloadsAreCappedAnnouncedOrNot) {
  // One byte over the cap: refused from its Content-Length, before the body.
  const std::string body(kMaximumManifestSize + 1, 'x');
  mServer->Serve("/huge.json", Reply::Body(body));
  auto buffer = std::make_shared<std::string>();
  CaptureStderr();
  EXPECT_FALSE((*make_download_buf(mServer->url("/huge.json"), "", buffer))());
  EXPECT_NE(GetCapturedStderr().find("is larger than 67108864 bytes."), std::string::npos);
  EXPECT_TRUE(buffer->empty());
}

// Started downloads whose declared size may outgrow what a shared connection
// lets a paused transfer hold each get a connection of their own, used by no
// other request before or after; the small ones share theirs.
TEST_F(DownloadTest, SmallAndLargeBodiesShareTheConnectionsWhole) {
  struct Case {
    std::string path;
    std::size_t size;
  };
  // The 4 MiB body of /own/edge counts among the six small ones; the bodies of 5 MiB and 6 MiB are
  // the two large ones.
  const std::vector<Case> cases = {
      {"/own/small0", 1000},  {"/own/large0", 5 << 20}, {"/own/small1", 70000},
      {"/own/edge", 4 << 20}, {"/own/large1", 6 << 20}, {"/own/small2", 10},
      {"/own/small3", 3000},  {"/own/small4", 200000},
  };
  velkor::testing::TempDir spool;
  std::vector<std::string> bodies;
  for (const Case& c : cases) {
    bodies.push_back(Body(c.size));
    mServer->Serve(c.path, Reply::Body(bodies.back()));
  }
  // Locals are destroyed in reverse order, so the downloads go before the engine they were started
  // on, and the spool folder outlasts both.
  TransferEngine engine(3);
  // Guards ended and ok, which the completion callbacks write while this thread may be reading
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ended = 0;
  // Stays at -1 until a callback stores 0 or 1, so a failure log tells a download that failed from
  // one that never ended.
  std::vector<int> ok(cases.size(), -1);
  std::vector<std::shared_ptr<std::string>> buffers;
  std::vector<std::unique_ptr<Download>> downloads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    buffers.push_back(std::make_shared<std::string>());
    downloads.push_back(
        make_download_buf(mServer->url(cases[i].path), SHA1::from_string(bodies[i]), buffers[i]));
    // The limit equals the body's size exactly, so this also checks that a body of just the
    // permitted length is accepted.
    downloads[i]->setMaximumBodySize(cases[i].size);
    // Every other one spools.
    if (i % 2 == 1) downloads[i]->setSpoolFolder(filesystem::path::fromUnixyPath(spool.path()));
    // The index is captured by value, because the loop has moved on by the time the callback runs.
    // Everything else is captured by reference and has to outlive the transfers.
    downloads[i]->start(engine, nullptr, [&, i](bool result) {
      std::lock_guard<std::mutex> lock(mutex);
      ok[i] = result;
      ++ended;
      changed.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers downloads that ended before the wait began. The time limit turns a
    // hang into a failure.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended == cases.size(); }));
  }
  std::map<int, int> requests_per_port;
  // The record holds the requests of earlier tests as well, so it is filtered by this test's path
  // prefix. The client's port stands for the connection.
  for (const velkor::testing::RecordedRequest& seen : mServer->Requests()) {
    if (seen.path.rfind("/own/", 0) != 0) continue;
    ++requests_per_port[seen.remote_port];
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(ok[i], 1);
    EXPECT_TRUE(*buffers[i] == bodies[i]);
  }
  // Six small ones, at most three at once: some connection carried several.
  std::size_t shared = 0;
  // The comparison adds 1 for each port that carried more than one request.
  for (const auto& [port, count] : requests_per_port) shared += count > 1;
  EXPECT_GE(shared, 1u);
}

// The request a download made for `path`, by its position among them.
std::string HeaderOf(const std::vector<velkor::testing::RecordedRequest>& requests,
                     const std::string& path, std::size_t nth, const std::string& name) {
  std::size_t seen = 0;
  for (const velkor::testing::RecordedRequest& request : requests) {
    // The counter advances only for requests of this path, because the first condition skips the
    // second for all others. The position therefore counts from 0: 1 means the second request for
    // the path.
    if (request.path != path || seen++ != nth) continue;
    auto it = request.headers.find(name);
    // A missing header gives an empty string and a missing request gives the marker below, so a
    // failed comparison shows which of the two happened.
    return it == request.headers.end() ? "" : it->second;
  }
  return "<no such request>";
}

TEST_F(DownloadTest, RetriesTheStatusesThatSayTryAgainAndNoOther) {
  const std::string body = Body(5000);
  struct Case {
    int status;
    bool retried;
  };
  for (const Case c : {Case{429, true}, Case{502, true}, Case{503, true}, Case{504, true},
                       Case{404, false}, Case{500, false}, Case{403, false}}) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    // The second reply is a good one, so a retry shows up as success and a request count of 2, and
    // no retry as failure and a count of 1.
    mServer->ServeInTurn(path, {Reply::Body("try later", c.status), Reply::Body(body)});
    // A new log for each case, set before the download that will write to it is built.
    mLog = std::make_shared<RecordingNode::Log>();
    auto download = RecordingDownload(mServer->url(path));
    CaptureStderr();
    EXPECT_EQ((*download)(), c.retried);
    GetCapturedStderr();
    EXPECT_EQ(mServer->RequestCount(path), c.retried ? 2 : 1);
    // The page of a retried status never reaches the chain.
    if (c.retried) {
      EXPECT_TRUE(mLog->data == body);
    }
  }
}

TEST_F(DownloadTest, AServiceThatStaysBusyFailsAfterThreeAttempts) {
  mServer->Serve("/busy", Reply::Body("busy", 503));
  auto download = RecordingDownload(mServer->url("/busy"));
  CaptureStderr();
  EXPECT_FALSE((*download)());
  const std::string log = GetCapturedStderr();
  // Each attempt logs its own line, the final one included.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(log.find("failed (attempt " + std::to_string(attempt) + " of 3): HTTP status 503"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(mServer->RequestCount("/busy"), 3);
  EXPECT_EQ(download->error_text(), "HTTP status 503");
  // Only the last page reaches the chain, as any error status's does.
  EXPECT_EQ(mLog->data, "busy");
}

TEST_F(DownloadTest, RetryAfterIsWaitedFor) {
  const std::string body = Body(1000);
  Reply busy = Reply::Body("busy", 503);
  // The value is a delay in seconds.
  busy.headers.emplace_back("Retry-After", "1");
  mServer->ServeInTurn("/later", {busy, Reply::Body(body)});
  auto download = RecordingDownload(mServer->url("/later"));
  CaptureStderr();
  // A steady clock is not moved by changes to the system time. Only the lower bound is checked,
  // since a loaded machine may take longer.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE((*download)());
  const auto waited = std::chrono::steady_clock::now() - begin;
  GetCapturedStderr();
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_EQ(mServer->RequestCount("/later"), 2);
  EXPECT_TRUE(mLog->data == body);
}

// A connection that ends in the middle of the body: the retry asks for the
// rest only, tied to the first response's validator, and the chain sees
// every byte once. A response that is not the rest of the same body fails
// the download instead.
TEST_F(DownloadTest, ABrokenBodyResumesWhereTheChainStopped) {
  const std::string body = Body(200000);
  struct Case {
    std::string name;
    Reply first;
    Reply second;
    bool ok;
  };
  // Takes the reply by value and returns the changed copy, so each case gets its own headers.
  const auto with = [](Reply reply, const char* header, const char* value) {
    reply.headers.emplace_back(header, value);
    return reply;
  };
  const char* const kDate = "Mon, 01 Jan 2024 00:00:00 GMT";
  // The first two cases resume on a strong ETag and on a date. In the third the validator matches
  // but the total is 200004 bytes instead of 200000. In the fourth the only validator is weak,
  // which HTTP does not permit in If-Range.
  const std::vector<Case> cases = {
      {"reset", with(Reply::ResetAfter(body, 20000), "ETag", "\"v1\""),
       with(Reply::Body(body), "ETag", "\"v1\""), true},
      {"closed", with(Reply::DropAfter(body, 30000), "Last-Modified", kDate),
       with(Reply::Body(body), "Last-Modified", kDate), true},
      {"another length", with(Reply::DropAfter(body, 30000), "ETag", "\"v1\""),
       with(Reply::Body(body + "more"), "ETag", "\"v1\""), false},
      {"weak validator only", with(Reply::DropAfter(body, 30000), "ETag", "W/\"v1\""),
       with(Reply::Body(body), "ETag", "W/\"v1\""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/resume/" + c.name;
    mServer->ServeInTurn(path, {c.first, c.second});
    mLog = std::make_shared<RecordingNode::Log>();
    auto download = RecordingDownload(mServer->url(path));
    CaptureStderr();
    EXPECT_EQ((*download)(), c.ok) << download->error_text();
    GetCapturedStderr();
    const std::vector<velkor::testing::RecordedRequest> requests = mServer->Requests();
    if (c.ok) {
      EXPECT_TRUE(mLog->data == body);
      EXPECT_EQ(mLog->events, std::vector<std::string>{"end.finish"});
      const std::string range = HeaderOf(requests, path, 1, "Range");
      // Must be fatal, because the number is cut out after the six characters of the prefix.
      // Parsing stops at the dash, so "bytes=20000-" gives 20000.
      ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
      const std::size_t from = std::stoul(range.substr(6));
      EXPECT_GT(from, 0u);
      // How much had arrived when the connection broke can vary, so only the bounds are fixed:
      // something was received, and no more than the 30000 bytes of the longer cut.
      EXPECT_LE(from, 30000u);
      // The validator has to be sent back exactly as received, with the quotes of the ETag.
      EXPECT_EQ(HeaderOf(requests, path, 1, "If-Range"), c.name == "reset" ? "\"v1\"" : kDate);
    } else {
      // What was delivered is a prefix of the body, seen once.
      EXPECT_LE(mServer->RequestCount(path), 2);
      // Also fails if more was delivered than the body holds, since the compared part is clipped
      // to the body's length.
      EXPECT_TRUE(body.compare(0, mLog->data.size(), mLog->data) == 0);
      EXPECT_EQ(mLog->events, std::vector<std::string>{"end.fail"});
    }
  }
}

}  // namespace
}  // namespace velkor::net

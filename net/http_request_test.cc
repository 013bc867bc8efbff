#include "net/http_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/curl_options.h"
#include "net/net.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/tcp_listener.h"
#include "testing/test_certificates.h"

namespace velkor::net {
namespace {

using std::chrono::milliseconds;
using testing::HttpsServer;
using testing::Reply;

constexpr std::uint64_t kNoLength = std::numeric_limits<std::uint64_t>::max();

std::string Header(const testing::RecordedRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "<none>" : it->second;
}

class HTTPRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initialize()); }

  HttpsServer mServer;
};

TEST_F(HTTPRequestTest, DeliversBodyAndSendsFixedHeaders) {
  mServer.Serve("/file", Reply::Body("hello, world"));
  HTTPRequest request(mServer.url("/file"));
  std::stringstream output;
  request.setOutputStream(output);
  request.send();

  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.statusCode(), 200);
  EXPECT_EQ(request.triesMade(), 1);
  EXPECT_EQ(output.str(), "hello, world");
  EXPECT_EQ(request.defaultOutput().str(), "");

  std::vector<testing::RecordedRequest> seen = mServer.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(Header(seen[0], "User-Agent"), "Tolvarine/Linux");
  EXPECT_EQ(Header(seen[0], "Charset"), "utf-8");
  EXPECT_EQ(Header(seen[0], "Content-Type"), "text/plain");
  // No cookies: the empty value is left out.
  EXPECT_EQ(Header(seen[0], "Cookie"), "<none>");
}

TEST_F(HTTPRequestTest, WritesIntoDefaultOutputWithoutStream) {
  mServer.Serve("/file", Reply::Body("kept inside"));
  HTTPRequest request(mServer.url("/file"));
  request.send();
  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.defaultOutput().str(), "kept inside");
}

TEST_F(HTTPRequestTest, CookieTextInNameOrder) {
  HTTPRequest request("https://127.0.0.1/");
  EXPECT_EQ(request.getCookieDataAsString(), "");
  request.setCookie("b", "2");
  request.setCookie("a", "1");
  EXPECT_EQ(request.getCookieDataAsString(), "a=1; b=2;");
  request.setCookie("B", "3");  // byte order: upper case first
  EXPECT_EQ(request.getCookieDataAsString(), "B=3; a=1; b=2;");
}

TEST_F(HTTPRequestTest, SendsMethodBodyCookiesAndContentType) {
  struct Case {
    RequestMethod method;
    const char* body;
    const char* method_seen;
  };
  const Case cases[] = {
      {RequestMethod::GET, "", "GET"},
      {RequestMethod::POST, "name=value", "POST"},
      {RequestMethod::POST, "", "POST"},
      {RequestMethod::PUT, "{\"k\":1}", "PUT"},
      {RequestMethod::DELETE, "", "DELETE"},
      // Bytes outside ASCII go out unchanged.
      {RequestMethod::POST, "caf\xc3\xa9", "POST"},
  };
  mServer.Serve("/api", Reply::Body("ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method_seen) + " '" + c.body + "'");
    HTTPRequest request(mServer.url("/api"));
    request.setMethod(c.method);
    request.setBody(c.body);
    request.setContentType("application/json");
    request.setCookie("session", "abc");
    request.setCookie("lang", "en");
    request.send();
    EXPECT_EQ(request.state(), RequestState::Done);
    EXPECT_EQ(request.statusCode(), 200);
    testing::RecordedRequest seen = mServer.Requests().back();
    EXPECT_EQ(seen.method, c.method_seen);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(Header(seen, "Cookie"), "lang=en; session=abc;");
    EXPECT_EQ(Header(seen, "Content-Type"), "application/json");
  }
}

TEST_F(HTTPRequestTest, UnknownMethodIsSentAsNone) {
  // The server refuses a method it does not know before any handler runs, so
  // its answer is the evidence that "None" went out.
  mServer.Serve("/api", Reply::Body("ok"));
  HTTPRequest request(mServer.url("/api"));
  request.setMethod(static_cast<RequestMethod>(7));
  request.send();
  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.statusCode(), 400);
  EXPECT_EQ(mServer.RequestCount("/api"), 0);
}

TEST_F(HTTPRequestTest, ReportsProgressOnTheDeliveringThread) {
  const std::string body(100000, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"announced length", Reply::Body(body), body.size()},
      {"chunked", Reply::Chunked(body, 4096), kNoLength},
      {"empty", Reply::Body(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mServer.Serve("/progress", c.reply);
    HTTPRequest request(mServer.url("/progress"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    bool on_caller_thread = false;
    const std::thread::id caller = std::this_thread::get_id();
    request.setProgressCallback([&](std::uint64_t received, std::uint64_t expected) {
      reports.emplace_back(received, expected);
      on_caller_thread = on_caller_thread || std::this_thread::get_id() == caller;
    });
    request.send();
    EXPECT_EQ(request.state(), RequestState::Done);
    EXPECT_EQ(request.statusCode(), 200);
    EXPECT_EQ(request.defaultOutput().str(), c.reply.body);
    EXPECT_FALSE(on_caller_thread);
    if (c.expected == 0) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_FALSE(reports.empty());
    std::uint64_t previous = 0;
    for (const auto& [received, expected] : reports) {
      EXPECT_EQ(expected, c.expected);
      EXPECT_GT(received, previous);
      previous = received;
    }
    EXPECT_EQ(reports.back().first, body.size());
  }
}

TEST_F(HTTPRequestTest, ErrorStatusDeliversItsBodyAndEndsDone) {
  const std::pair<int, const char*> cases[] = {{404, "no such file"}, {500, "server broke"}};
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(status);
    mServer.Serve("/missing", Reply::Body(body, status));
    HTTPRequest request(mServer.url("/missing"));
    request.setNumberOfDownloadTries(3);
    request.send();
    EXPECT_EQ(request.state(), RequestState::Done);
    EXPECT_EQ(request.statusCode(), status);
    EXPECT_EQ(request.defaultOutput().str(), body);
    EXPECT_EQ(request.triesMade(), 1);  // a status is an answer, not a failure
  }
}

TEST_F(HTTPRequestTest, FollowsRedirectToHttps) {
  mServer.Serve("/old", Reply::Redirect(mServer.url("/new"), 301));
  mServer.Serve("/new", Reply::Body("moved here"));
  HTTPRequest request(mServer.url("/old"));
  request.send();
  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.statusCode(), 200);
  EXPECT_EQ(request.defaultOutput().str(), "moved here");
  EXPECT_EQ(mServer.RequestCount("/new"), 1);
}

TEST_F(HTTPRequestTest, DroppedConnectionFailsAndRetriesDeliverAgain) {
  mServer.Serve("/cut", Reply::DropAfter("abcdefgh", 3));
  HTTPRequest request(mServer.url("/cut"));
  request.setNumberOfDownloadTries(2);
  request.send();
  EXPECT_EQ(request.state(), RequestState::Failed);
  EXPECT_EQ(request.statusCode(), -100);
  EXPECT_EQ(request.triesMade(), 2);
  // What a failed attempt delivered stays; the retry starts from byte 0.
  EXPECT_EQ(request.defaultOutput().str(), "abcabc");
}

TEST_F(HTTPRequestTest, StallingServerTimesOutEveryTry) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"before the response", Reply::StallFirst(milliseconds(10000), "late")},
      {"inside the body", Reply::StallAfter(std::string(1000, 'x'), 10, milliseconds(10000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mServer.Serve("/stall", c.reply);
    const int before = mServer.RequestCount("/stall");
    HTTPRequest request(mServer.url("/stall"));
    request.setTimeOut(300);
    request.setNumberOfDownloadTries(3);
    request.send();
    EXPECT_EQ(request.state(), RequestState::Failed);
    EXPECT_EQ(request.statusCode(), -100);
    EXPECT_EQ(request.triesMade(), 3);
    EXPECT_EQ(mServer.RequestCount("/stall") - before, 3);
  }
}

TEST_F(HTTPRequestTest, TimeOutCountsFromTheLastBytes) {
  // Longer in total than the time-out, but never silent for that long.
  const std::string body(8 * 100, 'z');
  mServer.Serve("/trickle", Reply::Chunked(body, 100, milliseconds(100)));
  HTTPRequest request(mServer.url("/trickle"));
  request.setTimeOut(600);
  request.send();
  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.defaultOutput().str(), body);
}

// Refuses every byte, as a full disk would.
class RefusingBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(HTTPRequestTest, FailedStreamDoesNotFailTheRequest) {
  mServer.Serve("/file", Reply::Chunked(std::string(5000, 'q'), 1000));
  for (bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "stream throws" : "stream fails quietly");
    RefusingBuffer buffer;
    std::ostream output(&buffer);
    if (throwing) output.exceptions(std::ios::badbit);
    HTTPRequest request(mServer.url("/file"));
    request.setOutputStream(output);
    int reports = 0;
    request.setProgressCallback([&](std::uint64_t, std::uint64_t) { ++reports; });
    request.send();
    EXPECT_EQ(request.state(), RequestState::Done);
    EXPECT_EQ(request.statusCode(), 200);
    EXPECT_TRUE(output.bad());
    EXPECT_GT(reports, 0);  // the chunks are still offered
  }
}

TEST_F(HTTPRequestTest, NoTriesMakesNoAttempt) {
  mServer.Serve("/file", Reply::Body("unused"));
  HTTPRequest request(mServer.url("/file"));
  request.setNumberOfDownloadTries(0);
  request.send();
  EXPECT_EQ(request.state(), RequestState::InProgress);
  EXPECT_EQ(request.triesMade(), 0);
  EXPECT_EQ(mServer.RequestCount("/file"), 0);
}

TEST_F(HTTPRequestTest, AbortFromAnotherThreadEndsAbortedWithoutRetry) {
  mServer.Serve("/slow", Reply::StallAfter(std::string(1000, 'x'), 100, milliseconds(20000)));
  HTTPRequest request(mServer.url("/slow"));
  request.setNumberOfDownloadTries(3);
  std::promise<void> first_bytes;
  std::atomic<bool> signalled{false};
  request.setProgressCallback([&](std::uint64_t, std::uint64_t) {
    if (!signalled.exchange(true)) first_bytes.set_value();
  });
  std::thread aborter([&] {
    first_bytes.get_future().wait();
    request.abort();
  });
  request.send();
  aborter.join();
  EXPECT_EQ(request.state(), RequestState::Aborted);
  EXPECT_EQ(request.statusCode(), -100);
  EXPECT_EQ(request.triesMade(), 1);
  const std::string delivered = request.defaultOutput().str();
  EXPECT_FALSE(delivered.empty());
  EXPECT_EQ(delivered, std::string(delivered.size(), 'x'));
  EXPECT_LE(delivered.size(), 100u);
  EXPECT_EQ(mServer.RequestCount("/slow"), 1);
}

TEST_F(HTTPRequestTest, AbortFromTheProgressCallback) {
  mServer.Serve("/slow", Reply::StallAfter(std::string(1000, 'x'), 100, milliseconds(20000)));
  HTTPRequest request(mServer.url("/slow"));
  request.setNumberOfDownloadTries(2);
  request.setProgressCallback([&](std::uint64_t, std::uint64_t) { request.abort(); });
  request.send();
  EXPECT_EQ(request.state(), RequestState::Aborted);
  EXPECT_EQ(request.triesMade(), 1);
}

TEST_F(HTTPRequestTest, AbortWithoutRunningAttemptDoesNothing) {
  mServer.Serve("/file", Reply::Body("fine"));
  HTTPRequest request(mServer.url("/file"));
  request.abort();
  EXPECT_EQ(request.state(), RequestState::NotStarted);
  request.send();
  request.abort();
  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.statusCode(), 200);
}

TEST_F(HTTPRequestTest, RefusesEverythingButHttpsWithoutContact) {
  testing::TcpListener plain;
  mServer.Serve("/to-http", Reply::Redirect(plain.url("/file")));
  mServer.Serve("/to-file", Reply::Redirect("file:///etc/hostname"));
  const std::pair<const char*, std::string> cases[] = {
      {"http URL", plain.url("/file")},
      {"redirect to http", mServer.url("/to-http")},
      {"file URL", "file:///etc/hostname"},
      {"redirect to file", mServer.url("/to-file")},
      {"no scheme", "127.0.0.1:" + std::to_string(plain.port()) + "/file"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    HTTPRequest request(url);
    request.setNumberOfDownloadTries(2);
    request.send();
    EXPECT_EQ(request.state(), RequestState::Failed);
    EXPECT_EQ(request.statusCode(), -100);
    EXPECT_EQ(request.defaultOutput().str(), "");
  }
  EXPECT_EQ(plain.ConnectionCount(), 0);
}

// An option libcurl refuses: the https-only rule and the certificate checks
// fail the request before it connects; a tuning option only costs speed.
TEST_F(HTTPRequestTest, RefusedOptionFailsClosedBeforeConnecting) {
  struct Case {
    CURLoption option;
    const char* name;
    bool fails;
  };
  const Case cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", true},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", true},
      {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", true},
      {CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", false},
  };
  mServer.Serve("/file", Reply::Body("hello"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_option_for_testing(c.option);
    HTTPRequest request(mServer.url("/file"));
    ::testing::internal::CaptureStderr();
    request.send();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    refuse_option_for_testing(CURLOPT_LASTENTRY);
    EXPECT_NE(errors.find(std::string("libcurl refused the option ") + c.name), std::string::npos)
        << errors;
    if (c.fails) {
      EXPECT_EQ(request.state(), RequestState::Failed);
      EXPECT_EQ(request.error_text().rfind(std::string("libcurl refused the option ") + c.name, 0),
                0u)
          << request.error_text();
    } else {
      EXPECT_EQ(request.state(), RequestState::Done);
      EXPECT_EQ(request.defaultOutput().str(), "hello");
    }
  }
  // Only the request whose refused option was a tuning one reached the server.
  EXPECT_EQ(mServer.Requests().size(), 1u);
}

TEST_F(HTTPRequestTest, RefusesCertificatesItCannotVerify) {
  struct Case {
    const char* name;
    testing::ServerCertificate certificate;
  };
  const Case cases[] = {
      {"unknown authority",
       testing::UntrustedCertificateAuthority().Issue({"127.0.0.1", "localhost"})},
      {"another host", testing::TrustedCertificateAuthority().Issue({"other.invalid"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer other(c.certificate);
    other.Serve("/file", Reply::Body("must not arrive"));
    HTTPRequest request(other.url("/file"));
    request.send();
    EXPECT_EQ(request.state(), RequestState::Failed);
    EXPECT_EQ(request.defaultOutput().str(), "");
    EXPECT_EQ(other.RequestCount("/file"), 0);
  }
}

// Each failed attempt names its cause on standard error and in error_text():
// libcurl's own words for transport faults, the status for an error answer.
TEST_F(HTTPRequestTest, FailedAttemptsSayTheirCause) {
  HttpsServer untrusted(testing::UntrustedCertificateAuthority().Issue({"127.0.0.1"}));
  testing::TcpListener plain;
  mServer.Serve("/missing", Reply::Body("no", 404));
  mServer.Serve("/cut", Reply::DropAfter("abcdefgh", 3));
  const int closed_port = testing::UnusedLoopbackPort();
  struct Case {
    const char* name;
    std::string url;
    std::string shown_url;
    int tries;
    const char* cause;  // the start of the error text
  };
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port) + "/f";
  const Case cases[] = {
      {"error status", mServer.url("/missing"), mServer.url("/missing"), 3, "HTTP status 404"},
      {"unknown authority", untrusted.url("/f"), untrusted.url("/f"), 1, "SSL certificate problem"},
      {"closed port", closed, closed, 2, "Failed to connect"},
      {"no such host", "https://host.invalid/f", "https://host.invalid/f", 1,
       "Could not resolve host"},
      {"plain http", plain.url("/f"), plain.url("/f"), 1, "Protocol \"http\" not supported"},
      {"cut body", mServer.url("/cut"), mServer.url("/cut"), 2, ""},
      {"credentials", "https://player:secret@host.invalid/f", "https://***@host.invalid/f", 1,
       "Could not resolve host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest request(c.url);
    request.setNumberOfDownloadTries(c.tries);
    ::testing::internal::CaptureStderr();
    request.send();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const int attempts = c.url == mServer.url("/missing") ? 1 : c.tries;
    EXPECT_EQ(request.error_text().rfind(c.cause, 0), 0u) << request.error_text();
    EXPECT_FALSE(request.error_text().empty());
    // Each attempt has its own cause (libcurl's texts carry timings); the
    // request's error text is the last attempt's.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(err.substr(at, end - at));
    EXPECT_EQ(err.empty() || err.back() == '\n', true) << err;
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(attempts)) << err;
    for (int i = 1; i <= attempts; ++i) {
      const std::string prefix = "Request of " + c.shown_url + " failed (attempt " +
                                 std::to_string(i) + " of " + std::to_string(c.tries) + "): ";
      const std::string& line = lines[static_cast<std::size_t>(i - 1)];
      ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
      const std::string cause = c.cause;
      EXPECT_EQ(line.compare(prefix.size(), cause.size(), cause), 0) << line;
      if (i == attempts) {
        EXPECT_EQ(line.substr(prefix.size()), request.error_text());
      }
    }
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
}

// A service that keeps sending, only too slowly, ends the attempt by the
// minimum rate although it is never idle long enough for the idle limit.
TEST_F(HTTPRequestTest, TricklingBodyFailsItsMinimumRate) {
  testing::ScopedEnv bytes("TOLVARINE_MINIMUM_RATE_BYTES", "1000");
  testing::ScopedEnv seconds("TOLVARINE_MINIMUM_RATE_SECONDS", "1");
  mServer.Serve("/trickle", Reply::Chunked(std::string(100, 't'), 1, milliseconds(200)));
  HTTPRequest request(mServer.url("/trickle"));
  request.setTimeOut(10000);
  request.setNumberOfDownloadTries(2);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  request.send();
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(request.state(), RequestState::Failed);
  EXPECT_EQ(request.triesMade(), 2);
  EXPECT_EQ(request.error_text().rfind("Operation too slow", 0), 0u) << request.error_text();
  EXPECT_LT(took, std::chrono::seconds(8));
}

// The deadline covers every attempt: one that runs past it is not retried.
TEST_F(HTTPRequestTest, DeadlineEndsTheRequestWithoutRetry) {
  mServer.Serve("/slow", Reply::Chunked(std::string(100000, 's'), 1000, milliseconds(50)));
  HTTPRequest request(mServer.url("/slow"));
  request.setNumberOfDownloadTries(3);
  request.setDeadline(milliseconds(400));
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  request.send();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(request.state(), RequestState::Failed);
  EXPECT_EQ(request.triesMade(), 1);
  EXPECT_EQ(request.error_text().rfind("Operation timed out", 0), 0u) << request.error_text();
  EXPECT_NE(err.find("(attempt 1 of 3)"), std::string::npos) << err;
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(HTTPRequestTest, SuccessLeavesNoErrorText) {
  mServer.Serve("/file", Reply::Body("fine"));
  HTTPRequest request(mServer.url("/file"));
  ::testing::internal::CaptureStderr();
  request.send();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(request.state(), RequestState::Done);
  EXPECT_EQ(request.error_text(), "");
}

// Restores an environment variable when it goes.
using velkor::testing::ScopedEnv;

TEST_F(HTTPRequestTest, TakesTrustedAuthorityFromEnvironment) {
  mServer.Serve("/file", Reply::Body("trusted"));
  const std::string ca = testing::TrustedCertificateAuthority().ca_file();
  struct Case {
    const char* name;
    const char* bundle;
    const char* cert_file;
    RequestState state;
  };
  const Case cases[] = {
      {"CURL_CA_BUNDLE", ca.c_str(), nullptr, RequestState::Done},
      {"SSL_CERT_FILE", nullptr, ca.c_str(), RequestState::Done},
      {"CURL_CA_BUNDLE first", "/nonexistent/ca.pem", ca.c_str(), RequestState::Failed},
      {"system store only", nullptr, nullptr, RequestState::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv bundle("CURL_CA_BUNDLE", c.bundle);
    ScopedEnv cert_file("SSL_CERT_FILE", c.cert_file);
    HTTPRequest request(mServer.url("/file"));
    request.send();
    EXPECT_EQ(request.state(), c.state);
  }
}

TEST_F(HTTPRequestTest, ConsecutiveRequestsShareOneConnection) {
  mServer.Serve("/a", Reply::Body("first"));
  mServer.Serve("/b", Reply::Chunked("second", 2));
  mServer.Serve("/c", Reply::Body("missing", 404));
  for (const char* path : {"/a", "/b", "/c", "/a"}) {
    SCOPED_TRACE(path);
    HTTPRequest request(mServer.url(path));
    request.send();
    EXPECT_EQ(request.state(), RequestState::Done);
  }
  EXPECT_EQ(mServer.Requests().size(), 4u);
  EXPECT_EQ(mServer.ConnectionCount(), 1);
}

TEST_F(HTTPRequestTest, NewConnectionResumesTlsSession) {
  Reply closing = Reply::Body("bye");
  closing.headers.emplace_back("Connection", "close");
  mServer.Serve("/close", closing);
  mServer.Serve("/file", Reply::Body("again"));
  for (const char* path : {"/close", "/file"}) {
    SCOPED_TRACE(path);
    HTTPRequest request(mServer.url(path));
    request.send();
    ASSERT_EQ(request.state(), RequestState::Done);
  }
  std::vector<testing::RecordedRequest> seen = mServer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
  EXPECT_FALSE(seen[0].tls_session_reused);
  EXPECT_TRUE(seen[1].tls_session_reused);
}

TEST_F(HTTPRequestTest, ForkedChildOpensItsOwnConnection) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer stops a forked child that starts threads";
#endif
  mServer.Serve("/file", Reply::Body("shared"));
  auto fetch = [&] {
    HTTPRequest request(mServer.url("/file"));
    request.send();
    return request.state() == RequestState::Done && request.defaultOutput().str() == "shared";
  };
  ASSERT_TRUE(fetch());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(fetch() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fetch());
  // The child used a connection of its own, and the parent's pooled one was
  // still in step with the server afterwards.
  std::vector<testing::RecordedRequest> seen = mServer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST_F(HTTPRequestTest, ParallelRequestsOnSeveralThreads) {
  mServer.Serve("/a", Reply::Body(std::string(50000, 'a')));
  mServer.Serve("/b", Reply::Chunked(std::string(50000, 'b'), 1000));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        HTTPRequest request(mServer.url(i % 2 == 0 ? "/a" : "/b"));
        request.send();
        if (request.state() == RequestState::Done &&
            request.defaultOutput().str() == std::string(50000, i % 2 == 0 ? 'a' : 'b'))
          ++done;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done, 12);
}

}  // namespace
}  // namespace velkor::net

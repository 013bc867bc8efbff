#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::net {

class HTTPRequest;
class HTTPRequestInternal;
enum class RequestState : std::int32_t;

// What one attempt sends: the URL as given, the method name, the headers in
// the order they were first added, the body and the idle time-out.
struct PreparedRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  float timeout_seconds = 10.0f;
  std::uint64_t maximum_body_size = UINT64_MAX;
  // The end of the whole request, every attempt included; none when zero.
  std::chrono::milliseconds deadline{0};

  // Appends to an existing value of the same header, separated by ",".
  void addValue(const std::string& value, const std::string& field);
  // Replaces every earlier value of the header.
  void setValue(const std::string& value, const std::string& field);
};

// Drives the attempts of one HTTPRequest over libcurl. Each attempt runs its
// transfer on a worker thread of its own, which delivers the response, data
// and end events in that order while send() waits on the owner's condition
// variable; the worker is joined before the attempt is released. Open
// connections, TLS sessions and DNS answers are kept for the process and
// handed to one attempt at a time, so consecutive requests to one host reuse a
// connection.
class CurlRequestGlue {
 public:
  CurlRequestGlue(const std::string& url, HTTPRequestInternal& parent);
  ~CurlRequestGlue();
  CurlRequestGlue(const CurlRequestGlue&) = delete;
  CurlRequestGlue& operator=(const CurlRequestGlue&) = delete;

  void setTimeout(std::uint32_t ms);
  // Runs the attempt loop on the calling thread.
  void send();
  // From any thread: ends the running attempt as Aborted. A chunk being
  // delivered at that moment completes; nothing after it is delivered, and
  // send() returns only once the worker has stopped.
  void abort();

  PreparedRequest mRequest;

 private:
  struct Connection;

  // Connection events, on the attempt's worker thread.
  void didReceiveResponse(std::int32_t status_code, std::int64_t expected_length);
  void didReceiveData(const char* data, std::size_t size);
  void didFinishLoading();
  void didFailWithError(int error_code);
  // Records why the attempt failed and writes its standard-error line.
  static void ReportAttempt(HTTPRequest& request, RequestState ended_in,
                            const std::string& transport_error);

  // Guarded by the owner's mutex: set while an attempt runs.
  std::unique_ptr<Connection> mRestConnection;
  std::int32_t mStatusCode = 0;
  std::int64_t mTotalReadBytes = 0;
  HTTPRequestInternal& mParentRequest;
  std::int64_t mResponseSize = 0;
  // When the running request must end, from its deadline.
  std::optional<std::chrono::steady_clock::time_point> mDeadline;
};

}  // namespace velkor::net

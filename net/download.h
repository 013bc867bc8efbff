#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "failure/failure.h"
#include "filesystem/path.h"
#include "net/node.h"

namespace velkor::net {

class HTTPRequest;
class TransferEngine;

// One request joined to one node chain. Calling it sends the request, streams
// the body through the chain and then finishes the chain, or fails it when
// the request did not end Done with a status below 400. The request is tried
// up to kDownloadTries times under HTTP's rules (HTTPRequest::setHttpRetries()),
// so the chain never sees a byte of the body twice. Called (or started) once; the progress callback
// runs on the thread delivering response data while the caller is blocked.
class Download {
 public:
  // Progress in percent of the announced body length: 100 × received ÷
  // expected, neither clamped nor rounded.
  using ProgressCallback = std::function<void(double)>;

  Download(std::unique_ptr<InputNode> head, std::unique_ptr<HTTPRequest> request);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // True when the request succeeded and every node accepted the end of the
  // data. An empty callback leaves the request's own progress callback.
  bool operator()(ProgressCallback progress = nullptr);

  // The same without blocking, for many downloads at once on one engine:
  // the transfer delivers into a bounded queue and the engine's workers feed
  // the chain from it in order, so neither a slow disk nor a fast link holds
  // the network thread or fills memory. With a spool folder the transfer
  // never pauses: what does not fit in memory (within the engine's budget)
  // waits in an unnamed file in that folder, and the chain gets a body of up
  // to 4 MiB once it is complete, a larger one as it comes; without one, a
  // full queue pauses the transfer, or, for a body that comes over HTTP/2
  // (where a paused stream can hold its whole connection), the rest waits
  // the same way in the temporary folder. `done` runs once with the result
  // operator() would return, on a worker, after the chain
  // has finished or failed; the download may be destroyed from then on
  // (destroying it earlier aborts it and waits). Progress reports arrive on
  // the engine's network thread.
  void start(TransferEngine& engine, ProgressCallback progress, std::function<void(bool)> done);

  // Where start() may spool the body (a folder on the disk the chain writes
  // to, such as the staging folder); none by default.
  void setSpoolFolder(filesystem::path folder) {
    mSpoolFolder = std::move(folder);
    mSpooled = true;
  }

  // A body announced or grown beyond `bytes` ends the request at once and
  // fails the download, so a service that sends without end cannot exhaust
  // memory. No limit by default.
  void setMaximumBodySize(std::uint64_t bytes) { mMaximumBodySize = bytes; }

  // Why the call returned false, in one line for a log or a message box
  // (the request's error text, a body over the limit, data refused by the
  // chain); empty before the call and after a success.
  const std::string& error_text() const { return mErrorText; }
  velkor::failure_category error_category() const { return mFailureCategory; }

  HTTPRequest& request() { return *mRequest; }
  const HTTPRequest& request() const { return *mRequest; }

 private:
  struct Pipe;

  void install_progress(ProgressCallback progress);
  // After the request's end: finishes or fails the chain, with the messages.
  bool conclude();
  void drain();

  // Destroyed in reverse: the request and the queue first, then the stream,
  // then the chain.
  std::unique_ptr<InputNode> mHead;
  std::ostream mStream;
  std::unique_ptr<HTTPRequest> mRequest;
  std::unique_ptr<Pipe> mPipe;  // for start()
  TransferEngine* mEngine = nullptr;
  std::uint64_t mMaximumBodySize = UINT64_MAX;
  filesystem::path mSpoolFolder;
  bool mSpooled = false;
  bool mBodyTooLarge = false;  // set on the worker thread, read after send()
  std::string mErrorText;
  velkor::failure_category mFailureCategory = velkor::failure_category::connection;
};

// Attempts of one download, the first included.
inline constexpr int kDownloadTries = 3;

// The largest manifest (release or component) kept in memory.
inline constexpr std::uint64_t kMaximumManifestSize = 64ull << 20;

// InputNode → [CheckSHA1 when `sha1` is not empty] → SaveToFile(target).
std::unique_ptr<Download> make_download_file(const std::string& url, const std::string& sha1,
                                             const filesystem::path& target);

// InputNode → [CheckSHA1 when `sha1` is not empty] → SaveToBuffer(buffer),
// for bodies of at most kMaximumManifestSize bytes.
std::unique_ptr<Download> make_download_buf(const std::string& url, const std::string& sha1,
                                            std::shared_ptr<std::string> buffer);

}  // namespace velkor::net

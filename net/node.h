#pragma once

#include <cstdint>
#include <ios>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "filesystem/path.h"

namespace velkor::filesystem {
class base_filesystem;
}  // namespace velkor::filesystem

namespace velkor::net {

// One step of a download's processing chain. Every chunk of a response body
// enters the top node through `write` and flows down; each node owns the
// rest of the chain below it. A chain receives any number of writes, then
// exactly one `finish()` or `fail()` on its top node, and is not reused.
// Writes, finish and fail come one at a time, in order, possibly from
// different threads in turn (the network thread or a worker, and the thread
// running the download); they never overlap, so there is no lock.
// Problems are reported as false results and one flushed standard-error
// line each.
class Node {
 public:
  explicit Node(std::unique_ptr<Node> next = nullptr);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Offers every node the end of the data, top-down, stopping at the first
  // refusal; after a refusal every node of the chain gets one
  // `fail_internal()`, the last node first. True when all accepted.
  bool finish();
  // Fails the chain below first, then this node.
  void fail();

  // Processes one chunk; the default passes it on unchanged (true without a
  // next node). `data` is only valid during the call. False when the node
  // cannot process it.
  virtual bool write(std::string_view data);
  virtual std::string describe() const;

 protected:
  virtual void fail_internal();
  virtual bool finish_internal();

  Node* next() const { return mNext.get(); }

 private:
  std::unique_ptr<Node> mNext;
};

// The head of every chain: an unbuffered stream buffer, so an output stream
// over it hands each bulk write straight to the chain without a copy. A
// refused chunk makes the stream fail and drop the rest of the body.
// Single-character puts are not supported and fail the stream.
class InputNode : public Node, public std::streambuf {
 public:
  explicit InputNode(std::unique_ptr<Node> next);

  std::string describe() const override;

 protected:
  void fail_internal() override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
};

// Makers of the node kinds. Each takes ownership of `next`.

// Passes chunks on unchanged; refuses at finish when the SHA-1 of what went
// through is not `expected` (40 lowercase hexadecimal digits, compared as
// text).
std::unique_ptr<Node> makeCheckSHA1(const std::string& expected, std::unique_ptr<Node> next);

// The same over SHA-256: `expected` is 64 lowercase hexadecimal digits.
std::unique_ptr<Node> makeCheckSHA256(const std::string& expected, std::unique_ptr<Node> next);

// Passes chunks on unchanged while their total stays at most `maximum`
// bytes; refuses the chunk that would pass it, everything after it, and the
// finish.
std::unique_ptr<Node> makeLimitSize(std::uint64_t maximum, std::unique_ptr<Node> next);

// Decodes the LZMA-alone format and passes the decoded bytes on in pieces
// of at most 65536 bytes. Refuses at finish when the 13-byte header never
// completed. With `maximum_output`, the size of what the stream may decode
// to, a header announcing more is refused and the decoder's dictionary is
// cut to max(maximum_output, 4096) bytes: a decoder never looks back further
// than its output, so a header cannot reserve more memory than the file
// needs. Enforcing `maximum_output` on the output itself is makeLimitSize's.
std::unique_ptr<Node> makeUnLZMAAlone(std::unique_ptr<Node> next,
                                      std::uint64_t maximum_output = UINT64_MAX);

// Ends a chain: appends every chunk to `*buffer`, and empties it when the
// chain fails. With `maximum`, the buffer never holds more than that: room
// for it is reserved once the body passes 1 MiB (unwritten pages cost no
// memory, and there is no copy on growth), bytes past it are dropped and the
// finish is refused, so an endless body costs about `maximum`.
std::unique_ptr<Node> makeSaveToBuffer(std::shared_ptr<std::string> buffer,
                                       std::uint64_t maximum = UINT64_MAX);

// Ends a chain: writes the chunks into a new file without a name in the
// folder of `target` (base_filesystem::create_unnamed_beside), or where the
// system cannot make one into a new temporary beside it
// (create_temporary_beside), created at the first write (or at finish when
// no write came). At finish the file takes the name `target`, replacing
// whatever was there (a link itself, never what it points to). A failed or
// dropped chain leaves nothing of its own and `target` as it was. Written
// through the POSIX filesystem, or through `fs`, which must outlive the node.
std::unique_ptr<Node> makeSaveToFile(const filesystem::path& target);
std::unique_ptr<Node> makeSaveToFile(const filesystem::path& target,
                                     const filesystem::base_filesystem& fs);

}  // namespace velkor::net

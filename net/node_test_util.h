#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/node.h"

namespace velkor::net::test {

// A chain end that keeps what reached it, piece by piece, and the order in
// which the protocol reached it.
class RecordingNode : public Node {
 public:
  struct Log {
    std::vector<std::string> events;
    std::vector<std::size_t> pieces;
    std::string data;
  };

  RecordingNode(std::string name, std::shared_ptr<Log> log, std::unique_ptr<Node> next = nullptr,
                bool accept_finish = true, bool accept_writes = true)
      : Node(std::move(next)),
        mName(std::move(name)),
        mLog(std::move(log)),
        mAcceptFinish(accept_finish),
        mAcceptWrites(accept_writes) {}

  bool write(std::string_view data) override {
    mLog->pieces.push_back(data.size());
    mLog->data.append(data);
    return mAcceptWrites && Node::write(data);
  }
  std::string describe() const override { return mName; }

 protected:
  bool finish_internal() override {
    mLog->events.push_back(mName + ".finish");
    return mAcceptFinish;
  }
  void fail_internal() override { mLog->events.push_back(mName + ".fail"); }

 private:
  std::string mName;
  std::shared_ptr<Log> mLog;
  bool mAcceptFinish;
  bool mAcceptWrites;
};

// `size` bytes of lower-case letters in a pattern that `salt` shifts, so
// that bodies of the same size differ.
inline std::string Body(std::size_t size, unsigned salt = 0) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 31 + salt) % 26);
  return body;
}

}  // namespace velkor::net::test

/*
 * Walks a chain recursively through the owned next pointers: finish descends and gives its verdict
 * on the way back, fail acts while unwinding from the last node, and InputNode turns stream output
 * into write calls.
 */
#include "net/node.h"

#include <iostream>

namespace velkor::net {

Node::Node(std::unique_ptr<Node> next) : mNext(std::move(next)) {}

Node::~Node() = default;

bool Node::finish() {
  if (finish_internal()) {
    // When a node below refused, that part of the chain has already failed itself, so only this
    // node's fail_internal() is left to run.
    if (mNext == nullptr || mNext->finish()) return true;
    fail_internal();
    return false;
  }
  std::cerr << describe() + " failed to self-finish\n" << std::flush;
  if (mNext != nullptr) mNext->fail();
  fail_internal();
  return false;
}

void Node::fail() {
  if (mNext != nullptr) mNext->fail();
  fail_internal();
}

bool Node::write(std::string_view data) { return mNext == nullptr || mNext->write(data); }

std::string Node::describe() const { return "Generic Node"; }

void Node::fail_internal() {}

bool Node::finish_internal() { return true; }

InputNode::InputNode(std::unique_ptr<Node> next) : Node(std::move(next)) {}

std::string InputNode::describe() const { return "InputNode"; }

void InputNode::fail_internal() { std::cerr << "InputNode failed\n" << std::flush; }

std::streamsize InputNode::xsputn(const char* data, std::streamsize size) {
  return write(std::string_view(data, static_cast<std::size_t>(size))) ? size : 0;
}

}  // namespace velkor::net

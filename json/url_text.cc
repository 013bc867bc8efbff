#include "json/url_text.h"

#include <algorithm>
#include <cstring>

namespace velkor::json {

void url_text::assign(std::string_view text, const url_text* neighbour) {
  const std::size_t slash = text.rfind('/');
  std::string_view head =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
  std::string_view rest = text.substr(head.size());
  std::string_view tail;
  // A digest and a short extension; else the rest is kept whole.
  if (rest.size() > sha1_text::digits && rest.size() - sha1_text::digits <= kTailRoom &&
      sha1_text(rest.substr(0, sha1_text::digits)).is_digest()) {
    tail = rest.substr(sha1_text::digits);
    rest = rest.substr(0, sha1_text::digits);
  }
  if (!head.empty()) {
    if (neighbour != nullptr && neighbour->head_ && std::string_view(*neighbour->head_) == head) {
      head_ = neighbour->head_;
    } else {
      head_ = std::make_shared<const std::string>(head);
    }
  }
  name_ = rest;
  if (!tail.empty()) std::memcpy(tail_, tail.data(), tail.size());
  tail_size_ = static_cast<unsigned char>(tail.size());
}

std::string url_text::str() const {
  std::string out;
  if (head_) out = *head_;
  if (!name_.empty()) out += name_.str();
  out.append(tail_, tail_size_);
  return out;
}

bool url_text::equals(std::string_view text) const {
  std::string_view rest = text;
  if (head_) {
    if (rest.substr(0, head_->size()) != std::string_view(*head_)) return false;
    rest.remove_prefix(head_->size());
  }
  const std::string_view tail(tail_, tail_size_);
  if (rest.size() < tail.size() || rest.substr(rest.size() - tail.size()) != tail) return false;
  rest.remove_suffix(tail.size());
  return equals_text(name_, rest);
}

}  // namespace velkor::json

#include "brevin/plan_path.h"

#include <utility>

namespace velkor::brevin {

using filesystem::path;

plan_path plan_path::of_record(const path& p) {
  plan_path result;
  result.record_ = &p;
  return result;
}

plan_path plan_path::staged(std::shared_ptr<const path> folder, const json::sha1_text& name) {
  plan_path result;
  result.owned_ = std::move(folder);
  result.name_ = &name;
  return result;
}

path plan_path::get() const {
  if (name_ != nullptr) {
    path staged = *owned_ / name_->str();
    // Held while a download runs: no spare room.
    staged.components.shrink_to_fit();
    return staged;
  }
  return *held();
}

std::string plan_path::toUnixyPath() const {
  const path* p = held();
  return p != nullptr ? p->toUnixyPath() : get().toUnixyPath();
}

// One digest's text is one component, so the staged files of one folder
// order as their digests (compare); any other text is joined as a path would
// be.
int plan_path::compare_built(const plan_path& other) const {
  if (record_ != nullptr && record_ == other.record_) return 0;
  const path* mine = held();
  const path* theirs = other.held();
  path built_mine, built_theirs;
  if (mine == nullptr) mine = &(built_mine = get());
  if (theirs == nullptr) theirs = &(built_theirs = other.get());
  return mine->compare(*theirs);
}

const path* plan_path::held() const {
  static const path empty;
  if (record_ != nullptr) return record_;
  if (name_ != nullptr) return nullptr;
  return owned_ ? owned_.get() : &empty;
}

std::ostream& operator<<(std::ostream& out, const plan_path& p) { return out << p.get(); }

}  // namespace velkor::brevin

#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "filesystem/path.h"
#include "json/digest_text.h"

namespace velkor::brevin {

// A path of an update plan, in little room: one the plan holds itself, one
// that a description the plan was computed from holds (referred to, not
// copied), or a file of the staging folder named by a digest that such a
// description holds. A plan of many thousand files would otherwise hold
// every path again, and the staging folder once per download. The referred
// path or digest must outlive the plan_path and stay unchanged.
class plan_path {
 public:
  plan_path() = default;
  plan_path(filesystem::path p)  // NOLINT: a path is a plan_path of its own
      : owned_(std::make_shared<const filesystem::path>(std::move(p))) {}

  // Refers to `p`.
  static plan_path of_record(const filesystem::path& p);
  // `folder` joined with the text of `name`; refers to `name`.
  static plan_path staged(std::shared_ptr<const filesystem::path> folder,
                          const json::sha1_text& name);

  filesystem::path get() const;
  operator filesystem::path() const { return get(); }  // NOLINT: behaves as its path
  std::string toUnixyPath() const;

  // As the paths compare (path::compare), without building them where both
  // are the same kind of reference. Plans sort and search their staged
  // files by the hundred thousand: those of one folder compare inline.
  int compare(const plan_path& other) const {
    if (name_ != nullptr && other.name_ != nullptr && owned_ == other.owned_ &&
        name_->is_digest() && other.name_->is_digest()) {
      return name_->compare(*other.name_);
    }
    return compare_built(other);
  }

 private:
  int compare_built(const plan_path& other) const;

  // The path where one is at hand (none for a staged path).
  const filesystem::path* held() const;

  // The path itself, or the staging folder of a staged path.
  std::shared_ptr<const filesystem::path> owned_;
  const filesystem::path* record_ = nullptr;
  const json::sha1_text* name_ = nullptr;
};

inline bool operator==(const plan_path& a, const plan_path& b) { return a.compare(b) == 0; }
inline bool operator!=(const plan_path& a, const plan_path& b) { return a.compare(b) != 0; }
inline bool operator<(const plan_path& a, const plan_path& b) { return a.compare(b) < 0; }
inline bool operator==(const plan_path& a, const filesystem::path& b) { return a.get() == b; }
inline bool operator==(const filesystem::path& a, const plan_path& b) { return a == b.get(); }
inline bool operator!=(const plan_path& a, const filesystem::path& b) { return a.get() != b; }
inline bool operator!=(const filesystem::path& a, const plan_path& b) { return a != b.get(); }

// As the path's stream form.
std::ostream& operator<<(std::ostream& out, const plan_path& p);

}  // namespace velkor::brevin

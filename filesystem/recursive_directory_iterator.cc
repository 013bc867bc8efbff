#include "filesystem/recursive_directory_iterator.h"

#include <deque>
#include <utility>

namespace velkor::filesystem {

void directory_entry::replace_filename(const ::velkor::filesystem::path& name) {
  path = path.parent_path() / name;
}

struct rdi_level {
  std::unique_ptr<base_directory> listing;
  directory_entry entry;
};

// Shared by all copies of an iterator. `descend` lives here rather than in
// each copy so that a copy that did not enter a folder does not enter it
// again (or try to enter the entry that replaced it).
struct rdi_todo {
  std::deque<rdi_level> levels;
  bool descend = false;
};

recursive_directory_iterator::recursive_directory_iterator(const base_filesystem& filesystem,
                                                           const path& start,
                                                           std::error_code& error)
    : filesystem_(&filesystem), error_(&error) {
  error.clear();
  enter(start);
}

recursive_directory_iterator::~recursive_directory_iterator() = default;

bool recursive_directory_iterator::operator==(const recursive_directory_iterator& other) const {
  if (ended() || other.ended()) return ended() && other.ended();
  return walk_ == other.walk_;
}

const directory_entry& recursive_directory_iterator::operator*() const {
  return walk_->levels.back().entry;
}

const directory_entry* recursive_directory_iterator::operator->() const {
  return &walk_->levels.back().entry;
}

bool recursive_directory_iterator::ended() const { return !walk_ || walk_->levels.empty(); }

void recursive_directory_iterator::end_walk() {
  // Emptied rather than only dropped, so that every copy sees the end.
  walk_->levels.clear();
  walk_.reset();
}

void recursive_directory_iterator::enter(const path& directory) {
  std::unique_ptr<base_directory> listing = filesystem_->open_directory(directory, *error_);
  if (*error_) return;
  current_ = directory;
  if (!walk_) walk_ = std::make_shared<rdi_todo>();
  // The placeholder component is replaced by the first name read.
  path placeholder = directory;
  placeholder.components.emplace_back();
  walk_->levels.push_back(
      rdi_level{std::move(listing), directory_entry{*filesystem_, placeholder}});
  if (advance_within_directory() || *error_) return;
  pop_finished_levels();
}

bool recursive_directory_iterator::advance_within_directory() {
  rdi_level& top = walk_->levels.back();
  std::string name;
  bool has_entry = top.listing->advance(*error_, name);
  if (*error_) {
    end_walk();
    return false;
  }
  if (!has_entry) return false;
  top.entry.replace_filename(path::fromAbstractPath(name));
  file_status st = filesystem_->symlink_status(top.entry.path, *error_);
  if (*error_) {
    end_walk();
    return false;
  }
  // A link to a folder reports symlink here and is not entered.
  if (st.type == file_type::directory) walk_->descend = true;
  return true;
}

// Leaves every exhausted level until one yields an entry, the walk ends, or
// an error stops it.
void recursive_directory_iterator::pop_finished_levels() {
  while (walk_ && walk_->levels.back().listing->finished()) {
    walk_->levels.pop_back();
    if (walk_->levels.empty()) {
      walk_.reset();
      return;
    }
    if (advance_within_directory() || *error_) return;
  }
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
  if (ended()) {
    walk_.reset();
    return *this;
  }
  if (walk_->descend) {
    walk_->descend = false;
    enter(walk_->levels.back().entry.path);
    return *this;
  }
  if (advance_within_directory() || *error_) return *this;
  pop_finished_levels();
  return *this;
}

}  // namespace velkor::filesystem

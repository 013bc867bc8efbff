#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace velkor::filesystem {

// One entry of a walk: its full path, the start folder's path first.
struct directory_entry {
  const base_filesystem& filesystem;
  ::velkor::filesystem::path path;

  // The parent's path joined with `name`; a `name` with a root replaces the
  // whole path.
  void replace_filename(const ::velkor::filesystem::path& name);
};

struct rdi_todo;

// Walks everything below a start folder in pre-order (a directory, then its
// contents, in the listing's order), following no symbolic link; the start
// folder itself is not yielded. A single-pass input iterator: copies share
// the walk (including whether the entry just yielded is to be entered next),
// so advancing one advances all. The default-constructed iterator is the
// end; every iterator whose walk has ended, through any copy, equals it.
//
// Failures go to the caller's error code, which must outlive the walk: check
// it after construction and after every increment. After an error the walk
// is over (the iterator is, or at its next increment becomes, the end). A
// subfolder that cannot be opened sets the error while the iterator still
// stands on that folder's entry. One thread at a time.
class recursive_directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  recursive_directory_iterator() = default;
  recursive_directory_iterator(const base_filesystem& filesystem, const path& start,
                               std::error_code& error);
  recursive_directory_iterator(const recursive_directory_iterator& other) = default;
  recursive_directory_iterator& operator=(const recursive_directory_iterator& other) = default;
  ~recursive_directory_iterator();

  const directory_entry& operator*() const;
  const directory_entry* operator->() const;
  // Does nothing on the end iterator.
  recursive_directory_iterator& operator++();

  // Iterators whose walk has ended, through any copy, equal the end.
  bool operator==(const recursive_directory_iterator& other) const;
  bool operator!=(const recursive_directory_iterator& other) const { return !(*this == other); }

 private:
  bool ended() const;
  void end_walk();
  void enter(const path& directory);
  bool advance_within_directory();
  void pop_finished_levels();

  const base_filesystem* filesystem_ = nullptr;
  std::error_code* error_ = nullptr;
  std::shared_ptr<rdi_todo> walk_;
  // The folder most recently entered.
  path current_;
};

// For range-based for: the walk from `it` to its end.
inline recursive_directory_iterator begin(const recursive_directory_iterator& it) { return it; }
inline recursive_directory_iterator end(const recursive_directory_iterator&) {
  return recursive_directory_iterator();
}

}  // namespace velkor::filesystem

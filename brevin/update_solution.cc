#include "brevin/update_solution.h"

#include <map>
#include <set>
#include <utility>

namespace velkor::brevin {

using filesystem::path;

update_operation update_operation::DeleteFile(path p) {
  update_operation op;
  op.kind = delete_file_kind;
  op.second_path = std::move(p);
  return op;
}

update_operation update_operation::Rmdir(path p) {
  update_operation op;
  op.kind = rmdir_kind;
  op.second_path = std::move(p);
  return op;
}

update_operation update_operation::Mkdir(path p) {
  update_operation op;
  op.kind = mkdir_kind;
  op.second_path = std::move(p);
  return op;
}

update_operation update_operation::CopyFile(path from, path to, std::uint32_t permissions) {
  update_operation op;
  op.kind = copy_file_kind;
  op.first_path = std::move(from);
  op.second_path = std::move(to);
  op.permissions = permissions;
  return op;
}

update_operation update_operation::Mklink(path link, path target) {
  update_operation op;
  op.kind = mklink_kind;
  op.first_path = std::move(link);
  op.second_path = std::move(target);
  return op;
}

update_operation update_operation::SetPermissions(path p, std::uint32_t permissions) {
  update_operation op;
  op.kind = set_permissions_kind;
  op.second_path = std::move(p);
  op.permissions = permissions;
  return op;
}

download_operation::download_operation(const file_entry& file, const source_entry& source,
                                       path destination)
    : compression(source.compression),
      file_sha1(file.sha1),
      download_sha1(source.sha1),
      file_sha256(file.sha256),
      download_sha256(source.sha256),
      url(source.url),
      destination(std::move(destination)),
      file_size(file.size),
      download_size(source.size) {}

namespace {

template <typename Value>
void extract_keys(const std::map<path, Value>& map, std::set<path>& keys) {
  for (const auto& entry : map) keys.insert(entry.first);
}

// Sorts every path of `first` and `second` into exactly one of the outputs.
void split_by_presence(const std::set<path>& first, const std::set<path>& second,
                       std::set<path>& only_second, std::set<path>& only_first,
                       std::set<path>& both) {
  auto a = first.begin();
  auto b = second.begin();
  while (a != first.end() || b != second.end()) {
    if (b == second.end() || (a != first.end() && *a < *b)) {
      only_first.insert(*a++);
    } else if (a == first.end() || *b < *a) {
      only_second.insert(*b++);
    } else {
      both.insert(*a);
      ++a;
      ++b;
    }
  }
}

template <typename Value>
void split_keys(const std::map<path, Value>& current, const std::map<path, Value>& wanted,
                std::set<path>& only_wanted, std::set<path>& only_current,
                std::set<path>& in_both) {
  std::set<path> current_keys;
  std::set<path> wanted_keys;
  extract_keys(current, current_keys);
  extract_keys(wanted, wanted_keys);
  split_by_presence(current_keys, wanted_keys, only_wanted, only_current, in_both);
}

std::uint32_t permissions_of(const file_entry& file) { return file.executable ? 1 : 0; }

}  // namespace

update_solution computeUpdateSolution(const path& staging_folder, const manifest& current,
                                      const manifest& wanted) {
  update_solution solution;
  if (!current.valid || !wanted.valid) {
    solution.valid = false;
    return solution;
  }

  std::set<path> to_delete;
  std::set<path> to_fetch;
  std::set<path> to_link;
  std::set<path> to_repermission;
  {
    std::set<path> in_both;
    split_keys(current.files, wanted.files, to_fetch, to_delete, in_both);
    for (const path& p : in_both) {
      const file_entry& now = current.files.at(p);
      const file_entry& then = wanted.files.at(p);
      if (now.sha1 != then.sha1) {
        to_delete.insert(p);
        to_fetch.insert(p);
      } else if (now.executable != then.executable) {
        to_repermission.insert(p);
      }
    }
  }
  {
    std::set<path> in_both;
    split_keys(current.links, wanted.links, to_link, to_delete, in_both);
    for (const path& p : in_both) {
      if (current.links.at(p).target.compare(wanted.links.at(p).target) != 0) {
        to_delete.insert(p);
        to_link.insert(p);
      }
    }
  }
  std::set<path> only_wanted_directories;
  std::set<path> only_current_directories;
  std::set<path> in_both_directories;
  split_by_presence(current.directories, wanted.directories, only_wanted_directories,
                    only_current_directories, in_both_directories);
  // Children are removed before their parents, parents created before their
  // children.
  const std::set<path, filesystem::longest_path_first> to_remove(only_current_directories.begin(),
                                                                 only_current_directories.end());
  const std::set<path, filesystem::shortest_path_first> to_create(only_wanted_directories.begin(),
                                                                  only_wanted_directories.end());

  // Every removal precedes every creation, so a path that changes type is
  // free again before it is made anew.
  auto& operations = solution.operations;
  for (const path& p : to_delete) operations.push_back(update_operation::DeleteFile(p));
  for (const path& d : to_remove) operations.push_back(update_operation::Rmdir(d));
  for (const path& d : to_create) operations.push_back(update_operation::Mkdir(d));
  for (const path& p : to_fetch) {
    const file_entry& file = wanted.files.at(p);
    const path staged = staging_folder / file.sha1;
    operations.push_back(update_operation::CopyFile(staged, p, permissions_of(file)));
    const auto sources = wanted.sources.find(file.sha1);
    if (sources != wanted.sources.end() && !sources->second.empty() &&
        sources->second.begin()->kind == source_entry::download) {
      solution.downloads.emplace_back(file, *sources->second.begin(), staged);
    }
  }
  for (const path& p : to_link) {
    operations.push_back(update_operation::Mklink(p, wanted.links.at(p).target));
  }
  for (const path& p : to_repermission) {
    operations.push_back(update_operation::SetPermissions(p, permissions_of(wanted.files.at(p))));
  }
  return solution;
}

}  // namespace velkor::brevin

#include "brevin/update_solution.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace velkor::brevin {

using filesystem::path;

update_operation update_operation::DeleteFile(plan_path p) {
  update_operation op;
  op.kind = delete_file_kind;
  op.second_path = std::move(p);
  return op;
}

update_operation update_operation::Rmdir(plan_path p) {
  update_operation op;
  op.kind = rmdir_kind;
  op.second_path = std::move(p);
  return op;
}

update_operation update_operation::Mkdir(plan_path p) {
  update_operation op;
  op.kind = mkdir_kind;
  op.second_path = std::move(p);
  return op;
}

update_operation update_operation::CopyFile(plan_path from, plan_path to,
                                            std::uint32_t permissions) {
  update_operation op;
  op.kind = copy_file_kind;
  op.first_path = std::move(from);
  op.second_path = std::move(to);
  op.permissions = permissions;
  return op;
}

update_operation update_operation::Mklink(plan_path link, plan_path target) {
  update_operation op;
  op.kind = mklink_kind;
  op.first_path = std::move(link);
  op.second_path = std::move(target);
  return op;
}

update_operation update_operation::SetPermissions(plan_path p, std::uint32_t permissions) {
  update_operation op;
  op.kind = set_permissions_kind;
  op.second_path = std::move(p);
  op.permissions = permissions;
  return op;
}

download_operation::download_operation(const file_entry& file, const source_entry& source,
                                       plan_path destination)
    : destination(std::move(destination)), file_(&file), source_(&source) {}

namespace {

// The path an element of a map or a set of paths is ordered by.
template <typename Value>
const path& key_of(const std::pair<const path, Value>& item) {
  return item.first;
}
const path& key_of(const path& p) { return p; }

}  // namespace

namespace {

// Walks two maps (or sets) ordered by path side by side, calling one of the
// three visitors for every path: only in `current`, only in `wanted`, or in
// both. Nothing is copied, so the plan of a large folder costs no second
// set of its paths.
template <typename Map, typename OnlyCurrent, typename OnlyWanted, typename Both>
void merge_by_path(const Map& current, const Map& wanted, OnlyCurrent only_current,
                   OnlyWanted only_wanted, Both both) {
  auto a = current.begin();
  auto b = wanted.begin();
  while (a != current.end() || b != wanted.end()) {
    if (b == wanted.end() || (a != current.end() && key_of(*a) < key_of(*b))) {
      only_current(*a++);
    } else if (a == current.end() || key_of(*b) < key_of(*a)) {
      only_wanted(*b++);
    } else {
      both(*a++, *b++);
    }
  }
}

std::uint32_t permissions_of(const file_entry& file) { return file.executable ? 1 : 0; }

bool path_before(const path* a, const path* b) { return *a < *b; }

// The source each file is downloaded from (the smallest of its set, if that
// is a download), or null. The files come in path order and their digests
// in no order, so looking each up walks the tree afresh and misses the cache
// at every level; for many files, the digests sorted are matched against
// the map in one walk instead.
template <typename FileItem>
std::vector<const source_entry*> download_sources(
    const std::vector<const FileItem*>& files,
    const std::map<json::sha1_text, source_set>& sources) {
  const auto usable = [](const source_set& set) -> const source_entry* {
    return !set.empty() && set.begin()->kind == source_entry::download ? &*set.begin() : nullptr;
  };
  std::vector<const source_entry*> found(files.size(), nullptr);
  if (files.size() < sources.size() / 16) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto set = sources.find(files[i]->second.sha1);
      if (set != sources.end()) found[i] = usable(set->second);
    }
    return found;
  }
  // Sorted side by side, without a visit to each file's record.
  std::vector<std::pair<json::sha1_sort_key, std::size_t>> order;
  order.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    order.emplace_back(json::sha1_sort_key(files[i]->second.sha1), i);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto set = sources.begin();
  for (const auto& [key, i] : order) {
    const json::sha1_text& sha1 = key.digest();
    while (set != sources.end() && set->first < sha1) ++set;
    if (set != sources.end() && set->first == sha1) found[i] = usable(set->second);
  }
  return found;
}

}  // namespace

update_solution computeUpdateSolution(const path& staging_folder, const manifest& current,
                                      const manifest& wanted) {
  update_solution solution;
  if (!current.valid || !wanted.valid) {
    solution.valid = false;
    return solution;
  }

  // Pointers into the two records, which outlive this call.
  using file_item = std::pair<const path, file_entry>;
  using link_item = std::pair<const path, symlink_entry>;
  std::vector<const path*> to_delete;
  std::vector<const file_item*> to_fetch;
  std::vector<const link_item*> to_link;
  std::vector<const file_item*> to_repermission;
  merge_by_path(
      current.files, wanted.files, [&](const file_item& now) { to_delete.push_back(&now.first); },
      [&](const file_item& then) { to_fetch.push_back(&then); },
      [&](const file_item& now, const file_item& then) {
        if (now.second.sha1 != then.second.sha1) {
          to_delete.push_back(&now.first);
          to_fetch.push_back(&then);
        } else if (now.second.executable != then.second.executable) {
          to_repermission.push_back(&then);
        }
      });
  merge_by_path(
      current.links, wanted.links, [&](const link_item& now) { to_delete.push_back(&now.first); },
      [&](const link_item& then) { to_link.push_back(&then); },
      [&](const link_item& now, const link_item& then) {
        if (now.second.target.compare(then.second.target) != 0) {
          to_delete.push_back(&now.first);
          to_link.push_back(&then);
        }
      });
  // Files and links both give deletions: one ordered list of distinct paths.
  std::sort(to_delete.begin(), to_delete.end(), path_before);
  to_delete.erase(std::unique(to_delete.begin(), to_delete.end(),
                              [](const path* a, const path* b) { return *a == *b; }),
                  to_delete.end());

  std::vector<const path*> to_remove;
  std::vector<const path*> to_create;
  merge_by_path(
      current.directories, wanted.directories, [&](const path& d) { to_remove.push_back(&d); },
      [&](const path& d) { to_create.push_back(&d); }, [](const path&, const path&) {});
  // Children are removed before their parents, parents created before their
  // children.
  std::sort(to_remove.begin(), to_remove.end(),
            [](const path* a, const path* b) { return filesystem::longest_path_first()(*a, *b); });
  std::sort(to_create.begin(), to_create.end(),
            [](const path* a, const path* b) { return filesystem::shortest_path_first()(*a, *b); });

  // Every removal precedes every creation, so a path that changes type is
  // free again before it is made anew.
  auto& operations = solution.operations;
  operations.reserve(to_delete.size() + to_remove.size() + to_create.size() + to_fetch.size() +
                     to_link.size() + to_repermission.size());
  const auto in_record = [](const path& p) { return plan_path::of_record(p); };
  for (const path* p : to_delete) operations.push_back(update_operation::DeleteFile(in_record(*p)));
  for (const path* d : to_remove) operations.push_back(update_operation::Rmdir(in_record(*d)));
  for (const path* d : to_create) operations.push_back(update_operation::Mkdir(in_record(*d)));
  const std::vector<const source_entry*> sources = download_sources(to_fetch, wanted.sources);
  solution.downloads.reserve(static_cast<std::size_t>(std::count_if(
      sources.begin(), sources.end(), [](const source_entry* s) { return s != nullptr; })));
  // One folder for every staged path.
  const auto staging = std::make_shared<const path>(staging_folder);
  for (std::size_t i = 0; i < to_fetch.size(); ++i) {
    const file_item* item = to_fetch[i];
    const file_entry& file = item->second;
    const plan_path staged = plan_path::staged(staging, file.sha1);
    if (sources[i] != nullptr) {
      solution.downloads.emplace_back(file, *sources[i], staged);
      solution.downloads.back().file_path = &item->first;
    }
    operations.push_back(
        update_operation::CopyFile(staged, in_record(item->first), permissions_of(file)));
  }
  for (const link_item* item : to_link) {
    operations.push_back(
        update_operation::Mklink(in_record(item->first), in_record(item->second.target)));
  }
  for (const file_item* item : to_repermission) {
    operations.push_back(
        update_operation::SetPermissions(in_record(item->first), permissions_of(item->second)));
  }
  return solution;
}

}  // namespace velkor::brevin

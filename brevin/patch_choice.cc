#include "brevin/patch_choice.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "net/zstd_patch_node.h"

namespace velkor::brevin {

using filesystem::path;

namespace {

bool is_base(const file_entry& installed, const patch_entry& patch) {
  return installed.sha1 == patch.base_sha1 && installed.size == patch.base_size;
}

}  // namespace

void choose_patches(update_solution& solution, const manifest& current, const manifest& wanted,
                    const path& target_folder) {
  if (wanted.patches.empty()) return;
  // Patches worth fetching, by download; their bases are looked up in one
  // walk of the installed files, and only those digests are kept.
  std::vector<const std::vector<patch_entry>*> offered(solution.downloads.size(), nullptr);
  std::set<json::sha1_text> bases;
  for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
    const auto found = wanted.patches.find(solution.downloads[i].file_sha1());
    if (found == wanted.patches.end()) continue;
    offered[i] = &found->second;
    for (const patch_entry& patch : found->second) bases.insert(patch.base_sha1);
  }
  if (bases.empty()) return;
  std::map<json::sha1_text, const path*> installed;  // one installed file of each base digest
  for (const auto& [p, file] : current.files) {
    if (bases.count(file.sha1) != 0) installed.emplace(file.sha1, &p);
  }

  for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
    if (offered[i] == nullptr) continue;
    download_operation& operation = solution.downloads[i];
    const patch_entry* best = nullptr;
    const path* best_base = nullptr;
    for (const patch_entry& patch : *offered[i]) {
      if (patch.size >= operation.download_size() || patch.base_size > net::kMaximumPatchBase ||
          (best != nullptr && best->size <= patch.size)) {
        continue;
      }
      // The file's own earlier content first: the usual case, and the one
      // whose pages are most likely in memory.
      const path* base = nullptr;
      if (operation.file_path != nullptr) {
        const auto same = current.files.find(*operation.file_path);
        if (same != current.files.end() && is_base(same->second, patch)) base = &same->first;
      }
      if (base == nullptr) {
        const auto other = installed.find(patch.base_sha1);
        if (other != installed.end() && is_base(current.files.at(*other->second), patch))
          base = other->second;
      }
      if (base == nullptr) continue;
      best = &patch;
      best_base = base;
    }
    if (best == nullptr) continue;
    auto choice = std::make_shared<patch_choice>();
    choice->patch = best;
    choice->base = target_folder / *best_base;
    operation.patch = std::move(choice);
  }
}

std::uint64_t fetched_size(const download_operation& operation) {
  return operation.patch ? operation.patch->patch->size : operation.download_size();
}

}  // namespace velkor::brevin

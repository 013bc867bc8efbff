// manifest::fromInspectedFolder: describes what an installed component folder
// holds, in the same record a downloaded component manifest is parsed into.

#include "brevin/folder_inspection.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "filesystem/recursive_directory_iterator.h"
#include "net/sha1.h"

namespace velkor::brevin {

using filesystem::file_type;

namespace {

// A regular file found by the walk whose digest is still to be taken.
struct pending_digest {
  file_entry* entry;
  std::string file;
};

// Reading and digesting the files is nearly all the work of an inspection,
// so it runs on a few threads once the walk is done; the walk itself, its
// order and its messages stay on the calling thread. The largest files go
// out first: one large file taken last would keep its thread busy long
// after the others ran out of work.
void digest_all(std::vector<pending_digest>& pending, const std::atomic<bool>& stop) {
  std::stable_sort(pending.begin(), pending.end(),
                   [](const pending_digest& a, const pending_digest& b) {
                     return a.entry->size > b.entry->size;
                   });
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>({cores, 8, pending.size()});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < pending.size() && !stop; i = next++)
      pending[i].entry->sha1 = net::SHA1::from_file(pending[i].file);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

manifest inspect_folder(filesystem::base_filesystem& fs, const filesystem::path& folder,
                        std::error_code& ec, std::ostream& messages,
                        const std::atomic<bool>& stop) {
  manifest result;
  std::vector<pending_digest> pending;
  const std::size_t depth = folder.components.size();
  filesystem::recursive_directory_iterator it(fs, folder, ec), end;
  for (; it != end && !stop; ++it) {
    if (ec) {
      messages << "Error while iterating:" << ec.message() << "\n" << std::flush;
      result.valid = false;
      break;
    }
    filesystem::path relative = it->path;
    relative.erase_first_n(depth);
    const filesystem::path full = folder / relative;

    std::uint64_t size = 0;
    const filesystem::file_status status = fs.symlink_status_and_size(full, size, ec);
    if (ec && status.type != file_type::regular) {
      messages << "symlink_status failed with path " << full << " error: " << ec.message() << "\n"
               << std::flush;
      result.valid = false;
      break;
    }
    if (status.type == file_type::regular) {
      if (ec) {
        messages << "file_size failed with path " << full << " error: " << ec.message() << "\n"
                 << std::flush;
        result.valid = false;
        break;
      }
      // Map nodes stay where they are, so the entry can be filled in later.
      file_entry& entry = result.files[relative];
      entry = file_entry{json::sha1_text(), status.permissions == 1, json::sha256_text(), size};
      pending.push_back(pending_digest{&entry, full.toUnixyPath()});
    } else if (status.type == file_type::symlink) {
      filesystem::path target = fs.read_symlink(full, ec);
      if (ec) {
        result.valid = false;
        break;
      }
      result.links[relative] = symlink_entry{std::move(target)};
    } else if (status.type == file_type::directory) {
      result.directories.insert(relative);
    } else {
      messages << " is something we can't handle yet\n" << std::flush;
      result.valid = false;
      break;
    }
  }
  digest_all(pending, stop);
  if (ec) {
    messages << "Failed to iterate over the " << folder << " directory: " << ec.message() << "\n"
             << std::flush;
    result.valid = false;
  } else if (stop) {
    ec = std::make_error_code(std::errc::operation_canceled);
    result.valid = false;
  }
  return result;
}

manifest manifest::fromInspectedFolder(filesystem::base_filesystem& fs,
                                       const filesystem::path& folder, std::error_code& ec) {
  const std::atomic<bool> never{false};
  return inspect_folder(fs, folder, ec, std::cerr, never);
}

background_inspection::background_inspection(filesystem::base_filesystem& fs,
                                             const filesystem::path& folder)
    : thread_(
          [this, &fs, folder] { result_ = inspect_folder(fs, folder, ec_, messages_, stop_); }) {}

background_inspection::~background_inspection() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

manifest background_inspection::take(std::error_code& ec) {
  thread_.join();
  std::cerr << messages_.str() << std::flush;
  ec = ec_;
  return std::move(result_);
}

}  // namespace velkor::brevin

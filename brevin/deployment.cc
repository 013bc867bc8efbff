#include "brevin/deployment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "platform/folder_ownership.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::brevin {
namespace {

using filesystem::file_type;
using filesystem::path;

path with_suffix(const path& folder, const char* suffix) {
  return path::fromAbstractPath(folder.toAbstractPath() + suffix);
}

bool absent(file_type type) { return type == file_type::not_found || type == file_type::none; }

// The errors with which a system or filesystem says it cannot exchange.
bool exchange_unsupported(const std::error_code& ec) {
  const int value = ec.value();
  return value == EINVAL || value == ENOSYS || value == ENOTSUP || value == EOPNOTSUPP;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Says so in the log when `what` is given: a leftover of an interrupted run.
bool remove_tree_if_there(const filesystem::base_filesystem& fs, const path& tree, const char* what,
                          filesystem::LogFile& log) {
  std::error_code ec;
  if (absent(fs.symlink_status(tree, ec).type) && !ec) return true;
  if (what != nullptr) log << "Removing " << what << " " << tree.toUnixyPath() << std::endl;
  ec.clear();
  if (fs.remove_tree(tree, ec)) return true;
  log << "Could not remove " << tree.toUnixyPath() << ": " << ec.message() << std::endl;
  return false;
}

// `folder` with a link at its place followed, links to links included: an
// absolute path whose last component may be missing (a link whose target a
// crash left parked). ELOOP for a cycle, EINVAL for a link that leads to
// no name of its own ("/", "..").
path followed(const filesystem::base_filesystem& fs, const path& folder, std::error_code& ec) {
  path current = folder;
  for (int i = 0; i < filesystem::base_filesystem::kMaxLinkExpansions; ++i) {
    if (fs.symlink_status(current, ec).type != file_type::symlink) return ec ? path() : current;
    const path target = fs.read_symlink(current, ec);
    if (ec) return path();
    const path joined =
        (target.root.empty() ? current.parent_path() / target : target).lexically_normal();
    if (joined.components.empty() || joined.components.back() == "..") {
      ec.assign(EINVAL, std::generic_category());
      return path();
    }
    path parent = fs.absolute_path(joined.parent_path(), ec);
    if (ec) return path();
    current = parent / joined.components.back();
  }
  ec.assign(ELOOP, std::generic_category());
  return path();
}

// What another user could do to `judged` (empty when nothing) and the fix.
struct ownership_problem {
  std::string problem;
  std::string fix;
};

ownership_problem judge(const path& judged) {
  const std::string name = "\"" + judged.toUnixyPath() + "\"";
  const std::string chmod = "Fix it with: chmod go-w '" + judged.toUnixyPath() + "'";
  switch (platform::judgeFolderOwnership(judged)) {
    case platform::FolderOwnership::Safe:
      return {};
    case platform::FolderOwnership::ForeignOwner:
      return {name + " belongs to another user",
              "Link to a folder of your own that nobody else can write to."};
    case platform::FolderOwnership::WritableByOthers:
      return {"other users can write to " + name, chmod};
    case platform::FolderOwnership::WritableByGroup:
      return {"the group of " + name + " holds other users, who can write to it", chmod};
    case platform::FolderOwnership::Unreadable:
      break;
  }
  return {"the owner and permissions of " + name + " cannot be read",
          "Link to a folder of your own that nobody else can write to."};
}

// Whether `name` is that of a new tree `folder_name` + ".new." + the random
// letters new_tree_of's fallback adds.
bool is_named_new_tree(const std::string& name, const std::string& folder_name) {
  const std::string head = folder_name + ".new.";
  return name.size() == head.size() + 12 && name.compare(0, head.size(), head) == 0 &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", head.size()) ==
             std::string::npos;
}

// Removes the new trees under names of their own that runs left beside
// `folder`: unfinished ones, or the old tree of a run that died after its
// switch. One that cannot be removed stays, as the plain one does.
void remove_named_new_trees(const filesystem::base_filesystem& fs, const path& folder,
                            filesystem::LogFile& log) {
  if (folder.components.empty()) return;
  const path parent = folder.parent_path();
  std::error_code ec;
  const std::unique_ptr<filesystem::base_directory> listing = fs.open_directory(parent, ec);
  std::vector<std::string> names;
  std::string name;
  while (listing->advance(ec, name)) {
    if (is_named_new_tree(name, folder.components.back())) names.push_back(name);
  }
  for (const std::string& leftover : names)
    remove_tree_if_there(fs, parent / leftover, "the leftover", log);
}

}  // namespace

bool locate_component(const filesystem::base_filesystem& fs, const path& folder,
                      component_location& location, filesystem::LogFile& log) {
  location = component_location{folder, false};
  std::error_code ec;
  if (fs.symlink_status(folder, ec).type == file_type::symlink) {
    const std::string shown = "\"" + folder.toUnixyPath() + "\"";
    const path target = followed(fs, folder, ec);
    if (ec) {
      log << "The component folder " << shown
          << " is a link that cannot be followed: " << ec.message() << std::endl;
      record_failure(
          failure_category::local_file,
          "the component folder " + shown + " is a link that cannot be followed: " + ec.message(),
          folder.toUnixyPath());
      return false;
    }
    // Whoever can change the target, or the folder that holds it and the new
    // tree beside it, could swap the content that is installed and run.
    for (const path& judged : {target, target.parent_path()}) {
      const ownership_problem found = judge(judged);
      if (found.problem.empty()) continue;
      const std::string cause =
          "it links to \"" + target.toUnixyPath() + "\", and " + found.problem;
      log << "Tolvarine will not update " << shown << ": " << cause << ". " << found.fix
          << std::endl;
      record_failure(failure_category::permission,
                     "the component folder " + shown + " is not updated: " + cause,
                     judged.toUnixyPath(), found.fix);
      return false;
    }
    const file_type type = fs.symlink_status(target, ec).type;
    if (ec || !(type == file_type::directory || absent(type))) {
      const std::string cause = "the component folder " + shown + " links to \"" +
                                target.toUnixyPath() + "\", which is not a folder";
      log << "The component folder " << shown << " links to \"" << target.toUnixyPath()
          << "\", which is not a folder." << std::endl;
      record_failure(failure_category::local_file, cause, folder.toUnixyPath());
      return false;
    }
    log << "The component folder " << shown << " links to \"" << target.toUnixyPath()
        << "\": it is updated there." << std::endl;
    location.folder = target;
  }
  if (fs.symlink_status(location.folder, ec).type != file_type::directory) return true;
  location.mount_point = fs.is_mount_root(location.folder, ec) && !ec;
  if (location.mount_point) {
    log << location.folder.toUnixyPath()
        << " is a mount point, which cannot be switched for a new tree: it is updated in place, "
           "and until the update ends it holds some files of each release."
        << std::endl;
  }
  return true;
}

path new_tree_of(const path& folder) { return with_suffix(folder, ".new"); }
path old_tree_of(const path& folder) { return with_suffix(folder, ".old"); }

bool switch_trees(const filesystem::base_filesystem& fs, const path& folder,
                  const path& replacement, path& old_tree, std::error_code& ec) {
  if (fs.exchange(folder, replacement, ec)) {
    old_tree = replacement;
    return true;
  }
  if (!exchange_unsupported(ec)) return false;
  // Without an exchange the folder is missing between the two renames; a
  // crash there leaves the old tree parked, which the next run puts back.
  old_tree = old_tree_of(folder);
  if (!fs.remove_tree(old_tree, ec) || !fs.rename(folder, old_tree, ec)) return false;
  if (fs.rename(replacement, folder, ec)) return true;
  std::error_code ignored;
  fs.rename(old_tree, folder, ignored);
  return false;
}

bool recover_interrupted_deployment(const filesystem::base_filesystem& fs, const path& given,
                                    filesystem::LogFile& log) {
  std::error_code ec;
  path folder = given;
  if (fs.symlink_status(given, ec).type == file_type::symlink) {
    // The update refuses a link that leads somewhere unsafe, with its
    // reasons; nothing is touched there meanwhile.
    folder = followed(fs, given, ec);
    if (ec || !judge(folder.parent_path()).problem.empty()) return true;
  }
  const path old_tree = old_tree_of(folder);
  const bool folder_missing = absent(fs.symlink_status(folder, ec).type) && !ec;
  if (folder_missing && fs.symlink_status(old_tree, ec).type == file_type::directory) {
    log << "Restoring " << folder.toUnixyPath() << " from " << old_tree.toUnixyPath() << std::endl;
    if (!fs.rename(old_tree, folder, ec)) {
      log << "Could not restore " << folder.toUnixyPath() << ": " << ec.message() << std::endl;
      return false;
    }
  }
  remove_tree_if_there(fs, new_tree_of(folder), "the leftover", log);
  remove_named_new_trees(fs, folder, log);
  return remove_tree_if_there(fs, old_tree, "the leftover", log);
}

namespace {

bool source_before(const update_operation* a, const update_operation* b) {
  return a->first_path < b->first_path;
}

}  // namespace

copy_sources::copy_sources(const update_solution& solution) {
  for (const update_operation& op : solution.operations) {
    if (op.kind == update_operation::copy_file_kind) sorted_.push_back(&op);
  }
  std::stable_sort(sorted_.begin(), sorted_.end(), source_before);
}

std::pair<copy_sources::const_iterator, copy_sources::const_iterator> copy_sources::readers(
    const plan_path& staged) const {
  const auto first = std::partition_point(
      sorted_.begin(), sorted_.end(),
      [&](const update_operation* op) { return op->first_path.compare(staged) < 0; });
  const auto last = std::partition_point(first, sorted_.end(), [&](const update_operation* op) {
    return op->first_path.compare(staged) == 0;
  });
  return {first, last};
}

std::size_t copy_sources::uses(const plan_path& staged) const {
  const auto range = readers(staged);
  return static_cast<std::size_t>(range.second - range.first);
}

bool enough_space_for(const filesystem::base_filesystem& fs, const update_solution& solution,
                      const manifest& current, const manifest& wanted, const path& staging_folder,
                      const path& folder, bool in_place, filesystem::LogFile& log) {
  // Sorted lists of pointers into the plan and the descriptions: for a
  // component of many thousand files, maps of their digests and paths would
  // cost more than the plan itself.
  using digest_size = std::pair<json::sha1_sort_key, std::uint64_t>;
  using staged_size_t = std::pair<const plan_path*, std::uint64_t>;
  const auto digest_before = [](const digest_size& a, const digest_size& b) {
    return a.first < b.first;
  };
  const auto path_before = [](const staged_size_t& a, const staged_size_t& b) {
    return *a.first < *b.first;
  };
  // Content digest -> size, the last file of a digest (in path order) counting.
  std::vector<digest_size> size_of;
  size_of.reserve(wanted.files.size());
  for (const auto& entry : wanted.files)
    size_of.emplace_back(json::sha1_sort_key(entry.second.sha1), entry.second.size);
  std::stable_sort(size_of.begin(), size_of.end(), digest_before);
  const auto find_size = [&](const json::sha1_text& digest, std::uint64_t& size) {
    const digest_size key{json::sha1_sort_key(digest), 0};
    const auto after = std::upper_bound(size_of.begin(), size_of.end(), key, digest_before);
    if (after == size_of.begin() || digest_before(*(after - 1), key)) return false;
    size = (after - 1)->second;
    return true;
  };
  // Staged file -> size: one file per content, the first download of it counting.
  // A patch costs the same: it decodes straight into the staged file's own
  // temporary (see make_patch_download), and its body, like any other, is
  // only spooled where memory runs short.
  std::vector<staged_size_t> staged_size;
  staged_size.reserve(solution.downloads.size());
  for (const download_operation& operation : solution.downloads) {
    std::uint64_t size = 0;
    if (find_size(operation.file_sha1(), size))
      staged_size.emplace_back(&operation.destination, size);
  }
  size_of = std::vector<digest_size>();
  std::stable_sort(staged_size.begin(), staged_size.end(), path_before);
  staged_size.erase(std::unique(staged_size.begin(), staged_size.end(),
                                [&](const staged_size_t& a, const staged_size_t& b) {
                                  return !path_before(a, b) && !path_before(b, a);
                                }),
                    staged_size.end());
  std::uint64_t staged_bytes = 0;
  for (const staged_size_t& staged : staged_size)
    staged_bytes = saturating_add(staged_bytes, staged.second);
  std::error_code ec;
  const bool shared = fs.same_filesystem(staging_folder, folder, ec) && !ec;
  // The clone costs no data; what it takes is what is written anew there.
  // The copies come sorted by staged file as the sizes are: one walk beside
  // them finds each staged file's readers and size.
  std::uint64_t folder_bytes = 0;
  const copy_sources copies(solution);
  auto sized = staged_size.begin();
  for (auto readers = copies.begin(); readers != copies.end();) {
    const plan_path& staged = (*readers)->first_path;
    auto after = readers;
    while (after != copies.end() && (*after)->first_path == staged) ++after;
    while (sized != staged_size.end() && *sized->first < staged) ++sized;
    const std::uint64_t size =
        sized != staged_size.end() && *sized->first == staged ? sized->second : 0;
    const bool moved = !in_place && shared && after - readers == 1;
    for (; readers != after; ++readers) {
      if (!moved) folder_bytes = saturating_add(folder_bytes, size);
    }
  }
  for (const update_operation& op : solution.operations) {
    if (op.kind == update_operation::set_permissions_kind && !in_place) {
      const auto file = current.files.find(op.second_path);
      if (file != current.files.end())
        folder_bytes = saturating_add(folder_bytes, file->second.size);
    }
  }
  const auto fits = [&](const path& where, std::uint64_t needed) {
    std::error_code error;
    const std::uint64_t available = fs.available_space(where, error);
    if (error || needed <= available) return true;
    log << "Not enough free space for the update: " << needed << " bytes needed, " << available
        << " available." << std::endl;
    record_failure(failure_category::disk_space,
                   "not enough free space for the update in " + where.toUnixyPath() + ": " +
                       megabytes(needed) + " needed, " + megabytes(available) + " available",
                   where.toUnixyPath(),
                   "Free at least " + megabytes(needed - available) + " on the disk of " +
                       where.toUnixyPath() + " and start again.");
    return false;
  };
  if (shared) return fits(staging_folder, saturating_add(staged_bytes, folder_bytes));
  return fits(staging_folder, staged_bytes) && fits(folder, folder_bytes);
}

// Copies of one run of consecutive CopyFile operations, [first, end) of the
// plan, on a few threads that take them a block at a time from a queue.
// Each destination is a path of its own, and a staged file that is moved is
// no other copy's source, so the copies do not meet; what they need (the
// new folders, the deletions) comes before the run in the plan and is done
// before any starts. Begun after the downloads, the whole run is queued in
// list order at once. Begun early, the first thread first makes the tree
// and applies the operations before the run (prepare), and a copy is
// queued once every download of its staged file has ended well.
class deployment::copy_run {
 public:
  using preparation = std::function<bool(copy_run&)>;

  copy_run(deployment& owner, std::size_t first, std::size_t end, std::size_t threads,
           preparation prepare = {})
      : owner_(owner),
        first_(first),
        end_(end),
        prepare_(std::move(prepare)),
        state_(end - first, waiting),
        remove_next_(first) {
    queue_.reserve(end - first);
    if (!prepare_) {
      sync::MutexLock lock(mutex_);
      tree_ = made;
      prefix_over_ = true;
      phase_ = open;
      remove_next_ = end_;
      release_all();
    }
    workers_ = threads;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(&copy_run::work, this, i == 0);
  }
  // The copies not yet begun are left undone.
  ~copy_run() {
    {
      sync::MutexLock lock(mutex_);
      stopping_ = true;
      signal_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
  }

  bool early() const { return static_cast<bool>(prepare_); }
  bool holds(std::size_t index) const { return index >= first_ && index < end_; }
  std::size_t first() const { return first_; }

  // The downloads of the plan, before any has ended: each staged file waits
  // for those that write it; one that only staged downloads name is ready.
  void expect(const std::vector<download_operation>& downloads, const std::vector<bool>& staged) {
    sync::MutexLock lock(mutex_);
    pending_.assign(static_cast<std::size_t>(owner_.uses_.end() - owner_.uses_.begin()), 0);
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      const auto readers = owner_.uses_.readers(downloads[i].destination);
      if (readers.first == readers.second) continue;
      std::uint8_t& count = pending_[readers.first - owner_.uses_.begin()];
      if (staged[i])
        count |= kStaged;
      else if ((count & kMany) != kMany)
        ++count;
    }
    for (auto group = owner_.uses_.begin(); group != owner_.uses_.end();) {
      const auto readers = owner_.uses_.readers((*group)->first_path);
      if (pending_[group - owner_.uses_.begin()] == kStaged) release(readers);
      group = readers.second;
    }
  }

  void staged_ready(const plan_path& staged) {
    const auto readers = owner_.uses_.readers(staged);
    if (readers.first == readers.second) return;
    sync::MutexLock lock(mutex_);
    if (pending_.empty()) return;
    std::uint8_t& count = pending_[readers.first - owner_.uses_.begin()];
    if ((count & kMany) == 0 || (count & kMany) == kMany) return;
    if ((--count & kMany) == 0) release(readers);
  }

  // Every download is checked: the rest goes, and staged files may move.
  void downloads_checked() {
    sync::MutexLock lock(mutex_);
    release_all();
  }

  // From the early thread: the tree is made, or could not be.
  void tree_made(bool made_it) {
    sync::MutexLock lock(mutex_);
    tree_ = made_it ? made : failed;
    done_signal_.notify_all();
  }
  // From the early thread: the operations before the run up to `count` are
  // applied; with `ec`, the next one failed and nothing more is done.
  void prefix_done(std::size_t count, const std::error_code& ec = {}, bool over = false) {
    sync::MutexLock lock(mutex_);
    prefix_done_ = count;
    prefix_error_ = ec;
    prefix_over_ = over || ec;
    done_signal_.notify_all();
  }

  bool stopping() {
    sync::MutexLock lock(mutex_);
    return stopping_;
  }

  // Waits for the threads to run out of work.
  void settle() {
    sync::MutexLock lock(mutex_);
    while (workers_ > 0) done_signal_.wait(lock);
  }

  bool wait_for_tree() {
    sync::MutexLock lock(mutex_);
    while (tree_ == unknown) done_signal_.wait(lock);
    return tree_ == made;
  }

  // The result of operation `index`, before the run, as the early thread
  // had it; false when it did not get to it, and it is to be done here.
  bool wait_for_prefix(std::size_t index, std::error_code& ec) {
    sync::MutexLock lock(mutex_);
    while (!prefix_over_ && prefix_done_ <= index) done_signal_.wait(lock);
    if (index < prefix_done_) return true;
    if (index != prefix_done_ || !prefix_error_) return false;
    ec = prefix_error_;
    return true;
  }

  // The result of copy `index`; false when no thread will get to it (the
  // early work stopped), and it is to be done here.
  bool wait_for(std::size_t index, std::error_code& ec) {
    sync::MutexLock lock(mutex_);
    std::uint8_t& state = state_[index - first_];
    while (state < done) {
      if (state != claimed && (workers_ == 0 || phase_ == closed)) {
        state = claimed;
        return false;
      }
      done_signal_.wait(lock);
    }
    const auto failure = failures_.find(index);
    if (failure != failures_.end()) ec = failure->second;
    return true;
  }

 private:
  // Neighbouring operations mostly go into one folder, and a link or a
  // rename into a folder holds that folder's lock: threads on neighbours
  // would wait for each other. On blocks of them, they mostly work in
  // folders of their own (50 000 files: the operations 0.6 s → 0.4 s).
  static constexpr std::size_t kBlock = 64;
  static constexpr std::chrono::milliseconds kPoll{5};
  // In a count of downloads still to end: some download found its file
  // already staged.
  static constexpr std::uint8_t kStaged = 0x80;
  // So many downloads of one file or more: its copies wait until every
  // download is checked.
  static constexpr std::uint8_t kMany = 0x7f;

  // From `done` on, the result is there; `kept`: the staged file the copy
  // alone read is still in the staging folder, its name to be removed.
  enum copy_state : std::uint8_t { waiting, queued, claimed, done, kept };
  enum phase_type { preparing, open, closed };
  enum tree_state { unknown, made, failed };

  // While the downloads go on, files become ready one by one, thousands a
  // second: the download step wakes a thread only each time a block of them
  // is waiting, and one thread looks for fewer every few milliseconds. A
  // wake for each file costs the download step more than the copies.
  void release(std::pair<copy_sources::const_iterator, copy_sources::const_iterator> readers)
      VELKOR_REQUIRES(mutex_) {
    const std::size_t before = queue_.size() - taken_;
    for (auto reader = readers.first; reader != readers.second; ++reader) {
      const std::size_t index = static_cast<std::size_t>(*reader - owner_.operations_.data());
      if (holds(index)) queue(index);
    }
    const std::size_t after = queue_.size() - taken_;
    if (after / kBlock > before / kBlock) signal_.notify_one();
  }

  void release_all() VELKOR_REQUIRES(mutex_) {
    for (std::size_t index = first_; index < end_; ++index) queue(index);
    all_released_ = true;
    signal_.notify_all();
  }

  void queue(std::size_t index) VELKOR_REQUIRES(mutex_) {
    std::uint8_t& state = state_[index - first_];
    if (state != waiting) return;
    state = queued;
    queue_.push_back(static_cast<std::uint32_t>(index));
  }

  void work(bool lead) {
    if (lead && prepare_) {
      const bool prepared = prepare_(*this);
      sync::MutexLock lock(mutex_);
      phase_ = prepared ? open : closed;
      signal_.notify_all();
      done_signal_.notify_all();
    }
    std::uint32_t batch[kBlock];
    for (;;) {
      std::size_t count = 0;
      bool keep_staged = false;
      bool removing = false;
      {
        sync::MutexLock lock(mutex_);
        while (!stopping_ && (phase_ == preparing ||
                              (phase_ == open && taken_ == queue_.size() && !all_released_))) {
          if (phase_ != open || polling_) {
            signal_.wait(lock);
            continue;
          }
          polling_ = true;
          signal_.wait_until(lock, std::chrono::steady_clock::now() + kPoll);
          polling_ = false;
        }
        if (stopping_ || phase_ == closed || (taken_ == queue_.size() && remove_next_ == end_)) {
          --workers_;
          done_signal_.notify_all();
          return;
        }
        // The copies first: apply() waits for them.
        removing = taken_ == queue_.size();
        if (removing) {
          // A copy still at work here leaves its staged name to the
          // staging folder's removal.
          const std::size_t block_end = std::min(end_, remove_next_ + kBlock);
          for (; remove_next_ < block_end; ++remove_next_) {
            std::uint8_t& state = state_[remove_next_ - first_];
            if (state != kept) continue;
            state = done;
            batch[count++] = static_cast<std::uint32_t>(remove_next_);
          }
        } else {
          count = std::min(kBlock, queue_.size() - taken_);
          for (std::size_t k = 0; k < count; ++k) {
            batch[k] = queue_[taken_ + k];
            state_[batch[k] - first_] = claimed;
          }
          taken_ += count;
        }
        // A staged file is the next run's until every download is checked.
        keep_staged = !all_released_;
      }
      for (std::size_t k = 0; k < count; ++k) {
        const update_operation& op = owner_.operations_[batch[k]];
        if (removing) {
          std::error_code ignored;
          // What stays behind goes with the staging folder.
          owner_.fs_.remove_impl(op.first_path, ignored);
          continue;
        }
        std::error_code ec;
        owner_.copy_into_place(op, owner_.tree_ / op.second_path, keep_staged, ec);
        sync::MutexLock lock(mutex_);
        if (ec) failures_.emplace(batch[k], ec);
        // Its one reader has its content: the staged name can go once
        // every download is checked, here rather than with the staging
        // folder, on one thread, after the last download.
        const bool keeps = !ec && keep_staged && owner_.uses_.uses(op.first_path) == 1;
        state_[batch[k] - first_] = keeps ? kept : done;
        done_signal_.notify_all();
      }
    }
  }

  deployment& owner_;
  const std::size_t first_;
  const std::size_t end_;
  const preparation prepare_;
  sync::Mutex mutex_;
  // Wakes the threads: copies queued, the run open, stopping.
  sync::CondVar signal_;
  // Wakes those who wait for a result.
  sync::CondVar done_signal_;
  bool stopping_ VELKOR_GUARDED_BY(mutex_) = false;
  phase_type phase_ VELKOR_GUARDED_BY(mutex_) = preparing;
  tree_state tree_ VELKOR_GUARDED_BY(mutex_) = unknown;
  std::size_t prefix_done_ VELKOR_GUARDED_BY(mutex_) = 0;
  std::error_code prefix_error_ VELKOR_GUARDED_BY(mutex_);
  bool prefix_over_ VELKOR_GUARDED_BY(mutex_) = false;
  bool all_released_ VELKOR_GUARDED_BY(mutex_) = false;
  std::size_t workers_ VELKOR_GUARDED_BY(mutex_) = 0;
  // One waiting thread looks for copies now and then.
  bool polling_ VELKOR_GUARDED_BY(mutex_) = false;
  std::vector<std::uint8_t> state_ VELKOR_GUARDED_BY(mutex_);
  // Per reader group of uses_ (at its first): the downloads still to end,
  // kStaged where one found its file staged.
  std::vector<std::uint8_t> pending_ VELKOR_GUARDED_BY(mutex_);
  std::vector<std::uint32_t> queue_ VELKOR_GUARDED_BY(mutex_);
  std::size_t taken_ VELKOR_GUARDED_BY(mutex_) = 0;
  // Where the removal of kept staged names has got to.
  std::size_t remove_next_ VELKOR_GUARDED_BY(mutex_);
  // Only the copies that failed: results of many thousand that did not
  // would cost a megabyte while the downloads run.
  std::map<std::size_t, std::error_code> failures_ VELKOR_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_;
};

namespace {

// Shorter runs are not worth the threads.
constexpr std::size_t kCopyRunFrom = 64;
constexpr unsigned kMostCopyThreads = 8;
constexpr unsigned kMostEarlyCopyThreads = 4;

}  // namespace

deployment::deployment(const filesystem::base_filesystem& fs, const path& folder,
                       const update_solution& solution, deployment_options options,
                       filesystem::LogFile& log)
    : fs_(fs),
      folder_(folder),
      tree_(options.in_place ? folder : new_tree_of(folder)),
      options_(std::move(options)),
      log_(log),
      uses_(solution),
      operations_(solution.operations) {}

// Before the members the copies use go.
deployment::~deployment() { run_.reset(); }

background_clone::background_clone(const filesystem::base_filesystem& fs, const path& folder)
    : fs_(fs),
      tree_(new_tree_of(folder)),
      thread_([this, folder] { cloned_ = fs_.clone_tree(folder, tree_, ec_); }) {}

background_clone::~background_clone() {
  if (thread_.joinable()) thread_.join();
  // Even a clone that failed half way made the tree, unless another run's
  // was there: clone_tree makes it exclusively, and then it is not ours.
  if (taken_ || (!cloned_ && ec_ == std::errc::file_exists)) return;
  std::error_code ignored;
  fs_.remove_tree(tree_, ignored);
}

bool background_clone::take(std::error_code& ec) {
  thread_.join();
  taken_ = true;
  ec = ec_;
  return cloned_;
}

bool deployment::make_tree(background_clone* early, std::error_code& ec) {
  if (early != nullptr) return early->take(ec);
  // The run cleared leftovers when it began; the clone must start from
  // nothing all the same, since nothing there can be trusted to match. A
  // leftover that cannot be removed (another user's, say) stays where it
  // is, and the tree gets a name of its own.
  if (!fs_.remove_tree(tree_, ec)) {
    leftover_error_ = ec;
    tree_ = with_suffix(folder_, (".new." + filesystem::random_name_suffix()).c_str());
  }
  ec.clear();
  return fs_.clone_tree(folder_, tree_, ec);
}

bool deployment::begin(background_clone* early) {
  if (options_.in_place) {
    began_ = true;
    return true;
  }
  bool made = false;
  if (run_ && run_->early()) {
    made = run_->wait_for_tree();
  } else {
    began_ = true;
    made = make_tree(early, prepare_error_);
  }
  if (leftover_error_) {
    log_ << "Could not remove the leftover " << new_tree_of(folder_).toUnixyPath() << " ("
         << leftover_error_.message() << "): the new tree is " << tree_.toUnixyPath() << std::endl;
  }
  if (made) return true;
  log_ << "Could not prepare " << tree_.toUnixyPath() << " from " << folder_.toUnixyPath() << ": "
       << prepare_error_.message() << std::endl;
  return false;
}

void deployment::begin_early(background_clone* early,
                             const std::vector<download_operation>& downloads,
                             const std::vector<bool>& staged) {
  if (options_.in_place || began_) return;
  began_ = true;
  std::size_t first = 0;
  while (first < operations_.size() && operations_[first].kind != update_operation::copy_file_kind)
    ++first;
  std::size_t end = first;
  while (end < operations_.size() && operations_[end].kind == update_operation::copy_file_kind)
    ++end;
  const std::size_t wanted = 1 + (end - first) / kCopyRunFrom;
  // Fewer than after the downloads: these share the cores with them.
  const std::size_t threads = std::min<std::size_t>(
      wanted, std::clamp(std::thread::hardware_concurrency(), 1u, kMostEarlyCopyThreads));
  run_ = std::make_unique<copy_run>(*this, first, end, threads, [this, early](copy_run& run) {
    return prepare_early(run, early);
  });
  run_->expect(downloads, staged);
}

bool deployment::prepare_early(copy_run& run, background_clone* early) {
  const bool made = make_tree(early, prepare_error_);
  run.tree_made(made);
  if (!made) return false;
  // In list order, stopping at the first failure, as apply() would: what
  // comes after a failed operation might not be where it belongs.
  for (std::size_t index = 0; index < run.first(); ++index) {
    if (run.stopping()) return false;
    const update_operation& op = operations_[index];
    std::error_code ec;
    carry_out(op, tree_, ec);
    if (ec) {
      run.prefix_done(index, ec);
      return false;
    }
    if (index + 1 == run.first() || index % kCopyRunFrom == 0) run.prefix_done(index + 1);
  }
  run.prefix_done(run.first(), {}, true);
  return true;
}

void deployment::staged_ready(const plan_path& staged) {
  if (run_ && run_->early()) run_->staged_ready(staged);
}

void deployment::downloads_checked() {
  if (run_ && run_->early()) run_->downloads_checked();
}

void deployment::settle() {
  if (run_) run_->settle();
}

bool deployment::index_of(const update_operation& op, std::size_t& index) const {
  // Only an operation of the plan itself was done ahead.
  const std::less<const update_operation*> before;
  if (operations_.empty() || before(&op, operations_.data()) ||
      !before(&op, operations_.data() + operations_.size()))
    return false;
  index = static_cast<std::size_t>(&op - operations_.data());
  return true;
}

bool deployment::done_early(const update_operation& op, std::error_code& ec) {
  std::size_t index = 0;
  if (!run_ || !run_->early() || !index_of(op, index) || index >= run_->first()) return false;
  return run_->wait_for_prefix(index, ec);
}

bool deployment::copied_ahead(const update_operation& op, std::error_code& ec) {
  std::size_t index = 0;
  if (options_.in_place || !index_of(op, index)) return false;
  if (!run_ || !run_->holds(index)) {
    run_.reset();
    std::size_t end = index;
    while (end < operations_.size() && operations_[end].kind == update_operation::copy_file_kind)
      ++end;
    if (end - index < kCopyRunFrom) return false;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostCopyThreads);
    run_ = std::make_unique<copy_run>(*this, index, end, threads);
  }
  return run_->wait_for(index, ec);
}

bool deployment::copy_into_place(const update_operation& op, const path& to, bool keep_staged,
                                 std::error_code& ec) {
  const bool executable = op.permissions == 1;
  // In place a file must reach the disk before it replaces the old one,
  // which copy_file takes care of; a new tree is flushed as a whole.
  if (!options_.in_place && uses_.uses(op.first_path) == 1) {
    if (fs_.set_executable(op.first_path, executable, ec) &&
        (keep_staged ? fs_.hard_link(op.first_path, to, ec) : move_into_place(op, to, ec)))
      return true;
    // Another filesystem, or a staged file that is not there: copy.
    ec.clear();
  }
  return fs_.copy_file(op.first_path, to, executable, ec);
}

bool deployment::move_into_place(const update_operation& op, const path& to, std::error_code& ec) {
  // A new link and the removal of the staged name, rather than a rename:
  // the system takes one lock for all renames between two folders, so
  // renames from the staging folder wait for each other, where links into
  // the tree's many folders do not. A destination that is there already (or
  // a filesystem without links) takes the rename, which replaces it.
  if (fs_.hard_link(op.first_path, to, ec)) {
    std::error_code ignored;
    // What stays behind goes with the staging folder.
    fs_.remove_impl(op.first_path, ignored);
    return true;
  }
  return fs_.rename(op.first_path, to, ec);
}

bool deployment::set_mode(const path& file, bool executable, std::error_code& ec) {
  const filesystem::file_status status = fs_.symlink_status(file, ec);
  if (ec) return false;
  const bool wrong = status.type == file_type::regular && (status.permissions == 1) != executable;
  // A mode belongs to the inode: one still shared with the old tree, or in
  // place with a file the player linked from elsewhere, gets a copy of its
  // own first, so nothing outside the folder changes.
  if (wrong && fs_.hard_link_count(file, ec) > 1) return fs_.copy_file(file, file, executable, ec);
  if (ec) return false;
  return fs_.set_executable(file, executable, ec);
}

void deployment::apply(const update_operation& op, std::error_code& ec) {
  const bool executable = op.permissions == 1;
  const std::string shown = (folder_ / op.second_path).toUnixyPath();
  switch (op.kind) {
    case update_operation::copy_file_kind:
      log_ << "CopyFile(" << op.first_path.toUnixyPath() << ", " << shown
           << (executable ? ", executable" : "") << ")" << std::endl;
      if (!copied_ahead(op, ec)) copy_into_place(op, tree_ / op.second_path, false, ec);
      return;
    case update_operation::delete_file_kind:
      log_ << "DeleteFile(" << shown << ")" << std::endl;
      break;
    case update_operation::mklink_kind:
      log_ << "Mklink(" << (folder_ / op.first_path).toUnixyPath() << ", "
           << op.second_path.toUnixyPath() << ")" << std::endl;
      break;
    case update_operation::mkdir_kind:
      log_ << "Mkdir(" << shown << ")" << std::endl;
      break;
    case update_operation::rmdir_kind:
      log_ << "Rmdir(" << shown << ")" << std::endl;
      break;
    case update_operation::set_permissions_kind:
      log_ << "SetPermissions(" << shown << ", " << (executable ? "executable" : "not executable")
           << ")" << std::endl;
      break;
    default:
      return;
  }
  if (!done_early(op, ec)) carry_out(op, tree_, ec);
}

void deployment::carry_out(const update_operation& op, const path& root, std::error_code& ec) {
  const path at = root / op.second_path;
  switch (op.kind) {
    case update_operation::delete_file_kind:
      fs_.remove(at, ec);
      break;
    case update_operation::mklink_kind:
      fs_.symlink(root / op.first_path, op.second_path, ec);
      break;
    case update_operation::mkdir_kind:
      fs_.mkdir(at, ec);
      break;
    case update_operation::rmdir_kind:
      fs_.rmdir(at, ec);
      break;
    case update_operation::set_permissions_kind:
      set_mode(at, op.permissions == 1, ec);
      break;
    default:
      break;
  }
}

bool deployment::finish() {
  run_.reset();
  std::error_code ec;
  // Before anyone can find this content installed, it is on the storage
  // device: in place before the hook records it (a ".version"); a new tree
  // as a whole, what the hook added included, before it is switched in.
  const auto flush = [&](const path& tree) {
    ec.clear();
    if (fs_.sync_filesystem(tree, ec)) return true;
    log_ << "Could not flush " << tree.toUnixyPath() << " to disk: " << ec.message() << std::endl;
    return false;
  };
  if (options_.in_place) {
    return flush(tree_) && (!options_.before_switch || options_.before_switch(tree_));
  }
  if (options_.before_switch && !options_.before_switch(tree_)) return false;
  if (!flush(tree_)) return false;
  path old_tree;
  if (!switch_trees(fs_, folder_, tree_, old_tree, ec)) {
    // A mount point the look before the plan did not see (a kernel that
    // does not tell a bind mount of its own filesystem).
    if (ec.value() == EBUSY || ec.value() == EXDEV) return update_in_place_from_tree(ec);
    log_ << "Could not put " << tree_.toUnixyPath() << " in place of " << folder_.toUnixyPath()
         << ": " << ec.message() << std::endl;
    return false;
  }
  // The switch itself, a change of the parent folder, on the device too.
  if (!flush(folder_)) return false;
  // The old release is no longer anyone's; a failure here only costs space
  // until the next run.
  remove_tree_if_there(fs_, old_tree, nullptr, log_);
  return true;
}

bool deployment::update_in_place_from_tree(const std::error_code& refusal) {
  const path built = tree_;
  log_ << folder_.toUnixyPath() << " cannot be switched for a new tree (" << refusal.message()
       << "): it is updated in place from " << built.toUnixyPath()
       << ", and until that ends it holds some files of each release." << std::endl;
  for (const update_operation& op : operations_) {
    std::error_code ec;
    const path at = folder_ / op.second_path;
    if (op.kind == update_operation::copy_file_kind)
      fs_.copy_file(built / op.second_path, at, op.permissions == 1, ec);
    else
      carry_out(op, folder_, ec);
    if (!ec) continue;
    log_ << "Update failed for: " << op.second_path.toUnixyPath() << ", Error: " << ec.message()
         << std::endl;
    record_failure(category_of(ec),
                   "could not update " + at.toUnixyPath() + " in place: " + ec.message(),
                   at.toUnixyPath());
    return false;
  }
  std::error_code ec;
  if (!fs_.sync_filesystem(folder_, ec)) {
    log_ << "Could not flush " << folder_.toUnixyPath() << " to disk: " << ec.message()
         << std::endl;
    return false;
  }
  if (options_.before_switch && !options_.before_switch(folder_)) return false;
  remove_tree_if_there(fs_, built, nullptr, log_);
  return true;
}

void deployment::abandon() {
  // Nothing more goes into the tree once it is to be removed.
  run_.reset();
  if (options_.in_place || !began_) return;
  std::error_code ec;
  fs_.remove_tree(tree_, ec);
}

}  // namespace velkor::brevin

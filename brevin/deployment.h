#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brevin/manifest.h"
#include "brevin/update_solution.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::brevin {

// How an update run puts its changes in place.
struct deployment_options {
  // Changes the folder itself, one operation after the other, as when the
  // folder cannot be swapped (its parent is not ours to write, or it is a
  // mount point). A mode change still never reaches a file outside the
  // folder through a hard link.
  bool in_place = false;
  // The build trusts its releases through signatures and SHA-256: a
  // component manifest with a download that names no SHA-256 is refused.
  bool require_sha256 = false;
  // Called with the complete tree (the new one, or the folder itself in
  // place) before it is flushed and switched in; false fails the run.
  std::function<bool(const filesystem::path& tree)> before_switch;
  // The declared bytes of the downloads done so far and of all of them, as
  // they arrive, on the transfer threads, one call at a time; files found
  // already staged count in neither.
  std::function<void(std::uint64_t done, std::uint64_t total)> downloaded_bytes;
  // Called on the run's thread once every change is applied, before the
  // staging folder is removed and the new tree switched in. The run itself
  // prints nothing: the program says "OK" here.
  std::function<void()> applied;
};

// Where the content of a component folder is, and how it can be changed.
struct component_location {
  // The folder itself, or the folder a link at its place leads to: a new
  // tree is made beside that one and exchanged with it, the link kept.
  filesystem::path folder;
  // The folder is where a filesystem is mounted: it cannot be switched for
  // a new tree and is changed in place, one operation after the other.
  bool mount_point = false;
};

// Finds where `folder` is updated. A link there must lead to a folder (or to
// nothing yet) that this user or root owns and nobody else can write, held
// by a folder of the same kind, where the new tree is made: otherwise false,
// with a log line that names the folder and the fix. A mount point is said
// in the log once, here.
bool locate_component(const filesystem::base_filesystem& fs, const filesystem::path& folder,
                      component_location& location, filesystem::LogFile& log);

// `folder` + ".new": where the next release of `folder` is put together. When
// a leftover there cannot be removed (another user's), the tree is made
// under `folder` + ".new." + random letters instead.
filesystem::path new_tree_of(const filesystem::path& folder);
// `folder` + ".old": where the fallback switch parks the old release.
filesystem::path old_tree_of(const filesystem::path& folder);

// Puts `replacement` in the place of `folder`: one exchange where the
// system can, leaving the old tree at `replacement`; else two renames, the
// old tree first to old_tree_of(folder), with a moment between them where
// `folder` is missing (recover_interrupted_deployment undoes a crash there).
bool switch_trees(const filesystem::base_filesystem& fs, const filesystem::path& folder,
                  const filesystem::path& replacement, filesystem::path& old_tree,
                  std::error_code& ec);

// Cleans up after a run that died while deploying `folder` (a link there is
// followed, as locate_component does, where it leads somewhere safe): a
// folder that a fallback switch had parked gets its old tree back, and any
// unfinished new tree, one under a name of its own included, or parked old
// tree is removed. Logs what it does; false when the folder could not be
// restored or its parked old tree removed. A new tree that cannot be removed
// is left where it is: the next is made under another name.
bool recover_interrupted_deployment(const filesystem::base_filesystem& fs,
                                    const filesystem::path& folder, filesystem::LogFile& log);

// The CopyFile operations of a plan by the staged file each reads, as a
// list of pointers to them sorted by source: the plan must outlive it.
class copy_sources {
 public:
  using const_iterator = std::vector<const update_operation*>::const_iterator;
  explicit copy_sources(const update_solution& solution);
  std::size_t uses(const plan_path& staged) const;
  // The operations that read `staged`.
  std::pair<const_iterator, const_iterator> readers(const plan_path& staged) const;
  const_iterator begin() const { return sorted_.begin(); }
  const_iterator end() const { return sorted_.end(); }

 private:
  std::vector<const update_operation*> sorted_;
};

// False (with a log line) when the bytes the plan writes anew cannot fit:
// the downloads in the staging folder and, in the component, the copies
// that cannot be moves and the files whose mode change breaks a hard link.
// A filesystem that cannot tell its free space is not checked.
bool enough_space_for(const filesystem::base_filesystem& fs, const update_solution& solution,
                      const manifest& current, const manifest& wanted,
                      const filesystem::path& staging_folder, const filesystem::path& folder,
                      bool in_place, filesystem::LogFile& log);

// The clone of `folder` into new_tree_of(folder), which must not exist,
// made on a thread of its own while the run does other work, and handed to
// the deployment that goes on from it. A clone no deployment took is
// removed when it goes; the destructor waits for the thread.
class background_clone {
 public:
  background_clone(const filesystem::base_filesystem& fs, const filesystem::path& folder);
  background_clone(const background_clone&) = delete;
  background_clone& operator=(const background_clone&) = delete;
  ~background_clone();

 private:
  friend class deployment;
  // Waits for the clone; true when it is complete, else false with `ec`.
  // The tree is the caller's from then on.
  bool take(std::error_code& ec);

  const filesystem::base_filesystem& fs_;
  filesystem::path tree_;
  std::error_code ec_;
  bool cloned_ = false;
  bool taken_ = false;
  std::thread thread_;
};

// Applies a plan to one component folder: clones it into new_tree_of(folder)
// (or works in the folder itself, in place), applies each operation there
// with the same log line the folder's own path would give, then flushes the
// tree and switches it in. The old tree's inodes are never written: copies
// go to new files renamed into place, and a mode change of a file still
// shared with the old tree copies it first. A staged file used once is
// moved rather than copied where the staging folder's filesystem allows.
// Called from one thread. In a new tree, a long run of CopyFile operations
// (a plan's copies come one after the other, after its deletions and new
// folders) is carried out by a few threads at once, ahead of apply(), which
// logs each line and hands back each result in list order: one after
// another, the moves of a component of many thousand files take seconds.
// A new tree can also be begun while the downloads go on (begin_early):
// the operations before the plan's first CopyFile then run at once, and
// each copy as soon as its staged file is there, while apply() still logs
// and hands back every result in order afterwards.
// The plan must outlive the deployment.
class deployment {
 public:
  deployment(const filesystem::base_filesystem& fs, const filesystem::path& folder,
             const update_solution& solution, deployment_options options, filesystem::LogFile& log);

  // Makes the tree the operations go to, or goes on from `early`, a clone
  // of this folder (given none in place). Logs and gives false on failure.
  // After begin_early, waits for what it began and logs what it found.
  bool begin(background_clone* early = nullptr);
  // For a new tree, before the downloads of the plan: makes the tree (from
  // `early` as begin does) on a thread of its own and applies the
  // operations before the first CopyFile to it, then each copy of the run
  // of CopyFile operations that follows once every download in `downloads`
  // that writes its staged file (those not `staged`) has said so through
  // staged_ready. Nothing is logged until begin and apply; a staged file is
  // only linked, never moved, until downloads_checked. Does nothing in
  // place. A run that stops before begin must abandon the deployment.
  void begin_early(background_clone* early, const std::vector<download_operation>& downloads,
                   const std::vector<bool>& staged);
  // A download of `staged` ended with success (any thread, one at a time).
  void staged_ready(const plan_path& staged);
  // Every download ended with success: the copies still waiting (a staged
  // file no download writes included) may go, and staged files be moved.
  void downloads_checked();
  // Waits until the copy threads are done, the staged names they remove
  // included: before the staging folder goes.
  void settle();
  // Logs the operation's line, then applies it; `ec` set on failure. The
  // operations come in the order of the plan given to the constructor.
  void apply(const update_operation& op, std::error_code& ec);
  // Runs before_switch, flushes, switches, removes the old tree.
  bool finish();
  // Removes an unfinished new tree after a failure (best effort).
  void abandon();

  ~deployment();

 private:
  class copy_run;

  // The result of CopyFile `op`, from the copy run that holds it (started
  // here when none does and the run is long enough); false when it is to be
  // applied here and now.
  bool copied_ahead(const update_operation& op, std::error_code& ec);
  // `keep_staged`: a staged file used once is linked, not moved.
  bool copy_into_place(const update_operation& op, const filesystem::path& to, bool keep_staged,
                       std::error_code& ec);
  // The work of an operation other than CopyFile in the tree at `root`.
  void carry_out(const update_operation& op, const filesystem::path& root, std::error_code& ec);
  // Makes the tree, from `early` where given; no log line.
  bool make_tree(background_clone* early, std::error_code& ec);
  // On the early thread: the tree and the operations before the copies;
  // false stops the early work.
  bool prepare_early(copy_run& run, background_clone* early);
  // Where `op` is in the plan; false for an operation not of the plan.
  bool index_of(const update_operation& op, std::size_t& index) const;
  // The result of `op`, an operation before the copies, where the early
  // thread applied it (or failed to); false when it is to be done here.
  bool done_early(const update_operation& op, std::error_code& ec);
  // Moves a staged file used once to `to` in the new tree.
  bool move_into_place(const update_operation& op, const filesystem::path& to, std::error_code& ec);
  bool set_mode(const filesystem::path& file, bool executable, std::error_code& ec);
  // For a folder whose switch the system refused as it does a mount point's
  // (EBUSY, EXDEV): the plan carried out in the folder itself, its copies
  // taken from the complete new tree, which then goes. `refusal` is the
  // switch's error.
  bool update_in_place_from_tree(const std::error_code& refusal);

  const filesystem::base_filesystem& fs_;
  filesystem::path folder_;
  filesystem::path tree_;
  deployment_options options_;
  filesystem::LogFile& log_;
  copy_sources uses_;
  const std::vector<update_operation>& operations_;
  std::unique_ptr<copy_run> run_;
  bool began_ = false;
  // Set by the early thread before its copies start, read after begin.
  std::error_code leftover_error_;  // a leftover new tree that stays
  std::error_code prepare_error_;
};

}  // namespace velkor::brevin

/*
 * Gives a filesystem its fallback behaviour: primitives that refuse with ENOTSUP, and the larger
 * operations composed from them, such as copying, cloning and removing trees and resolving links.
 * Because the algorithms call the virtual primitives, an implementation that overrides those gets
 * the algorithms with them. Control follows the error code: a step that fails ends the operation
 * with its error in ec, while clean-up writes to a separate code so that the first error survives.
 * Path resolution is layered, with relative built on weakly_canonical and that on canonical.
 */
#include "filesystem/base_filesystem.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace velkor::filesystem {
namespace {

// The generic category lets these codes compare equal to std::errc conditions.
std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

void unsupported(std::error_code& ec) { ec = errnoCode(ENOTSUP); }

// The listing handed out when there is nothing to list.
class finished_directory final : public base_directory {
 public:
  // Asking for an entry here is an error, not a quiet end: EINVAL, with the name cleared so that
  // no stale entry is used.
  bool advance(std::error_code& ec, std::string& name) override {
    ec = errnoCode(EINVAL);
    name.clear();
    return false;
  }
  bool finished() const override { return true; }
};

// A type of none, the default of file_status, counts as absent too. unknown does not, so a failed
// query is not mistaken for a free path.
bool isAbsent(file_type type) { return type == file_type::none || type == file_type::not_found; }

}  // namespace

// Looks at the errno value alone, not the category. ENOTSUP and EOPNOTSUPP are one number on Linux
// but may differ elsewhere, so both are tested. clone_tree copies the file when this is true and
// gives up on any other error.
bool hard_links_refused(const std::error_code& ec) {
  const int value = ec.value();
  return value == EPERM || value == ENOTSUP || value == EOPNOTSUPP || value == EMLINK ||
         value == EXDEV || value == ENOSYS;
}

base_directory::~base_directory() = default;
base_filesystem::~base_filesystem() = default;

bool base_filesystem::exists(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

// The type is unknown and not not_found, because canonical and weakly_canonical test for not_found
// before they look at the error: they would take an unsupported query for a missing path.
file_status base_filesystem::status(const path&, std::error_code& ec) const {
  unsupported(ec);
  return {file_type::unknown, 0xffff};
}

file_status base_filesystem::symlink_status(const path&, std::error_code& ec) const {
  unsupported(ec);
  return {file_type::unknown, 0xffff};
}

// Makes two separate queries, so the entry can change between them. The status is returned even
// when the size fails; callers have to test ec before using the size.
file_status base_filesystem::symlink_status_and_size(const path& p, std::uint64_t& size,
                                                     std::error_code& ec) const {
  const file_status status = symlink_status(p, ec);
  if (!ec && status.type == file_type::regular) size = file_size(p, ec);
  return status;
}

std::uint64_t base_filesystem::file_size(const path&, std::error_code& ec) const {
  unsupported(ec);
  return static_cast<std::uint64_t>(-1);
}

path base_filesystem::read_symlink(const path&, std::error_code& ec) const {
  unsupported(ec);
  return path();
}

bool base_filesystem::is_writable(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

std::unique_ptr<base_directory> base_filesystem::open_directory(const path&,
                                                                std::error_code& ec) const {
  unsupported(ec);
  return std::make_unique<finished_directory>();
}

path base_filesystem::temp_directory_path(std::error_code& ec) const {
  unsupported(ec);
  return path();
}

path base_filesystem::getcwd(std::error_code& ec) const {
  unsupported(ec);
  return path();
}

bool base_filesystem::chdir(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

path base_filesystem::absolute_path(const path&, std::error_code& ec) const {
  unsupported(ec);
  return path();
}

bool base_filesystem::mkdir(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::rmdir(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::rename(const path&, const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::symlink(const path&, const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::set_executable(const path&, bool, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

file_handle base_filesystem::create_temporary_beside(const path&, path& temporary,
                                                     std::error_code& ec) const {
  // Emptied so that a caller cannot go on to rename or remove an older path left in the variable.
  temporary = path();
  unsupported(ec);
  return file_handle();
}

file_handle base_filesystem::open_file(const path&, const std::string&, std::error_code& ec) const {
  unsupported(ec);
  return file_handle();
}

bool base_filesystem::close_file(file_handle&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::read_file(const file_handle&, std::string& out, std::size_t,
                                std::error_code& ec) const {
  out.clear();
  unsupported(ec);
  return false;
}

bool base_filesystem::write_file(const file_handle&, std::string_view, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::remove_impl(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::copy_file(const path& from, const path& to, bool executable,
                                std::error_code& ec) const {
  // Takes the errors of clean-up steps, so that ec keeps the failure that stopped the copy.
  std::error_code scratch;
  file_handle source = open_file(from, "rb", ec);
  if (ec) return false;

  path temporary;
  file_handle target = create_temporary_beside(to, temporary, ec);
  if (ec) {
    close_file(source, scratch);
    return false;
  }

  std::string buffer;
  // Ends on a failed read, a failed write or an empty buffer, which marks the end of the file.
  // With full reads, 70000 bytes arrive as 32768, 32768 and 4464, then an empty buffer.
  while (read_file(source, buffer, 32768, ec) && !buffer.empty()) {
    if (!write_file(target, buffer, ec) || ec) break;
  }
  // A failed read or write reports false; a clean end keeps ec as it was.
  close_file(source, scratch);
  // Has to come while the target is still open, and before the rename makes it visible.
  if (!ec && executable) sync_file(target, ec);
  // Buffered bytes may fail to be written only at the close, so its error counts, unless an
  // earlier one is already in ec.
  close_file(target, ec ? scratch : ec);

  // The execute bits are set before the rename, so the file does not appear at its final name with
  // the wrong mode.
  if (!ec && set_executable(temporary, executable, ec)) rename(temporary, to, ec);

  if (ec) {
    // The temporary is ours alone (created new), so removing it by name
    // removes nothing of anyone else's.
    file_status leftover = symlink_status(temporary, scratch);
    if (!scratch && !isAbsent(leftover.type)) remove_impl(temporary, scratch);
    return false;
  }
  return true;
}

bool base_filesystem::mkdir_exclusive(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::hard_link(const path&, const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

std::uint64_t base_filesystem::hard_link_count(const path&, std::error_code& ec) const {
  unsupported(ec);
  return 0;
}

bool base_filesystem::exchange(const path&, const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::same_filesystem(const path&, const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::is_mount_root(const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

// Reports success and not ENOTSUP because copy_file syncs each executable: a refusal here would
// make those copies fail on a filesystem that does not override this.
bool base_filesystem::sync_file(const file_handle&, std::error_code& ec) const {
  ec.clear();
  return true;
}

file_handle base_filesystem::create_unnamed_beside(const path&, std::error_code& ec) const {
  unsupported(ec);
  return file_handle();
}

bool base_filesystem::name_unnamed(const file_handle&, const path&, std::error_code& ec) const {
  unsupported(ec);
  return false;
}

bool base_filesystem::start_writeback(const file_handle&, std::error_code& ec) const {
  ec.clear();
  return true;
}

bool base_filesystem::sync_filesystem(const path&, std::error_code& ec) const {
  ec.clear();
  return true;
}

// The value reads as unlimited space, so ec must be tested before it is compared with a needed
// size.
std::uint64_t base_filesystem::available_space(const path&, std::error_code& ec) const {
  ec = std::make_error_code(std::errc::not_supported);
  return UINT64_MAX;
}

// The components of p are appended as they are: ../x on a base resolved to /srv/app gives
// /srv/app/../x. If the base cannot be resolved, the result holds only the components of p,
// without a root, so test ec first.
path base_filesystem::absolute_path(const path& p, const path& base, std::error_code& ec) const {
  if (!p.root.empty()) {
    ec.clear();
    return p;
  }
  path result = absolute_path(base, ec);
  if (ec) result = path();
  result.components.insert(result.components.end(), p.components.begin(), p.components.end());
  return result;
}

bool base_filesystem::recursive_mkdir(const path& p, std::error_code& ec) const {
  path target;
  if (!p.root.empty()) {
    // Normalising works on the text alone: /a/link/../b becomes /a/b, wherever the link points.
    target = p.lexically_normal();
  } else {
    target = getcwd(ec);
    if (ec) return false;
    target = (target / p).lexically_normal();
  }

  // Walk up to the first existing ancestor, then create downwards; iterative
  // so that deep paths cannot exhaust the stack.
  std::vector<path> missing;
  path q = std::move(target);
  for (;;) {
    file_status st = status(q, ec);
    // A missing path may come back as not_found with or without ENOENT; both lead further up,
    // while other errors end the walk.
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    if (st.type == file_type::directory) {
      ec.clear();
      break;
    }
    // Something other than a directory stands in the way, and nothing can be created below it.
    if (!isAbsent(st.type)) {
      ec = errnoCode(ENOTDIR);
      return false;
    }
    // No component is left to strip, so there is no higher ancestor to try.
    if (q.components.empty()) {
      ec = errnoCode(ENOENT);
      return false;
    }
    // Taken before q is moved into the list, since the move leaves q unusable.
    path parent = q.parent_path();
    missing.push_back(std::move(q));
    q = std::move(parent);
  }
  // The list runs from deepest to highest, so it is read backwards. With only /a present, a target
  // of /a/b/c leaves /a/b/c, /a/b in the list, and /a/b is made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!mkdir(*it, ec)) return false;
  }
  ec.clear();
  return true;
}

bool base_filesystem::remove(const path& p, std::error_code& ec) const {
  // Does not follow a final link, so the link itself is removed and a dangling one is not taken
  // for absent.
  file_status st = symlink_status(p, ec);
  if (ec) return false;
  if (isAbsent(st.type)) {
    ec.clear();
    return true;
  }
  return remove_impl(p, ec);
}

// Recurses once per directory level and keeps each level's listing open meanwhile, so depth costs
// call frames and open listings. A link to a directory has the type symlink and is removed as a
// single entry.
bool base_filesystem::recursive_remove(const path& p, std::error_code& ec) const {
  file_status st = symlink_status(p, ec);
  if (ec) return false;
  if (isAbsent(st.type)) {
    ec.clear();
    return true;
  }
  if (st.type != file_type::directory) return remove_impl(p, ec);

  std::unique_ptr<base_directory> listing = open_directory(p, ec);
  if (ec) return false;
  std::string name;
  while (!listing->finished()) {
    name.clear();
    // May return false without an error at the end of the listing; has_entry then keeps the empty
    // name from being joined to p and removed.
    bool has_entry = listing->advance(ec, name);
    if (ec) return false;
    if (has_entry && !recursive_remove(p / name, ec)) return false;
  }
  // Closed before the rmdir, since some systems refuse to remove a directory that is still open.
  listing.reset();
  return rmdir(p, ec);
}

bool base_filesystem::clone_tree(const path& from, const path& to, std::error_code& ec) const {
  // Made here and now, never one that someone else put there.
  if (!mkdir_exclusive(to, ec)) return false;
  // Relative paths still to list; a stack, so depth costs no call frames.
  std::vector<path> pending{path()};
  while (!pending.empty()) {
    const path relative = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<base_directory> listing = open_directory(from / relative, ec);
    if (ec) return false;
    std::string name;
    while (listing->advance(ec, name)) {
      const path entry = relative / name;
      const path source = from / entry;
      const path copy = to / entry;
      const file_status st = symlink_status(source, ec);
      if (ec) return false;
      switch (st.type) {
        case file_type::directory:
          // Made before it is put on the stack, so a directory exists in the copy by the time its
          // entries are placed in it.
          if (!mkdir(copy, ec)) return false;
          pending.push_back(entry);
          break;
        case file_type::symlink: {
          const path target = read_symlink(source, ec);
          // The link text is carried over unchanged, so a relative link resolves from its new
          // place and an absolute one still leads to the old target.
          if (ec || !symlink(copy, target, ec)) return false;
          break;
        }
        case file_type::regular:
          // Both trees then share the file's content and mode: writing into it in place through
          // one name shows in the other tree.
          if (hard_link(source, copy, ec)) break;
          if (!hard_links_refused(ec)) return false;
          // Unknown permissions, 0xffff, are not 1, so such a file is copied as not executable.
          if (!copy_file(source, copy, st.permissions == 1, ec)) return false;
          break;
        default:
          ec = errnoCode(EINVAL);
          return false;
      }
    }
    // advance returns false for a failure as well as for the end; without this test a half-read
    // directory would pass as complete.
    if (ec) return false;
  }
  ec.clear();
  return true;
}

bool base_filesystem::remove_tree(const path& p, std::error_code& ec) const {
  return recursive_remove(p, ec);
}

path base_filesystem::canonical(const path& p, std::error_code& ec) const {
  path full = p;
  if (p.root.empty()) {
    full = absolute_path(p, ec);
    if (ec) return path();
  }

  std::error_code scratch;
  file_status st = status(full, scratch);
  // Tested before the error code, because a missing path may arrive with that code cleared.
  if (st.type == file_type::not_found) {
    ec = errnoCode(ENOENT);
    return path();
  }
  if (scratch) {
    ec = scratch;
    return path();
  }

  int expansions = 0;
  path walk;
  std::size_t i = 0;
  walk.root = full.root;
  while (i < full.components.size()) {
    const std::string& c = full.components[i];
    if (c == ".") {
      ++i;
      continue;
    }
    if (c == "..") {
      // walk holds no links at this point, so dropping its last component gives the real parent.
      // At the root there is nothing to drop, and /.. stays /.
      if (!walk.components.empty()) walk.components.pop_back();
      ++i;
      continue;
    }
    walk /= c;
    file_status link = symlink_status(walk, ec);
    if (ec) return path();
    if (link.type == file_type::not_found) {
      // Gone since the first check, or a dangling link further on.
      ec = errnoCode(ENOENT);
      return path();
    }
    if (link.type != file_type::symlink) {
      ++i;
      continue;
    }
    // Counts links over the whole path, not per component: 40 are followed and the next one gives
    // ELOOP.
    if (++expansions > kMaxLinkExpansions) {
      ec = errnoCode(ELOOP);
      return path();
    }
    path target = read_symlink(walk, ec);
    if (ec) return path();
    // Replaces the link's name by its target, taken from the link's own folder when relative, and
    // adds the components not yet walked. For /a/l/x with l pointing to ../b, next becomes
    // /a/../b/x, and the new walk ends at /b/x.
    walk.components.pop_back();
    path next = target.root.empty() ? walk / target : target;
    next.components.insert(next.components.end(),
                           full.components.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           full.components.end());
    full = std::move(next);
    walk = path();
    walk.root = full.root;
    // The target may itself contain links or dots, so the walk starts again from the root. Links
    // already replaced are gone from full and are not counted twice.
    i = 0;
  }
  ec.clear();
  return walk;
}

path base_filesystem::weakly_canonical(const path& p, std::error_code& ec) const {
  path head = p;
  std::vector<std::string> tail_reversed;
  std::error_code scratch;
  file_status st;
  // Strips components until something exists. If only /a exists, /a/x/y leaves the head /a and
  // collects y, x, which the loop below turns round into x/y.
  while (!(head.root.empty() && head.components.empty())) {
    st = status(head, scratch);
    if (st.type != file_type::not_found) break;
    if (!head.components.empty()) tail_reversed.push_back(head.components.back());
    head = head.parent_path();
  }
  // The query itself failed, so it is not known whether the head exists.
  if (st.type == file_type::unknown) {
    ec = scratch;
    return path();
  }

  path tail;
  bool has_dots = false;
  for (auto it = tail_reversed.rbegin(); it != tail_reversed.rend(); ++it) {
    tail /= *it;
    if (*it == "." || *it == "..") has_dots = true;
  }

  // Nothing of a relative p exists, or p is empty; the result is then normalised but stays
  // relative.
  if (head.root.empty() && head.components.empty()) {
    ec.clear();
    return p.lexically_normal();
  }
  path canonical_head = canonical(head, ec);
  if (ec) return path();
  if (tail.components.empty()) return canonical_head;
  path result = canonical_head / tail;
  // Dots after the existing head cannot be resolved on disk, so they are removed as text: with
  // only /a present, /a/x/../y becomes /a/y.
  return has_dots ? result.lexically_normal() : result;
}

path base_filesystem::relative(const path& p, const path& base, std::error_code& ec) const {
  ec.clear();
  path target = weakly_canonical(p, ec);
  if (ec) return p;
  path from = weakly_canonical(base, ec);
  if (ec) return p;
  if (target.root != from.root) {
    ec = errnoCode(ENOENT);
    return p;
  }
  // Compares whole components, so /a/b and /a/bc share only a. For the target /a/b/c and base
  // /a/d/e, one is common, two remain to climb, and the result is ../../b/c.
  std::size_t common = 0;
  while (common < target.components.size() && common < from.components.size() &&
         target.components[common] == from.components[common]) {
    ++common;
  }
  std::string climb;
  for (std::size_t i = common; i < from.components.size(); ++i) climb += "../";
  path result = path::fromUnixyPath(climb);
  for (std::size_t i = common; i < target.components.size(); ++i) result /= target.components[i];
  return result;
}

}  // namespace velkor::filesystem

/*
 * Turns the record file into a map, judges signed releases against it and writes it back. The
 * expected order is load(), admits(), accept(), and save() when accept() returns true. accept()
 * does not compare which sequence is higher, so calling it without admits() can lower the record.
 * Loading reports no errors: what cannot be used becomes an empty map.
 */
#include "brevin/accepted_releases.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "filesystem/posix_filesystem.h"
#include "filesystem/unique_fd.h"
#include "json/strict_reader.h"
#include "net/sha256.h"

namespace velkor::brevin {
namespace {

// The state of a few channels is a few hundred bytes; anything much larger
// was not written by us.
constexpr std::size_t kMaximumStateSize = 256 * 1024;

// On false `text` may be partly filled, so it is to be used only after true.
bool read_small_file(const std::string& name, std::string& text) {
  // O_NOFOLLOW makes the open fail when the name itself is a link.
  const filesystem::unique_fd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  // Checked on the open descriptor, so the type and size are those of the file being read, and the
  // size is bounded before memory is taken for it.
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kMaximumStateSize;
  if (ok) {
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // read() may return less than asked, so it goes on until the size seen above is reached. A 0
    // before that means the file shrank, and counts as failure.
    while (ok && done < text.size()) {
      const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  return ok;
}

}  // namespace

const char accepted_releases::kFileName[] = "accepted_releases.json";

accepted_releases accepted_releases::load(const filesystem::path& file) {
  accepted_releases state;
  std::string text;
  if (!read_small_file(file.toUnixyPath(), text)) return state;
  Json::Value root;
  std::string errors;
  if (!json::parse_strict(text, root, errors) || !root.isObject()) return state;
  try {
    for (auto it = root.begin(); it != root.end(); ++it) {
      const Json::Value& value = *it;
      // The order matters: members may be looked up only once the value is known to be an object.
      // A missing member reads as null and fails its type check, as a sequence of -1 does.
      if (!value.isObject() || !value["sequence"].isUInt64() ||
          !value["manifest_sha256"].isString() ||
          !net::is_sha256_digest(value["manifest_sha256"].asString())) {
        // One bad entry discards the good ones read before it too.
        return accepted_releases();  // not ours: start afresh
      }
      state.entries_[it.name()] =
          entry{value["sequence"].asUInt64(), value["manifest_sha256"].asString()};
    }
  } catch (const Json::Exception&) {
    return accepted_releases();
  }
  return state;
}

bool accepted_releases::is_url_key_of(const std::string& key, const std::string& path) {
  if (key.find("://") == std::string::npos) return false;
  const std::string url = key.substr(0, key.find_first_of("?#"));
  // The size test comes first because the index after it is unsigned and would wrap for a shorter
  // URL.
  return url.size() > path.size() && url[url.size() - path.size() - 1] == '/' &&
         url.compare(url.size() - path.size(), path.size(), path) == 0;
}

// The pointer leads into `entries_` and holds only until accept() erases or overwrites that entry.
const accepted_releases::entry* accepted_releases::find(const std::string& path) const {
  const auto own = entries_.find(path);
  // The path's own entry wins even over a URL-keyed one with a higher sequence.
  if (own != entries_.end()) return &own->second;
  const entry* highest = nullptr;
  for (const auto& [key, accepted] : entries_) {
    if (is_url_key_of(key, path) && (highest == nullptr || accepted.sequence > highest->sequence))
      highest = &accepted;
  }
  return highest;
}

// `reason` is written only on refusal. With sequence 5 accepted, 6 passes, 4 is refused, and 5
// passes only with the same digest.
bool accepted_releases::admits(const std::string& path, const signed_release& release,
                               std::string& reason) const {
  const entry* found = find(path);
  if (found == nullptr) return true;
  const entry& accepted = *found;
  if (release.sequence > accepted.sequence) return true;
  if (release.sequence < accepted.sequence) {
    reason = "The release manifest is older than the one already accepted (sequence " +
             std::to_string(release.sequence) + " < " + std::to_string(accepted.sequence) + ").";
    return false;
  }
  if (release.manifest_sha256 != accepted.manifest_sha256) {
    reason = "The release manifest differs from the one already accepted with the same sequence (" +
             std::to_string(release.sequence) + ").";
    return false;
  }
  return true;
}

// Expects a release that admits() has let through.
bool accepted_releases::accept(const std::string& path, const signed_release& release) {
  bool carried_over = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (is_url_key_of(it->first, path)) {
      // erase() returns the next iterator, so only the other branch steps forward.
      it = entries_.erase(it);
      carried_over = true;
    } else {
      ++it;
    }
  }
  entry& accepted = entries_[path];
  // After a carry-over the map has changed even if the release is the same, so it must still be
  // reported as something to save.
  if (!carried_over && accepted.sequence == release.sequence &&
      accepted.manifest_sha256 == release.manifest_sha256)
    return false;
  accepted = entry{release.sequence, release.manifest_sha256};
  return true;
}

namespace {

// A rename over a folder fails for ever: whatever is there that is not a
// regular file goes aside under a name of its own, kept for whoever put it
// there, never followed or removed.
bool move_aside_unless_file(const filesystem::path& file, filesystem::path& aside,
                            std::error_code& ec) {
  const std::string name = file.toUnixyPath();
  struct stat st;
  // lstat() looks at the link itself, so even a link to a regular file is moved aside.
  if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISREG(st.st_mode)) return true;
  const filesystem::path candidate =
      filesystem::path::fromUnixyPath(name + "." + filesystem::random_name_suffix());
  // RENAME_NOREPLACE makes the rename fail instead of overwriting something that already has the
  // new name.
  if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, candidate.toUnixyPath().c_str(),
                  RENAME_NOREPLACE) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  aside = candidate;
  return true;
}

}  // namespace

bool accepted_releases::save(const filesystem::path& file, std::error_code& ec,
                             filesystem::path* moved_aside) const {
  if (moved_aside != nullptr) *moved_aside = filesystem::path();
  Json::Value root(Json::objectValue);
  for (const auto& [key, accepted] : entries_) {
    root[key]["sequence"] = Json::UInt64(accepted.sequence);
    root[key]["manifest_sha256"] = accepted.manifest_sha256;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, root) + "\n";

  filesystem::path aside;
  if (!move_aside_unless_file(file, aside, ec)) return false;
  // Set before the record is written, so the caller learns of the move even when a later step
  // fails.
  if (moved_aside != nullptr) *moved_aside = aside;
  filesystem::posix_filesystem fs;
  filesystem::path partial;
  // Being in the same folder keeps the temporary on the same filesystem, which rename() needs.
  filesystem::file_handle handle = fs.create_temporary_beside(file, partial, ec);
  if (ec) return false;
  std::error_code ignored;
  // The record is this user's alone, whatever umask the start inherited.
  if (::fchmod(::fileno(handle.stream), 0600) != 0) ec.assign(errno, std::generic_category());
  // The first failure stops the chain. Syncing before the rename keeps a crash from leaving the
  // final name on a file whose text never reached the disk.
  if (ec || !fs.write_file(handle, text, ec) || !fs.sync_file(handle, ec) ||
      !fs.close_file(handle, ec) || !fs.rename(partial, file, ec)) {
    // Cleanup errors go to `ignored`, so `ec` keeps the one that made the save fail.
    fs.close_file(handle, ignored);
    fs.remove_impl(partial, ignored);
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace velkor::brevin

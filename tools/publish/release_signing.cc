/*
 * Creates Ed25519 release keys and writes the signature document that sits beside a release
 * manifest as its `.sig`. Signing checks and loads the key files, takes the sequence from the
 * previous document, stores the manifest under its digest and last renames the new document into
 * place. Nothing is kept in memory between calls: the sequence lives in the `.sig` file, so
 * removing that file restarts it at 1. check_signing_continues compares keys with the document on
 * disk, so it has to run before sign_release_manifest replaces that document.
 */
#include "tools/publish/release_signing.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "brevin/release_signature.h"
#include "failure/error_text.h"
#include "filesystem/unique_fd.h"
#include "json/strict_reader.h"
#include "net/ed25519.h"
#include "net/sha256.h"

namespace fs = std::filesystem;

namespace velkor::publish {
namespace {

// Always gives false, so a caller can report and return in one statement.
bool fail(const std::string& message) {
  std::cerr << "tolvarine-publish: " << message << std::endl;
  return false;
}

// A failed open leaves `text` as it was. An empty file succeeds with an empty text: the failed
// insertion marks `read`, not `in`.
bool read_file(const std::string& name, std::string& text) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream read;
  read << in.rdbuf();
  text = read.str();
  return static_cast<bool>(in) || in.eof();
}

// One write may take fewer bytes than asked, so the loop goes on from `done`: if 4096 of 10000
// bytes went out, the next call starts at offset 4096 with 5904 left. An empty text succeeds
// without a write.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new temporary beside `target` (never an entry that was there), on disk,
// then renamed over it: the server never serves half a document.
bool replace_atomically(const std::string& target, const std::string& text) {
  std::random_device random;
  std::string partial;
  filesystem::unique_fd fd;
  // Only a taken name is worth another random suffix. Other errors, such as a missing folder,
  // would not change with the name, so they end the loop at once.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    partial = target + ".partial-" + std::to_string(random());
    fd.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid())
    return fail("cannot create a file beside " + target + ": " + velkor::error_text(errno));
  // The umask can narrow the mode given to open, so fchmod sets it exactly: under umask 077 the
  // file would otherwise be 0600. The fsync comes before the rename so that the final name does
  // not appear ahead of its bytes after a crash.
  const bool ok =
      ::fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  // Taken before the close, which may change errno itself.
  const std::string error = velkor::error_text(errno);
  fd.reset();
  if (!ok || std::rename(partial.c_str(), target.c_str()) != 0) {
    // Removing a partial file is best effort, here and below.
    (void)std::remove(partial.c_str());
    return fail("cannot store " + target + ": " + (ok ? velkor::error_text(errno) : error));
  }
  return true;
}

// The signed description of an existing document and the ids of the keys
// that signed it. The publisher reads its own tree here, so the signature is
// not checked; the sequence, where the document belongs and the key ids are
// all it needs.
bool read_previous(const std::string& document, brevin::signed_release& out,
                   std::set<std::string>* key_ids = nullptr) {
  std::string errors, bytes;
  Json::Value root, inner;
  // The document nests two JSON texts: `signed` is a base64 string whose decoded bytes are parsed
  // again below as the description.
  if (!json::parse_strict(document, root, errors) || !root.isObject() ||
      !root["signed"].isString() || !net::decode_base64(root["signed"].asString(), bytes) ||
      !root["signatures"].isArray()) {
    return false;
  }
  if (key_ids != nullptr) {
    // Ids go in before the description is checked, so the set may be partly filled when the result
    // is false.
    for (const Json::Value& signature : root["signatures"]) {
      if (!signature.isObject() || !signature["keyid"].isString()) return false;
      key_ids->insert(signature["keyid"].asString());
    }
  }
  if (!json::parse_strict(bytes, inner, errors) || !inner.isObject() ||
      !inner["sequence"].isUInt64() || !inner["manifest"].isObject() ||
      !inner["manifest"]["sha256"].isString()) {
    return false;
  }
  // `out` is touched only from here on, once the required fields have passed, so a false result
  // leaves it unchanged.
  out.sequence = inner["sequence"].asUInt64();
  out.manifest_sha256 = inner["manifest"]["sha256"].asString();
  out.path = inner["path"].isString() ? inner["path"].asString() : "";
  out.base = inner["base"].isString() ? inner["base"].asString() : "";
  out.mirrors.clear();
  if (inner["mirrors"].isArray()) {
    // A mirror that is not a string keeps its place as an empty one, so the count and order that
    // signature_covers compares still hold.
    for (const Json::Value& mirror : inner["mirrors"])
      out.mirrors.push_back(mirror.isString() ? mirror.asString() : "");
  }
  return true;
}

// Whether `file` lies inside `folder`, every link resolved.
bool is_inside(const std::string& file, const std::string& folder) {
  std::error_code ec;
  // weakly_canonical also takes a path whose last parts do not exist yet.
  const fs::path real_file = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path relative = real_file.lexically_relative(real_folder);
  // For folder /srv/www, the file /srv/www/keys/a.pem gives keys/a.pem and is inside, while
  // /srv/www2/a.pem gives ../www2/a.pem and is not, which a plain prefix test would get wrong. The
  // folder itself gives "." and counts as inside.
  return !relative.empty() && *relative.begin() != "..";
}

// The longest key file read: a PEM Ed25519 key is about 120 bytes.
constexpr std::size_t kMaximumKeyFileSize = 64 * 1024;

// Reads a private key file that only its owner can read or change: a key
// others can read is no longer the maker's alone, and one others can write
// may be swapped for theirs.
bool read_signing_key(const std::string& key_file, std::string& pem, std::string& problem) {
  const filesystem::unique_fd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below even if the name is replaced meanwhile.
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    problem = "cannot read the signing key " + key_file + ": " + velkor::error_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaximumKeyFileSize)) {
    problem = "the signing key " + key_file + " is not a key file";
    return false;
  }
  // Any bit for group or others refuses the key: 0640 & 077 is 040, while 0600 and 0400 both leave
  // 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // Fits: four octal digits of a mode masked to 07777.
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = "the signing key " + key_file + " is open to its group or others (mode " + mode +
              "): chmod 600 " + key_file;
    return false;
  }
  pem.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The size is checked again because the file can grow after fstat. End of file, a read error
    // and too many bytes all leave here, and only end of file is a success.
    if (got <= 0 || pem.size() + static_cast<std::size_t>(got) > kMaximumKeyFileSize) {
      const bool ok = got == 0;
      if (!ok) problem = "cannot read the signing key " + key_file;
      return ok;
    }
    pem.append(buffer, static_cast<std::size_t>(got));
  }
}

// Creates the missing folders above `file`, private to their owner; the
// folders that are there already are left as they are.
bool create_parent_folders(const std::string& file) {
  const fs::path parent = fs::path(file).parent_path();
  std::vector<fs::path> missing;
  // Climbs until a folder exists. For a relative name such as keys/a.pem the parent of "keys" is
  // empty, which ends the loop.
  for (fs::path folder = parent; !folder.empty(); folder = folder.parent_path()) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0) break;
    if (errno != ENOENT) break;  // creating the file says why
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  // The list runs from the deepest folder up, so it is walked backwards: for a/b/key.pem it holds
  // a/b, then a, and a must be made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the lstat.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail("cannot create the folder " + it->string() + ": " + velkor::error_text(errno));
  }
  return true;
}

}  // namespace

bool check_signing_keys(const std::vector<std::string>& key_files, const std::string& service_dir,
                        std::vector<std::string>* pems) {
  for (const std::string& key_file : key_files) {
    if (is_inside(key_file, service_dir))
      return fail("the signing key " + key_file + " lies in the service folder, which is public");
    std::string pem, public_key, problem;
    if (!read_signing_key(key_file, pem, problem)) return fail(problem);
    // The public key is derived only to prove that the text is a usable private key, then dropped.
    if (!net::ed25519_public_key(pem, public_key))
      return fail("cannot read an Ed25519 private key from " + key_file);
    // Texts are appended in the order of `key_files`. Those added before a later key fails stay in
    // `pems`.
    if (pems != nullptr) pems->push_back(std::move(pem));
  }
  return true;
}

bool check_signing_continues(const std::string& manifest_file,
                             const std::vector<std::string>& key_files) {
  const std::string signature_file = manifest_file + ".sig";
  struct stat st;
  if (::lstat(signature_file.c_str(), &st) != 0) return true;  // a first signature
  std::string previous;
  brevin::signed_release before;
  std::set<std::string> used;
  if (!read_file(signature_file, previous) || !read_previous(previous, before, &used))
    return fail(signature_file + " is not a signature document: remove it to start again at 1");
  // Every new key must be among the old signers, but not the reverse: after a document signed by A
  // and B, signing with A alone passes, while A and C fails on C.
  for (const std::string& key_file : key_files) {
    std::string pem, public_key, problem;
    if (!read_signing_key(key_file, pem, problem) || !net::ed25519_public_key(pem, public_key))
      return fail("cannot read an Ed25519 private key from " + key_file);
    if (used.count(brevin::release_key_id(public_key)) == 0) {
      return fail("the signing key " + key_file + " (key id " + brevin::release_key_id(public_key) +
                  ") signed no signature of " + signature_file +
                  ": bootstraps that do not know it refuse the release. When the bootstraps in "
                  "use carry it, give --new-key to sign with it");
    }
  }
  return true;
}

int generate_release_key(const std::string& out_file) {
  std::string pem, public_key;
  if (!net::generate_ed25519_key(pem, public_key)) {
    fail("cannot generate an Ed25519 key");
    return 1;
  }
  if (!create_parent_folders(out_file)) return 1;
  // Never over an existing key, never through a link someone placed.
  filesystem::unique_fd fd(
      ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    fail("cannot create " + out_file + ": " + velkor::error_text(errno));
    return 1;
  }
  const bool ok =
      ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), pem) && ::fsync(fd.get()) == 0;
  fd.reset();
  // A half-written key must go, or O_EXCL would make the next run refuse the name.
  if (!ok) {
    (void)std::remove(out_file.c_str());
    fail("cannot write " + out_file);
    return 1;
  }
  std::cout << "VELKOR_RELEASE_KEYS=" << net::to_hex(public_key) << std::endl;
  return 0;
}

bool sign_release_manifest(const std::string& manifest_file, const release_location& location,
                           const std::vector<std::string>& key_files, std::uint32_t expires_in_days,
                           const std::string& service_dir) {
  std::vector<std::string> keys;
  // Keys come first, so a bad one stops the run before anything is written.
  if (!check_signing_keys(key_files, service_dir, &keys)) return false;
  std::string manifest;
  if (!read_file(manifest_file, manifest)) return fail("cannot read " + manifest_file);

  const std::string signature_file = manifest_file + ".sig";
  brevin::signed_release release;
  struct stat st;
  if (::lstat(signature_file.c_str(), &st) == 0) {
    std::string previous;
    brevin::signed_release before;
    if (!read_file(signature_file, previous) || !read_previous(previous, before))
      return fail(signature_file + " is not a signature document: remove it to start again at 1");
    // A previous sequence of 7 gives 8.
    release.sequence = before.sequence + 1;
  } else {
    release.sequence = 1;
  }
  // Digest, size and the copy stored below all come from the same bytes in memory, so a manifest
  // file that changes meanwhile cannot make them disagree.
  release.manifest_sha256 = net::sha256(manifest);
  release.manifest_size = manifest.size();
  release.path = location.path;
  release.base = location.base;
  release.mirrors = location.mirrors;
  // The bytes by their digest first: a document that names them is only
  // served once they can be fetched.
  if (!store_release_by_digest(service_dir, manifest)) return false;
  // 30 days add 2592000 seconds. The days are widened to 64 bits before the multiplication, which
  // in 32 bits would overflow from 49711 days on.
  release.expires_at =
      static_cast<std::int64_t>(std::time(nullptr)) + std::int64_t{expires_in_days} * 86400;
  release.expires = brevin::format_utc_time(release.expires_at);
  std::string document;
  if (!brevin::make_release_signature(release, keys, document))
    return fail("cannot sign " + manifest_file);
  // Until this rename the old signature document stays in place. If it fails, the copy stored by
  // digest remains, and a rerun with the same manifest accepts it.
  if (!replace_atomically(signature_file, document)) return false;
  std::cout << "Signed " << manifest_file << " (sequence " << release.sequence << ", expires "
            << release.expires << ")" << std::endl;
  return true;
}

// Prints nothing: a missing or unreadable file simply gives false. Mirrors must match in order as
// well as in content.
bool signature_covers(const std::string& manifest_file, const release_location& location) {
  std::string manifest, document;
  brevin::signed_release release;
  return read_file(manifest_file, manifest) && read_file(manifest_file + ".sig", document) &&
         read_previous(document, release) && release.manifest_sha256 == net::sha256(manifest) &&
         release.path == location.path && release.base == location.base &&
         release.mirrors == location.mirrors;
}

bool store_release_by_digest(const std::string& service_dir, const std::string& text) {
  const std::string folder = service_dir + "/releases";
  const std::string target = folder + "/" + net::sha256(text) + ".json";
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    std::string stored;
    // The bytes are compared in full instead of relying on the name. As lstat does not follow
    // links, a symbolic link here is refused even if it leads to equal bytes.
    if (S_ISREG(st.st_mode) && read_file(target, stored) && stored == text) return true;
    return fail(target + " is there with other bytes than its name says; remove it");
  }
  std::error_code ec;
  // Folders that already exist are no error here.
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder + ": " + ec.message());
  return replace_atomically(target, text);
}

}  // namespace velkor::publish

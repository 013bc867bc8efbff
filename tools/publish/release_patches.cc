/*
 * Makes patches that turn files of earlier releases into files of the new one, and looks them up
 * by the new file's SHA-1. read_earlier comes first and fills earlier_; make pairs those files
 * with the new ones into jobs, and its worker threads fill patches_ under mutex_. of and summary
 * read patches_ without the lock, so they belong after make has returned. A note on disk for each
 * pair of contents carries the outcome over to the next run.
 */
#include "tools/publish/release_patches.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "json/strict_reader.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "net/zstd_patch_node.h"
#include "tools/publish/atomic_file.h"
#include "tools/publish/patch_maker.h"
#include "tools/publish/work_pool.h"

namespace velkor::publish {
namespace {

// Smaller files cost little to fetch whole, and their patches save little.
constexpr uint64_t kSmallestPatched = 64 << 10;

bool read_text(const std::string& file, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  text = read.str();
  // Tells whether the file could be opened. An empty file is a success with empty text: inserting
  // nothing sets the fail bit on `read`, not on `in`.
  return static_cast<bool>(in);
}

// UINT64_MAX stands for "no regular file here", so callers can test for absence and compare sizes
// with one call.
uint64_t file_size(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                               : UINT64_MAX;
}

}  // namespace

// Only a reference to `options` is kept, so the caller's object must outlive this one.
release_patches::release_patches(const publish_options& options, std::string objects_dir)
    : options_(options), objects_dir_(std::move(objects_dir)) {}

bool release_patches::read_earlier(const std::string& release_manifest_file, unsigned count,
                                   std::string& error) {
  // A channel without a release manifest has no earlier releases, which is no error.
  if (count == 0 || file_size(release_manifest_file) == UINT64_MAX) return true;
  std::string text;
  if (!read_text(release_manifest_file, text)) {
    error = "cannot read " + release_manifest_file;
    return false;
  }
  Json::Value document;
  std::string errors;
  if (!json::parse_strict(text, document, errors) || !document.isObject()) {
    error = "the release manifest " + release_manifest_file + " is not a JSON object: " + errors;
    return false;
  }
  const Json::Value& list = document[options_.component];
  if (!list.isArray()) return true;
  std::vector<const Json::Value*> releases;
  for (const Json::Value& release : list) {
    if (!release.isObject() || !release["version"].isObject() || !release["manifest"].isObject() ||
        release["version"]["name"] == options_.version)
      continue;
    releases.push_back(&release);
  }
  // Puts the release nearest to the new one's place first. For a list A, B, C with the new one
  // going last and a count of 2, C and B remain; with position_first, A and B.
  if (!options_.position_first) std::reverse(releases.begin(), releases.end());
  if (releases.size() > count) releases.resize(count);

  // The slash makes the match end at a whole path segment, so a base ending in "files" does not
  // match a URL below "files2".
  const std::string prefix = options_.base_url + "/";
  for (const Json::Value* release : releases) {
    const std::string url = (*release)["manifest"]["url"].asString();
    const std::string relative = url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : "";
    if (relative.empty() || relative.find("..") != std::string::npos) continue;
    const std::string file = options_.service_dir + "/" + relative;
    std::string manifest_text;
    // The list was cut to `count` before this, so a release passed over here is not replaced by an
    // older one.
    if (!read_text(file, manifest_text)) continue;
    const std::string sha1 = (*release)["manifest"]["sha1"].asString();
    const brevin::manifest m = brevin::manifest::fromBrevinManifestContents(manifest_text);
    if ((!sha1.empty() && net::SHA1::from_string(manifest_text) != sha1) || !m.valid) {
      error = "the component manifest " + file + " of release " +
              (*release)["version"]["name"].asString() + " does not read back as published";
      return false;
    }
    earlier_release earlier{(*release)["version"]["name"].asString(), {}};
    // jobs() and summary() look these paths up by release_file::name, which must therefore be
    // spelled the same way.
    for (const auto& [p, entry] : m.files) earlier.files.emplace(p.toUnixyPath(), entry);
    earlier_.push_back(std::move(earlier));
  }
  return true;
}

std::vector<release_patches::job> release_patches::jobs(
    const std::vector<release_file>& files) const {
  std::vector<job> work;
  // Two paths, or two earlier releases, can lead to the same pair of contents. One job for each
  // pair keeps two threads from writing the same note and listing the patch twice.
  std::set<std::pair<std::string, std::string>> seen;  // file and base digests
  for (const release_file& file : files) {
    if (file.size < kSmallestPatched) continue;
    for (const earlier_release& earlier : earlier_) {
      const auto base = earlier.files.find(file.name);
      // The emplace stands last so that only a pair that passed the other tests is marked as seen.
      if (base == earlier.files.end() || base->second.sha1 == file.sha1 || base->second.size == 0 ||
          base->second.size > net::kMaximumPatchBase ||
          !seen.emplace(file.sha1, base->second.sha1).second)
        continue;
      // Jobs point into `files` and earlier_, so neither may change until the work is done.
      work.push_back({&file, &base->second});
    }
  }
  return work;
}

bool release_patches::make(const std::vector<release_file>& files, int level, unsigned threads,
                           progress_meter& progress, std::string& error) {
  const std::vector<job> work = jobs(files);
  if (work.empty()) return true;  // the meter then ends on the last phase that did something
  uint64_t bytes = 0, most = 0;
  for (const job& j : work) {
    bytes += j.file->size;
    most = std::max(most, patch_memory(j.base->size, j.file->size, level));
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (most > 0 && pages > 0 && page_size > 0) {
    // Sized by the hungriest job, as if every thread had one like it. With 16 GiB of memory the
    // budget is 4 GiB: jobs of 1.5 GiB get 2 threads, and one of 6 GiB still gets 1. `threads`
    // must be at least 1 on entry, as std::clamp needs ordered bounds.
    const uint64_t budget = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4;
    threads = static_cast<unsigned>(std::clamp<uint64_t>(budget / most, 1, threads));
  }
  progress.start_phase("patching", work.size(), bytes);
  std::mutex mutex;
  const bool made = run_parallel(work.size(), threads, [&](size_t i) {
    std::string problem;
    if (!make_one(work[i], level, problem)) {
      std::lock_guard<std::mutex> lock(mutex);
      // Several workers can fail; the first message to get here is kept.
      if (error.empty()) error = problem;
      return false;
    }
    progress.add(1, work[i].file->size);
    return true;
  });
  // Workers finish in no fixed order; sorting makes the listed order independent of it.
  for (auto& [sha1, list] : patches_) {
    std::sort(list.begin(), list.end(), [](const patch_object& a, const patch_object& b) {
      return a.base_sha1 < b.base_sha1;
    });
  }
  return made;
}

// True without an entry in patches_ means that the pair gets no patch; false is a failure that
// ends the publishing of patches.
bool release_patches::make_one(const job& work, int level, std::string& error) {
  const release_file& file = *work.file;
  const brevin::file_entry& base = *work.base;
  const std::string note = objects_dir_ + "/" + file.sha1 + ".patch-" + base.sha1;
  if (file_size(note) == UINT64_MAX) {
    // Earlier contents are rebuilt from the objects; one that is not there
    // (or not whole) gives no patch.
    const std::string base_object = objects_dir_ + "/" + std::string(base.sha1);
    // A missing object gives UINT64_MAX and so differs too. No note is written, so a later run
    // tries this pair again.
    if (file_size(base_object) != base.size) return true;
    const std::string partial = partial_name(note);
    const made_patch patch = write_zstd_patch(base_object, file.source, partial, level);
    if (!patch.ok) {
      // Removing a partial file is best effort, here and below.
      (void)std::remove(partial.c_str());
      error = patch.error;
      return false;
    }
    // "-" in place of a digest notes a patch that was not worth keeping, so that the next run does
    // not compute it again.
    std::string line = "- " + std::to_string(patch.size) + "\n";
    // For a whole download of 1000 bytes, a patch of 499 is kept and one of 500 is not.
    if (patch.size * 2 < file.whole_download) {
      const std::string object = objects_dir_ + "/" + patch.sha1;
      if (file_size(object) == patch.size) {
        (void)std::remove(partial.c_str());
      } else if (!commit_partial(partial, object, error)) {
        return false;
      }
      line = patch.sha1 + " " + std::to_string(patch.size) + "\n";
    } else {
      (void)std::remove(partial.c_str());
    }
    // Written after the object is in place, so a run that stops between the two leaves no note
    // naming an object that is not there.
    if (!write_text_atomically(note, line, error)) return false;
  }
  std::ifstream in(note);
  patch_object patch;
  if (!(in >> patch.sha1 >> patch.size)) {
    error = "cannot read " + note;
    return false;
  }
  // The size test is repeated because the note may come from an earlier run, in which the file's
  // whole download had another size.
  if (patch.sha1 == "-" || patch.size * 2 >= file.whole_download) return true;
  // What is listed is what is there, read back.
  const std::string object = objects_dir_ + "/" + patch.sha1;
  net::SHA1 sha1;
  net::SHA256 sha256;
  std::ifstream bytes(object, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  uint64_t size = 0;
  // The last, short block makes read() fail but still has a gcount: 100000 bytes come as 65536,
  // then 34464, and the next round ends the loop with 0.
  while (bytes.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || bytes.gcount()) {
    const size_t n = static_cast<size_t>(bytes.gcount());
    sha1.update(buffer.data(), n);
    sha256.update(buffer.data(), n);
    size += n;
  }
  if (size != patch.size || sha1.final() != patch.sha1) {
    error = "cannot read " + object + " back as it was written";
    return false;
  }
  // The note holds only the SHA-1 and size, so the SHA-256 comes from this read.
  patch.sha256 = sha256.final();
  patch.base_sha1 = base.sha1;
  patch.base_sha256 = base.sha256;
  patch.base_size = base.size;
  std::lock_guard<std::mutex> lock(mutex_);
  patches_[file.sha1].push_back(std::move(patch));
  return true;
}

const std::vector<patch_object>* release_patches::of(const std::string& sha1) const {
  const auto found = patches_.find(sha1);
  return found == patches_.end() ? nullptr : &found->second;
}

Json::Value patch_json(const patch_object& patch, const std::string& base_url) {
  Json::Value item(Json::objectValue);
  item["format"] = "zstd";
  item["base"]["sha1"] = patch.base_sha1;
  // An unknown digest is left out rather than written as an empty string.
  if (!patch.base_sha256.empty()) item["base"]["sha256"] = patch.base_sha256;
  item["base"]["size"] = Json::UInt64(patch.base_size);
  item["url"] = base_url + "/objects/" + patch.sha1;
  item["sha1"] = patch.sha1;
  item["sha256"] = patch.sha256;
  item["size"] = Json::UInt64(patch.size);
  return item;
}

std::string release_patches::summary(const std::vector<release_file>& files) const {
  std::string line;
  for (const earlier_release& earlier : earlier_) {
    uint64_t with = 0, without = 0;
    for (const release_file& file : files) {
      const auto base = earlier.files.find(file.name);
      // Unchanged content costs nothing on either side. A path new since that release counts in
      // full on both.
      if (base != earlier.files.end() && base->second.sha1 == file.sha1) continue;
      without += file.whole_download;
      uint64_t fetched = file.whole_download;
      if (base != earlier.files.end() && of(file.sha1) != nullptr) {
        for (const patch_object& patch : *of(file.sha1)) {
          // Only a patch whose base is what this release had at the path helps its players: with a
          // whole download of 1000 and a patch of 300, `with` grows by 300 and `without` by 1000.
          if (patch.base_sha1 == base->second.sha1) fetched = std::min(fetched, patch.size);
        }
      }
      with += fetched;
    }
    line += std::string(line.empty() ? "patches: " : "; ") + "from " + earlier.version + ", " +
            std::to_string(with) + " bytes to fetch instead of " + std::to_string(without);
  }
  return line;
}

}  // namespace velkor::publish

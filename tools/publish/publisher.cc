#include "tools/publish/publisher.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "brevin/manifest.h"
#include "brevin/release_manifest.h"
#include "failure/error_text.h"
#include "filesystem/unique_fd.h"
#include "json/strict_reader.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "platform/desktop_entry.h"
#include "settings/build_config.h"
#include "tools/publish/atomic_file.h"
#include "tools/publish/lzma_alone_writer.h"
#include "tools/publish/patch_maker.h"
#include "tools/publish/progress.h"
#include "tools/publish/release_checks.h"
#include "tools/publish/release_content.h"
#include "tools/publish/release_patches.h"
#include "tools/publish/release_signing.h"
#include "tools/publish/work_pool.h"

namespace fs = std::filesystem;

namespace velkor::publish {
namespace {

const char kBundleMarker[] = ".tolvarine-bundle";
const char kBundleMarkerText[] =
    "This folder is a Tolvarine bootstrap bundle of its own: the bootstrap may replace it as a "
    "whole when it updates itself.\n";
// A package's read-only seed carries this; a release of the bootstrap is a
// bundle of its own, never a seed, so it is left out.
const char kSeedMarker[] = ".tolvarine-seed";
const char kReleaseFileName[] = "linux.json";

// A file larger than this is first compressed this far on its own: when
// that does not shrink, the file is stored raw only, without spending an
// encoder's time on all of it (random or already compressed data).
constexpr size_t kLzmaProbeSize = 1 << 20;

// A desktop entry is a few hundred bytes.
constexpr uint64_t kMaximumDesktopEntrySize = 64 * 1024;

std::mutex output_mutex;
progress_meter* current_progress = nullptr;  // while a run shows one

// Any worker thread may fail; the message goes on a line of its own.
bool fail(const std::string& message) {
  std::lock_guard<std::mutex> lock(output_mutex);
  if (current_progress != nullptr) current_progress->interrupt();
  std::cerr << "tolvarine-publish: " << message << std::endl;
  return false;
}

// Every core, as long as the encoders fit in a quarter of the memory.
unsigned worker_count(unsigned asked, uint32_t preset) {
  if (asked != 0) return asked;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t encoder = lzma_encoder_memory(preset);
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (encoder > 0 && pages > 0 && page_size > 0) {
    const uint64_t budget = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4;
    workers =
        static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(workers, budget / encoder)));
  }
  return workers;
}

bool ensure_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder + ": " + ec.message());
  return true;
}

// The shared writers, their failure on a line of its own.
bool commit_partial(const std::string& partial, const std::string& target) {
  std::string error;
  return velkor::publish::commit_partial(partial, target, error) || fail(error);
}

bool write_text_atomically(const std::string& target, const std::string& text) {
  std::string error;
  return velkor::publish::write_text_atomically(target, text, error) || fail(error);
}

bool copy_atomically(const std::string& source, const std::string& target) {
  const std::string partial = partial_name(target);
  std::error_code ec;
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // Removing a partial file is best effort, here and below.
    (void)std::remove(partial.c_str());
    return fail("cannot copy " + source + ": " + ec.message());
  }
  return commit_partial(partial, target);
}

// Unlike SHA1::from_file, tells a file that cannot be read from empty input.
bool hash_file(const std::string& file, std::string& sha1, std::string& sha256) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return false;
  net::SHA1 digest;
  net::SHA256 strong_digest;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    digest.update(buffer, n);
    strong_digest.update(buffer, n);
  }
  const bool ok = !std::ferror(in);
  (void)std::fclose(in);  // read only: the read's errors are in `ok`
  if (ok) {
    sha1 = digest.final();
    sha256 = strong_digest.final();
  }
  return ok;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  return Json::writeString(builder, value) + "\n";
}

release_location location_of(const publish_options& options, const std::string& product) {
  return release_location{release_manifest_path(options.base_url, product, options.channel),
                          options.base_url, options.mirrors};
}

// One regular file of the component, as it will be published.
struct content {
  std::string sha1;
  std::string sha256;
  uint64_t size = 0;
  bool executable = false;
  std::string source;  // where its bytes are read from
};

// One distinct content once it is in the service tree.
struct stored_object {
  const content* file = nullptr;
  bool lzma = false;  // an LZMA stream is kept beside the raw object
  std::string lzma_sha1;
  std::string lzma_sha256;
  uint64_t lzma_size = 0;
  bool written = false;  // by this run
};

// Where a release's component manifest is, as its "manifest" object says.
struct component_manifest_ref {
  std::string url;
  std::string sha1;
  std::string sha256;
  uint64_t size = 0;
};

class publisher {
 public:
  explicit publisher(const publish_options& options) : options_(options) {}
  ~publisher() {
    for (const std::string& name : private_sources_) (void)std::remove(name.c_str());
  }
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;

  bool run() {
    if (!check_options() || !check_signing()) return false;
    objects_dir_ = options_.service_dir + "/objects";
    if (!ensure_folder(objects_dir_) || !ensure_folder(options_.service_dir + "/manifests"))
      return false;
    if (!walk()) return false;
    if (options_.component == "launcher-bootstrap" && !neutral_desktop_entry()) return false;
    progress_meter progress(stderr, is_terminal(stderr));
    {
      std::lock_guard<std::mutex> lock(output_mutex);
      current_progress = &progress;
    }
    const bool published = publish_files(progress);
    {
      std::lock_guard<std::mutex> lock(output_mutex);
      current_progress = nullptr;
    }
    if (!published) return false;
    size_t written = 0, compressed = 0;
    for (const auto& [sha1, object] : objects_) {
      written += object.written;
      compressed += object.lzma;
    }
    progress.finish(options_.component + " " + options_.version + ": " +
                    std::to_string(files_.size()) + " files, " + std::to_string(objects_.size()) +
                    " contents (" + std::to_string(written) + " new, " +
                    std::to_string(compressed) + " with LZMA), " + std::to_string(workers_) +
                    " threads");
    const std::string saving = patches_ ? patches_->summary(release_files_) : "";
    if (!saving.empty()) std::cerr << saving << std::endl;
    component_manifest_ref manifest;
    if (!write_component_manifest(manifest)) return false;
    return add_release(manifest);
  }

 private:
  bool check_options() {
    if (options_.component.empty() || options_.version.empty())
      return fail("--component and --version must not be empty");
    std::string problem;
    if (!check_release(options_, problem)) return fail(problem);
    // The identifier is a folder name of the service tree.
    const std::string& id = options_.product_id;
    if (id == "." || id == ".." || id.find('/') != std::string::npos)
      return fail("--product-id must be a plain name, not " + id);
    struct stat st;
    if (::stat(options_.from_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(options_.from_folder + " is not a folder");
    return true;
  }

  // Before anything is written: a signed channel stays signed, by keys its
  // signature was made with, unless the maker says otherwise.
  bool check_signing() const {
    const std::string target = release_target();
    if (options_.signing_keys.empty()) {
      struct stat st;
      if (options_.allow_unsigned || ::lstat((target + ".sig").c_str(), &st) != 0) return true;
      return fail("the release manifest " + target +
                  " is signed: give --signing-key, or --unsigned to publish it without a "
                  "signature (bootstraps that check signatures then refuse it)");
    }
    return check_signing_keys(options_.signing_keys, options_.service_dir) &&
           (options_.new_key || check_signing_continues(target, options_.signing_keys));
  }

  // Records every entry below the source folder, refusing what a component
  // manifest cannot describe.
  bool walk() {
    std::error_code ec;
    const fs::path root(options_.from_folder);
    real_root_ = fs::canonical(root, ec);
    if (ec) return fail("cannot resolve " + options_.from_folder + ": " + ec.message());
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& full = it->path();
      const std::string relative = full.lexically_relative(root).generic_string();
      if (relative == kSeedMarker && options_.component == "launcher-bootstrap") continue;
      if (!utf8::is_valid(relative.begin(), relative.end()))
        return fail("the path " + full.string() + " is not valid UTF-8");
      fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      Json::Value entry(Json::objectValue);
      if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(full, ec);
        if (ec) break;
        if (!check_link(relative, target)) return false;
        entry["type"] = "link";
        entry["target"] = target.generic_string();
        entries_[relative] = entry;
      } else if (fs::is_directory(status)) {
        entry["type"] = "directory";
        entries_[relative] = entry;
      } else if (fs::is_regular_file(status)) {
        content file;
        file.source = full.string();
        file.size = fs::file_size(full, ec);
        if (ec) break;
        file.executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        files_[relative] = file;
      } else {
        return fail(full.string() + " is neither a file, a folder nor a symbolic link");
      }
    }
    if (ec) return fail("cannot read " + options_.from_folder + ": " + ec.message());
    return true;
  }

  // A link must name a place inside the folder, both as written and as the
  // system resolves it through the other links of the folder: "t/.." climbs
  // out when t is a link to ".".
  bool check_link(const std::string& relative, const fs::path& target) {
    const std::string text = target.generic_string();
    if (!utf8::is_valid(text.begin(), text.end()))
      return fail("the link " + relative + " has a target that is not valid UTF-8");
    if (options_.allow_external_links) return true;
    const std::string hint = " (use --allow-external-links to publish it)";
    if (target.is_absolute())
      return fail("the link " + relative + " points to the absolute path " + text + hint);
    const fs::path parent = fs::path(relative).parent_path();
    if (!inside((parent / target).lexically_normal()))
      return fail("the link " + relative + " points outside the folder: " + text + hint);
    // A link that does not resolve (a loop) cannot lead anywhere once
    // installed either.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(real_root_ / parent / target, ec);
    if (ec) return true;
    if (!real.has_filename()) real = real.parent_path();
    if (!inside(real.lexically_relative(real_root_)))
      return fail("the link " + relative +
                  " leads outside the folder through other links: " + text + hint);
    return true;
  }

  // Whether a relative, normalised path stays below the folder.
  static bool inside(const fs::path& relative) {
    return !relative.empty() && *relative.begin() != "..";
  }

  // Bytes the release holds instead of a file of the source folder, from a
  // private temporary file: never from the source folder or the service.
  bool private_source(const std::string& text, content& file) {
    std::string name = (fs::temp_directory_path() / "tolvarine-publish-XXXXXX").string();
    filesystem::unique_fd fd(::mkstemp(name.data()));
    if (!fd.valid())
      return fail(std::string("cannot create a temporary file: ") + velkor::error_text(errno));
    private_sources_.push_back(name);
    const bool written =
        ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (!written) return fail("cannot write " + name);
    file.source = name;
    file.size = text.size();
    return true;
  }

  // The marker is a file of the published release only.
  bool add_bundle_marker() {
    if (entries_.count(kBundleMarker) != 0)
      return fail(options_.from_folder + "/" + kBundleMarker + " is not a regular file");
    content file;
    if (!private_source(kBundleMarkerText, file)) return false;
    file.sha1 = net::SHA1::from_string(kBundleMarkerText);
    file.sha256 = net::SHA256::from_string(kBundleMarkerText);
    files_[kBundleMarker] = file;
    return true;
  }

  // A bundle's desktop entry names the folder the bundle was installed in,
  // the maker's own. The release's names the program and icon by name only;
  // the bootstrap that switches the bundle in makes it name that bundle.
  bool neutral_desktop_entry() {
    const auto found = files_.find(platform::kBundleDesktopEntry);
    if (found == files_.end()) return true;
    content& file = found->second;
    if (file.size > kMaximumDesktopEntrySize)
      return fail(file.source + " is too large for a desktop entry");
    std::ifstream in(file.source, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    if (!in) return fail("cannot read " + file.source);
    const std::string entry = read.str();
    const std::string neutral = platform::desktopEntryNaming(entry, "tolvarine", "tolvarine");
    return neutral == entry || private_source(neutral, file);
  }

  // Digests every file, stores every distinct content, both on all workers,
  // then describes each file. The manifests come out as a serial run's:
  // nothing in them depends on the order the workers finish in.
  bool publish_files(progress_meter& progress) {
    workers_ = worker_count(options_.jobs, options_.lzma_preset);
    std::vector<content*> pending;
    uint64_t bytes = 0;
    for (auto& [name, file] : files_) {
      pending.push_back(&file);
      bytes += file.size;
    }
    progress.start_phase("reading", pending.size(), bytes);
    const bool hashed = run_parallel(pending.size(), workers_, [&](size_t i) {
      content& file = *pending[i];
      if (!hash_file(file.source, file.sha1, file.sha256))
        return fail("cannot read " + file.source);
      progress.add(1, file.size);
      return true;
    });
    if (!hashed) return false;
    if (options_.component == "launcher-bootstrap" && !add_bundle_marker()) return false;
    if (!check_earlier_release()) return false;

    std::vector<stored_object*> distinct;
    bytes = 0;
    for (const auto& [name, file] : files_) {
      stored_object& object = objects_[file.sha1];
      if (object.file != nullptr) continue;
      object.file = &file;
      distinct.push_back(&object);
      bytes += file.size;
    }
    progress.start_phase("storing", distinct.size(), bytes);
    const bool stored = run_parallel(distinct.size(), workers_, [&](size_t i) {
      // The encoder reports what it has read, so a large file moves the
      // meter as it goes; the rest counts when the file is done.
      uint64_t counted = 0;
      auto consumed = [&](uint64_t bytes) {
        counted += bytes;
        progress.add(0, bytes);
      };
      if (!store(*distinct[i], consumed)) return false;
      const uint64_t size = distinct[i]->file->size;
      progress.add(1, size > counted ? size - counted : 0);
      return true;
    });
    if (!stored || !make_patches(progress)) return false;
    for (const auto& [name, file] : files_) describe(name, file, objects_.at(file.sha1));
    return true;
  }

  // Against the same paths in the channel's earlier releases; the whole
  // downloads are known by now, and a patch must beat them by half.
  bool make_patches(progress_meter& progress) {
    if (options_.patches_from == 0) return true;
    patches_ = std::make_unique<release_patches>(options_, objects_dir_);
    std::string error;
    if (!patches_->read_earlier(release_target(), options_.patches_from, error)) return fail(error);
    for (const auto& [name, file] : files_) {
      const stored_object& object = objects_.at(file.sha1);
      release_files_.push_back(
          {name, file.sha1, file.source, file.size, object.lzma ? object.lzma_size : file.size});
    }
    if (!patches_->make(release_files_, zstd_level_for(options_.lzma_preset), workers_, progress,
                        error))
      return fail(error);
    return true;
  }

  // Puts one content into the tree: the raw object and, when it is worth
  // it, its LZMA stream. Runs on a worker; touches only `object`.
  bool store(stored_object& object, const std::function<void(uint64_t)>& consumed) {
    const content& file = *object.file;
    const std::string raw_object = objects_dir_ + "/" + file.sha1;
    if (!file_exists(raw_object)) {
      if (!copy_atomically(file.source, raw_object)) return false;
      object.written = true;
    }
    const std::string lzma_object = raw_object + ".lzma";
    const std::string lzma_info = raw_object + ".lzma-info";
    if (!file_exists(lzma_info)) {
      if (!compress(file, lzma_object, lzma_info, consumed)) return false;
      object.written = true;
    }
    std::ifstream info_in(lzma_info);
    std::string lzma_sha1;
    uint64_t lzma_size = 0;
    if (!(info_in >> lzma_sha1 >> lzma_size)) return fail("cannot read " + lzma_info);
    if (lzma_sha1 == "-" || lzma_size >= file.size) return true;
    std::string lzma_sha1_again;
    if (!hash_file(lzma_object, lzma_sha1_again, object.lzma_sha256) ||
        lzma_sha1_again != lzma_sha1)
      return fail("cannot read " + lzma_object + " back as it was written");
    object.lzma = true;
    object.lzma_sha1 = lzma_sha1;
    object.lzma_size = lzma_size;
    return true;
  }

  // The file's manifest entry.
  void describe(const std::string& name, const content& file, const stored_object& object) {
    Json::Value entry(Json::objectValue);
    entry["type"] = "file";
    entry["executable"] = file.executable;
    Json::Value& downloads = entry["downloads"];
    downloads["raw"]["url"] = object_url(file.sha1);
    downloads["raw"]["sha1"] = file.sha1;
    downloads["raw"]["size"] = Json::UInt64(file.size);
    downloads["raw"]["sha256"] = file.sha256;
    if (object.lzma) {
      downloads["lzma"]["url"] = object_url(file.sha1) + ".lzma";
      downloads["lzma"]["sha1"] = object.lzma_sha1;
      downloads["lzma"]["size"] = Json::UInt64(object.lzma_size);
      downloads["lzma"]["sha256"] = object.lzma_sha256;
    }
    // Beside "downloads", where bootstraps that know no patches pass over them.
    if (const std::vector<patch_object>* patches = patches_ ? patches_->of(file.sha1) : nullptr) {
      for (const patch_object& patch : *patches)
        entry["patches"].append(patch_json(patch, options_.base_url));
    }
    entries_[name] = entry;
  }

  // Compresses once per content. The info file (digest and size of the
  // stream, or "-" when it is not worth keeping) is written last, so a run
  // that was interrupted compresses again.
  bool compress(const content& file, const std::string& lzma_object, const std::string& info,
                const std::function<void(uint64_t)>& consumed) {
    if (file.size > kLzmaProbeSize) {
      uint64_t probe = 0;
      std::string error;
      if (!probe_lzma_alone(file.source, options_.lzma_preset, kLzmaProbeSize, probe, error))
        return fail(error);
      if (probe >= kLzmaProbeSize)
        return write_text_atomically(info, "- " + std::to_string(file.size) + "\n");
    }
    const std::string partial = partial_name(lzma_object);
    compressed_file result = write_lzma_alone(file.source, partial, options_.lzma_preset, consumed);
    if (!result.ok) {
      (void)std::remove(partial.c_str());
      return fail(result.error);
    }
    std::string line;
    if (result.size < file.size) {
      if (!commit_partial(partial, lzma_object)) return false;
      line = result.sha1 + " " + std::to_string(result.size) + "\n";
    } else {
      (void)std::remove(partial.c_str());
      line = "- " + std::to_string(result.size) + "\n";
    }
    return write_text_atomically(info, line);
  }

  std::string object_url(const std::string& sha1) const {
    return options_.base_url + "/objects/" + sha1;
  }

  bool write_component_manifest(component_manifest_ref& out) {
    Json::Value document(Json::objectValue);
    Json::Value& files = document["files"];
    files = Json::Value(Json::objectValue);
    for (const auto& [name, entry] : entries_) files[name] = entry;
    const std::string text = json_text(document);
    if (!brevin::manifest::fromBrevinManifestContents(text).valid)
      return fail("the component manifest written for " + options_.from_folder +
                  " does not read back as valid");
    out.sha1 = net::SHA1::from_string(text);
    out.sha256 = net::SHA256::from_string(text);
    out.size = text.size();
    out.url = options_.base_url + "/manifests/" + out.sha1 + ".json";
    const std::string target = options_.service_dir + "/manifests/" + out.sha1 + ".json";
    return file_exists(target) || write_text_atomically(target, text);
  }

  std::string product() const {
    return options_.product_id.empty() ? built_in_product_id() : options_.product_id;
  }

  // The channel's release manifest in the service tree.
  std::string release_target() const {
    return options_.service_dir + "/" +
           release_manifest_path(options_.base_url, product(), options_.channel);
  }

  // The channel's release manifest as it is now: an empty object and text
  // when there is none yet.
  static bool read_release_document(const std::string& target, Json::Value& document,
                                    std::string& text) {
    document = Json::Value(Json::objectValue);
    text.clear();
    if (!file_exists(target)) return true;
    std::ifstream in(target, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    text = read.str();
    std::string errors;
    if (!in || !json::parse_strict(text, document, errors) || !document.isObject())
      return fail("the release manifest " + target + " is not a JSON object: " + errors);
    return true;
  }

  // What the folder being published holds, once its files are digested.
  release_content content_of_release() const {
    release_content content;
    for (const auto& [name, entry] : entries_) {
      if (entry["type"] == "link")
        add_link(content, name, entry["target"].asString());
      else
        add_folder(content, name);
    }
    for (const auto& [name, file] : files_) add_file(content, name, file.sha1, file.executable);
    return content;
  }

  // Players who installed a version never fetch it again: a version that is
  // published already may only be published again with the same content,
  // unless the maker means to replace it (then only new players get it).
  bool check_earlier_release() {
    if (options_.replace) return true;
    Json::Value document;
    std::string text;
    if (!read_release_document(release_target(), document, text)) return false;
    const Json::Value& list = document[options_.component];
    if (!list.isArray()) return true;
    for (const Json::Value& earlier : list) {
      if (!earlier.isObject() || !earlier["version"].isObject() ||
          earlier["version"]["name"] != options_.version)
        continue;
      if (!published_with(options_.service_dir, earlier, content_of_release()))
        return fail(options_.component + " " + options_.version +
                    " is published already with other content; players who have it would keep "
                    "the old files. Publish a new version, or give --replace to replace it for "
                    "new players only");
    }
    return true;
  }

  bool add_release(const component_manifest_ref& manifest) {
    const std::string target = release_target();
    Json::Value document;
    std::string old_text;
    if (!read_release_document(target, document, old_text)) return false;
    Json::Value release(Json::objectValue);
    release["version"]["name"] = options_.version;
    release["availability"]["group"] = options_.group;
    release["availability"]["progress"] = options_.progress;
    release["manifest"]["url"] = manifest.url;
    release["manifest"]["sha1"] = manifest.sha1;
    release["manifest"]["sha256"] = manifest.sha256;
    release["manifest"]["size"] = Json::UInt64(manifest.size);
    if (options_.required) release["manifest"]["required"] = true;

    const Json::Value& old_list = document[options_.component];
    if (!old_list.isNull() && !old_list.isArray())
      return fail("the component " + options_.component + " of " + target + " is not a list");
    Json::Value list(Json::arrayValue);
    if (options_.position_first) list.append(release);
    for (const Json::Value& earlier : old_list) {
      if (earlier.isObject() && earlier["version"].isObject() &&
          earlier["version"]["name"] == options_.version)
        continue;  // replaced by the new release of the same version
      list.append(earlier);
    }
    if (!options_.position_first) list.append(release);
    document[options_.component] = list;

    const std::string text = json_text(document);
    if (!brevin::release_manifest::fromBrevinManifestContents(text).valid)
      return fail("the release manifest " + target + " does not read back as valid");
    if (!ensure_folder(fs::path(target).parent_path().string())) return false;
    // A rerun of the same release leaves the tree as it was. The bytes by
    // their digest go first, so whatever names them can be followed.
    if (text != old_text && (!store_release_by_digest(options_.service_dir, text) ||
                             !write_text_atomically(target, text)))
      return false;
    std::cout << "Published " << options_.component << " " << options_.version << " ("
              << files_.size() << " files) in " << target << std::endl;
    if (!options_.signing_keys.empty()) {
      const release_location location = location_of(options_, product());
      if (!(text == old_text && signature_covers(target, location)) &&
          !sign_release_manifest(target, location, options_.signing_keys, options_.expires_in_days,
                                 options_.service_dir)) {
        return false;
      }
    } else if (text != old_text && file_exists(target + ".sig")) {
      std::cerr << "tolvarine-publish: warning: " << target
                << ".sig no longer matches the release manifest; bootstraps that check "
                   "signatures refuse it until it is signed again (resign)"
                << std::endl;
    }
    // What the bootstrap is pointed at: the release channel's manifest, from
    // which it finds the other channels itself.
    std::cout << "Release manifest URL (for TOLVARINE_MANIFEST_URL or VELKOR_MANIFEST_URL):\n"
              << options_.base_url << "/"
              << release_manifest_path(options_.base_url, product(), "release") << std::endl;
    return true;
  }

  const publish_options& options_;
  fs::path real_root_;  // the source folder with every link resolved
  std::string objects_dir_;
  std::vector<std::string> private_sources_;  // temporary files the run wrote
  std::map<std::string, content> files_;
  std::map<std::string, stored_object> objects_;  // by the content's SHA-1
  std::map<std::string, Json::Value> entries_;
  std::unique_ptr<release_patches> patches_;
  std::vector<release_file> release_files_;
  unsigned workers_ = 1;
};

}  // namespace

std::string release_manifest_path(const std::string& base_url, const std::string& product_id,
                                  const std::string& channel) {
  std::string release_path =
      std::string("v1/products/launcher/") + product_id + "/" + kReleaseFileName;
  if (channel == "release") return release_path;
  const std::string url =
      brevin::getManifestUrlForChannel("launcher", base_url + "/" + release_path, channel);
  return url.substr(base_url.size() + 1);
}

std::string built_in_product_id() {
  // The identifier is the folder that holds the file of the built-in URL.
  const std::vector<std::string> urls =
      settings::manifestUrlList(settings::builtInConfig().manifestUrl);
  const std::string url = urls.empty() ? std::string() : urls.front();
  const size_t file = url.rfind('/');
  if (file == std::string::npos || file == 0) return "";
  const size_t folder = url.rfind('/', file - 1);
  return url.substr(folder + 1, file - folder - 1);
}

int publish_release(const publish_options& options) {
  publisher p(options);
  return p.run() ? 0 : 1;
}

int resign_release(const publish_options& options) {
  const std::string product =
      options.product_id.empty() ? built_in_product_id() : options.product_id;
  const std::string target =
      options.service_dir + "/" + release_manifest_path(options.base_url, product, options.channel);
  if (!file_exists(target)) {
    fail("there is no release manifest at " + target);
    return 1;
  }
  if (!check_signing_keys(options.signing_keys, options.service_dir) ||
      (!options.new_key && !check_signing_continues(target, options.signing_keys)))
    return 1;
  return sign_release_manifest(target, location_of(options, product), options.signing_keys,
                               options.expires_in_days, options.service_dir)
             ? 0
             : 1;
}

}  // namespace velkor::publish

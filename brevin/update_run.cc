#include "brevin/update_run.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "brevin/applied_progress.h"
#include "brevin/deployment.h"
#include "brevin/download_phase.h"
#include "brevin/folder_inspection.h"
#include "brevin/manifest.h"
#include "brevin/patch_choice.h"
#include "brevin/service_hosts.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/http_request.h"
#include "net/node.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "net/transfer_engine.h"
#include "net/transfer_limits.h"
#include "net/url_redaction.h"
#include "net/zstd_patch_node.h"
#include "platform/platform.h"

namespace velkor::brevin {
namespace {

using filesystem::file_type;
using filesystem::path;

void use_no_op_when_empty(progress_callback& progress, status_callback& status) {
  if (!progress) progress = [](double) {};
  if (!status) status = [](const std::string&) {};
}

// [CheckSHA256 →] [CheckSHA1 →] next: each digest checked where it is given.
// SHA-1 alone no longer resists a made collision; the SHA-256 does.
std::unique_ptr<net::Node> with_digest_checks(const std::string& sha1, const std::string& sha256,
                                              std::unique_ptr<net::Node> next) {
  if (!sha1.empty()) next = net::makeCheckSHA1(sha1, std::move(next));
  if (!sha256.empty()) next = net::makeCheckSHA256(sha256, std::move(next));
  return next;
}

// Downloads and parses the release's component manifest, from each host of
// the release in turn until one has it; the manifest download's own
// progress is scaled by `scale`.
bool fetch_manifest(const UpdateEntry& entry, filesystem::LogFile& log,
                    const progress_callback& progress, double scale, manifest& result,
                    net::TransferEngine* engine = nullptr) {
  service_hosts* hosts = entry.hosts.get();
  std::size_t host = hosts != nullptr ? hosts->next_host(0) : 0;
  auto buffer = std::make_shared<std::string>();
  for (;;) {
    std::string url = hosts != nullptr ? hosts->on_host(entry.manifestUrl, host) : std::string();
    if (url.empty()) hosts = nullptr;  // as written, from its own host only
    auto download = std::make_unique<net::Download>(
        std::make_unique<net::InputNode>(
            with_digest_checks(entry.manifestSha1, entry.manifestSha256,
                               net::makeSaveToBuffer(buffer, net::kMaximumManifestSize))),
        std::make_unique<net::HTTPRequest>(hosts != nullptr ? url : entry.manifestUrl));
    download->setMaximumBodySize(net::kMaximumManifestSize);
    if (engine != nullptr) download->request().setEngine(*engine);
    // A host that cannot be reached is left for the next one at once.
    if (hosts != nullptr && hosts->next_host(host + 1) < hosts->size())
      download->request().setRetryUnreachable(false);
    if ((*download)([&](double p) { progress(p * scale); })) break;
    if (hosts != nullptr) {
      hosts->failed(host,
                    "could not download " + net::redact_url(url) + ": " + download->error_text(),
                    download->request().state() == net::RequestState::Failed, log);
      host = hosts->next_host(host + 1);
      if (host < hosts->size()) continue;
    }
    log << "Could not get manifest from brevin backend." << std::endl;
    log << "could not download " << net::redact_url(entry.manifestUrl) << ": "
        << download->error_text() << std::endl;
    record_failure(
        download->error_category(),
        "could not download " + net::redact_url(entry.manifestUrl) + ": " + download->error_text(),
        net::redact_url(entry.manifestUrl));
    return false;
  }
  // Only the text is held while it is parsed (what has been read of it goes
  // back to the system as the parse goes on), and it is gone before the
  // plan is made. Its unwritten reserve costs no memory, and trimming it
  // would copy the text.
  std::string text = std::move(*buffer);
  buffer.reset();
  result = manifest::fromBrevinManifestContents(std::move(text));
  if (!result.valid) {
    log << "Specified file is not a valid manifest or there was an error while reading the file."
        << std::endl;
    record_failure(failure_category::integrity,
                   "the component manifest " + net::redact_url(entry.manifestUrl) + " is not valid",
                   net::redact_url(entry.manifestUrl));
    return false;
  }
  return true;
}

// In a build that trusts its releases through SHA-256, a file checked by
// SHA-1 alone could be one made to collide with it.
bool every_download_has_sha256(const manifest& wanted, filesystem::LogFile& log) {
  for (const auto& [name, file] : wanted.files) {
    const auto sources = wanted.sources.find(file.sha1);
    bool covered = !file.sha256.empty() && sources != wanted.sources.end();
    if (covered) {
      for (const source_entry& source : sources->second)
        covered = covered && !source.sha256.empty();
    }
    if (covered) continue;
    log << "The component manifest lists " << name.toUnixyPath()
        << " without the SHA-256 of each of its downloads: it is refused." << std::endl;
    record_failure(failure_category::integrity,
                   "the component manifest lists " + name.toUnixyPath() +
                       " without the SHA-256 of each of its downloads");
    return false;
  }
  return true;
}

void log_not_created(const path& folder, const std::error_code& ec, filesystem::LogFile& log) {
  log << folder.toUnixyPath() << " could not be created as a directory.\n"
      << "Error: " << ec.message() << std::endl;
  record_failure(category_of(ec), folder.toUnixyPath() + " could not be created: " + ec.message(),
                 folder.toUnixyPath());
}

bool create_folder(const filesystem::base_filesystem& fs, const path& folder,
                   filesystem::LogFile& log) {
  std::error_code ec;
  if (fs.recursive_mkdir(folder, ec)) return true;
  log_not_created(folder, ec, log);
  return false;
}

// Downloads land here before their digests are checked and they are copied
// into the installation, so no other user may plant or swap files in it: a
// folder of this user's only, never a link (those are refused).
bool create_staging_folder(const path& folder, filesystem::LogFile& log) {
  std::error_code ec;
  if (platform::createPrivateDirectory(folder, ec)) return true;
  log_not_created(folder, ec, log);
  return false;
}

// What the staging folder holds before the downloads, as paths: a fresh run
// finds it empty, and one listing then stands for a status of each
// download's file. False when it cannot be listed.
bool list_folder(const filesystem::base_filesystem& fs, const path& folder,
                 std::set<path>& entries) {
  std::error_code ec;
  const std::unique_ptr<filesystem::base_directory> listing = fs.open_directory(folder, ec);
  if (!listing || ec) return false;
  std::string name;
  while (listing->advance(ec, name)) entries.insert(folder / name);
  return !ec;
}

bool already_staged(const filesystem::base_filesystem& fs, const download_operation& operation) {
  std::error_code ec;
  const filesystem::file_status status = fs.symlink_status(operation.destination, ec);
  if (ec || status.type != filesystem::file_type::regular ||
      net::SHA1::from_file(operation.destination.toUnixyPath()) != operation.file_sha1()) {
    return false;
  }
  return operation.file_sha256().empty() ||
         net::SHA256::from_file(operation.destination.toUnixyPath()) == operation.file_sha256();
}

// Work that does not depend on the manifest, started before it is fetched:
// the inspection of the folder and its clone into the new tree. Only where
// the folder is there and no interrupted deployment left anything to
// recover: what the run does before inspecting then changes nothing, and a
// run that stops before deploying removes the clone and leaves everything
// as it was.
struct early_work {
  std::unique_ptr<background_clone> clone;
  // Declared last, so stopped first.
  std::unique_ptr<background_inspection> inspection;
};

early_work start_early_work(filesystem::posix_filesystem& fs, const path& folder, bool in_place) {
  const auto is = [&](const path& p, std::initializer_list<file_type> types) {
    std::error_code ec;
    const file_type type = fs.symlink_status(p, ec).type;
    return !ec && std::find(types.begin(), types.end(), type) != types.end();
  };
  const std::initializer_list<file_type> absent = {file_type::not_found, file_type::none};
  early_work work;
  if (!is(folder, {file_type::directory})) return work;
  if (!in_place) {
    if (!is(new_tree_of(folder), absent) || !is(old_tree_of(folder), absent)) return work;
    work.clone = std::make_unique<background_clone>(fs, folder);
  }
  work.inspection = std::make_unique<background_inspection>(fs, folder);
  return work;
}

// The one reason make_download_brevin_op gives no download.
bool known_compression(const download_operation& operation) {
  return operation.compression() == compression_type_t::raw ||
         operation.compression() == compression_type_t::lzma;
}

// What the phases of one update run share.
struct update_run {
  const UpdateEntry& entry;
  // As the caller names it, in the log lines; `folder` is where its
  // content is.
  const path& target_folder;
  const path& staging_folder;
  filesystem::LogFile& log;
  const progress_callback& progress;
  const status_callback& status;
  deployment_options options;
  filesystem::posix_filesystem fs{};
  path folder{};
};

// A component folder elsewhere (a link to it) is updated where it is; one
// that is a mount point, in place.
bool locate_folder(update_run& run) {
  component_location location;
  if (!locate_component(run.fs, run.target_folder, location, run.log)) return false;
  run.folder = location.folder;
  run.options.in_place = run.options.in_place || location.mount_point;
  return true;
}

bool fetch_wanted_manifest(update_run& run, net::TransferEngine& engine, manifest& wanted) {
  run.status("Downloading manifest...");
  if (!fetch_manifest(run.entry, run.log, run.progress, 0.05, wanted, &engine)) return false;
  return !run.options.require_sha256 || every_download_has_sha256(wanted, run.log);
}

// What the folder holds now, from the early inspection where one began.
bool inspect_folder(update_run& run, early_work& early, manifest& current) {
  run.status("Inspecting current version and preparing for update...");
  run.progress(-1);
  run.log << "Target path: " << run.target_folder.toUnixyPath() << std::endl;
  // Early work began only where there was nothing to recover; the new
  // tree there now is its clone.
  if (!run.options.in_place && !early.inspection &&
      !recover_interrupted_deployment(run.fs, run.folder, run.log))
    return false;
  if (!create_folder(run.fs, run.folder, run.log)) return false;
  std::error_code ec;
  current = early.inspection ? early.inspection->take(ec)
                             : manifest::fromInspectedFolder(run.fs, run.folder, ec);
  early.inspection.reset();
  if (current.valid) return true;
  run.log << "Inspection of " << run.folder.toUnixyPath() << " failed.\n"
          << "Error: " << ec.message() << std::endl;
  record_failure(category_of(ec), run.folder.toUnixyPath() + " could not be read: " + ec.message(),
                 run.folder.toUnixyPath());
  return false;
}

bool prepare_staging(update_run& run) {
  run.log << "Staging path: " << run.staging_folder.toUnixyPath() << std::endl;
  return create_staging_folder(run.staging_folder, run.log);
}

// The plan refers to the paths, digests and URLs of both descriptions, so
// they stay until the run ends; it holds little of its own.
bool plan_update(update_run& run, const manifest& current, const manifest& wanted,
                 update_solution& solution) {
  solution = computeUpdateSolution(run.staging_folder, current, wanted);
  choose_patches(solution, current, wanted, run.folder);
  if (!enough_space_for(run.fs, solution, current, wanted, run.staging_folder, run.folder,
                        run.options.in_place, run.log))
    return false;
  // A plan that cannot be carried out fails before it costs any traffic:
  // every download is checked before any runs. Each is built only when its
  // turn comes and released after (see download_all), so that a component
  // of many thousand files never holds that many chains at once.
  for (const download_operation& operation : solution.downloads) {
    if (!known_compression(operation)) {
      run.log << "Could not construct download object for " << net::redact_url(operation.url())
              << std::endl;
      return false;
    }
  }
  return true;
}

// Files an interrupted run already staged, and that still have their
// digests, are not fetched again. Only what was there before this run
// counts: two paths of one content are still downloaded once each. The
// staging folder is this user's own, so what is there is what we wrote.
std::vector<bool> find_staged(const update_run& run, const update_solution& solution) {
  std::set<path> present;
  const bool listed = list_folder(run.fs, run.staging_folder, present);
  std::vector<bool> staged(solution.downloads.size());
  for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
    const download_operation& operation = solution.downloads[i];
    // A fresh run lists nothing: no staged path is built to be looked up.
    staged[i] = (!listed || (!present.empty() && present.count(operation.destination) != 0)) &&
                already_staged(run.fs, operation);
  }
  return staged;
}

// Each staged file complete and checked is handed to the deployment, which
// may link it into a new tree while the other downloads go on.
bool download_files(update_run& run, net::TransferEngine& engine, const update_solution& solution,
                    const std::vector<bool>& staged, deployment& deploy) {
  run.status("Downloading update files...");
  const auto ended_well = [&](std::size_t i) {
    deploy.staged_ready(solution.downloads[i].destination);
  };
  if (download_all(engine, solution.downloads, staged, run.log, run.progress, run.entry.hosts.get(),
                   run.options.downloaded_bytes, ended_well)) {
    deploy.downloads_checked();
    return true;
  }
  run.log << "Some downloads failed, update will not proceed." << std::endl;
  return false;
}

// The operations go to a clone of the folder, which is switched in whole
// only once it is complete: a reader finds the old release or the new one.
// On failure the deployment is abandoned.
bool apply_changes(update_run& run, deployment& deploy, early_work& early,
                   const update_solution& solution) {
  run.status("Updating...");
  if (!deploy.begin(early.clone.get())) {
    deploy.abandon();
    return false;
  }
  std::error_code ec;
  for (std::size_t k = 0; k < solution.operations.size(); ++k) {
    const update_operation& op = solution.operations[k];
    ec.clear();
    deploy.apply(op, ec);
    if (ec) {
      run.log << "Update failed for: " << op.second_path.toUnixyPath()
              << ", Error: " << ec.message() << std::endl;
      record_failure(category_of(ec),
                     "could not update " + op.second_path.toUnixyPath() + ": " + ec.message(),
                     run.target_folder.toUnixyPath());
      deploy.abandon();
      return false;
    }
    run.progress(applied_progress(k + 1, solution.operations.size()));
  }
  deploy.settle();
  return true;
}

void clean_up_staging(update_run& run) {
  run.status("Cleaning up...");
  run.progress(-1);
  std::error_code ec;
  if (!run.fs.recursive_remove(run.staging_folder, ec)) {
    run.log << "Failed to clean up the staging folder... we will proceed anyway, because this is "
               "not critical."
            << std::endl;
  }
}

}  // namespace

// The declared sizes bound what a service can make the run store or decode:
// the bytes as downloaded, and the file they decode to (whose size also
// bounds the LZMA dictionary). The request itself ends as soon as it brings
// more than the download's size, so an endless body costs nothing.
std::unique_ptr<net::Download> make_download_brevin_op(const download_operation& operation) {
  return make_download_brevin_op(operation, operation.url());
}

std::unique_ptr<net::Download> make_download_brevin_op(const download_operation& operation,
                                                       const std::string& url) {
  if (!known_compression(operation)) return nullptr;
  std::unique_ptr<net::Node> chain = net::makeSaveToFile(operation.destination);
  chain = with_digest_checks(operation.file_sha1(), operation.file_sha256(), std::move(chain));
  switch (operation.compression()) {
    case compression_type_t::raw:
      break;
    case compression_type_t::lzma:
      chain = net::makeLimitSize(operation.file_size(), std::move(chain));
      chain = net::makeUnLZMAAlone(std::move(chain), operation.file_size());
      chain = with_digest_checks(operation.download_sha1(), operation.download_sha256(),
                                 std::move(chain));
      break;
    default:
      return nullptr;
  }
  chain = net::makeLimitSize(operation.download_size(), std::move(chain));
  auto download = std::make_unique<net::Download>(
      std::make_unique<net::InputNode>(std::move(chain)), std::make_unique<net::HTTPRequest>(url));
  download->setMaximumBodySize(operation.download_size());
  return download;
}

std::unique_ptr<net::Download> make_patch_download(const download_operation& operation) {
  if (!operation.patch) return make_download_brevin_op(operation);
  const patch_entry& patch = *operation.patch->patch;
  // Decoded straight into a temporary beside the staged file, which takes
  // its name only once every check below has passed.
  std::shared_ptr<net::PatchedFile> file = net::makePatchedFile(operation.destination);
  std::unique_ptr<net::Node> chain = net::makeKeepPatchedFile(file);
  chain = with_digest_checks(operation.file_sha1(), operation.file_sha256(), std::move(chain));
  chain = net::makeLimitSize(operation.file_size(), std::move(chain));
  chain = net::makeZstdPatch(operation.patch->base, patch.base_size, operation.file_size(),
                             std::move(file), std::move(chain));
  // Its own digests too, before the file is kept: a frame that decodes to
  // the right file from bytes other than the published ones is refused.
  chain = with_digest_checks(patch.sha1, patch.sha256, std::move(chain));
  chain = net::makeLimitSize(patch.size, std::move(chain));
  auto download =
      std::make_unique<net::Download>(std::make_unique<net::InputNode>(std::move(chain)),
                                      std::make_unique<net::HTTPRequest>(patch.url));
  download->setMaximumBodySize(patch.size);
  return download;
}

bool brevinUpdate(const UpdateEntry& entry, const path& target_folder, const path& staging_folder,
                  filesystem::LogFile& log, progress_callback progress, status_callback status,
                  deployment_options options) {
  use_no_op_when_empty(progress, status);
  const std::function<void()> applied = std::move(options.applied);
  update_run run{entry, target_folder, staging_folder, log, progress, status, std::move(options)};
  if (!locate_folder(run)) return false;

  // One engine for the run: its connections carry the manifest and then
  // every file.
  net::TransferEngine engine(net::transferLimits().parallel_downloads);
  early_work early = start_early_work(run.fs, run.folder, run.options.in_place);
  manifest wanted;
  if (!fetch_wanted_manifest(run, engine, wanted)) return false;
  manifest current;
  if (!inspect_folder(run, early, current) || !prepare_staging(run)) return false;
  update_solution solution;
  if (!plan_update(run, current, wanted, solution)) return false;

  // A new tree is put together while the downloads go on; nothing done
  // there before they are all checked is seen, and a failure removes it.
  // In place, nothing changes before then.
  deployment deploy(run.fs, run.folder, solution, run.options, log);
  const std::vector<bool> staged = find_staged(run, solution);
  deploy.begin_early(early.clone.get(), solution.downloads, staged);
  if (!download_files(run, engine, solution, staged, deploy)) {
    deploy.abandon();
    return false;
  }
  if (!apply_changes(run, deploy, early, solution)) return false;
  if (applied) applied();
  clean_up_staging(run);
  // After the clean-up: staged files deleted before they ever reach the
  // disk cost nothing to write or to discard.
  if (deploy.finish()) return true;
  deploy.abandon();
  return false;
}

bool brevinGetSingleFile(const UpdateEntry& entry, const path& wanted, const path& destination,
                         filesystem::LogFile& log, progress_callback progress,
                         status_callback status) {
  use_no_op_when_empty(progress, status);
  progress(0);
  status("Downloading manifest");
  manifest release;
  if (!fetch_manifest(entry, log, progress, 0.1, release)) return false;

  const auto file = release.files.find(wanted);
  if (file == release.files.end()) {
    log << "The manifest does not contain the requested file (" << wanted.toUnixyPath() << ")."
        << std::endl;
    return false;
  }
  const auto sources = release.sources.find(file->second.sha1);
  if (sources == release.sources.end() || sources->second.empty()) {
    log << "The manifest does not contain any usable source of requested file ("
        << wanted.toUnixyPath() << ")." << std::endl;
    return false;
  }
  const source_entry& source = *sources->second.begin();
  if (source.kind != source_entry::download) {
    log << "The source for the requested file (" << wanted.toUnixyPath() << ") is not a download."
        << std::endl;
    return false;
  }
  const download_operation operation(file->second, source, destination);
  progress(10);
  status("Downloading " + wanted.toUnixyPath());
  std::unique_ptr<net::Download> download = make_download_brevin_op(operation);
  if (download && (*download)([&](double p) { progress(p * 0.9 + 10); })) return true;
  log << "The requested file (" << wanted.toUnixyPath() << ") has failed to download to "
      << destination.toUnixyPath() << std::endl;
  return false;
}

}  // namespace velkor::brevin

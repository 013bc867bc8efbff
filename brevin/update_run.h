#pragma once

#include <functional>
#include <memory>
#include <string>

#include "brevin/deployment.h"
#include "brevin/progress_callback.h"
#include "brevin/update_solution.h"
#include "filesystem/path.h"
#include "net/download.h"
#include "settings/update_entry.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::brevin {

// A short status line for a progress window.
using status_callback = std::function<void(const std::string&)>;

// Brings `target_folder` to the release `entry` names: downloads and checks
// its component manifest, inspects the folder, downloads every missing file
// into `staging_folder`, and only when all of them arrived applies the
// changes in order to a new tree beside the folder, removes the staging
// folder, and switches the new tree in whole (see deployment). Each failure
// is logged and gives false; the folder is then unchanged (in place: unless
// applying the changes itself failed part-way). The downloads run several at
// once on one transfer engine; their progress arrives on the engine's threads
// while this thread waits, one call at a time, never going down; the rest on
// this thread. Empty callbacks are allowed. It prints nothing: a program
// that reports success sets `options.applied`.
bool brevinUpdate(const UpdateEntry& entry, const filesystem::path& target_folder,
                  const filesystem::path& staging_folder, filesystem::LogFile& log,
                  progress_callback progress, status_callback status,
                  deployment_options options = {});

// Fetches the one file the release's component manifest lists as `wanted`
// straight to `destination`, checked and decoded like an update.
bool brevinGetSingleFile(const UpdateEntry& entry, const filesystem::path& wanted,
                         const filesystem::path& destination, filesystem::LogFile& log,
                         progress_callback progress, status_callback status);

// The download of one planned file: request -> [check download digest ->
// LZMA decoder ->] check file digest -> file. None for an unknown compression.
std::unique_ptr<net::Download> make_download_brevin_op(const download_operation& operation);
// The same from `url`, the operation's file on another host.
std::unique_ptr<net::Download> make_download_brevin_op(const download_operation& operation,
                                                       const std::string& url);

// The download of a planned file as its patch, where the plan chose one:
// request -> check patch digests -> zstd patch over the installed base ->
// check file digests -> file. The whole file's download otherwise.
std::unique_ptr<net::Download> make_patch_download(const download_operation& operation);

}  // namespace velkor::brevin

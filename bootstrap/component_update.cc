#include "bootstrap/component_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <utility>

#include "bootstrap/seed_start.h"
#include "bootstrap/terminal_window.h"
#include "bootstrap/update_cancel.h"
#include "bootstrap/window.h"
#include "brevin/update_run.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/url_redaction.h"
#include "platform/desktop_entry.h"
#include "platform/platform.h"
#include "settings/build_config.h"
#include "settings/settings.h"

namespace velkor::bootstrap {

using velkor::filesystem::path;

namespace {

void prepareWindow(Window& window, const std::string& heading) {
  window.beginUpdate();
  window.setProgress(0);
  window.setTitle(heading);
  window.setStatus("");
}

velkor::brevin::progress_callback progressOn(Window& window) {
  return [&window](double value) {
    if (value < 0) {
      window.setIndeterminate(true);
      return;
    }
    window.setIndeterminate(false);
    window.setProgress(value);
  };
}

// The window's figures, and the Cancel button's hold on the folder: from
// the first change of the folder (or of the new tree beside it) the cancel
// waits, and a new tree is then not switched in.
void connectWindow(velkor::brevin::deployment_options& options, Window& window,
                   UpdateCancel* cancel) {
  options.downloaded_bytes = [&window](std::uint64_t done, std::uint64_t total) {
    window.setAmounts(done, total);
  };
  if (cancel == nullptr) return;
  options.before_switch = [cancel, next = std::move(options.before_switch)](const path& tree) {
    return !cancel->requested() && (!next || next(tree));
  };
}

// Runs the update with the window connected; a cancel that came while the
// folder changed ends the process once the run is over: the folder then
// holds the old release (the switch was refused) or, in place, what the
// next start completes.
bool runUpdate(const UpdateEntry& entry, const path& folder, const path& staging, Window& window,
               filesystem::LogFile& log, velkor::brevin::deployment_options options) {
  UpdateCancel* cancel = UpdateCancel::current();
  connectWindow(options, window, cancel);
  // On the standard output, for whoever started the program.
  options.applied = [] { std::cout << "OK\n" << std::flush; };
  velkor::brevin::status_callback status = [&window, cancel](const std::string& text) {
    // The run's step that changes the folder; a cancel before it has
    // already ended the process.
    if (cancel != nullptr && text == "Updating...") cancel->beginChange();
    window.setStatus(text);
  };
  const bool ok = velkor::brevin::brevinUpdate(entry, folder, staging, log, progressOn(window),
                                               std::move(status), std::move(options));
  if (cancel != nullptr) cancel->endChange();
  return ok;
}

// Writes the version text as the whole content of `file`, exactly, with no
// line end. It goes to a new temporary beside it first (never a link or a
// file someone left there, whatever the component's manifest placed in the
// folder), on the storage device before it is renamed into place, so a
// ".version" is never found half written and never written through a link;
// nor is the old tree's ".version", which the new tree's may still share.
// Messages name `shown`, the file readers will see.
bool writeVersionFile(const path& file, const path& shown, const std::string& version,
                      filesystem::LogFile& log) {
  velkor::filesystem::posix_filesystem fs;
  path partial;
  std::error_code ec;
  velkor::filesystem::file_handle handle = fs.create_temporary_beside(file, partial, ec);
  if (ec) {
    log << "Error opening: " << shown.toUnixyPath() << ", Error message: " << ec.message()
        << std::endl;
    return false;
  }
  ec.clear();
  // Readable by all and written by its owner only, whatever the umask.
  if (::fchmod(::fileno(handle.stream), 0644) != 0) ec.assign(errno, std::generic_category());
  if (ec || !fs.write_file(handle, version, ec) || !fs.sync_file(handle, ec)) {
    log << "Error writing component version to: " << shown.toUnixyPath()
        << ", Error message: " << ec.message() << std::endl;
    std::error_code ignored;
    fs.close_file(handle, ignored);
    fs.remove_impl(partial, ignored);
    return false;
  }
  ec.clear();
  // The tree it lies in is flushed as a whole before it is switched in.
  if (!fs.close_file(handle, ec) || !fs.rename(partial, file, ec)) {
    log << "Error closing: " << shown.toUnixyPath() << ", Error message: " << ec.message()
        << std::endl;
    std::error_code ignored;
    fs.remove_impl(partial, ignored);
    return false;
  }
  return true;
}

}  // namespace

bool UpdateBootstrap(const UpdateEntry& entry, Window& window, const settings::Settings& settings,
                     filesystem::LogFile& log) {
  prepareWindow(window, "Updating launcher bootstrap...");
  const path bundle = settings.appDir.parent_path();
  const path staging = settings.tmpDir / "BrevinStaging";
  velkor::brevin::deployment_options options;
  // A new bundle is put together beside this one only where the player may
  // write there, and only for a bundle that is the bootstrap's own.
  velkor::filesystem::posix_filesystem fs;
  std::error_code ec;
  options.in_place =
      !velkor::platform::canUpdateBootstrap(bundle) || !fs.is_writable(bundle.parent_path(), ec);
  // With keys, every byte installed is covered by the signature through SHA-256.
  options.require_sha256 = !settings::BuildConfig.releaseKeys.empty();
  log << "Bootstrap bundle " << bundle.toUnixyPath() << " is updated "
      << (options.in_place ? "in place" : "beside itself and switched in") << std::endl;
  // The release's desktop entry was made for no folder in particular; the
  // bundle's own names the bundle. Without it the bootstrap still works, so
  // a failure costs no update.
  options.before_switch = [&](const path& tree) {
    std::string error;
    if (!bundle.root.empty() &&
        !velkor::platform::writeBundleDesktopEntry(tree.toUnixyPath(), bundle.toUnixyPath(), error))
      log << "Could not write the bundle's desktop entry: " << error << std::endl;
    return true;
  };
  if (!runUpdate(entry, bundle, staging, window, log, std::move(options))) return false;
  recordUpdatedSeedCopy(bundle, log);
  // The working folder was inside the old bundle; these programs keep
  // running from their open files, and from the new bundle's folders.
  ec.clear();
  fs.chdir(settings.appDir, ec);
  return true;
}

bool UpdateBrevinComponent(const UpdateEntry& entry, const std::string& displayName,
                           const path& componentDir, const path& stagingDir, Window& window,
                           filesystem::LogFile& log) {
  prepareWindow(window, "Updating " + displayName + "...");
  log << "Brevin update in folder " << componentDir.toUnixyPath() << " from source "
      << velkor::net::redact_url(entry.manifestUrl) << " to version " << entry.version
      << " will run now." << std::endl;
  // The version goes into the new tree, so that it is switched in with the
  // content it names: the old tree keeps its own until then.
  const path versionFile = componentDir / ".version";
  velkor::brevin::deployment_options options;
  options.require_sha256 = !settings::BuildConfig.releaseKeys.empty();
  options.before_switch = [&](const path& tree) {
    log << "Brevin update succeeded, writing version file to: " << versionFile.toUnixyPath() << " !"
        << std::endl;
    return writeVersionFile(tree / ".version", versionFile, entry.version, log);
  };
  if (!runUpdate(entry, componentDir, stagingDir, window, log, std::move(options))) {
    log << "Brevin update failed!" << std::endl;
    return false;
  }
  return true;
}

void CleanUpInterruptedUpdates(const std::vector<path>& componentDirs, filesystem::LogFile& log) {
  velkor::filesystem::posix_filesystem fs;
  // A failure only costs disk space until the component's next update.
  for (const path& folder : componentDirs)
    velkor::brevin::recover_interrupted_deployment(fs, folder, log);
}

bool WholeReleaseInstalled(const std::vector<path>& componentDirs) {
  velkor::filesystem::posix_filesystem fs;
  for (const path& folder : componentDirs) {
    std::error_code ec;
    if (!fs.exists(folder / ".version", ec) || ec) return false;
  }
  return true;
}

FailedUpdateChoice AskAfterFailedUpdate(const std::string& text, const std::string& title,
                                        filesystem::LogFile& log) {
  namespace platform = velkor::platform;
  const platform::QuestionAnswer answer =
      platform::askQuestion(text, title, "Play the installed version", "Quit");
  bool play = answer == platform::QuestionAnswer::Yes;
  if (answer == platform::QuestionAnswer::NotAsked) {
    if (isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1) {
      play = askOnTerminal(stdin, stderr, text + "\n\nPlay the installed version? [y/N]");
    } else {
      // Standard error may be gone; the log below says what was chosen.
      (void)std::fprintf(stderr, "%s\n", text.c_str());
      log << "Nobody to ask: playing the installed version." << std::endl;
      play = true;
    }
  }
  log << (play ? "The player chose to play the installed version." : "The player chose to quit.")
      << std::endl;
  return play ? FailedUpdateChoice::Play : FailedUpdateChoice::Quit;
}

}  // namespace velkor::bootstrap

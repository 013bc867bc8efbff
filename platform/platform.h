#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/path.h"

// The questions whose answers differ between operating systems, answered for
// the Linux build. Nothing else in the program asks the system these. All of
// them keep no state and are meant for the main thread. `args` is always the
// full process argument list, program path first, as UTF-8.
namespace velkor::platform {

// Exactly one of these is true, fixed for the build.
bool isWindows();
bool isOSX();
bool isLinux();

// $XDG_DATA_HOME/tolvarine when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/tolvarine (the password database's home when HOME is
// unset or empty). Not created here.
filesystem::path getAppDataFolder();

// The value after the first "--nativeExecutable", unchanged; else the
// resolved path of the running executable, or the empty path when the
// loader cannot tell. Writes one diagnostic line to standard error.
filesystem::path getApplicationExecutableName(const std::vector<std::string>& args);

// The value after the first "--nativeStartupPath"; else the folder holding
// the running executable (`<bundle>/bin`).
filesystem::path getApplicationDir(const std::vector<std::string>& args);

// The bundle of the running executable: the folder above the one holding it
// (`<bundle>` for `<bundle>/bin/tolvarine`). The empty path when the
// executable's path is unknown.
filesystem::path getApplicationBundleDir();

// "Linux ", the distribution's PRETTY_NAME when there is one, and the kernel
// release.
std::string getOSFriendlyName();

// The Java executable inside a runtime folder, relative: bin/java.
filesystem::path getJavaExecutablePath();

// Writes the title and the message to standard error; when a display and
// zenity or kdialog are available, also shows a modal warning with the title
// as its headline and returns once it is dismissed. The texts are shown
// literally: no markup or option in them is interpreted.
void showMessageBox(const std::string& message, const std::string& title);

// A modal question with two answers, `yes` first, shown like the message box
// but only with a display and zenity or kdialog; NotAsked without them or
// when the dialog failed.
enum class QuestionAnswer { Yes, No, NotAsked };
// Copies the standard error of the dialog `dialog` from `fd` to this
// process's until the dialog ends (it is not reaped) or the pipe does; true
// when the dialog said that it could not open the display (it then ends as
// if its second button had been pressed).
bool relayDialogErrors(int fd, pid_t dialog);
QuestionAnswer askQuestion(const std::string& message, const std::string& title,
                           const std::string& yes, const std::string& no);

// Whether a graphical session is there: DISPLAY or WAYLAND_DISPLAY is set.
bool hasDisplay();
// The executable regular file `name` in an absolute folder of PATH, or the
// empty string.
std::string findProgram(const std::string& name);

// The launcher core is a shared library, never the legacy archive.
bool shouldUseJar();

bool is64Compatible();

// Where the settings put their "TolvarineLauncher" folder: the filesystem's
// temporary directory when the user set one of TMPDIR, TMP, TEMP or TEMPDIR
// to an absolute path; otherwise getCacheDirectory(), never the shared /tmp.
filesystem::path getTemporaryDirectory();

// $XDG_CACHE_HOME when it is absolute, else ~/.cache.
filesystem::path getCacheDirectory();

// Makes sure `dir` is a folder only this user can enter: missing parents are
// created as usual, `dir` itself with mode 0700; an existing `dir` that is
// this user's own real folder is narrowed to 0700. A symbolic link or a
// folder of another user is refused (ENOTDIR, EPERM) and left alone.
bool createPrivateDirectory(const filesystem::path& dir, std::error_code& ec);

// The file whose presence marks a bundle folder as the bootstrap's own.
inline constexpr const char* kBundleMarker = ".tolvarine-bundle";

// Whether the bootstrap may replace its bundle: only when the bundle folder
// holds the marker file. A bootstrap installed into a shared prefix has no
// marker and so never deletes what else lives there.
bool canUpdateBootstrap();
bool canUpdateBootstrap(const filesystem::path& bundleDir);

// The value of TOLVARINE_MANIFEST_URL when it is set and not empty.
std::optional<std::string> getManifestUrlOverride();

}  // namespace velkor::platform

#include "platform/platform.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "filesystem/posix_filesystem.h"

namespace velkor::platform {

using filesystem::path;

namespace {

constexpr unsigned kExecutablePathBufferSize = 4096;

// The value after the first occurrence of `option`, when it has one.
const std::string* optionValue(const std::vector<std::string>& args, const char* option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      return i + 1 < args.size() ? &args[i + 1] : nullptr;
    }
  }
  return nullptr;
}

struct LoaderPath {
  std::string claimed;   // as the kernel reports it
  std::string resolved;  // with every link resolved; empty when unknown
};

// The running executable as the loader knows it; false when the path does
// not fit the buffer or cannot be read.
bool readLoaderPath(LoaderPath& out) {
  char buffer[kExecutablePathBufferSize];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // A result that fills the buffer may have been cut short.
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  out.claimed.assign(buffer, static_cast<size_t>(length));
  char* resolved = realpath(out.claimed.c_str(), nullptr);
  if (resolved != nullptr) {
    out.resolved = resolved;
    free(resolved);
  }
  return true;
}

// The executable's own path, falling back to the kernel's text when it can
// no longer be resolved (the file was replaced while running).
path runningExecutable() {
  LoaderPath loader;
  if (!readLoaderPath(loader)) return path();
  return path::fromUnixyPath(loader.resolved.empty() ? loader.claimed : loader.resolved);
}

// HOME, or the password database's home when HOME is unset or empty.
std::string homeDirectory() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are to be ignored), else `fallback` below the home folder.
path xdgFolder(const char* variable, const char* fallback) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
  const char* value = getenv(variable);
  if (value != nullptr && value[0] == '/') return path::fromUnixyPath(value);
  return path::fromUnixyPath(homeDirectory()) / fallback;
}

// The unquoted value of an os-release assignment (shell-like quoting).
std::string osReleaseValue(const std::string& raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    std::string value;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return raw;
}

std::string prettyDistributionName() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      static const std::string kKey = "PRETTY_NAME=";
      if (line.compare(0, kKey.size(), kKey) != 0) continue;
      std::string value = osReleaseValue(line.substr(kKey.size()));
      // The name ends up in a single log line.
      for (char& c : value) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      }
      return value;
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

bool isWindows() { return false; }
bool isOSX() { return false; }
bool isLinux() { return true; }

path getAppDataFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share") / "tolvarine"; }

path getApplicationExecutableName(const std::vector<std::string>& args) {
  if (const std::string* value = optionValue(args, "--nativeExecutable")) {
    // Diagnostics: nothing to do when standard error is gone.
    (void)fprintf(stderr, "Found executable path: %s\n", value->c_str());
    (void)fflush(stderr);
    return path::fromUnixyPath(*value);
  }
  LoaderPath loader;
  if (!readLoaderPath(loader)) return path();
  (void)fprintf(stderr, "Claimed it found a path: %s (%s) %u\n", loader.claimed.c_str(),
                loader.resolved.c_str(), kExecutablePathBufferSize);
  (void)fflush(stderr);
  return path::fromUnixyPath(loader.resolved.empty() ? loader.claimed : loader.resolved);
}

path getApplicationDir(const std::vector<std::string>& args) {
  if (const std::string* value = optionValue(args, "--nativeStartupPath")) {
    return path::fromUnixyPath(*value);
  }
  return runningExecutable().parent_path();
}

path getApplicationBundleDir() { return runningExecutable().parent_path().parent_path(); }

std::string getOSFriendlyName() {
  std::string name = "Linux ";
  const std::string pretty = prettyDistributionName();
  if (!pretty.empty()) name += pretty + " ";
  struct utsname system;
  if (uname(&system) == 0) name += system.release;
  return name;
}

path getJavaExecutablePath() { return path::fromAbstractPath("bin/java"); }

bool shouldUseJar() { return false; }

bool is64Compatible() { return sizeof(void*) == 8; }

path getTemporaryDirectory() {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // As the filesystem reads them: an empty or relative value is no choice.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
    const char* value = getenv(variable);
    if (value != nullptr && value[0] == '/') {
      std::error_code ec;
      return filesystem::posix_filesystem().temp_directory_path(ec);
    }
  }
  // /tmp is shared by every account: a staging folder there could be planted
  // or have its files swapped between the digest check and the install.
  return getCacheDirectory();
}

path getCacheDirectory() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

bool createPrivateDirectory(const path& dir, std::error_code& ec) {
  const std::string text = dir.toUnixyPath();
  // A second round covers a folder that appeared between lstat and mkdir.
  for (int round = 0; round < 2; ++round) {
    struct stat info;
    if (lstat(text.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        ec.assign(ENOTDIR, std::generic_category());
        return false;
      }
      if (info.st_uid != geteuid()) {
        ec.assign(EPERM, std::generic_category());
        return false;
      }
      if ((info.st_mode & 07777) != 0700 && chmod(text.c_str(), 0700) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
      }
      ec.clear();
      return true;
    }
    if (errno != ENOENT) {
      ec.assign(errno, std::generic_category());
      return false;
    }
    if (!dir.components.empty()) {
      filesystem::posix_filesystem fs;
      const path parent = dir.parent_path();
      if (!(parent.components.empty() && parent.root.empty()) && !fs.recursive_mkdir(parent, ec)) {
        return false;
      }
    }
    if (mkdir(text.c_str(), 0700) != 0 && errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return false;
    }
    // The next round checks what is there and undoes the umask.
  }
  ec.assign(EEXIST, std::generic_category());
  return false;
}

bool canUpdateBootstrap() { return canUpdateBootstrap(getApplicationBundleDir()); }

bool canUpdateBootstrap(const path& bundleDir) {
  // The empty path would make the marker relative to the current folder.
  if (bundleDir.root.empty() && bundleDir.components.empty()) return false;
  struct stat info;
  const std::string marker = (bundleDir / kBundleMarker).toUnixyPath();
  return stat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> getManifestUrlOverride() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
  const char* value = getenv("TOLVARINE_MANIFEST_URL");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace velkor::platform

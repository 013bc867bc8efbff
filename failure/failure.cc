#include "failure/failure.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velkor {
namespace {

// The host of a URL ("https://host:port/path" gives "host:port"), or the
// text itself when it is not one.
std::string host_of(const std::string& object) {
  const std::size_t scheme = object.find("://");
  if (scheme == std::string::npos) return object;
  const std::size_t start = scheme + 3;
  const std::size_t end = object.find_first_of("/?#", start);
  std::string host =
      object.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials are never shown.
  const std::size_t at = host.rfind('@');
  return at == std::string::npos ? host : host.substr(at + 1);
}

std::string or_default(const std::string& object, const char* otherwise) {
  return object.empty() ? otherwise : object;
}

// The fix for a refused access to `object`: the nearest of it and its
// parents that exists, who owns that, and the command that gives it back.
std::string permission_fix(const std::string& object) {
  if (object.empty() || object[0] != '/')
    return "Make " + or_default(object, "the launcher's folders") +
           " yours again (sudo chown -R \"$USER\": followed by the folder) and start again.";
  std::string folder = object;
  struct stat info;
  while (::lstat(folder.c_str(), &info) != 0 && folder.size() > 1) {
    const std::size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
  std::string owner = "user " + std::to_string(info.st_uid);
  passwd entry;
  passwd* found = nullptr;
  char names[4096];
  if (::getpwuid_r(info.st_uid, &entry, names, sizeof names, &found) == 0 && found != nullptr)
    owner = found->pw_name;
  if (info.st_uid != ::geteuid())
    return folder + " belongs to " + owner +
           ": make it yours again with sudo chown -R \"$USER\": '" + folder + "' and start again.";
  return folder + " is yours but may not be written: chmod u+rwx '" + folder + "' and start again.";
}

}  // namespace

const char* category_name(failure_category category) {
  switch (category) {
    case failure_category::connection:
      return "connection";
    case failure_category::certificate:
      return "certificate";
    case failure_category::http_status:
      return "HTTP status";
    case failure_category::time_limit:
      return "time limit";
    case failure_category::size:
      return "size";
    case failure_category::integrity:
      return "integrity";
    case failure_category::signature:
      return "signature";
    case failure_category::disk_space:
      return "disk space";
    case failure_category::permission:
      return "permission";
    case failure_category::local_file:
      return "local file";
    case failure_category::lock:
      return "lock";
    case failure_category::configuration:
      return "configuration";
  }
  return "unknown";
}

std::string fix_text(const failure& f) {
  if (!f.fix.empty()) return f.fix;
  const std::string host = host_of(f.object);
  const std::string service = or_default(host, "the download service");
  switch (f.category) {
    case failure_category::connection:
      return "Check the network connection and that " + service +
             " can be reached (a proxy in https_proxy or no_proxy included), then start again.";
    case failure_category::certificate:
      return "The certificate of " + service +
             " was not accepted. For a private download service, set CURL_CA_BUNDLE to the file "
             "of its certificate authority; otherwise check the computer's date and its "
             "ca-certificates.";
    case failure_category::http_status:
      return "The download service " + host +
             " does not serve this release as it should: start again later, or tell the "
             "release's maker.";
    case failure_category::time_limit:
      return "The transfer from " + service +
             " took too long: check the connection's speed and start again.";
    case failure_category::size:
      return "The service sent more than the release declares: the release or the service is "
             "broken; tell the release's maker.";
    case failure_category::integrity:
      return "Downloaded data did not match the release: start again to download it anew, and "
             "tell the release's maker when it fails again.";
    case failure_category::signature:
      return "The release is not signed by a key this program trusts: tell the release's maker, "
             "and do not start a copy you did not get from them.";
    case failure_category::disk_space:
      return "Free some space on the disk of " + or_default(f.object, "the launcher's folders") +
             " and start again.";
    case failure_category::permission:
      return permission_fix(f.object);
    case failure_category::local_file:
      return "Check that " + or_default(f.object, "the launcher's folders") +
             " can be read and written and that the disk is healthy, then start again.";
    case failure_category::lock:
      return or_default(f.object, "The lock file") +
             " only keeps two updates from running at once. When no other start of Tolvarine is "
             "running, remove it (rm -rf followed by its name) and start again.";
    case failure_category::configuration:
      return "Check the options Tolvarine was started with (tolvarine --help) and its "
             "environment.";
  }
  return {};
}

failure_category category_of(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return failure_category::local_file;
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case EROFS:
      return failure_category::permission;
    case ENOSPC:
    case EDQUOT:
      return failure_category::disk_space;
    default:
      return failure_category::local_file;
  }
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  // Fits: the largest 64-bit count is 17592186044416.0 MB.
  (void)std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace velkor

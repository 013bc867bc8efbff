#include "filesystem/file.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "failure/error_text.h"
#include "filesystem/log_file.h"
#include "filesystem/process_start.h"

namespace velkor::filesystem {

File::File(const velkor::filesystem::path& path) : path(path) {}

File::File(const File& other) : path(other.path) {}

File::File(const File& parent, const velkor::filesystem::path& child) : path(parent.path / child) {}

File::File(const File& parent, const std::string& child) : path(parent.path / child) {}

File& File::operator=(const File& other) {
  if (this != &other) {
    if (stream_.is_open()) stream_.close();
    stream_.clear();
    path = other.path;
  }
  return *this;
}

File::~File() = default;

bool File::exist() const {
  std::error_code ec;
  return filesystem_.exists(path, ec) && !ec;
}

bool File::isFile() const {
  std::error_code ec;
  return filesystem_.symlink_status(path, ec).type == file_type::regular && !ec;
}

bool File::isDirectory() const {
  std::error_code ec;
  return filesystem_.symlink_status(path, ec).type == file_type::directory && !ec;
}

namespace {

// Follows links, so a link to a folder counts as the folder: creating it
// again is done, and writing to it is refused.
bool namesDirectory(const velkor::filesystem::base_filesystem& filesystem,
                    const velkor::filesystem::path& path) {
  std::error_code ec;
  return filesystem.status(path, ec).type == file_type::directory && !ec;
}

}  // namespace

bool File::mkDir() const {
  if (namesDirectory(filesystem_, path)) return true;
  std::error_code ec;
  return filesystem_.mkdir(path, ec);
}

bool File::mkDirs() const {
  if (namesDirectory(filesystem_, path)) return true;
  std::error_code ec;
  return filesystem_.recursive_mkdir(path, ec);
}

bool File::remove() const {
  std::error_code ec;
  return filesystem_.recursive_remove(path, ec);
}

bool File::openFile(std::ios_base::openmode mode) {
  if (isDirectory()) return false;
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  // std::fstream maps the flag sets to C modes exactly as the log needs
  // (out|binary|app is "ab", out|binary is "wb") and refuses other sets.
  stream_.open(path.toUnixyPath(), mode);
  return true;
}

void File::write(const char* data, std::size_t size) {
  if (namesDirectory(filesystem_, path)) return;
  stream_.write(data, static_cast<std::streamsize>(size));
}

void File::flush() {
  if (namesDirectory(filesystem_, path)) return;
  stream_.flush();
}

void File::close() {
  if (stream_.is_open()) stream_.close();
}

bool File::good() const { return stream_.is_open() && stream_.good(); }

bool File::copy(const File& destination) const {
  std::ifstream source(path.toUnixyPath(), std::ios_base::in | std::ios_base::binary);
  std::ofstream target(destination.path.toUnixyPath(),
                       std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
  // Inserting a stream buffer fails when not a single byte could be taken,
  // so an empty or unreadable source reports false.
  target << source.rdbuf();
  bool copied = !target.fail() && !target.bad();
  source.close();
  target.close();
  return copied;
}

bool File::move(const File& destination, LogFile& log) const {
  std::error_code ec;
  if (filesystem_.rename(path, destination.path, ec)) return true;
  if (ec == std::errc::cross_device_link) {
    log << "Cannot move " << path.toUnixyPath() << " because it is on a different device than "
        << destination.path.toUnixyPath() << std::endl;
  }
  return false;
}

velkor::filesystem::path File::getAbsolutePath() const {
  std::error_code ec;
  velkor::filesystem::path absolute = filesystem_.absolute_path(path, ec);
  return ec ? path : absolute;
}

namespace {

void logStartFailure(LogFile& log, const char* what, int error) {
  log << what << " failed" << std::endl;
  log << velkor::error_text(error) << std::endl;
}

}  // namespace

bool File::launchApplication(std::vector<std::string> arguments,
                             const std::string& workingDirectory, bool wait, LogFile& log) const {
  // The child changes its directory before exec, which would resolve a
  // relative program path against the new directory; resolve it against
  // ours, as every other operation on this File does.
  velkor::filesystem::path program = path;
  if (program.root.empty()) {
    std::error_code ec;
    velkor::filesystem::path cwd = filesystem_.getcwd(ec);
    if (!ec) program = cwd / program;
  }
  velkor::filesystem::process_options options;
  if (!workingDirectory.empty()) {
    log << "Launch directory " << workingDirectory << std::endl;
    options.working_directory = workingDirectory;
  }
  log << "Launch file: " << path.toUnixyPath() << std::endl;
  const velkor::filesystem::process_start process(program.toUnixyPath(), std::move(arguments),
                                                  std::move(options));
  int error = 0;
  const pid_t child = process.start(error);
  if (child < 0) {
    logStartFailure(log, "posix_spawn", error);
    return false;
  }
  if (wait) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return true;
}

}  // namespace velkor::filesystem

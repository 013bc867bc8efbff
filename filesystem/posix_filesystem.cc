#include "filesystem/posix_filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/unique_fd.h"

namespace velkor::filesystem {
namespace {

std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

// Sets `ec` from errno and returns false, so failures read as one line.
bool fail(std::error_code& ec) {
  ec = errnoCode(errno);
  return false;
}

file_type typeOf(mode_t mode) {
  if (S_ISSOCK(mode)) return file_type::socket;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISBLK(mode)) return file_type::block;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISFIFO(mode)) return file_type::fifo;
  return file_type::unknown;
}

file_status statusFrom(int result, const struct stat& st, std::error_code& ec) {
  if (result == 0) {
    ec.clear();
    return {typeOf(st.st_mode), (st.st_mode & S_IXUSR) ? 1u : 0u};
  }
  int error = errno;
  if (error == ENOENT || error == ENOTDIR) {
    ec.clear();
    return {file_type::not_found, 0xffff};
  }
  ec = errnoCode(error);
  return {file_type::unknown, 0xffff};
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct listed_entry {
  std::string name;
  unsigned char type;  // a DT_ value, DT_UNKNOWN where the filesystem does not say
};

// Every entry of the open folder `fd`, read before anything below it is
// touched, so that a walk holds no listing open while it goes deeper.
bool list_entries(int fd, std::vector<listed_entry>& entries, std::error_code& ec) {
  entries.clear();
  unique_fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return fail(ec);
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return fail(ec);
  copy.release();  // the stream's now
  // The copy shares the position of `fd`, which an earlier listing moved.
  ::rewinddir(stream);
  errno = 0;
  // The stream is this function's own, and readdir is safe on a stream no
  // other thread uses.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  while (const struct dirent* entry = ::readdir(stream)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    entries.push_back({name, entry->d_type});
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) {
    ec = errnoCode(error);
    return false;
  }
  return true;
}

// The entry's type without following it: the listing's word, or lstat's.
bool entry_type(int fd, const listed_entry& entry, unsigned char& type, mode_t& mode,
                std::error_code& ec) {
  type = entry.type;
  mode = 0;
  if (type != DT_UNKNOWN) return true;
  struct stat st;
  if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(ec);
  mode = st.st_mode;
  type = S_ISDIR(mode) ? DT_DIR : S_ISLNK(mode) ? DT_LNK : S_ISREG(mode) ? DT_REG : DT_UNKNOWN;
  return true;
}

// Folders handed from a busy thread to an idle one, so that one large
// folder does not leave the other threads waiting. Each task owns its
// descriptors.
struct folder_task {
  unique_fd from;    // the clone's source, or the folder to empty's parent
  unique_fd to;      // the clone's copy
  std::string name;  // the folder to empty, in `from`
  path from_path;
  path to_path;
};

class folder_pool {
 public:
  explicit folder_pool(unsigned threads) : threads_(threads) {}
  // Takes the task when a thread would otherwise wait for one; the task is
  // left as it was when not taken.
  bool offer(folder_task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || busy_ + queue_.size() >= threads_) return false;
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  void add(folder_task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  // Runs `work` on every task, offered ones included, on the pool's
  // threads; the first failure's error.
  template <typename Work>
  bool run(const Work& work, std::error_code& ec) {
    const auto loop = [&] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return failed_ || !queue_.empty() || busy_ == 0; });
        if (failed_ || queue_.empty()) break;
        folder_task task = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
        lock.unlock();
        std::error_code error;
        const bool done = work(task, error);
        task = folder_task();
        lock.lock();
        --busy_;
        if (!done && !failed_) {
          failed_ = true;
          error_ = error;
        }
        wake_.notify_all();
      }
      wake_.notify_all();
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < threads_; ++t) threads.emplace_back(loop);
    loop();
    for (std::thread& thread : threads) thread.join();
    queue_.clear();
    if (failed_) ec = error_;
    return !failed_;
  }

 private:
  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<folder_task> queue_;
  unsigned busy_ = 0;
  bool failed_ = false;
  std::error_code error_;
};

// Clones what the open folder `from` holds into the open, empty folder `to`.
// The paths serve only the copy where hard links are refused. With a pool,
// a folder below may go to an idle thread.
bool clone_below(const posix_filesystem& fs, int from, int to, const path& from_path,
                 const path& to_path, std::error_code& ec, folder_pool* pool = nullptr) {
  std::vector<listed_entry> entries;
  if (!list_entries(from, entries, ec)) return false;
  std::vector<char> target(PATH_MAX + 1);
  for (const listed_entry& entry : entries) {
    const char* name = entry.name.c_str();
    unsigned char type = entry.type;
    mode_t mode = 0;
    // A file's type is all the listing needs for the link; its mode only
    // matters for the copy, asked for then.
    if (type == DT_UNKNOWN && !entry_type(from, entry, type, mode, ec)) return false;
    switch (type) {
      case DT_DIR: {
        if (::mkdirat(to, name, 0775) != 0) return fail(ec);
        unique_fd below_from(::openat(from, name, kFolderFlags));
        if (!below_from.valid()) return fail(ec);
        unique_fd below_to(::openat(to, name, kFolderFlags));
        if (!below_to.valid()) return fail(ec);
        if (pool != nullptr) {
          folder_task task{std::move(below_from), std::move(below_to), "", from_path / entry.name,
                           to_path / entry.name};
          if (pool->offer(task)) break;
          below_from = std::move(task.from);
          below_to = std::move(task.to);
        }
        if (!clone_below(fs, below_from.get(), below_to.get(), from_path / entry.name,
                         to_path / entry.name, ec, pool))
          return false;
        break;
      }
      case DT_LNK: {
        const ssize_t length = ::readlinkat(from, name, target.data(), target.size());
        if (length < 0) return fail(ec);
        if (static_cast<std::size_t>(length) >= target.size()) {
          ec = errnoCode(ENAMETOOLONG);
          return false;
        }
        target[length] = 0;
        if (::symlinkat(target.data(), to, name) != 0) return fail(ec);
        break;
      }
      case DT_REG: {
        if (::linkat(from, name, to, name, 0) == 0) break;
        ec = errnoCode(errno);
        if (!hard_links_refused(ec)) return false;
        struct stat st;
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(ec);
        if (!S_ISREG(st.st_mode)) {
          ec = errnoCode(EINVAL);
          return false;
        }
        if (!fs.copy_file(from_path / entry.name, to_path / entry.name, (st.st_mode & S_IXUSR) != 0,
                          ec))
          return false;
        break;
      }
      default:
        ec = errnoCode(EINVAL);
        return false;
    }
  }
  return true;
}

// Empties the open folder `fd`, going into no link. With a pool, a folder
// below may go to an idle thread; this one's removal then waits for a
// last pass (ENOTEMPTY is left).
bool remove_below(int fd, std::error_code& ec, folder_pool* pool = nullptr) {
  std::vector<listed_entry> entries;
  if (!list_entries(fd, entries, ec)) return false;
  for (const listed_entry& entry : entries) {
    const char* name = entry.name.c_str();
    if (entry.type != DT_DIR) {
      if (::unlinkat(fd, name, 0) == 0) continue;
      // A folder the listing did not name as one (DT_UNKNOWN).
      if (errno != EISDIR) return fail(ec);
    }
    if (pool != nullptr) {
      folder_task task{unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), unique_fd(), entry.name, path(),
                       path()};
      if (!task.from.valid()) return fail(ec);
      if (pool->offer(task)) continue;
    }
    unique_fd below(::openat(fd, name, kFolderFlags));
    if (!below.valid()) return fail(ec);
    if (!remove_below(below.get(), ec, pool)) return false;
    if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) continue;
    if (pool == nullptr || errno != ENOTEMPTY) return fail(ec);
  }
  return true;
}

// Unlinking is the slow part of a removal, and folders apart from one
// another can be emptied at the same time; the clone likewise.
constexpr unsigned kTreeThreads = 4;

// Empties `fd` as remove_below does, on a few threads.
bool remove_below_in_parallel(int fd, std::error_code& ec) {
  folder_pool pool(kTreeThreads);
  unique_fd root(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!root.valid()) return fail(ec);
  pool.add({std::move(root), unique_fd(), "", path(), path()});
  const auto work = [&pool](const folder_task& task, std::error_code& error) {
    if (task.name.empty()) return remove_below(task.from.get(), error, &pool);
    unique_fd below(::openat(task.from.get(), task.name.c_str(), kFolderFlags));
    if (!below.valid()) return fail(error);
    if (!remove_below(below.get(), error, &pool)) return false;
    return ::unlinkat(task.from.get(), task.name.c_str(), AT_REMOVEDIR) == 0 ||
           errno == ENOTEMPTY || fail(error);
  };
  if (!pool.run(work, ec)) return false;
  // What is left: the folders emptied by other threads than their parents'.
  return remove_below(fd, ec);
}

// Clones as clone_below does, on a few threads: made links and folders are
// changes of the folders that hold them, and folders apart from one another
// take them at the same time.
bool clone_below_in_parallel(const posix_filesystem& fs, int from, int to, const path& from_path,
                             const path& to_path, std::error_code& ec) {
  unique_fd root_from(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (!root_from.valid()) return fail(ec);
  unique_fd root_to(::fcntl(to, F_DUPFD_CLOEXEC, 0));
  if (!root_to.valid()) return fail(ec);
  folder_pool pool(kTreeThreads);
  pool.add({std::move(root_from), std::move(root_to), "", from_path, to_path});
  const auto work = [&](const folder_task& task, std::error_code& error) {
    return clone_below(fs, task.from.get(), task.to.get(), task.from_path, task.to_path, error,
                       &pool);
  };
  return pool.run(work, ec);
}

class posix_directory final : public base_directory {
 public:
  explicit posix_directory(DIR* stream) : stream_(stream), finished_(stream == nullptr) {}
  ~posix_directory() override {
    if (stream_ != nullptr) closedir(stream_);
  }
  posix_directory(const posix_directory&) = delete;
  posix_directory& operator=(const posix_directory&) = delete;

  bool advance(std::error_code& ec, std::string& name) override {
    if (stream_ == nullptr) {
      ec = errnoCode(EINVAL);
      return false;
    }
    for (;;) {
      // readdir reports an error only through errno; it keeps errno on a
      // plain end of the listing.
      errno = 0;
      // NOLINTNEXTLINE(concurrency-mt-unsafe): an iterator is used by one thread at a time.
      const dirent* entry = readdir(stream_);
      if (entry == nullptr) {
        if (errno != 0) ec = errnoCode(errno);
        name.clear();
        finished_ = true;
        return false;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      name = entry->d_name;
      return true;
    }
  }

  bool finished() const override { return finished_; }

 private:
  DIR* stream_;
  bool finished_;
};

}  // namespace

bool posix_filesystem::exists(const path& p, std::error_code& ec) const {
  struct stat st;
  if (::stat(p.toUnixyPath().c_str(), &st) != 0) return fail(ec);
  ec.clear();
  return true;
}

file_status posix_filesystem::status(const path& p, std::error_code& ec) const {
  struct stat st;
  int result = ::stat(p.toUnixyPath().c_str(), &st);
  return statusFrom(result, st, ec);
}

file_status posix_filesystem::symlink_status(const path& p, std::error_code& ec) const {
  struct stat st;
  int result = ::lstat(p.toUnixyPath().c_str(), &st);
  return statusFrom(result, st, ec);
}

// A regular file's lstat is its stat: the one look gives the size too.
file_status posix_filesystem::symlink_status_and_size(const path& p, std::uint64_t& size,
                                                      std::error_code& ec) const {
  struct stat st;
  const int result = ::lstat(p.toUnixyPath().c_str(), &st);
  const file_status status = statusFrom(result, st, ec);
  if (result == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

std::uint64_t posix_filesystem::file_size(const path& p, std::error_code& ec) const {
  struct stat st;
  if (::stat(p.toUnixyPath().c_str(), &st) != 0) {
    fail(ec);
    return static_cast<std::uint64_t>(-1);
  }
  ec.clear();
  if (!S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(-1);
  return static_cast<std::uint64_t>(st.st_size);
}

path posix_filesystem::read_symlink(const path& p, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  struct stat st;
  if (::lstat(text.c_str(), &st) != 0) {
    fail(ec);
    return path();
  }
  std::vector<char> buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1024);
  for (;;) {
    ssize_t length = ::readlink(text.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      fail(ec);
      return path();
    }
    // A full buffer may mean a cut-off target (the link can change between
    // lstat and readlink).
    if (static_cast<std::size_t>(length) < buffer.size()) {
      ec.clear();
      return path::fromUnixyPath(std::string(buffer.data(), static_cast<std::size_t>(length)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool posix_filesystem::is_writable(const path& p, std::error_code& ec) const {
  if (::access(p.toUnixyPath().c_str(), R_OK | W_OK) == 0) {
    ec.clear();
    return true;
  }
  if (errno == EACCES) {
    ec.clear();
    return false;
  }
  return fail(ec);
}

std::unique_ptr<base_directory> posix_filesystem::open_directory(const path& p,
                                                                 std::error_code& ec) const {
  DIR* stream = ::opendir(p.toUnixyPath().c_str());
  if (stream == nullptr) {
    fail(ec);
  } else {
    ec.clear();
  }
  return std::make_unique<posix_directory>(stream);
}

path posix_filesystem::temp_directory_path(std::error_code& ec) const {
  ec.clear();
  // An empty or relative value counts as unset: it would put temporary files
  // wherever the process happens to stand.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return path::fromUnixyPath(value);
  }
  return path::fromUnixyPath("/tmp");
}

path posix_filesystem::getcwd(std::error_code& ec) const {
  long limit = ::pathconf(".", _PC_PATH_MAX);
  std::size_t size = limit < 0 ? 1024 : static_cast<std::size_t>(limit < 10240 ? limit : 10240);
  for (;;) {
    std::vector<char> buffer;
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc&) {
      ec = errnoCode(ENOMEM);
      return path();
    }
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      ec.clear();
      return path::fromUnixyPath(buffer.data());
    }
    if (errno != ERANGE) {
      fail(ec);
      return path();
    }
    size *= 2;
  }
}

bool posix_filesystem::chdir(const path& p, std::error_code& ec) const {
  if (::chdir(p.toUnixyPath().c_str()) != 0) return fail(ec);
  ec.clear();
  return true;
}

path posix_filesystem::absolute_path(const path& p, std::error_code& ec) const {
  char* resolved = ::realpath(p.toUnixyPath().c_str(), nullptr);
  if (resolved == nullptr) {
    fail(ec);
    return path();
  }
  path result = path::fromUnixyPath(resolved);
  std::free(resolved);
  ec.clear();
  return result;
}

bool posix_filesystem::mkdir(const path& p, std::error_code& ec) const {
  file_status st = symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  if (st.type == file_type::directory) {
    ec.clear();
    return true;
  }
  if (::mkdir(p.toUnixyPath().c_str(), 0775) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::mkdir_exclusive(const path& p, std::error_code& ec) const {
  if (::mkdir(p.toUnixyPath().c_str(), 0775) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::rmdir(const path& p, std::error_code& ec) const {
  if (::rmdir(p.toUnixyPath().c_str()) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::rename(const path& from, const path& to, std::error_code& ec) const {
  if (std::rename(from.toUnixyPath().c_str(), to.toUnixyPath().c_str()) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::symlink(const path& link, const path& target, std::error_code& ec) const {
  const std::string link_text = link.toUnixyPath();
  const std::string target_text = target.toUnixyPath();
  std::cerr << "Symlink " << target_text << " : " << link_text << "\n" << std::flush;
  if (::symlink(target_text.c_str(), link_text.c_str()) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::set_executable(const path& p, bool on, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  struct stat st;
  if (::lstat(text.c_str(), &st) != 0) return fail(ec);
  if (!S_ISREG(st.st_mode)) {
    ec = errnoCode(EINVAL);
    return false;
  }
  const mode_t now = st.st_mode & 07777;
  const mode_t mode = on ? (now | 0111) : (now & ~static_cast<mode_t>(0111));
  // Most files of an update already have their mode: a chmod each would be
  // a system call and an inode change for nothing.
  if (mode != now && ::chmod(text.c_str(), mode) != 0) return fail(ec);
  ec.clear();
  return true;
}

// A name someone placed in advance is hit by chance never, and a taken name
// only costs another try.
std::string random_name_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  // Without the system's randomness, a weaker source still gives names
  // that differ; O_EXCL keeps them safe either way. Asked only then: every
  // staged download makes a temporary, and each call here is a system call.
  static std::atomic<unsigned> counter{0};
  std::uint64_t fallback = 0;
  if (filled < sizeof bytes)
    fallback = static_cast<std::uint64_t>(::getpid()) * 2654435761u + ++counter;
  std::string suffix(sizeof bytes, 'a');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    const unsigned value = i < filled ? bytes[i] : static_cast<unsigned>(fallback >> (i * 5));
    suffix[i] = kAlphabet[value % 36];
  }
  return suffix;
}

file_handle posix_filesystem::create_temporary_beside(const path& destination, path& temporary,
                                                      std::error_code& ec) const {
  temporary = path();
  if (destination.components.empty()) {
    ec = errnoCode(EINVAL);
    return file_handle();
  }
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    path candidate = destination;
    candidate.components.back() += "." + random_name_suffix() + ".tmp";
    const std::string text = candidate.toUnixyPath();
    unique_fd fd(::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno == EEXIST || errno == EINTR) continue;
      fail(ec);
      return file_handle();
    }
    std::FILE* stream = ::fdopen(fd.get(), "wb");
    if (stream == nullptr) {
      fail(ec);
      ::unlink(text.c_str());
      return file_handle();
    }
    fd.release();  // the stream's now
    temporary = std::move(candidate);
    ec.clear();
    return file_handle{stream};
  }
  ec = errnoCode(EEXIST);
  return file_handle();
}

namespace {

// Whether to link a file by its descriptor with AT_EMPTY_PATH, which the
// kernel allows only to some processes (ENOENT otherwise), before the
// /proc/self/fd name that works for all. Cleared at the first refusal.
std::atomic<bool> gEmptyPathLinks{true};

// An unnamed file can be named through /proc/self/fd only where /proc is
// mounted; without it, unnamed files are not made at all.
bool proc_fd_available() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

}  // namespace

file_handle posix_filesystem::create_unnamed_beside(const path& destination,
                                                    std::error_code& ec) const {
  if (destination.components.empty()) {
    ec = errnoCode(EINVAL);
    return file_handle();
  }
  if (!proc_fd_available()) {
    ec = errnoCode(EOPNOTSUPP);
    return file_handle();
  }
  std::string folder = destination.parent_path().toUnixyPath();
  if (folder.empty()) folder = ".";
  unique_fd fd;
  do {
    fd = unique_fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    fail(ec);
    return file_handle();
  }
  std::FILE* stream = ::fdopen(fd.get(), "wb");
  if (stream == nullptr) {
    fail(ec);
    return file_handle();
  }
  fd.release();  // the stream's now
  ec.clear();
  return file_handle{stream};
}

bool posix_filesystem::name_unnamed(const file_handle& handle, const path& destination,
                                    std::error_code& ec) const {
  if (handle.empty()) {
    ec = errnoCode(EBADF);
    return false;
  }
  const int fd = fileno(handle.stream);
  const std::string text = destination.toUnixyPath();
  const bool empty_path = gEmptyPathLinks.load(std::memory_order_relaxed);
  if (empty_path) {
    if (::linkat(fd, "", AT_FDCWD, text.c_str(), AT_EMPTY_PATH) == 0) {
      ec.clear();
      return true;
    }
    if (errno != ENOENT) return fail(ec);
  }
  char by_descriptor[32];
  // Cannot be cut short: "/proc/self/fd/" and any int fit in 32 bytes.
  (void)std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, by_descriptor, AT_FDCWD, text.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return fail(ec);
  // The first way was refused where the second worked.
  if (empty_path) gEmptyPathLinks.store(false, std::memory_order_relaxed);
  ec.clear();
  return true;
}

bool posix_filesystem::hard_link(const path& existing, const path& link,
                                 std::error_code& ec) const {
  if (::linkat(AT_FDCWD, existing.toUnixyPath().c_str(), AT_FDCWD, link.toUnixyPath().c_str(), 0) !=
      0)
    return fail(ec);
  ec.clear();
  return true;
}

std::uint64_t posix_filesystem::hard_link_count(const path& p, std::error_code& ec) const {
  struct stat st;
  if (::lstat(p.toUnixyPath().c_str(), &st) != 0) {
    fail(ec);
    return 0;
  }
  ec.clear();
  return static_cast<std::uint64_t>(st.st_nlink);
}

bool posix_filesystem::exchange(const path& a, const path& b, std::error_code& ec) const {
  if (::renameat2(AT_FDCWD, a.toUnixyPath().c_str(), AT_FDCWD, b.toUnixyPath().c_str(),
                  RENAME_EXCHANGE) != 0)
    return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::same_filesystem(const path& a, const path& b, std::error_code& ec) const {
  struct stat first, second;
  if (::lstat(a.toUnixyPath().c_str(), &first) != 0 ||
      ::lstat(b.toUnixyPath().c_str(), &second) != 0)
    return fail(ec);
  ec.clear();
  return first.st_dev == second.st_dev;
}

bool posix_filesystem::is_mount_root(const path& p, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  struct statx info;
  if (::statx(AT_FDCWD, text.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) return fail(ec);
  ec.clear();
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // An older kernel: only a mount of another filesystem shows.
  struct stat folder, parent;
  if (::lstat(text.c_str(), &folder) != 0 || ::stat((text + "/..").c_str(), &parent) != 0)
    return fail(ec);
  return folder.st_dev != parent.st_dev;
}

file_handle posix_filesystem::open_file(const path& p, const std::string& mode,
                                        std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  for (;;) {
    std::FILE* stream = std::fopen(text.c_str(), mode.c_str());
    if (stream != nullptr) {
      ec.clear();
      return file_handle{stream};
    }
    if (errno != EINTR && errno != EAGAIN) {
      fail(ec);
      return file_handle();
    }
  }
}

bool posix_filesystem::close_file(file_handle& handle, std::error_code& ec) const {
  if (handle.empty()) return true;
  std::FILE* stream = handle.stream;
  handle.stream = nullptr;
  if (std::fclose(stream) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::read_file(const file_handle& handle, std::string& out, std::size_t n,
                                 std::error_code& ec) const {
  out.resize(n);
  if (handle.empty()) {
    out.clear();
    ec = errnoCode(EINVAL);
    return false;
  }
  std::size_t total = 0;
  bool at_end = false;
  while (total < n && !at_end) {
    std::size_t want = n - total;
    std::size_t got = std::fread(&out[total], 1, want, handle.stream);
    if (got < want) {
      at_end = std::feof(handle.stream) != 0;
      if (std::ferror(handle.stream) != 0) {
        out.resize(total + got);
        ec = errnoCode(EIO);
        return false;
      }
    }
    total += got;
  }
  out.resize(total);
  return true;
}

bool posix_filesystem::write_file(const file_handle& handle, std::string_view data,
                                  std::error_code& ec) const {
  if (data.empty()) return true;
  if (handle.empty()) {
    ec = errnoCode(EINVAL);
    return false;
  }
  std::size_t written = 0;
  while (written < data.size()) {
    errno = 0;
    std::size_t count = std::fwrite(data.data() + written, 1, data.size() - written, handle.stream);
    written += count;
    if (written == data.size()) break;
    if (errno != EINTR && errno != EAGAIN) {
      ec = errnoCode(errno != 0 ? errno : EIO);
      return false;
    }
    // Resume after an interrupted or would-block write.
    std::clearerr(handle.stream);
  }
  return true;
}

bool posix_filesystem::remove_impl(const path& p, std::error_code& ec) const {
  if (std::remove(p.toUnixyPath().c_str()) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::sync_file(const file_handle& handle, std::error_code& ec) const {
  if (handle.stream == nullptr) {
    ec = errnoCode(EBADF);
    return false;
  }
  if (std::fflush(handle.stream) != 0 || ::fsync(fileno(handle.stream)) != 0) return fail(ec);
  ec.clear();
  return true;
}

bool posix_filesystem::start_writeback(const file_handle& handle, std::error_code& ec) const {
  if (handle.stream == nullptr) {
    ec = errnoCode(EBADF);
    return false;
  }
  if (std::fflush(handle.stream) != 0) return fail(ec);
  // Where the system cannot start it, the flush before the switch does it all.
  ::sync_file_range(fileno(handle.stream), 0, 0, SYNC_FILE_RANGE_WRITE);
  ec.clear();
  return true;
}

bool posix_filesystem::clone_tree(const path& from, const path& to, std::error_code& ec) const {
  unique_fd source(::open(from.toUnixyPath().c_str(), kFolderFlags));
  if (!source.valid()) return fail(ec);
  // Made here and now, never one that someone else put there.
  if (!mkdir_exclusive(to, ec)) return false;
  unique_fd copy(::open(to.toUnixyPath().c_str(), kFolderFlags));
  if (!copy.valid()) return fail(ec);
  if (!clone_below_in_parallel(*this, source.get(), copy.get(), from, to, ec)) return false;
  ec.clear();
  return true;
}

bool posix_filesystem::remove_tree(const path& p, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  struct stat st;
  if (::lstat(text.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fail(ec);
    ec.clear();
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return remove_impl(p, ec);
  {
    unique_fd folder(::open(text.c_str(), kFolderFlags));
    if (!folder.valid()) return fail(ec);
    if (!remove_below_in_parallel(folder.get(), ec)) return false;
  }
  return rmdir(p, ec);
}

bool posix_filesystem::sync_filesystem(const path& p, std::error_code& ec) const {
  const unique_fd fd(::open(p.toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(ec);
  if (::syncfs(fd.get()) != 0) return fail(ec);
  ec.clear();
  return true;
}

std::uint64_t posix_filesystem::available_space(const path& p, std::error_code& ec) const {
  struct statvfs info;
  if (::statvfs(p.toUnixyPath().c_str(), &info) != 0) {
    fail(ec);
    return UINT64_MAX;
  }
  ec.clear();
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace velkor::filesystem

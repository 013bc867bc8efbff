// bench_fsync_files TREE DEST THREADS [syncfs]: writes, into the new folder
// DEST, one file for each regular file of TREE with its size (100 to a
// folder), each flushed with fsync before it is closed, on THREADS threads;
// prints the bytes, the files and the seconds it took. With "syncfs", each
// file's write-back is only started when it is closed and one syncfs of
// DEST's filesystem at the end waits for all of them, as the updater flushes
// a new tree before it switches it in. The disk's share of an install of
// TREE: the updater writes and flushes every file it installs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

bool WriteFlushed(const std::string& name, std::uintmax_t size, const std::vector<char>& block,
                  bool batched) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uintmax_t done = 0; ok && done < size;) {
    const size_t n = static_cast<size_t>(std::min<std::uintmax_t>(block.size(), size - done));
    const ssize_t wrote = ::write(fd, block.data(), n);
    ok = wrote > 0;
    if (ok) done += static_cast<std::uintmax_t>(wrote);
  }
  if (batched) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  } else {
    ok = ok && ::fsync(fd) == 0;
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool batched = argc == 5 && std::string(argv[4]) == "syncfs";
  if ((argc != 4 && !batched) || std::atoi(argv[3]) < 1) {
    std::fprintf(stderr, "usage: bench_fsync_files TREE DEST THREADS [syncfs]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::vector<std::uintmax_t> sizes;
  for (const auto& entry : fs::recursive_directory_iterator(argv[1]))
    if (entry.is_regular_file() && !entry.is_symlink()) sizes.push_back(entry.file_size());
  const std::string dest = argv[2];
  std::error_code ec;
  if (!fs::create_directory(dest, ec)) {
    std::fprintf(stderr, "bench_fsync_files: cannot make %s\n", dest.c_str());
    return 1;
  }
  for (size_t folder = 0; folder * 100 < sizes.size(); ++folder)
    fs::create_directory(dest + "/" + std::to_string(folder));

  // Random bytes are what the disk sees of any content; one block serves all.
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::atoi(argv[3]); ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < sizes.size();) {
        const std::string name = dest + "/" + std::to_string(i / 100) + "/" + std::to_string(i);
        if (!WriteFlushed(name, sizes[i], block, batched)) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (batched) {
    const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) failed = true;
    if (fd >= 0) ::close(fd);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "bench_fsync_files: a write into %s failed\n", dest.c_str());
    return 1;
  }
  std::uintmax_t bytes = 0;
  for (const auto size : sizes) bytes += size;
  std::printf("%ju %zu %.4f\n", bytes, sizes.size(), seconds);
  return 0;
}

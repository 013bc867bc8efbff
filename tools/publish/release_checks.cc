/*
 * Decides whether a release is fit to publish, from its options and, for launcher-bootstrap, from
 * its folder as well. The tests go from cheap to dear: version length, component name, the two
 * executables, ELF sections, and last a run of the program itself. The first one that fails ends
 * the check and leaves its message in `problem`, so nothing is run from a folder that failed an
 * earlier test. The run pairs a child process with a thread that drains its output, while the
 * calling thread polls for its end and enforces the time limit.
 */
#include "tools/publish/release_checks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "failure/error_text.h"
#include "filesystem/process_start.h"
#include "filesystem/unique_fd.h"
#include "tools/publish/elf_symbols.h"

namespace velkor::publish {

namespace {

constexpr const char* kKnownComponents[] = {"launcher-bootstrap", "launcher-core", "launcher-java",
                                            "jre-x64", "jre-x86"};
constexpr std::chrono::seconds kVersionRunLimit{10};
// Tested before a block of up to 512 bytes is appended, so the kept output can reach 4095 + 512 =
// 4607 bytes.
constexpr std::size_t kMaximumVersionOutput = 4096;

// stat follows links, so a link to a program counts; one execute bit of the three is enough.
bool is_executable_file(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// What `program --version` prints on standard output, without its line end.
bool version_output(const std::string& program, std::string& output, std::string& problem) {
  filesystem::unique_fd output_read;
  filesystem::unique_fd output_write;
  if (!filesystem::make_pipe(output_read, output_write)) {
    problem = std::string("pipe: ") + velkor::error_text(errno);
    return false;
  }
  const filesystem::unique_fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nothing.valid()) {
    problem = std::string("/dev/null: ") + velkor::error_text(errno);
    return false;
  }
  filesystem::process_options options;
  options.input = nothing.get();
  options.output = output_write.get();
  const filesystem::process_start process(program, {"--version"}, std::move(options));
  int error = 0;
  const pid_t child = process.start(error);
  // The parent's copy of the write end has to go: while it is open, the reader never sees the end
  // of the pipe and join() below would not return.
  output_write.reset();
  if (child < 0) {
    problem = "cannot run " + program + ": " + velkor::error_text(error);
    return false;
  }
  // Read on another thread so that a program that never ends is stopped.
  std::thread reader([&] {
    char buffer[512];
    for (;;) {
      const ssize_t got = ::read(output_read.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Output over the limit is still read, then dropped; otherwise a talkative program would
      // block on a full pipe and run into the time limit.
      if (output.size() < kMaximumVersionOutput) output.append(buffer, static_cast<size_t>(got));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kVersionRunLimit;
  int status = 0;
  bool timed_out = false;
  // With WNOHANG, waitpid gives 0 while the child still runs, so this polls about every 10 ms.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread appends to `output`, so it must have ended before `output` is used below; a
  // std::thread destroyed unjoined would also terminate the process.
  reader.join();
  if (timed_out) {
    problem = program + " --version did not end within " +
              std::to_string(kVersionRunLimit.count()) + " s";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = program + " --version failed";
    return false;
  }
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return true;
}

// A bootstrap release goes to every player: one whose programs still carry
// their symbols and debugging information is many times the size it needs.
bool check_stripped(const std::string& folder, std::string& problem) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> unstripped;
  std::string sections;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // is_regular_file looks through links, so links need a test of their own to be left out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::vector<std::string> found;
    if (!elf_debug_sections(it->path().string(), found, problem)) return false;
    if (found.empty()) continue;
    unstripped.push_back(it->path().lexically_relative(folder).generic_string());
    if (sections.empty()) {
      for (size_t i = 0; i < found.size() && i < 3; ++i) sections += (i ? ", " : "") + found[i];
      if (found.size() > 3) sections += ", ...";
    }
  }
  // An error ends the loop just as the last entry does. Told apart here, so that a folder read
  // only in part does not pass as stripped.
  if (ec) {
    problem = "cannot read " + folder + ": " + ec.message();
    return false;
  }
  if (unstripped.empty()) return true;
  // Directory order is unspecified; sorting keeps the names in the message the same from run to
  // run. Five files give three names "and 2 more".
  std::sort(unstripped.begin(), unstripped.end());
  std::string names;
  for (size_t i = 0; i < unstripped.size() && i < 3; ++i) names += (i ? ", " : "") + unstripped[i];
  if (unstripped.size() > 3) names += " and " + std::to_string(unstripped.size() - 3) + " more";
  problem = "a launcher-bootstrap release goes to every player, but " + names + " still " +
            (unstripped.size() == 1 ? "carries" : "carry") + " symbols or debugging information (" +
            sections +
            "): make the bundle with cmake --install BUILD --strip, or give "
            "--allow-debug-symbols to publish it as it is";
  return false;
}

}  // namespace

bool check_release(const publish_options& options, std::string& problem) {
  if (options.version.size() > kMaximumVersionLength) {
    problem = "--version is " + std::to_string(options.version.size()) +
              " bytes long; the bootstrap reads at most " + std::to_string(kMaximumVersionLength);
    return false;
  }
  bool known = false;
  for (const char* name : kKnownComponents) known = known || options.component == name;
  if (!known && !options.allow_unknown_component) {
    std::string names;
    for (const char* name : kKnownComponents)
      names += std::string(names.empty() ? "" : ", ") + name;
    problem = "the bootstrap knows no component " + options.component + " (it knows " + names +
              "; use --allow-unknown-component to publish another)";
    return false;
  }
  if (options.component != "launcher-bootstrap") return true;
  for (const char* program : {"bin/tolvarine", "bin/tolvarine-updater"}) {
    if (!is_executable_file(options.from_folder + "/" + program)) {
      problem = "a launcher-bootstrap release needs the executable " + std::string(program) +
                " in " + options.from_folder;
      return false;
    }
  }
  if (!options.allow_debug_symbols && !check_stripped(options.from_folder, problem)) return false;
  std::string reported;
  if (!version_output(options.from_folder + "/bin/tolvarine", reported, problem)) return false;
  // The whole output must equal the version, less one line end: for version 1.4.0, "1.4.0\n"
  // passes and "tolvarine 1.4.0\n" is refused.
  if (reported != options.version) {
    problem = "bin/tolvarine --version reports " + reported + ", not the release's " +
              options.version + ": the bootstrap would update itself on every start";
    return false;
  }
  return true;
}

}  // namespace velkor::publish

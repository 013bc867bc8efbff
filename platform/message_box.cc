#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/process_start.h"
#include "filesystem/unique_fd.h"
#include "platform/platform.h"

namespace velkor::platform {

bool hasDisplay() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
    const char* value = getenv(variable);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// Relative PATH entries are skipped so that the current folder never
// supplies a desktop tool.
std::string findProgram(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
  const char* search = getenv("PATH");
  if (search == nullptr) return std::string();
  const std::string folders = search;
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    std::string candidate = folder + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::string();
}

namespace {

// kdialog shows text that looks like HTML as rich text; escaping it inside
// an explicit rich-text document makes every character literal.
std::string literalRichText(const std::string& text) {
  std::string out = "<qt>";
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        out += c;
    }
  }
  return out + "</qt>";
}

// The dialog's command line, every text as the value of its own option
// within one argument so that it can never be read as an option itself.
std::vector<std::string> dialogCommand(const std::string& message, const std::string& title) {
  std::string program = findProgram("zenity");
  if (!program.empty()) {
    return {program, "--warning", "--no-markup", "--title=" + title, "--text=" + message};
  }
  program = findProgram("kdialog");
  if (!program.empty()) {
    return {program, "--title=" + title, "--sorry=" + literalRichText(message)};
  }
  return {};
}

// Starts the dialog without a shell and waits until it is dismissed; its
// exit status, or -1 when it did not run to its end or could not be shown.
int runDialog(const std::vector<std::string>& command) {
  filesystem::unique_fd errors_read;
  filesystem::unique_fd errors_write;
  if (!filesystem::make_pipe(errors_read, errors_write)) return -1;
  filesystem::process_options options;
  options.errors = errors_write.get();
  const filesystem::process_start process(
      command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
      std::move(options));
  int failure = 0;
  const pid_t child = process.start(failure);
  errors_write.reset();
  if (child < 0) return -1;
  const bool no_display = relayDialogErrors(errors_read.get(), child);
  errors_read.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (no_display) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The question's command line: the first answer is the dialog's own "yes".
std::vector<std::string> questionCommand(const std::string& message, const std::string& title,
                                         const std::string& yes, const std::string& no) {
  std::string program = findProgram("zenity");
  if (!program.empty()) {
    return {program,
            "--question",
            "--no-markup",
            "--title=" + title,
            "--text=" + message,
            "--ok-label=" + yes,
            "--cancel-label=" + no};
  }
  program = findProgram("kdialog");
  if (!program.empty()) {
    return {program, "--title=" + title, "--yes-label=" + yes, "--no-label=" + no,
            "--yesno=" + literalRichText(message)};
  }
  return {};
}

}  // namespace

bool relayDialogErrors(int fd, pid_t dialog) {
  // GTK's words when the display cannot be opened; the dialog then exits
  // with the status its second button gives.
  static const std::string kNoDisplay = "cannot open display";
  // Until the dialog ends, not until the pipe's end: something the dialog
  // started (a session bus) may hold the pipe open long after.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string tail;
  bool no_display = false;
  bool ended = false;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (!ended) poll(&ready, 1, 100);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      (void)!write(STDERR_FILENO, buffer, static_cast<std::size_t>(got));
      tail.append(buffer, static_cast<std::size_t>(got));
      no_display = no_display || tail.find(kNoDisplay) != std::string::npos;
      if (tail.size() > 2 * kNoDisplay.size()) tail.erase(0, tail.size() - kNoDisplay.size());
    }
    if (got == 0 || ended) return no_display;  // the pipe's end, or all after the dialog's
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(dialog), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
      ended = true;  // one more pass takes what it wrote last
  }
}

void showMessageBox(const std::string& message, const std::string& title) {
  // The dialog below shows it too when there is a display.
  (void)fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
  (void)fflush(stderr);
  if (!hasDisplay()) return;
  const std::vector<std::string> command = dialogCommand(message, title);
  if (!command.empty()) runDialog(command);
}

QuestionAnswer askQuestion(const std::string& message, const std::string& title,
                           const std::string& yes, const std::string& no) {
  if (!hasDisplay()) return QuestionAnswer::NotAsked;
  const std::vector<std::string> command = questionCommand(message, title, yes, no);
  if (command.empty()) return QuestionAnswer::NotAsked;
  // Both tools answer 0 for the first button and 1 for the second or a
  // closed window; anything else means the dialog could not ask.
  switch (runDialog(command)) {
    case 0:
      return QuestionAnswer::Yes;
    case 1:
      return QuestionAnswer::No;
    default:
      return QuestionAnswer::NotAsked;
  }
}

}  // namespace velkor::platform

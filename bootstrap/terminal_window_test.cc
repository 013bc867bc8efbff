/*
 * Runs TerminalWindow and askOnTerminal() against temporary files and compares what was written.
 * Output holds the stream and must outlive the window, so each window lives in an inner block: its
 * destructor may still end the bar line, and the text is read after that. Frames() cuts the
 * interactive output into single drawings of the bar, so that a test can look at them in order.
 */
#include "bootstrap/terminal_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velkor::bootstrap {

namespace {

// What a window wrote to its stream, read back once the window is gone.
class Output {
 public:
  Output() : file_(std::tmpfile()) {}
  ~Output() { std::fclose(file_); }
  FILE* file() const { return file_; }
  // The stream was written to, so it has to be flushed and repositioned before it is read. Reading
  // starts at the beginning, so the result is the whole output.
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, got);
    return text;
  }

 private:
  FILE* file_;
};

// A frame is the text after a carriage return, up to the next one or a newline; text before the
// first is left out. "T\n\rab\rcd\n" gives "ab" and "cd".
std::vector<std::string> Frames(const std::string& text) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  while ((start = text.find('\r', start)) != std::string::npos) {
    const std::size_t end = text.find_first_of("\r\n", start + 1);
    frames.push_back(text.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    // Steps past this carriage return; otherwise find() would return the same one forever.
    start += 1;
  }
  return frames;
}

TEST(TerminalWindowTest, NotOnATerminalWritesTitlesAndEachNewStatusAsLines) {
  Output output;
  {
    TerminalWindow window(output.file(), false);
    window.beginUpdate();
    window.setProgress(0);
    window.setTitle("Updating Tolvarine launcher...");
    // beginUpdate() left the status empty, so this is no change and writes no line.
    window.setStatus("");
    window.setStatus("Downloading manifest...");
    window.setIndeterminate(false);
    window.setProgress(40);
    // Dropped as a repeat: the expected text has this status once, although it was set twice.
    window.setStatus("Downloading manifest...");
    window.setIndeterminate(true);
    window.setStatus("Cleaning up...");
    // The next update may show the same status again.
    window.beginUpdate();
    window.setTitle("Updating Java runtime...");
    window.setStatus("Cleaning up...");
  }
  EXPECT_EQ(output.Text(),
            "Updating Tolvarine launcher...\n"
            "  Downloading manifest...\n"
            "  Cleaning up...\n"
            "Updating Java runtime...\n"
            "  Cleaning up...\n");
}

TEST(TerminalWindowTest, OnATerminalAnIndeterminateStepKeepsThePercentage) {
  Output output;
  {
    TerminalWindow window(output.file(), true);
    window.beginUpdate();
    window.setTitle("Updating Java runtime...");
    window.setStatus("Downloading update files...");
    window.setIndeterminate(false);
    window.setProgress(50);
    window.setIndeterminate(true);
    window.setIndeterminate(false);
  }
  const std::string text = output.Text();
  // rfind() with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(text.rfind("Updating Java runtime...\n", 0), 0u) << text;
  // The bar line is ended when the window goes.
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> frames = Frames(text);
  // Four frames are drawn: the status at 0%, then 50%, busy, and 50% again. The assertion stops
  // the test before the index size() - 3 could wrap below zero.
  ASSERT_GE(frames.size(), 3u) << text;
  const std::string& half = frames[frames.size() - 3];
  const std::string& busy = frames[frames.size() - 2];
  const std::string& back = frames.back();
  EXPECT_NE(half.find("[" + std::string(15, '#') + std::string(15, ' ') + "]  50%"),
            std::string::npos)
      << half;
  EXPECT_NE(busy.find("<=>"), std::string::npos) << busy;
  EXPECT_EQ(busy.find('%'), std::string::npos) << busy;
  // The busy state leaves the stored percentage alone, so the bar comes back exactly as it was.
  EXPECT_EQ(back, half);
  for (const std::string& frame : frames)
    EXPECT_NE(frame.find("Downloading update files..."), std::string::npos) << frame;
}

TEST(TerminalWindowTest, AsksOnTheTerminal) {
  struct Case {
    const char* typed;
    bool yes;
  };
  const Case cases[] = {{"y\n", true}, {"Yes\n", true}, {"n\n", false},
                        {"\n", false}, {"", false},     {"maybe\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Output in;
    std::fputs(c.typed, in.file());
    // The answer was just written to this stream; without the rewind the read would not start at
    // its first character.
    std::rewind(in.file());
    Output out;
    EXPECT_EQ(askOnTerminal(in.file(), out.file(), "Play? [y/N]"), c.yes);
    EXPECT_EQ(out.Text().rfind("Play? [y/N] ", 0), 0u);
  }
}

TEST(TerminalWindowTest, TheFiguresFollowTheStatusAtMostOnceASecond) {
  Output out;
  {
    TerminalWindow window(out.file(), false);
    window.beginUpdate();
    window.setStatus("Downloading update files...");
    // The 101 calls are expected to finish within a second. Then the first is due because nothing
    // was shown yet, the last because done has reached total, and those between are held back.
    for (std::uint64_t done = 0; done <= 100; ++done) window.setAmounts(done << 20, 100 << 20);
  }
  const std::string text = out.Text();
  // The first figures at once, then nothing for a second but the last.
  EXPECT_EQ(text, "  Downloading update files...\n  0.0 MB of 100.0 MB\n  100.0 MB of 100.0 MB\n");
}

}  // namespace

}  // namespace velkor::bootstrap

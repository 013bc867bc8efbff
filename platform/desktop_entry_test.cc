/*
 * Checks the desktop entry rewriting first as plain text and then on real files. The text test
 * sends kMakersEntry through desktopEntryForBundle for bundle paths with awkward characters and
 * compares the whole result with Expected. The file test runs writeBundleDesktopEntry on trees in
 * a temporary folder, first with an ordinary entry, then with links or no entry at all, where the
 * call must succeed and leave the files outside the tree as they were.
 */
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace velkor::platform {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// The entry as a maker's own install writes it.
const char kMakersEntry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Tolvarine\n"
    "# Exec=/in/a/comment\n"
    "Exec=/home/maker/games/tolvarine/bin/tolvarine\n"
    "TryExec = /home/maker/games/tolvarine/bin/tolvarine\n"
    "Icon=/home/maker/games/tolvarine/share/icons/hicolor/scalable/apps/tolvarine.svg\n"
    "Terminal=false\n"
    "\n"
    "[Desktop Action Other]\n"
    "Exec=/home/maker/other\n";

// The full text kMakersEntry must turn into. The commented Exec and the one in the second group
// stay as they were, while TryExec loses the spaces around its equals sign because a replaced line
// is written anew.
std::string Expected(const std::string& exec, const std::string& try_exec,
                     const std::string& icon) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tolvarine\n"
         "# Exec=/in/a/comment\n"
         "Exec=" +
         exec +
         "\n"
         "TryExec=" +
         try_exec +
         "\n"
         "Icon=" +
         icon +
         "\n"
         "Terminal=false\n"
         "\n"
         "[Desktop Action Other]\n"
         "Exec=/home/maker/other\n";
}

TEST(DesktopEntryTest, NamesTheBundleQuotedAsDesktopEntriesWantIt) {
  struct Case {
    const char* bundle;
    const char* exec;           // the Exec value as written in the file
    const char* string_prefix;  // the bundle as TryExec and Icon write it
  };
  // The literals carry C++ escaping on top of the file's own. For back\slash the file holds four
  // backslashes in Exec, which is quoted and then string-escaped, but two in TryExec and Icon,
  // which are only string-escaped. The percent sign is doubled in Exec alone.
  const Case cases[] = {
      {"/opt/games/tolvarine", "/opt/games/tolvarine/bin/tolvarine", "/opt/games/tolvarine"},
      {"/home/player/my games", "\"/home/player/my games/bin/tolvarine\"", "/home/player/my games"},
      {"/home/p/100%", "\"/home/p/100%%/bin/tolvarine\"", "/home/p/100%"},
      {"/home/p/a\"b$c`d", "\"/home/p/a\\\\\"b\\\\$c\\\\`d/bin/tolvarine\"", "/home/p/a\"b$c`d"},
      {"/home/p/back\\slash", "\"/home/p/back\\\\\\\\slash/bin/tolvarine\"",
       "/home/p/back\\\\slash"},
      {"/home/p/new\nline", "\"/home/p/new\\nline/bin/tolvarine\"", "/home/p/new\\nline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const std::string prefix = c.string_prefix;
    EXPECT_EQ(desktopEntryForBundle(kMakersEntry, c.bundle),
              Expected(c.exec, prefix + "/bin/tolvarine",
                       prefix + "/share/icons/hicolor/scalable/apps/tolvarine.svg"));
  }
  // Neither a last line without its end nor an entry without the keys grows.
  EXPECT_EQ(desktopEntryNaming("[Desktop Entry]\nExec=/x", "p", "i"), "[Desktop Entry]\nExec=p");
  // No group header has been seen yet, so this Exec line is not treated as a key to replace.
  EXPECT_EQ(desktopEntryNaming("Exec=/before/any/group\n", "p", "i"), "Exec=/before/any/group\n");
}

// The first half writes an ordinary entry and checks its content, mode and folder; the second half
// runs the cases that must write nothing.
TEST(DesktopEntryTest, WritesTheEntryOfATreeAndNeverThroughALink) {
  TempDir temp;
  const std::string tree = temp / "bundle.new";
  const std::string entry = tree + "/" + kBundleDesktopEntry;
  WriteFile(entry, kMakersEntry);
  std::string error;
  ASSERT_TRUE(writeBundleDesktopEntry(tree, "/home/player/bundle", error)) << error;
  EXPECT_EQ(ReadFile(entry), desktopEntryForBundle(kMakersEntry, "/home/player/bundle"));
  struct stat st;
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  // Holds under any umask, because the writer sets the mode again after creating the file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A single item in the folder shows that the partial file was renamed and not left beside the
  // entry.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(tree + "/share/applications"), fs::directory_iterator()),
      1);

  // An entry, or a folder above it, that is a link is left alone, and so
  // is what it points to; a tree without an entry is no failure.
  const std::string outside = temp / "outside.desktop";
  WriteFile(outside, kMakersEntry);
  // A complete entry lies behind the linked share folder, so code that followed the link would
  // find something to rewrite.
  fs::create_directories(temp / "elsewhere/applications");
  WriteFile(temp / "elsewhere/applications/tolvarine.desktop", kMakersEntry);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; both folders
    // come in as arguments.
    void (*make)(const std::string& tree, const std::string& temp);
  };
  const Case cases[] = {
      {"the entry",
       [](const std::string& t, const std::string& o) {
         fs::create_directories(t + "/share/applications");
         fs::create_symlink(o + "/outside.desktop", t + "/share/applications/tolvarine.desktop");
       }},
      {"the share folder",
       [](const std::string& t, const std::string& o) {
         fs::create_directories(t);
         fs::create_symlink(o + "/elsewhere", t + "/share");
       }},
      {"no entry", [](const std::string& t, const std::string&) { fs::create_directories(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = temp / "other.new";
    // Each case starts without the tree of the one before. remove_all deletes a link itself and
    // not its target, so the files outside survive for the next check.
    fs::remove_all(other);
    c.make(other, temp.path());
    EXPECT_TRUE(writeBundleDesktopEntry(other, "/home/player/bundle", error)) << error;
    // Both outside files are compared after each case. Their Exec names the maker's folder, so a
    // rewrite for /home/player/bundle would change the text.
    EXPECT_EQ(ReadFile(outside), kMakersEntry);
    EXPECT_EQ(ReadFile(temp / "elsewhere/applications/tolvarine.desktop"), kMakersEntry);
  }
}

}  // namespace
}  // namespace velkor::platform

/*
 * Checks PluginLibrary against real files: paths it must refuse, a built test core whose symbols
 * are looked up, and the passing of a library from one owner to another. IsMapped asks the loader
 * whether a core is in the process without loading it, so closing is observed from outside the
 * object. The cores are shared by path, so a library left open by one test would upset the mapping
 * checks of another.
 */
#include "plugin/plugin_library.h"

#include <gtest/gtest.h>

#include <utility>

#include "filesystem/path.h"
#include "plugin/plugin_test_support.h"
#include "testing/temp_dir.h"

namespace velkor {
namespace {

using filesystem::path;
using plugin_test::IsMapped;

TEST(PluginLibraryTest, FileThatIsNoLibraryIsNotLoaded) {
  testing::TempDir dir;
  testing::WriteFile(dir / "text.so", "not a shared object\n");
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {{"missing", dir / "missing.so"},
                        {"not a library", dir / "text.so"},
                        {"a folder", dir.path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginLibrary library(path::fromUnixyPath(c.file));
    EXPECT_FALSE(library.loaded());
    EXPECT_FALSE(library.error().empty());
    EXPECT_EQ(library.getSymbol("GetABIVersion"), nullptr);
  }
}

TEST(PluginLibraryTest, BareNameIsNotSearchedInTheLibraryPath) {
  // The C library is always on the loader's search path; a plugin named by
  // its bare file name must come from the current folder only.
  PluginLibrary library(path::fromUnixyPath("libc.so.6"));
  EXPECT_FALSE(library.loaded());
}

TEST(PluginLibraryTest, FindsExportedFunctionsOnly) {
  PluginLibrary library(path::fromUnixyPath(TEST_CORE_CORE_FULL));
  ASSERT_TRUE(library.loaded()) << library.error();
  EXPECT_TRUE(library.error().empty());
  EXPECT_NE(library.getSymbol("GetABIVersion"), nullptr);
  EXPECT_NE(library.getSymbol("RunLauncher"), nullptr);
  // Lookup is by exact spelling, letter case included.
  EXPECT_EQ(library.getSymbol("getabiversion"), nullptr);
  EXPECT_EQ(library.getSymbol(""), nullptr);
}

TEST(PluginLibraryTest, MoveTransfersOwnershipAndDestructionCloses) {
  // A core still open from before would stay mapped whatever the owners below do.
  ASSERT_FALSE(IsMapped(TEST_CORE_CORE_FULL));
  {
    PluginLibrary first(path::fromUnixyPath(TEST_CORE_CORE_FULL));
    ASSERT_TRUE(first.loaded());
    PluginLibrary second(std::move(first));
    EXPECT_FALSE(first.loaded());
    EXPECT_EQ(first.getSymbol("GetABIVersion"), nullptr);
    EXPECT_NE(second.getSymbol("GetABIVersion"), nullptr);

    PluginLibrary third(path::fromUnixyPath(TEST_CORE_CORE_ABI_2));
    ASSERT_TRUE(third.loaded());
    third = std::move(second);
    // The library third held before is closed by the assignment.
    EXPECT_FALSE(IsMapped(TEST_CORE_CORE_ABI_2));
    EXPECT_FALSE(second.loaded());
    EXPECT_NE(third.getSymbol("GetABIVersion"), nullptr);
    EXPECT_TRUE(IsMapped(TEST_CORE_CORE_FULL));
  }
  // Only third owned the core when the scope ended, first and second having been emptied by the
  // moves, so its destructor did the closing.
  EXPECT_FALSE(IsMapped(TEST_CORE_CORE_FULL));
}

}  // namespace
}  // namespace velkor

/*
 * Loads prebuilt test cores and checks the resulting status, the forwarded calls and when the
 * library is unmapped. Refused libraries must leave only the default callbacks behind. For
 * accepted ones, RecordedCalls gives the text of the calls the core received, which is compared
 * whole, so order and arguments both count.
 */
#include "plugin/launcher_plugin.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "plugin/plugin_test_support.h"
#include "testing/temp_dir.h"

namespace velkor {
namespace {

using filesystem::path;
using plugin_test::IsMapped;
using plugin_test::RecordedCalls;

std::string Name(LoadStatus status) {
  std::ostringstream out;
  out << status;
  return out.str();
}

TEST(LauncherPluginTest, RefusesLibrariesThatDoNotSpeakTheInterface) {
  testing::TempDir dir;
  // This file exists but the loader cannot open it, so it shares the status of a missing file.
  testing::WriteFile(dir / "text.so", "not a shared object\n");
  struct Case {
    const char* what;
    std::string file;
    LoadStatus status;
  };
  const Case cases[] = {
      {"missing file", dir / "missing.so", LoadStatus::LoadErrorNotPresent},
      {"not a library", dir / "text.so", LoadStatus::LoadErrorNotPresent},
      {"ABI version 2", TEST_CORE_CORE_ABI_2, LoadStatus::LoadErrorABIMismatch},
      {"ABI version 0", TEST_CORE_CORE_ABI_0, LoadStatus::LoadErrorABIMismatch},
      {"no GetABIVersion", TEST_CORE_CORE_NO_ABI_VERSION, LoadStatus::LoadErrorABIMismatch},
      {"no RunLauncher", TEST_CORE_CORE_NO_RUN_LAUNCHER, LoadStatus::LoadErrorABIMismatch},
      {"no SetBootstrapVersionInfo", TEST_CORE_CORE_NO_VERSION_INFO,
       LoadStatus::LoadErrorABIMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherPlugin plugin(path::fromUnixyPath(c.file));
    EXPECT_EQ(plugin.status(), c.status);
    EXPECT_EQ(Name(plugin.status()), Name(c.status));
    // Only a failed open fills loadError(). A missing symbol or wrong version leaves it empty,
    // because the library itself did open.
    EXPECT_EQ(plugin.loadError().empty(), c.status != LoadStatus::LoadErrorNotPresent);
    // Released at once, and never called again: the calls fall back to the
    // defaults instead of jumping into an unmapped library.
    EXPECT_FALSE(IsMapped(c.file));
    // For "ABI version 2" the callback was already bound to the library when the check failed, so
    // -1 shows that fail() put the default back.
    EXPECT_EQ(plugin.GetABIVersion(), -1);
    EXPECT_EQ(plugin.RunLauncher("w", "j", "l", 0, nullptr), 1);
    plugin.SetBootstrapVersionInfo("1", "2", "3");
    plugin.SetBootstrapLicenseInfo("{}");
  }
}

TEST(LauncherPluginTest, PassesEveryCallThroughUnchanged) {
  {
    // The inner scope destroys the plugin before the last check, which expects the library to be
    // unmapped by then.
    LauncherPlugin plugin(path::fromUnixyPath(TEST_CORE_CORE_FULL));
    ASSERT_EQ(plugin.status(), LoadStatus::Loaded);
    EXPECT_EQ(Name(plugin.status()), "Loaded");
    EXPECT_EQ(plugin.GetABIVersion(), 1);

    plugin.SetBootstrapVersionInfo("423", "build 7", "2019-02-21T07:04:10Z");
    plugin.SetBootstrapLicenseInfo("{\"libraries\" : []}");
    std::vector<std::string> texts = {"/usr/bin/tolvarine", "", "--workDir", "/home/jörg/a b"};
    std::vector<char*> argv;
    // The pointers lead into `texts`, which must stay unchanged until RunLauncher returns. The
    // null added afterwards is not counted: five entries, argc 4.
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // 130 is neither 0 nor the default's 1, so it must come from the core and shows that the exit
    // code is not altered.
    EXPECT_EQ(plugin.RunLauncher("/home/jörg/Tolvarine data", "/j/bin/java", "", 4, argv.data()),
              130);
    EXPECT_EQ(plugin.RunLauncher("w", "j", "rel/lock", 0, nullptr), 130);

    EXPECT_EQ(RecordedCalls(TEST_CORE_CORE_FULL),
              "SetBootstrapVersionInfo|423|build 7|2019-02-21T07:04:10Z\n"
              "SetBootstrapLicenseInfo|{\"libraries\" : []}\n"
              "RunLauncher|/home/jörg/Tolvarine data|/j/bin/java||4|argv\n"
              "argv|/usr/bin/tolvarine||--workDir|/home/jörg/a b\n"
              "RunLauncher|w|j|rel/lock|0|(null)\n");
    EXPECT_TRUE(IsMapped(TEST_CORE_CORE_FULL));
  }
  EXPECT_FALSE(IsMapped(TEST_CORE_CORE_FULL));
}

TEST(LauncherPluginTest, LoadsWithoutLicenseInfo) {
  LauncherPlugin plugin(path::fromUnixyPath(TEST_CORE_CORE_NO_LICENSE_INFO));
  ASSERT_EQ(plugin.status(), LoadStatus::Loaded);
  // Handled by the default callback, so the record below has no line for it.
  plugin.SetBootstrapLicenseInfo("{\"libraries\" : []}");
  plugin.SetBootstrapVersionInfo("423", "unknown", "now");
  // The default would return 1; 0 shows that the call reached the core.
  EXPECT_EQ(plugin.RunLauncher("w", "j", "", 0, nullptr), 0);
  EXPECT_EQ(RecordedCalls(TEST_CORE_CORE_NO_LICENSE_INFO),
            "SetBootstrapVersionInfo|423|unknown|now\n"
            "RunLauncher|w|j||0|(null)\n");
}

}  // namespace
}  // namespace velkor

#include "settings/build_config.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace {

TEST(BuildConfigTest, BuiltInValues) {
  const Config config = builtInConfig();
  EXPECT_EQ(config.version, "423");
  EXPECT_EQ(config.buildId, "unknown");
  EXPECT_EQ(config.mainClass, "net.tolvarine.launcher.Main");
  EXPECT_TRUE(std::regex_match(
      config.buildTime, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << config.buildTime;
  EXPECT_TRUE(std::regex_match(
      config.manifestUrl,
      std::regex("https://[a-z0-9.-]+/v1/products/launcher/[0-9a-f]{40}/linux\\.json")))
      << config.manifestUrl;
}

// Run in a child process started with TOLVARINE_MANIFEST_URL: writes the
// manifest URL it was built with to the file named by VELKOR_REPORT_TO.
TEST(BuildConfigTest, DISABLED_ChildReportsManifestUrl) {
  const char* target = getenv("VELKOR_REPORT_TO");
  if (target == nullptr) GTEST_SKIP() << "run only as a child";
  velkor::testing::WriteFile(target, BuildConfig.manifestUrl);
}

std::string ManifestUrlOfChild(const std::vector<std::string>& extraEnv) {
  velkor::testing::TempDir temp;
  const std::string report = temp / "url";
  std::vector<std::string> env;
  for (char** item = environ; *item != nullptr; ++item) {
    if (std::string(*item).rfind("TOLVARINE_MANIFEST_URL=", 0) != 0) env.push_back(*item);
  }
  env.push_back("VELKOR_REPORT_TO=" + report);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=BuildConfigTest.DISABLED_ChildReportsManifestUrl";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t child;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "";
  int status = 0;
  waitpid(child, &status, 0);
  return velkor::testing::ReadFile(report);
}

TEST(BuildConfigTest, EnvironmentReplacesManifestUrl) {
  EXPECT_EQ(ManifestUrlOfChild({"TOLVARINE_MANIFEST_URL=https://127.0.0.1:8443/m/linux.json"}),
            "https://127.0.0.1:8443/m/linux.json");
  EXPECT_EQ(ManifestUrlOfChild({}), builtInConfig().manifestUrl);
}

}  // namespace

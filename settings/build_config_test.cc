#include "settings/build_config.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <string>
#include <vector>

#include "settings/build_config_values.h"
#include "testing/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velkor::settings {

namespace {

// Whether `text` has the shape of `pattern`, where 9 stands for a decimal
// digit, # for a lower-case hexadecimal digit and * for one or more
// characters other than '/'.
bool HasShape(const std::string& text, const std::string& pattern) {
  // Position in `text`; it moves separately from `p` because one '*' can consume many characters.
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    const char c = pattern[p];
    if (c == '*') {
      const size_t start = t;
      while (t < text.size() && text[t] != '/') ++t;
      if (t == start) return false;
      continue;
    }
    if (t >= text.size()) return false;
    const char have = text[t++];
    if (c == '9'   ? !isdigit(static_cast<unsigned char>(have))
        : c == '#' ? !(isdigit(static_cast<unsigned char>(have)) || (have >= 'a' && have <= 'f'))
                   : have != c) {
      return false;
    }
  }
  // Text left over after the pattern is used up is a mismatch.
  return t == text.size();
}

// The values the build was configured with (the CMake cache), not the
// defaults: a release build sets its own.
TEST(BuildConfigTest, BuiltInValues) {
  const Config config = builtInConfig();
  EXPECT_EQ(config.version, VELKOR_BUILD_VERSION);
  EXPECT_FALSE(config.version.empty());
  EXPECT_EQ(config.buildId, VELKOR_BUILD_ID);
  EXPECT_EQ(config.mainClass, VELKOR_BUILD_MAIN_CLASS);
  EXPECT_EQ(config.buildTime, VELKOR_BUILD_TIME);
  EXPECT_TRUE(HasShape(config.buildTime, "9999-99-99T99:99:99Z")) << config.buildTime;
  EXPECT_EQ(config.manifestUrl, VELKOR_BUILD_MANIFEST_URL);
  EXPECT_EQ(config.manifestUrl.rfind("https://", 0), 0u) << config.manifestUrl;
  std::string keys;
  for (const std::string& key : config.releaseKeys) {
    EXPECT_TRUE(HasShape(key, std::string(64, '#'))) << key;
    keys += (keys.empty() ? "" : ",") + key;
  }
  EXPECT_EQ(keys, VELKOR_BUILD_RELEASE_KEYS);
}

// Run in a child process started with TOLVARINE_MANIFEST_URL: writes the
// manifest URL it was built with to the file named by VELKOR_REPORT_TO.
TEST(BuildConfigTest, DISABLED_ChildReportsManifestUrl) {
  const char* target = getenv("VELKOR_REPORT_TO");
  // Without the variable there is nowhere to report to, so an ordinary run that includes disabled
  // tests skips this one.
  if (target == nullptr) GTEST_SKIP() << "run only as a child";
  velkor::testing::WriteFile(target, BuildConfig.manifestUrl);
}

// A separate process is needed because BuildConfig is filled before main; changing the environment
// inside a running test would come too late. Returns an empty string when the child cannot be
// started.
std::string ManifestUrlOfChild(const std::vector<std::string>& extraEnv) {
  velkor::testing::TempDir temp;
  const std::string report = temp / "url";
  std::vector<std::string> env;
  for (char** item = environ; *item != nullptr; ++item) {
    // An override inherited from the caller's environment is dropped, so that an empty `extraEnv`
    // really shows the built-in URL.
    if (std::string(*item).rfind("TOLVARINE_MANIFEST_URL=", 0) != 0) env.push_back(*item);
  }
  env.push_back("VELKOR_REPORT_TO=" + report);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These pointers refer into the strings of `env`, so they are taken only once `env` is complete;
  // a later push_back could reallocate it and leave them dangling.
  std::vector<char*> envp;
  for (std::string& item : env) envp.push_back(item.data());
  // posix_spawn finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=BuildConfigTest.DISABLED_ChildReportsManifestUrl";
  // GoogleTest skips names starting with DISABLED_ unless this flag is given, even when the filter
  // selects them.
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

TEST(BuildConfigTest, ReadsAListOfManifestUrls) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"https://a/m.json", {"https://a/m.json"}},
      {" https://a/m.json , https://b/m.json,", {"https://a/m.json", "https://b/m.json"}},
      {"https://a/m.json,,https://a/m.json, ,https://c/m.json",
       {"https://a/m.json", "https://c/m.json"}},
      {"", {}},
      {" , ", {}},
      {"1,2,3,4,5,6,7,8,9,10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(manifestUrlList(c.text), c.urls);
  }
}

}  // namespace

}  // namespace velkor::settings

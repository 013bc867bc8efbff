// Mutated documents must never crash the parsers, and whatever they accept
// must keep the guarantees the update relies on.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brevin/manifest.h"
#include "brevin/release_manifest.h"
#include "brevin/update_solution.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

using filesystem::path;

// Two seeds, three kinds of mutation and 300 rounds of each give 1800 texts, and every one goes
// through both parsers.
constexpr int kMutationsPerKind = 300;

// A seed that cannot be read is reported but does not stop the test; the mutators all accept empty
// text.
std::string Seed(const char* name) {
  const std::string text = velkor::testing::ReadFile(std::string(VELKOR_TESTDATA "/") + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Parents come before their members, the root first. The pointers lead into the tree itself, so
// they hold only until a value is replaced: overwriting an object destroys the members collected
// below it.
void CollectValues(Json::Value& value, std::vector<Json::Value*>& out) {
  out.push_back(&value);
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) CollectValues(value[name], out);
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) CollectValues(value[i], out);
  }
}

// One value of the document replaced by a value of another JSON type.
std::string SwapType(const std::string& seed, std::mt19937& random) {
  Json::Value root;
  std::istringstream in(seed);
  Json::CharReaderBuilder reader;
  std::string errors;
  // A seed that does not parse has no values to swap, so it comes back unchanged.
  if (!Json::parseFromStream(reader, in, &root, &errors)) return seed;
  std::vector<Json::Value*> values;
  CollectValues(root, values);
  // The set covers each JSON type plus values at the edges: a negative number, 2^64 - 1, a
  // fraction, and a string that climbs out of a folder.
  Json::Value replacements[] = {Json::Value(-1),
                                Json::Value("text"),
                                Json::Value(Json::arrayValue),
                                Json::Value(Json::objectValue),
                                Json::Value(),
                                Json::Value(true),
                                Json::Value(1.5),
                                Json::Value(Json::UInt64(-1)),
                                Json::Value("../../x")};
  *values[random() % values.size()] = replacements[random() % std::size(replacements)];
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, root);
}

// Flips one to four single bits and keeps the length. The loop's test for empty text also prevents
// a modulo by zero.
std::string FlipBytes(std::string text, std::mt19937& random) {
  const int flips = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < flips && !text.empty(); ++i) {
    text[random() % text.size()] ^= static_cast<char>(1u << (random() % 8));
  }
  return text;
}

// The + 1 lets the cut fall anywhere from 0 to the full length, and keeps the divisor above zero
// for empty text.
std::string Truncate(const std::string& text, std::mt19937& random) {
  return text.substr(0, random() % (text.size() + 1));
}

bool IsHexDigest(const std::string& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What a valid component manifest must never hold, whatever its origin.
// True when the text was accepted.
bool CheckComponentManifest(const std::string& text) {
  const manifest m = manifest::fromBrevinManifestContents(text);
  // A refused record promises nothing about its content, so the checks below apply to accepted
  // ones alone.
  if (!m.valid) return false;
  for (const auto& file : m.files) {
    EXPECT_TRUE(IsHexDigest(file.second.sha1)) << text;
    EXPECT_TRUE(file.first.root.empty()) << text;
    EXPECT_EQ(std::count(file.first.components.begin(), file.first.components.end(), ".."), 0)
        << text;
  }
  // Each download must land directly in this folder. A digest with a slash in it would give the
  // destination another parent.
  const path staging = path::fromUnixyPath("/staging");
  const update_solution solution = computeUpdateSolution(staging, manifest(), m);
  EXPECT_TRUE(solution.valid);
  for (const download_operation& download : solution.downloads) {
    EXPECT_EQ(download.destination.get().parent_path(), staging) << text;
  }
  return true;
}

bool CheckReleaseManifest(const std::string& text) {
  const release_manifest m = release_manifest::fromBrevinManifestContents(text);
  if (!m.valid) return false;
  for (const auto& entry : m.componentsByName) {
    for (std::int32_t strategy : {0, 1, 2}) {
      const release* chosen =
          selectSuitableRelease(entry.second, static_cast<selection_strategy>(strategy), 4242);
      // Under each strategy, a release must be found exactly when the component has one.
      EXPECT_EQ(chosen == nullptr, entry.second.releases.empty());
      if (chosen != nullptr) {
        EXPECT_FALSE(chosen->manifestSource.url.empty());
      }
    }
  }
  return true;
}

TEST(ManifestFuzzTest, MutatedDocumentsParseWithoutCrashing) {
  const std::string seeds[] = {Seed("component.json"), Seed("release.json")};
  using Mutation = std::function<std::string(const std::string&, std::mt19937&)>;
  const Mutation mutations[] = {FlipBytes, Truncate, SwapType};
  // The fixed seed yields the same mutants on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  int accepted = 0;
  ::testing::internal::CaptureStderr();
  for (const std::string& seed : seeds) {
    for (const Mutation& mutate : mutations) {
      for (int i = 0; i < kMutationsPerKind; ++i) {
        const std::string text = mutate(seed, random);
        // Each check adds 0 or 1, so one text can count twice.
        accepted += CheckComponentManifest(text) + CheckReleaseManifest(text);
      }
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Some mutants must get through, or the checks on accepted ones ran idle.
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace velkor::brevin

/*
 * Plans an update of one wanted file and checks which patch, if any, its download is given. Each
 * table row holds the installed files, the patches on offer and the expected outcome; Plan turns
 * the first two into manifests, computes the solution and runs choose_patches on it. The loop then
 * compares the patch's URL, its base path and the bytes to fetch.
 */
#include "brevin/patch_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/zstd_patch_node.h"

namespace velkor::brevin {
namespace {

using filesystem::path;

const std::string kOld(40, 'a');
const std::string kNew(40, 'b');
const std::string kOther(40, 'c');
const path kTarget = path::fromUnixyPath("/opt/component");

patch_entry Patch(const std::string& base, std::uint64_t base_size, std::uint64_t size,
                  const char* url) {
  patch_entry patch;
  patch.base_sha1 = base;
  patch.base_size = base_size;
  // The choice never reads the patch's own digest, so one value serves every patch.
  patch.sha1 = kOther;
  patch.size = size;
  patch.url = url;
  return patch;
}

// One wanted file "bin/tool" of content kNew, 1000 bytes to download whole,
// planned against what `installed` holds.
struct Plan {
  manifest current, wanted;
  update_solution solution;

  Plan(const std::vector<std::pair<const char*, file_entry>>& installed,
       std::vector<patch_entry> patches) {
    for (const auto& [p, file] : installed) current.files[path::fromUnixyPath(p)] = file;
    wanted.files[path::fromUnixyPath("bin/tool")] = file_entry{kNew, false, "", 5000};
    // Patches compete with these 1000 bytes, not with the file's 5000: one of 999 would be taken,
    // one of 1000 is not.
    wanted.sources[kNew].insert(source_entry{source_entry::download, compression_type_t::raw, kNew,
                                             "", "https://h/new", 1000});
    wanted.patches[kNew] = std::move(patches);
    // Must come before choose_patches, which only fills in downloads already listed. The choice
    // then points into `wanted`, so a copied Plan would still refer to the first one's patches.
    solution = computeUpdateSolution(path::fromUnixyPath("/staging"), current, wanted);
    choose_patches(solution, current, wanted, kTarget);
  }
};

TEST(PatchChoiceTest, TakesTheSmallestPatchWhoseBaseIsInstalled) {
  const file_entry old_file{kOld, false, "", 4000};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, file_entry>> installed;
    std::vector<patch_entry> patches;
    const char* url;   // of the patch taken; empty for the whole file
    const char* base;  // where it applies
  };
  // The installed file is given this size too, so digest and size match and the limit alone
  // rejects the patch.
  const std::uint64_t too_large = net::kMaximumPatchBase + 1;
  // In the case with three patches, 300 is taken first, 10 is passed over because its base is not
  // installed, and 200 then replaces 300.
  const Case cases[] = {
      {"at the same path",
       {{"bin/tool", old_file}},
       {Patch(kOld, 4000, 100, "p")},
       "p",
       "bin/tool"},
      {"at another path",
       {{"lib/old-tool", old_file}},
       {Patch(kOld, 4000, 100, "p")},
       "p",
       "lib/old-tool"},
      {"the same path before another",
       {{"a/first", old_file}, {"bin/tool", old_file}},
       {Patch(kOld, 4000, 100, "p")},
       "p",
       "bin/tool"},
      {"the smallest of those installed",
       {{"bin/tool", old_file}},
       {Patch(kOld, 4000, 300, "large"), Patch(kOther, 4000, 10, "not installed"),
        Patch(kOld, 4000, 200, "small")},
       "small",
       "bin/tool"},
      {"a base of another size", {{"bin/tool", old_file}}, {Patch(kOld, 4001, 100, "p")}, "", ""},
      {"a base of another content",
       {{"bin/tool", file_entry{kOther, false, "", 4000}}},
       {Patch(kOld, 4000, 100, "p")},
       "",
       ""},
      {"no smaller than the whole download",
       {{"bin/tool", old_file}},
       {Patch(kOld, 4000, 1000, "p")},
       "",
       ""},
      {"a base too large to patch",
       {{"bin/tool", file_entry{kOld, false, "", too_large}}},
       {Patch(kOld, too_large, 100, "p")},
       "",
       ""},
      {"no patches", {{"bin/tool", old_file}}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan(c.installed, c.patches);
    // Ends the test before an empty list is indexed.
    ASSERT_EQ(plan.solution.downloads.size(), 1u);
    const download_operation& d = plan.solution.downloads[0];
    if (std::string(c.url).empty()) {
      EXPECT_EQ(d.patch, nullptr);
      EXPECT_EQ(fetched_size(d), 1000u);
      continue;
    }
    ASSERT_NE(d.patch, nullptr);
    EXPECT_EQ(d.patch->patch->url, c.url);
    EXPECT_EQ(d.patch->base, kTarget / path::fromUnixyPath(c.base));
    EXPECT_EQ(fetched_size(d), d.patch->patch->size);
  }
}

}  // namespace
}  // namespace velkor::brevin

/*
 * Checks the plan that computeUpdateSolution makes from two manifests, without touching a disk.
 * Descriptions of the present and the wanted folder are built in memory, the plan is computed, and
 * its operations are turned into strings, so that one comparison covers their kinds, arguments and
 * order. Downloads are checked apart from the operations, through their accessors. A plan refers
 * to the manifests it came from, so the tests keep the descriptions it draws on alive until the
 * last check.
 */
#include "brevin/update_solution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::brevin {
namespace {

using filesystem::path;

// Forty characters, the length of a SHA-1 in hex. The four sort in the order kX, kY, kZ, kW, which
// matters where the sources map is walked in digest order.
const std::string kX(40, 'a');
const std::string kY(40, 'b');
const std::string kZ(40, 'c');
const std::string kW(40, 'd');
const path kStaging = path::fromUnixyPath("/var/staging");

path P(const char* text) { return path::fromUnixyPath(text); }

// A description built in place: a file's ancestors are not added for it.
struct Description {
  manifest m;

  Description& dir(const char* p) {
    m.directories.insert(P(p));
    return *this;
  }
  // Assigns through operator[], so a second call for the same path replaces the first entry. The
  // size defaults to 1 because the plan does not compare sizes.
  Description& file(const char* p, const std::string& sha1, bool executable = false,
                    std::uint64_t size = 1) {
    m.files[P(p)] = file_entry{sha1, executable, "", size};
    return *this;
  }
  Description& link(const char* p, const char* target) {
    m.links[P(p)] = symlink_entry{P(target)};
    return *this;
  }
  // Calls with the same digest collect in one set, whose own ordering, not the order of the calls,
  // decides which source comes first. The digest serves both as the map key and as the source's
  // own, so file_sha1 and download_sha1 agree here even for a compressed source.
  Description& source(const std::string& sha1, const std::string& url, std::uint64_t size,
                      compression_type_t compression = compression_type_t::raw) {
    m.sources[sha1].insert(source_entry{source_entry::download, compression, sha1, "", url, size});
    return *this;
  }
};

// Prints just the fields that the kind uses, so a path set on the wrong side shows up as a missing
// word in the comparison.
std::string Describe(const update_operation& op) {
  const std::string first = op.first_path.toUnixyPath();
  const std::string second = op.second_path.toUnixyPath();
  const std::string permissions = std::to_string(op.permissions);
  switch (op.kind) {
    case update_operation::copy_file_kind:
      return "CopyFile " + first + " " + second + " " + permissions;
    case update_operation::delete_file_kind:
      return "DeleteFile " + second;
    case update_operation::mklink_kind:
      return "Mklink " + first + " " + second;
    case update_operation::mkdir_kind:
      return "Mkdir " + second;
    case update_operation::rmdir_kind:
      return "Rmdir " + second;
    case update_operation::set_permissions_kind:
      return "SetPermissions " + second + " " + permissions;
  }
  // kind is a plain integer, so a value outside the enumeration gets past the switch and is
  // printed as a number.
  return "kind " + std::to_string(op.kind);
}

// Keeps the plan's order, so comparing the result with a list also checks the sequence of steps.
std::vector<std::string> Operations(const update_solution& solution) {
  std::vector<std::string> described;
  for (const update_operation& op : solution.operations) described.push_back(Describe(op));
  return described;
}

// The folder must match kStaging, since the expected strings are compared with staged paths built
// from it.
std::string Staged(const std::string& sha1) { return "/var/staging/" + sha1; }

// Touches every kind of operation once or more. Folder a is in both descriptions and yields
// nothing; a/x keeps its digest but becomes executable, so it needs only SetPermissions; l changes
// its target, so it is deleted and linked again.
TEST(UpdateSolutionTest, WorkedCase) {
  Description current;
  current.dir("a").dir("old").file("a/x", kX).file("old/y", kY).link("l", "t1");
  Description wanted;
  wanted.dir("a").dir("new").file("a/x", kX, true).file("new/z", kZ).link("l", "t2");
  // Only new/z needs content, so kX can go without a source: a/x is already in place.
  wanted.source(kZ, "https://cdn/z", 10);

  const update_solution solution = computeUpdateSolution(kStaging, current.m, wanted.m);
  EXPECT_TRUE(solution.valid);
  // Links are merged after files, yet l comes before old/y because the deletions of both are
  // sorted together.
  EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                      "DeleteFile l",
                                      "DeleteFile old/y",
                                      "Rmdir old",
                                      "Mkdir new",
                                      "CopyFile " + Staged(kZ) + " new/z 0",
                                      "Mklink l t2",
                                      "SetPermissions a/x 1",
                                  }));
  ASSERT_EQ(solution.downloads.size(), 1u);
  const download_operation& download = solution.downloads[0];
  EXPECT_EQ(download.compression(), compression_type_t::raw);
  EXPECT_EQ(download.file_sha1(), kZ);
  EXPECT_EQ(download.download_sha1(), kZ);
  EXPECT_EQ(download.url(), "https://cdn/z");
  EXPECT_EQ(download.destination.toUnixyPath(), Staged(kZ));
}

// The source listed for kX must not cause a download: sources are consulted only for files that
// have to be fetched.
TEST(UpdateSolutionTest, EqualDescriptionsNeedNothing) {
  Description d;
  d.dir("a").dir("a/b").file("a/b/f", kX, true).link("a/l", "../t").source(kX, "https://cdn/x", 3);
  const update_solution solution = computeUpdateSolution(kStaging, d.m, d.m);
  EXPECT_TRUE(solution.valid);
  EXPECT_TRUE(solution.operations.empty());
  EXPECT_TRUE(solution.downloads.empty());
}

// The wanted side is full, so a plan that ignored the flag would hold a Mkdir, a CopyFile and a
// download, and the emptiness checks would fail.
TEST(UpdateSolutionTest, InvalidDescriptionGivesAnEmptyInvalidSolution) {
  Description empty;
  Description full;
  full.dir("a").file("a/f", kX).source(kX, "https://cdn/x", 3);
  for (bool current_invalid : {true, false}) {
    SCOPED_TRACE(current_invalid ? "current invalid" : "wanted invalid");
    // Fresh copies in each round, so the flag cleared in one does not carry over to the next.
    Description current = empty;
    Description wanted = full;
    (current_invalid ? current : wanted).m.valid = false;
    const update_solution solution = computeUpdateSolution(kStaging, current.m, wanted.m);
    EXPECT_FALSE(solution.valid);
    EXPECT_TRUE(solution.operations.empty());
    EXPECT_TRUE(solution.downloads.empty());
  }
}

// The file resized goes from 10 to 20 bytes under the same digest and gives no operation, and its
// source for kY stays unused.
TEST(UpdateSolutionTest, ComparesFilesByDigestOnly) {
  Description current;
  current.file("changed", kX).file("resized", kY, false, 10).file("same", kZ, true);
  Description wanted;
  wanted.file("changed", kW).file("resized", kY, false, 20).file("same", kZ, true);
  wanted.source(kW, "https://cdn/w", 5).source(kY, "https://cdn/y", 20);

  const update_solution solution = computeUpdateSolution(kStaging, current.m, wanted.m);
  EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                      "DeleteFile changed",
                                      "CopyFile " + Staged(kW) + " changed 0",
                                  }));
  ASSERT_EQ(solution.downloads.size(), 1u);
  EXPECT_EQ(solution.downloads[0].url(), "https://cdn/w");
}

// Files, links and directories are merged separately, so a path that changes type appears as a
// removal in one merge and a creation in another. For was_dir, Rmdir has to precede CopyFile, or
// the copy would meet a directory in its place.
TEST(UpdateSolutionTest, PathsChangingTypeAreFreedFirst) {
  Description current;
  current.file("was_file", kX).dir("was_dir").link("was_link", "t").file("exec", kY);
  Description wanted;
  wanted.link("was_file", "target")
      .file("was_dir", kZ, true)
      .dir("was_link")
      .file("exec", kY, true);
  wanted.source(kZ, "https://cdn/z", 1);

  const update_solution solution = computeUpdateSolution(kStaging, current.m, wanted.m);
  EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                      "DeleteFile was_file",
                                      "DeleteFile was_link",
                                      "Rmdir was_dir",
                                      "Mkdir was_link",
                                      "CopyFile " + Staged(kZ) + " was_dir 1",
                                      "Mklink was_file target",
                                      "SetPermissions exec 1",
                                  }));
  EXPECT_EQ(solution.downloads.size(), 1u);
}

// Directories are added out of order on purpose. Depth decides first, so x comes before b/c; at
// equal depth the path does, so b comes before x. The file and the link under a go before any
// Rmdir, since a directory must be empty to be removed.
TEST(UpdateSolutionTest, RemovesDeepestFirstAndCreatesShallowestFirst) {
  Description current;
  current.dir("a").dir("a/b").dir("c").file("a/b/c", kX).link("a/l", "x");
  Description wanted;
  wanted.dir("x/y").dir("x").dir("b/c/d").dir("b/c").dir("b");

  const update_solution solution = computeUpdateSolution(kStaging, current.m, wanted.m);
  EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                      "DeleteFile a/b/c",
                                      "DeleteFile a/l",
                                      "Rmdir a/b",
                                      "Rmdir a",
                                      "Rmdir c",
                                      "Mkdir b",
                                      "Mkdir x",
                                      "Mkdir b/c",
                                      "Mkdir x/y",
                                      "Mkdir b/c/d",
                                  }));
}

// Compared by component, the first part of a/b is just "a", which sorts before the longer "a-b"
// and "a.b".
TEST(UpdateSolutionTest, OrdersPathsByComponents) {
  Description current;
  current.file("a-b", kX).file("a/b", kY).file("a.b", kZ);
  // The temporary wanted description dies with this statement. The plan may outlive it because an
  // empty description contributes no paths to it.
  const update_solution solution = computeUpdateSolution(kStaging, current.m, Description().m);
  // As text "a/b" would sort last: '/' is a larger byte than '-' and '.'.
  EXPECT_EQ(Operations(solution),
            (std::vector<std::string>{"DeleteFile a/b", "DeleteFile a-b", "DeleteFile a.b"}));
}

TEST(UpdateSolutionTest, LinksAreReplacedOnlyWhenTheirTargetChanges) {
  Description current;
  current.link("same", "../t").link("moved", "old");
  Description wanted;
  wanted.link("same", "../t").link("moved", "/abs/new");
  const update_solution solution = computeUpdateSolution(kStaging, current.m, wanted.m);
  EXPECT_EQ(Operations(solution),
            (std::vector<std::string>{"DeleteFile moved", "Mklink moved /abs/new"}));
}

// With few files against many contents, each file's source is looked up;
// with many, the digests are matched in one walk of the map. Both give the
// same plan.
TEST(UpdateSolutionTest, DownloadsComeFromTheSmallestSource) {
  // These counts select the two ways of finding sources. With 0 there are 3 digests, and 3 / 16 is
  // 0, so 4 files are not fewer and the sorted walk runs. With 100 there are 203, and 203 / 16 is
  // 12, so each of the 4 files is looked up.
  for (const int unrelated : {0, 100}) {
    SCOPED_TRACE(unrelated);
    Description wanted;
    // In path order the digests run kW, kX, kZ, kY, so the sorted walk must put each source back
    // at its file's index.
    wanted.file("lzma", kX, true).file("unknown", kY).file("no_source", kZ).file("empty_set", kW);
    // The larger source is added first, so taking the first one added would give the wrong URL.
    wanted.source(kX, "https://cdn/x", 100)
        .source(kX, "https://cdn/x.lzma", 40, compression_type_t::lzma);
    // The plan must pass the compression value through unchanged, whatever it is.
    wanted.source(kY, "https://cdn/y.zip", 3, static_cast<compression_type_t>(2));
    // operator[] creates an entry with an empty set, which must be told apart from a set with a
    // first element before that element is read.
    wanted.m.sources[kW];
    // Contents no file of the plan has, on both sides of the others.
    for (int i = 0; i < unrelated; ++i) {
      // 37 characters and a three-digit number from 100 to 199 make 40. The low digests sort
      // before kX and the high ones after kW.
      const std::string low = std::string(37, '0') + std::to_string(100 + i);
      const std::string high = std::string(37, 'f') + std::to_string(100 + i);
      wanted.source(low, "https://cdn/low", 1).source(high, "https://cdn/high", 1);
    }

    const update_solution solution = computeUpdateSolution(kStaging, Description().m, wanted.m);
    EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                        "CopyFile " + Staged(kW) + " empty_set 0",
                                        "CopyFile " + Staged(kX) + " lzma 1",
                                        "CopyFile " + Staged(kZ) + " no_source 0",
                                        "CopyFile " + Staged(kY) + " unknown 0",
                                    }));
    // Four files are copied but two are downloaded: kZ has no entry and kW an empty set, and a
    // file without a source still gets its CopyFile.
    ASSERT_EQ(solution.downloads.size(), 2u);
    EXPECT_EQ(solution.downloads[0].url(), "https://cdn/x.lzma");
    EXPECT_EQ(solution.downloads[0].compression(), compression_type_t::lzma);
    EXPECT_EQ(solution.downloads[0].destination.toUnixyPath(), Staged(kX));
    EXPECT_EQ(solution.downloads[1].url(), "https://cdn/y.zip");
    EXPECT_EQ(solution.downloads[1].compression(), static_cast<compression_type_t>(2));
  }
}

// Equal content is fetched once per path, to the same staging file.
TEST(UpdateSolutionTest, EqualContentIsDownloadedOncePerPath) {
  Description wanted;
  wanted.file("one", kX).file("two", kX).source(kX, "https://cdn/x", 8);
  // One digest against two files takes the sorted walk, which stays on a matching entry, so the
  // second file finds the same source as the first.
  const update_solution solution = computeUpdateSolution(kStaging, Description().m, wanted.m);
  EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                      "CopyFile " + Staged(kX) + " one 0",
                                      "CopyFile " + Staged(kX) + " two 0",
                                  }));
  ASSERT_EQ(solution.downloads.size(), 2u);
  EXPECT_EQ(solution.downloads[0].destination, solution.downloads[1].destination);
}

// The JSON names no directories, yet bin and lib are expected: parsing supplies the parents of
// files and links, which Description does not. A default manifest stands for the empty folder and
// counts as valid.
TEST(UpdateSolutionTest, ParsedManifestAgainstAnEmptyFolder) {
  const manifest wanted = manifest::fromBrevinManifestContents(R"({"files": {
      "bin/tool": {"type": "file", "executable": true,
                   "downloads": {"raw": {"sha1": ")" + kX + R"(", "size": 4, "url": "u"}}},
      "lib/cur": {"type": "link", "target": "../bin"}}})");
  ASSERT_TRUE(wanted.valid);
  const update_solution solution = computeUpdateSolution(kStaging, manifest(), wanted);
  EXPECT_EQ(Operations(solution), (std::vector<std::string>{
                                      "Mkdir bin",
                                      "Mkdir lib",
                                      "CopyFile " + Staged(kX) + " bin/tool 1",
                                      "Mklink lib/cur ../bin",
                                  }));
}

}  // namespace
}  // namespace velkor::brevin

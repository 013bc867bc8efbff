/*
 * Checks how release manifests are read from text and from a file, how one release of a component
 * is chosen, and how a channel's manifest URL is formed. The documents are written in the tests as
 * JSON text, so a case shows its own input. A parsed manifest is judged on two separate things:
 * its valid flag, and the components it holds, which may be present even when the flag is false.
 * The selection test builds its components directly, without a document. The last test reads from
 * disk: first a fixture, then a path that does not exist.
 */
#include "brevin/release_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

using filesystem::path;

// Forty lowercase hex digits, the length of a SHA-1 in hex. It is only compared as text, never
// checked against any content.
const std::string kDigest = "0123456789abcdef0123456789abcdef01234567";

// Builds one release object with a version name and a manifest URL. Both are pasted into the JSON
// without escaping, so a quote or backslash in either would change or break the document.
std::string Release(const std::string& name, const std::string& url) {
  return R"({"version": {"name": ")" + name + R"("}, "manifest": {"url": ")" + url + R"("}})";
}

TEST(ReleaseManifestTest, EmptyDocumentsHaveNoComponents) {
  for (const char* text : {"", "{}", " {\n} "}) {
    SCOPED_TRACE(text);
    const release_manifest m = release_manifest::fromBrevinManifestContents(text);
    EXPECT_TRUE(m.valid);
    EXPECT_TRUE(m.componentsByName.empty());
  }
}

TEST(ReleaseManifestTest, ReadsReleasesInDocumentOrder) {
  // The first release sets the members compared below. The second has just a manifest URL and an
  // unknown "extra" member, which must not make the document invalid. The raw string is closed and
  // reopened around kDigest to paste it in.
  const release_manifest m = release_manifest::fromBrevinManifestContents(R"({
    "launcher-core": [
      {"version": {"name": "2.1"}, "availability": {"group": 7, "progress": 25},
       "manifest": {"url": "https://cdn/core-2.1.json", "sha1": ")" + kDigest +
                                                                          R"(", "size": 1234}},
      {"manifest": {"url": "https://cdn/core-2.0.json"}, "extra": [1, 2]}
    ],
    "jre-x64": []
  })");
  ASSERT_TRUE(m.valid);
  const std::vector<release>& releases = m.componentsByName.at("launcher-core").releases;
  // Stops the test on a wrong count, since indexing the vector past its end below would be
  // undefined.
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].version, "2.1");
  EXPECT_EQ(releases[0].group, 7u);
  EXPECT_EQ(releases[0].progress, 25u);
  EXPECT_EQ(releases[0].manifestSource.url, "https://cdn/core-2.1.json");
  EXPECT_EQ(releases[0].manifestSource.sha1, kDigest);
  EXPECT_EQ(releases[0].manifestSource.size, 1234u);
  EXPECT_EQ(releases[0].manifestSource.kind, source_entry::download);
  EXPECT_EQ(releases[0].manifestSource.compression, compression_type_t::raw);
  EXPECT_EQ(releases[1].version, "");
  // Numbers left out of the document read as 0 and are not an error.
  EXPECT_EQ(releases[1].group, 0u);
  EXPECT_EQ(releases[1].progress, 0u);
  EXPECT_EQ(releases[1].manifestSource.size, 0u);

  // A component with an empty list still gets its entry in the map. Neither strategy then has a
  // release to give, so a caller of selectSuitableRelease has to allow for a null result.
  const component& jre = m.componentsByName.at("jre-x64");
  EXPECT_TRUE(jre.releases.empty());
  EXPECT_EQ(selectSuitableRelease(jre, selection_strategy::stable_versions, 0), nullptr);
  EXPECT_EQ(selectSuitableRelease(jre, selection_strategy::controlled_experiment, 0), nullptr);
}

TEST(ReleaseManifestTest, ReadsTheOptionalSha256OfTheComponentManifest) {
  // Sixty-four lowercase hex digits, a form that is accepted; RefusesMalformedDocuments tries 63
  // digits and uppercase ones. The unknown "future" object beside the digest must be passed over.
  const std::string sha256(64, 'c');
  const release_manifest m = release_manifest::fromBrevinManifestContents(
      R"({"a": [{"manifest": {"url": "u1", "sha256": ")" + sha256 +
      R"(", "future": {"x": 1}}}, {"manifest": {"url": "u2"}}]})");
  ASSERT_TRUE(m.valid);
  EXPECT_EQ(m.componentsByName.at("a").releases[0].manifestSource.sha256, sha256);
  EXPECT_EQ(m.componentsByName.at("a").releases[1].manifestSource.sha256, "");
}

TEST(ReleaseManifestTest, KeepsWhatWasReadBeforeAProblem) {
  const std::string good = Release("1", "https://cdn/m.json");
  // "b" is an object where an array of releases is needed. "a" stays, "b" gets no entry, and "c"
  // is missing although its own content is sound. A filled map therefore does not mean a good
  // document: valid has to be tested as well.
  const release_manifest m = release_manifest::fromBrevinManifestContents(
      "{\"a\": [" + good + "], \"b\": {}, \"c\": [" + good + "]}");
  EXPECT_FALSE(m.valid);
  EXPECT_EQ(m.componentsByName.count("a"), 1u);
  EXPECT_EQ(m.componentsByName.count("b"), 0u);
  EXPECT_EQ(m.componentsByName.count("c"), 0u);
}

TEST(ReleaseManifestTest, DigestDefaultsOnlyWhenAbsent) {
  // An absent sha1 takes the fixed default below, while one that is present is kept as written,
  // even when it is empty. The two must not be merged into one "no digest" case.
  const release_manifest m = release_manifest::fromBrevinManifestContents(R"({
    "missing": [{"manifest": {"url": "https://cdn/a"}}],
    "empty": [{"manifest": {"url": "https://cdn/b", "sha1": ""}}]
  })");
  ASSERT_TRUE(m.valid);
  EXPECT_EQ(m.componentsByName.at("missing").releases.at(0).manifestSource.sha1,
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(m.componentsByName.at("empty").releases.at(0).manifestSource.sha1, "");
}

TEST(ReleaseManifestTest, RefusesMalformedDocuments) {
  const std::string good = Release("1", "https://cdn/m.json");
  struct Case {
    const char* name;
    std::string text;
  };
  // Several cases sit one step past a limit. 4294967296 is 2^32, the first value a 32-bit unsigned
  // group cannot hold; 9223372036854775808 is 2^63, one above the largest size taken; 63 digits
  // are one short of a SHA-256; 129 bytes are one more than the version name the next test
  // accepts. The 50000 open brackets need a parser that gives up at some depth and returns,
  // instead of recursing until the stack is gone.
  const Case cases[] = {
      {"syntax", "{\"a\": [" + good},
      {"comment", "{\"a\": /* c */ []}"},
      {"trailing content", "{} []"},
      {"duplicate key", "{\"a\": [], \"a\": []}"},
      {"component object", "{\"a\": {}}"},
      {"component string", "{\"a\": \"1.0\"}"},
      {"array root", "[[" + good + "]]"},
      {"scalar root", "\"text\""},
      {"no manifest", R"({"a": [{"version": {"name": "1"}}]})"},
      {"empty url", R"({"a": [{"manifest": {"url": ""}}]})"},
      {"release number", R"({"a": [5]})"},
      {"version string", R"({"a": [{"version": "1", "manifest": {"url": "u"}}])"},
      {"progress text",
       R"({"a": [{"availability": {"progress": "10"}, "manifest": {"url": "u"}}]})"},
      {"negative progress",
       R"({"a": [{"availability": {"progress": -1}, "manifest": {"url": "u"}}]})"},
      {"group too large",
       R"({"a": [{"availability": {"group": 4294967296}, "manifest": {"url": "u"}}]})"},
      {"negative size", R"({"a": [{"manifest": {"url": "u", "size": -5}}]})"},
      {"size above 2^63 - 1",
       R"({"a": [{"manifest": {"url": "u", "size": 9223372036854775808}}]})"},
      {"url number", R"({"a": [{"manifest": {"url": 5}}]})"},
      {"sha1 array", R"({"a": [{"manifest": {"url": "u", "sha1": []}}]})"},
      {"sha256 number", R"({"a": [{"manifest": {"url": "u", "sha256": 5}}]})"},
      {"sha256 empty", R"({"a": [{"manifest": {"url": "u", "sha256": ""}}]})"},
      {"sha256 uppercase",
       R"({"a": [{"manifest": {"url": "u", "sha256": ")" + std::string(64, 'A') + "\"}}]}"},
      {"sha256 short",
       R"({"a": [{"manifest": {"url": "u", "sha256": ")" + std::string(63, 'a') + "\"}}]}"},
      {"manifest array", R"({"a": [{"manifest": ["u"]}]})"},
      {"deep nesting", "{\"a\": " + std::string(50000, '[')},
      // Strict mode lets these comments through; they are refused all the same.
      {"comment after a value", "{\"a\": [" + good + "] /* c */}"},
      {"line comment after a value", "{\"a\": [" + good + "] // c\n}"},
      // ".version" is read back cut at 128 bytes: such a release would be
      // installed again on every start.
      {"version name of 129 bytes", "{\"a\": [" + Release(std::string(129, 'v'), "u") + "]}"},
      {"over 1 MiB", "{\"a\": [" + good + "], \"padding\": \"" + std::string(1 << 20, ' ') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the flag is checked, as components read before the problem may remain in the result.
    EXPECT_FALSE(release_manifest::fromBrevinManifestContents(c.text).valid);
  }
}

TEST(ReleaseManifestTest, TakesAVersionNameOf128BytesAndSlashesInStrings) {
  // The longest name accepted, the partner of the 129-byte case above. The URL holds "//", which
  // must not be taken for the start of a comment inside a string.
  const std::string name(128, 'v');
  const release_manifest m = release_manifest::fromBrevinManifestContents(
      "{\"a\": [" + Release(name, "https://cdn/a/b.json") + "]}");
  ASSERT_TRUE(m.valid);
  EXPECT_EQ(m.componentsByName.at("a").releases.at(0).version, name);
}

TEST(ReleaseManifestTest, SelectsByStrategyAndBucket) {
  struct Rollout {
    std::uint32_t group;
    std::uint32_t progress;
  };
  // The strategy is a plain integer, cast to the enum at the call, so that 9 can be tried too; it
  // is expected to choose what 2 chooses for the same releases. The member chosen is an index into
  // releases.
  struct Case {
    const char* name;
    std::int32_t strategy;
    std::uint32_t bucket;
    std::vector<Rollout> releases;
    std::size_t chosen;
  };
  // Strategies 0 and 1 ignore progress: they take the last and the first release even at progress
  // 0. Strategy 2 takes the first release whose progress is above the bucket's residue, or the
  // last one if none is. The expected residues fit (bucket XOR group) mod 100: 7 XOR 50 is 53, so
  // progress 53 refuses and 54 admits; 4294967295 mod 100 is 95, so 95 refuses and 96 admits.
  const Case cases[] = {
      {"stable takes the last", 0, 7, {{0, 100}, {0, 100}, {0, 0}}, 2},
      {"snapshots take the first", 1, 7, {{0, 0}, {0, 100}, {0, 100}}, 0},
      {"bucket 7 under progress 10", 2, 7, {{0, 10}, {0, 0}}, 0},
      {"bucket 57 over progress 10", 2, 57, {{0, 10}, {0, 0}}, 1},
      {"group 50, residue 53 not under 53", 2, 7, {{50, 53}, {0, 0}}, 1},
      {"group 50, residue 53 under 54", 2, 7, {{50, 54}, {0, 0}}, 0},
      {"first admitting release wins", 2, 7, {{0, 5}, {0, 8}, {0, 100}}, 1},
      {"all progress 0", 2, 7, {{0, 0}, {0, 0}, {0, 0}}, 2},
      {"progress over 100 admits all", 2, 99, {{0, 250}, {0, 0}}, 0},
      {"bucket residue of the full range", 2, 0xffffffffu, {{0, 95}, {0, 96}, {0, 0}}, 1},
      {"other strategies experiment", 9, 7, {{0, 10}, {0, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    component comp;
    // The list is finished before the selection, because a later push_back could move the releases
    // and leave the chosen pointer dangling.
    for (const Rollout& r : c.releases) {
      release rel;
      rel.version = std::to_string(comp.releases.size());
      rel.group = r.group;
      rel.progress = r.progress;
      comp.releases.push_back(rel);
    }
    const release* chosen =
        selectSuitableRelease(comp, static_cast<selection_strategy>(c.strategy), c.bucket);
    ASSERT_NE(chosen, nullptr);
    // Compares addresses, not contents: the result has to be the component's own element, so it is
    // usable only while the component lives and its list is unchanged.
    EXPECT_EQ(chosen, &comp.releases[c.chosen]);
  }
}

TEST(ReleaseManifestTest, ChannelUrlReplacesTheIdentifier) {
  // Differs from both expected digests, so a URL handed back unchanged would fail. The new segment
  // depends on the product, the file name and the channel; host, leading path and file name stay.
  const std::string id = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
  // Digests computed apart from this code: printf launcher_linux_beta | sha1sum.
  EXPECT_EQ(getManifestUrlForChannel(
                "launcher",
                "https://launcher.example.net/v1/products/launcher/" + id + "/linux.json", "beta"),
            "https://launcher.example.net/v1/products/launcher/"
            "bb3355e087ada56549e6342233b57bf65d9d7147/linux.json");
  EXPECT_EQ(
      getManifestUrlForChannel(
          "launcher", "https://launcher.example.net/v1/products/launcher/" + id + "/mac-os.json",
          "snapshot"),
      "https://launcher.example.net/v1/products/launcher/"
      "4ea51b47b400351ab5c5be5d02090b9986f992c2/mac-os.json");
}

TEST(ReleaseManifestTest, ChannelUrlOfAnUnexpectedShapeIsEmpty) {
  // A URL that lacks the expected segments or the .json ending gives an empty string, not an
  // error, so a caller has to test the result before requesting it.
  for (const char* base : {"", "linux.json", "/linux.json", "https://host/v1/linux", "noslash"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(getManifestUrlForChannel("launcher", base, "beta"), "");
  }
}

TEST(ReleaseManifestFileTest, ReadsAFileAndReportsFileErrors) {
  filesystem::posix_filesystem fs;
  // Starts as an error on purpose: the check after the call then shows that a successful read
  // clears the code, and does not merely leave it alone.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  const release_manifest m = release_manifest::fromBrevinManifestFile(
      fs, path::fromUnixyPath(VELKOR_TESTDATA "/release.json"), ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(m.valid);
  // These counts belong to the contents of release.json in the test data; a change to that file
  // has to be matched here.
  EXPECT_EQ(m.componentsByName.size(), 4u);
  EXPECT_EQ(m.componentsByName.at("launcher-core").releases.size(), 2u);

  velkor::testing::TempDir dir;
  const release_manifest missing =
      release_manifest::fromBrevinManifestFile(fs, path::fromUnixyPath(dir / "none.json"), ec);
  // A missing file is reported twice: through the error code, with its cause, and through an
  // invalid, empty manifest.
  EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(missing.valid);
  EXPECT_TRUE(missing.componentsByName.empty());
}

}  // namespace
}  // namespace velkor::brevin

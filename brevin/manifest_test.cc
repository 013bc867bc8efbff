/*
 * Exercises the manifest parser by feeding it JSON text and checking both the record it gives and
 * the exact text it writes to standard error. Small helpers build documents from JSON fragments
 * and hand the record and captured output back as one value, which nearly all tests of the
 * in-memory parser go through. Those tests cover what is accepted, what is refused while the rest
 * is still read, and how equal sources and name order settle which data is kept. Others compare
 * two ways of reading the same content, and the last two read from a real file system. The tests
 * share only constants, so they can run in any order.
 */
#include "brevin/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

using filesystem::path;

// Stand for contents throughout. All three are 40 lowercase hexadecimal digits, since the parser
// refuses a file whose digests have another form. In most tests kX is the file's own digest and kY
// that of its compressed download.
const std::string kX(40, 'a');
const std::string kY(40, 'b');
const std::string kZ = "0123456789abcdef0123456789abcdef01234567";

// The outcome of one parse. The messages travel with the record because a refusal shows in both:
// `valid` turns false, and the text tells which entry was at fault, or stays empty for refusals
// that are silent.
struct Parsed {
  manifest result;
  std::string stderr_text;
};

// Takes the text by const reference, so the overload that leaves its argument intact is the one
// called and a test can use the same text again.
Parsed Parse(const std::string& text) {
  ::testing::internal::CaptureStderr();
  // The parse must finish between starting the capture and fetching it, so it has a statement of
  // its own. Braced initializers run left to right, so the record is moved out before the text is
  // fetched.
  manifest result = manifest::fromBrevinManifestContents(text);
  return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

// A document whose "files" holds `members`, a comma-separated list of
// JSON members.
std::string Doc(const std::string& members) { return "{\"files\": {" + members + "}}"; }

// Gives one member of "downloads" as a JSON object. The strings go in without escaping, so a quote
// or backslash in them would change the document itself.
std::string Source(const std::string& sha1, int size, const std::string& url) {
  return "{\"sha1\": \"" + sha1 + "\", \"size\": " + std::to_string(size) + ", \"url\": \"" + url +
         "\"}";
}

// Compared as a whole with the ordered keys of a record, so the texts must be listed in the order
// of `path`'s comparison, not just in any order.
std::vector<path> Paths(std::initializer_list<const char*> texts) {
  std::vector<path> paths;
  for (const char* text : texts) paths.push_back(path::fromUnixyPath(text));
  return paths;
}

// Works for files and links alike. The maps iterate in ascending order, so comparing the result
// checks at once that no key is missing, extra or doubled.
template <typename Map>
std::vector<path> Keys(const Map& map) {
  std::vector<path> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// No text at all, an absent "files", an empty one and a null one all mean the same. A member the
// manifest does not know, such as "other", brings neither a message nor a refusal.
TEST(ManifestTest, EmptyDocumentsGiveEmptyValidRecords) {
  for (const char* text : {"", "{}", "{\"files\": {}}", "{\"files\": null, \"other\": [1, 2]}"}) {
    SCOPED_TRACE(text);
    Parsed parsed = Parse(text);
    EXPECT_TRUE(parsed.result.valid);
    EXPECT_TRUE(parsed.result.files.empty());
    EXPECT_TRUE(parsed.result.links.empty());
    EXPECT_TRUE(parsed.result.directories.empty());
    EXPECT_TRUE(parsed.result.sources.empty());
    EXPECT_EQ(parsed.stderr_text, "");
  }
}

// One entry of each kind the manifest knows. "bin", "lib" and "share" are not entries themselves
// and get into the record only as ancestors of the others.
TEST(ManifestTest, ParsesFilesLinksAndDirectories) {
  Parsed parsed = Parse(Doc(R"("bin/tool": {"type": "file", "executable": true, "downloads": {)"
                            "\"raw\": " +
                            Source(kX, 300, "https://cdn/x") +
                            ", \"lzma\": " + Source(kY, 120, "https://cdn/x.lzma") +
                            R"(}},
      "share/doc": {"type": "directory"},
      "lib/current": {"type": "link", "target": "../lib/x"},
      "readme": {"type": "file", "downloads": {"raw": )" +
                            Source(kZ, 5, "https://cdn/z") + "}}"));
  const manifest& m = parsed.result;
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(parsed.stderr_text, "");
  // Four directories from one directory entry: "share/doc" is named, the other three are parents.
  // "readme" lies at the top and adds none.
  EXPECT_EQ(std::vector<path>(m.directories.begin(), m.directories.end()),
            Paths({"bin", "lib", "share", "share/doc"}));
  ASSERT_EQ(Keys(m.files), Paths({"bin/tool", "readme"}));
  const file_entry& tool = m.files.at(path::fromUnixyPath("bin/tool"));
  EXPECT_EQ(tool.sha1, kX);
  EXPECT_TRUE(tool.executable);
  // The file's size is the raw source's 300, not the 120 bytes of the smaller compressed download.
  EXPECT_EQ(tool.size, 300u);
  EXPECT_FALSE(m.files.at(path::fromUnixyPath("readme")).executable);

  ASSERT_EQ(Keys(m.links), Paths({"lib/current"}));
  const path& target = m.links.at(path::fromUnixyPath("lib/current")).target;
  // An empty root marks the target as relative. The ".." is kept rather than resolved, because the
  // target is the link's content and not a place in the component folder.
  EXPECT_EQ(target.root, "");
  EXPECT_EQ(target.components, (std::vector<std::string>{"..", "lib", "x"}));

  // The smallest download comes first.
  ASSERT_EQ(m.sources.count(kX), 1u);
  // Both sources are found under kX, the digest of the finished file, although the compressed one
  // has kY as the digest of its own bytes.
  const auto& sources = m.sources.at(kX);
  ASSERT_EQ(sources.size(), 2u);
  const source_entry& first = *sources.begin();
  EXPECT_EQ(first.kind, source_entry::download);
  EXPECT_EQ(first.compression, compression_type_t::lzma);
  EXPECT_EQ(first.sha1, kY);
  EXPECT_EQ(first.url, "https://cdn/x.lzma");
  EXPECT_EQ(first.size, 120u);
  EXPECT_EQ(std::next(sources.begin())->compression, compression_type_t::raw);
}

// Only the URL is given. The missing digest and size fall back to the SHA-1 of empty input and 0,
// which fit together: the entry describes an empty file that is not executable.
TEST(ManifestTest, DefaultsOfAbsentMembers) {
  Parsed parsed = Parse(Doc(R"("a": {"type": "file", "downloads": {"raw": {"url": "u"}}})"));
  EXPECT_TRUE(parsed.result.valid);
  const file_entry& a = parsed.result.files.at(path::fromUnixyPath("a"));
  EXPECT_EQ(a.sha1, hash_of_empty_string);
  EXPECT_FALSE(a.executable);
  EXPECT_EQ(a.size, 0u);
  const source_entry& source = *parsed.result.sources.at(hash_of_empty_string).begin();
  EXPECT_EQ(source.sha1, hash_of_empty_string);
  EXPECT_EQ(source.size, 0u);
}

// The raw source has two roles: it describes the file and offers a download. Without a URL only
// the second is lost, so the file still takes digest kX and size 10 from it while its content
// comes from the compressed source. This is a message but no refusal.
TEST(ManifestTest, RawWithoutUrlLeavesTheLzmaSource) {
  Parsed parsed =
      Parse(Doc(R"("a": {"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
                R"(", "size": 10}, "lzma": )" + Source(kY, 4, "https://cdn/a.lzma") + "}}"));
  EXPECT_TRUE(parsed.result.valid);
  EXPECT_EQ(parsed.stderr_text, "ignoring raw source of a without an URL...\n");
  EXPECT_EQ(parsed.result.files.at(path::fromUnixyPath("a")).size, 10u);
  const auto& sources = parsed.result.sources.at(kX);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources.begin()->compression, compression_type_t::lzma);
}

// With no source left the file could not be fetched, so the entry is refused whole. Its parent "d"
// must not appear either: a refused entry leaves no directory behind.
TEST(ManifestTest, FileWhoseOnlySourceHasNoUrlIsDropped) {
  Parsed parsed =
      Parse(Doc(R"("d/a": {"type": "file", "downloads": {"raw": {"sha1": ")" + kX + R"("}}})"));
  EXPECT_FALSE(parsed.result.valid);
  EXPECT_EQ(parsed.stderr_text,
            "ignoring raw source of d/a without an URL...\n"
            "file d/a, has no downloads... it's pure bad.\n");
  EXPECT_TRUE(parsed.result.files.empty());
  EXPECT_TRUE(parsed.result.directories.empty());
  EXPECT_TRUE(parsed.result.sources.empty());
}

// Compression plays no part in the comparison: two downloads of 7 bytes each are equal, and the
// second insertion changes nothing.
TEST(ManifestTest, SourcesOfEqualSizeCountAsOne) {
  // "lzma" comes first in name order, so it is the one kept.
  Parsed parsed = Parse(Doc(R"("a": {"type": "file", "downloads": {"raw": )" +
                            Source(kX, 7, "https://cdn/raw") +
                            ", \"lzma\": " + Source(kY, 7, "https://cdn/lzma") + "}}"));
  EXPECT_TRUE(parsed.result.valid);
  const auto& sources = parsed.result.sources.at(kX);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources.begin()->url, "https://cdn/lzma");
  EXPECT_EQ(sources.begin()->compression, compression_type_t::lzma);
}

// Sources belong to a content, not to a path. File a puts in its raw source of 9 bytes, then b
// adds its compressed one of 3 bytes, which goes to the front, and b's raw one of 9 bytes finds
// a's in place.
TEST(ManifestTest, FilesWithEqualContentShareOneSourceSet) {
  Parsed parsed = Parse(
      Doc(R"("a": {"type": "file", "downloads": {"raw": )" + Source(kX, 9, "https://cdn/a") +
          R"(}}, "b": {"type": "file", "downloads": {"raw": )" + Source(kX, 9, "https://cdn/b") +
          ", \"lzma\": " + Source(kY, 3, "https://cdn/b.x") + "}}"));
  EXPECT_TRUE(parsed.result.valid);
  ASSERT_EQ(parsed.result.sources.size(), 1u);
  const auto& sources = parsed.result.sources.at(kX);
  // b's raw source equals a's in size and kind, so the first inserted stays.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources.begin()->url, "https://cdn/b.x");
  EXPECT_EQ(std::next(sources.begin())->url, "https://cdn/a");
  EXPECT_EQ(parsed.result.files.size(), 2u);
}

// Among many files in no order of their digests, each content still keeps
// the source of the first file that names it.
TEST(ManifestTest, EachContentKeepsTheSourceOfItsFirstFile) {
  // Listed in descending order, so the files f000, f001 and f002 name the digests in the opposite
  // order to the one they sort in. A parser that orders sources by digest must still remember
  // which file came first.
  const std::string digests[] = {std::string(40, 'c'), kY, kX};
  std::string members;
  for (int i = 0; i < 60; ++i) {
    char name[8];
    // The zeros make name order the same as number order. Unpadded, "f11" would sort before "f2",
    // and as both have remainder 2 by 3, that content would keep the source of file 11 instead.
    // With numbers below 60 a name and its terminator take 5 of the 8 bytes.
    std::snprintf(name, sizeof name, "f%03d", i);
    if (i > 0) members += ", ";
    members += std::string("\"") + name + R"(": {"type": "file", "downloads": {"raw": )" +
               Source(digests[i % 3], 9, "https://cdn/" + std::to_string(i)) + "}}";
  }
  Parsed parsed = Parse(Doc(members));
  EXPECT_TRUE(parsed.result.valid);
  ASSERT_EQ(parsed.result.sources.size(), 3u);
  // Each digest is named by 20 files with sources of the same size, so just one source remains.
  // The first file for digest k is file k itself, hence the URL ending in k.
  for (int k = 0; k < 3; ++k) {
    const auto& sources = parsed.result.sources.at(digests[k]);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources.begin()->url, "https://cdn/" + std::to_string(k));
  }
  EXPECT_EQ(parsed.result.files.size(), 60u);
}

// The source with the unknown kind stays in the set, and being the smaller it comes first. Nothing
// is written, so the record's `valid` is the only sign of the refusal.
TEST(ManifestTest, UnknownCompressionIsRecordedButInvalid) {
  Parsed parsed =
      Parse(Doc(R"("a": {"type": "file", "downloads": {"raw": )" + Source(kX, 9, "https://cdn/a") +
                ", \"zip\": " + Source(kY, 2, "https://cdn/a.zip") + "}}"));
  EXPECT_FALSE(parsed.result.valid);
  EXPECT_EQ(parsed.stderr_text, "");
  const auto& sources = parsed.result.sources.at(kX);
  ASSERT_EQ(sources.size(), 2u);
  std::ostringstream printed;
  for (const source_entry& s : sources) printed << s.compression << " ";
  EXPECT_EQ(printed.str(), "UNKNOWN(2) RAW ");
}

// The enumeration has a fixed underlying type, so any 32-bit value, a negative one too, can be
// held and must print as its number.
TEST(ManifestTest, PrintsCompressionTypes) {
  std::ostringstream out;
  out << compression_type_t::raw << "," << compression_type_t::lzma << ","
      << static_cast<compression_type_t>(-3);
  EXPECT_EQ(out.str(), "RAW,LZMA,UNKNOWN(-3)");
}

// Duplicates are judged on parsed paths, not on the JSON names, which differ here and so pass the
// parser's own check for duplicate keys. The messages show the parsed path, in quotes where it
// holds a space. The first entry of each pair stays in the record.
TEST(ManifestTest, PathsThatParseAlikeAreDuplicates) {
  Parsed parsed = Parse(Doc(R"("a": {"type": "directory"}, "a/": {"type": "directory"},
      "my dir": {"type": "directory"}, "./my dir": {"type": "directory"})"));
  EXPECT_FALSE(parsed.result.valid);
  // Name order: "./my dir" < "a" < "a/" < "my dir".
  EXPECT_EQ(parsed.stderr_text,
            "we already have this path... a\n"
            "we already have this path... 'my dir'\n");
  EXPECT_EQ(std::vector<path>(parsed.result.directories.begin(), parsed.result.directories.end()),
            Paths({"a", "my dir"}));
}

// Entries are read in name order whatever order the text has them in, so
// the messages and the first of equal sources do not depend on it.
TEST(ManifestTest, TextOrderDoesNotMatter) {
  // The entries are listed in name order: "./b" sorts before "a" because '.' is the smaller
  // character. It parses to the same path as the link "b", and a and c offer sources of equal size
  // for one content, so both conflicts are settled by which entry is read first.
  const std::vector<std::string> members = {
      R"("./b": {"type": "directory"})",
      R"("a": {"type": "file", "downloads": {"raw": )" + Source(kX, 4, "https://cdn/a") + "}}",
      R"("b": {"type": "link", "target": "a"})",
      R"("c": {"type": "file", "downloads": {"raw": )" + Source(kX, 4, "https://cdn/c") + "}}",
      R"("d/\u00e9": {"type": "file", "downloads": {"raw": )" + Source(kY, 2, "https://cdn/d") +
          R"(, "zip": )" + Source(kY, 1, "https://cdn/e") + "}}",
  };
  std::string ascending, descending;
  for (std::size_t i = 0; i < members.size(); ++i) {
    ascending += (i == 0 ? "" : ", ") + members[i];
    descending += (i == 0 ? "" : ", ") + members[members.size() - 1 - i];
  }
  const Parsed in_order = Parse(Doc(ascending));
  const Parsed reversed = Parse(Doc(descending));
  EXPECT_EQ(in_order.stderr_text, "we already have this path... b\n");
  EXPECT_EQ(reversed.stderr_text, in_order.stderr_text);
  // Two things make the record invalid whichever way the text runs: the duplicate path b and the
  // unknown "zip" source. Only the first of them writes a message.
  EXPECT_FALSE(reversed.result.valid);
  EXPECT_EQ(Keys(reversed.result.files), Keys(in_order.result.files));
  // The escape in the document's name becomes the two UTF-8 bytes of that character in the path.
  EXPECT_EQ(Keys(reversed.result.files), Paths({"a", "c", "d/\xc3\xa9"}));
  ASSERT_EQ(reversed.result.sources.at(kX).size(), 1u);
  EXPECT_EQ(reversed.result.sources.at(kX).begin()->url, "https://cdn/a");
  EXPECT_EQ(in_order.result.sources.at(kX).begin()->url, "https://cdn/a");
  // The directory "b" comes from "./b", read first, so the link "b" is the one refused. "d" is
  // there as the parent of a file whose unknown source makes the record invalid without dropping
  // the file.
  EXPECT_EQ(
      std::vector<path>(reversed.result.directories.begin(), reversed.result.directories.end()),
      Paths({"b", "d"}));
}

// Every folder above an entry is a directory of the record, however the
// entries share their folders and whichever comes first.
TEST(ManifestTest, EveryAncestorIsADirectory) {
  // Every file has the same content, so the entries differ in their paths alone.
  const std::string file =
      R"({"type": "file", "downloads": {"raw": )" + Source(kX, 4, "https://cdn/x") + "}}";
  const std::string folder = R"({"type": "directory"})";
  // The names leave and re-enter shared folders: after "a/b/c" comes "a/b/d", which shares only
  // "a/b". "k/l/m" is an entry and also the parent of "k/l/m/n", which must not count as a
  // duplicate.
  const Parsed parsed =
      Parse(Doc("\"a/b/c/f1\": " + file + ", \"a/b/c/f2\": " + file + ", \"a/b/d/f3\": " + file +
                ", \"a/e\": " + folder + ", \"k/l/m\": " + folder + ", \"k/l/m/n/f4\": " + file +
                ", \"k/l/x\": " + file + ", \"top\": " + file + ", \"z/f5\": " + file));
  EXPECT_TRUE(parsed.result.valid) << parsed.stderr_text;
  EXPECT_EQ(std::vector<path>(parsed.result.directories.begin(), parsed.result.directories.end()),
            Paths({"a", "a/b", "a/b/c", "a/b/d", "a/e", "k", "k/l", "k/l/m", "k/l/m/n", "z"}));
  EXPECT_EQ(Keys(parsed.result.files),
            Paths({"a/b/c/f1", "a/b/c/f2", "a/b/d/f3", "k/l/m/n/f4", "k/l/x", "top", "z/f5"}));
}

// Entries refused one at a time; the rest of the document is still read.
TEST(ManifestTest, RefusesBadEntries) {
  // The complete "downloads" member without braces around it, so that each case can put it beside
  // a "type" of its own.
  const std::string raw = R"("downloads": {"raw": )" + Source(kX, 1, "https://cdn/x") + "}";
  struct Case {
    const char* name;
    std::string member;
    std::string stderr_text;
  };
  // An empty third value means that the entry is refused without a word. The last cases are
  // conflicts between two entries, found where a path that is a file or link also has something
  // below it; "c" is one through "c/d/e", two levels down. Their messages come in path order.
  const Case cases[] = {
      {"rooted", R"("/etc/x": {"type": "file", )" + raw + "}", ""},
      {"parent", R"("../x": {"type": "file", )" + raw + "}", ""},
      {"inner parent", R"("a/../../x": {"type": "directory"})", ""},
      {"no type", R"("x": {})", ""},
      {"other type", R"("x": {"type": "socket"})", ""},
      {"no raw",
       R"("x": {"type": "file", "downloads": {"lzma": )" + Source(kX, 1, "https://cdn/x") + "}}",
       "File x has no raw download entry.\n"},
      {"no downloads", R"("x": {"type": "file"})", "File x has no raw download entry.\n"},
      {"empty link", R"("x": {"type": "link", "target": ""})", "symlink x target is empty...\n"},
      {"absent target", R"("x": {"type": "link"})", "symlink x target is empty...\n"},
      {"file under a link",
       R"("l": {"type": "link", "target": "/etc"}, "l/passwd": {"type": "file", )" + raw + "}",
       "Path l is both a directory and a link.\n"},
      {"file under a file",
       R"("f": {"type": "file", )" + raw + R"(}, "f/g": {"type": "directory"})",
       "Path f is both a directory and a file.\n"},
      {"several, between others",
       R"("a": {"type": "file", )" + raw +
           R"(}, "a/b": {"type": "directory"}, "b": {"type": "file", )" + raw +
           R"(}, "c": {"type": "file", )" + raw + R"(}, "c/d/e": {"type": "directory"}, )" +
           R"("d": {"type": "link", "target": "a"}, "d/x": {"type": "directory"})",
       "Path a is both a directory and a file.\nPath c is both a directory and a file.\n"
       "Path d is both a directory and a link.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "zz" sorts after every other name here, so finding it in the record shows that reading went
    // on past the bad entry.
    Parsed parsed = Parse(Doc(c.member + R"(, "zz": {"type": "directory"})"));
    EXPECT_FALSE(parsed.result.valid);
    EXPECT_EQ(parsed.stderr_text, c.stderr_text);
    EXPECT_EQ(parsed.result.directories.count(path::fromUnixyPath("zz")), 1u);
    EXPECT_EQ(parsed.result.files.count(path::fromUnixyPath("x")), 0u);
    EXPECT_EQ(parsed.result.links.count(path::fromUnixyPath("x")), 0u);
  }
}

// A digest names a file in the staging folder, so it must be plain hex.
TEST(ManifestTest, RefusesDigestsThatAreNotPlainHex) {
  // Two values that would lead elsewhere if used as a file name, an empty one, one with uppercase
  // digits, and one each of 39 and 41 digits. The empty one is refused, whereas a digest left out
  // takes the default.
  const char* digests[] = {"../../x",
                           "/home/user/.profile",
                           "",
                           "0123456789ABCDEF0123456789abcdef01234567",
                           "0123456789abcdef0123456789abcdef0123456",
                           "0123456789abcdef0123456789abcdef012345678"};
  for (const char* digest : digests) {
    SCOPED_TRACE(digest);
    // Puts the bad digest once in the raw source, where it is the file's own, and once in the
    // compressed one. Either way the whole file is refused, not just that source, and the message
    // is the same.
    for (bool in_file : {true, false}) {
      SCOPED_TRACE(in_file ? "file digest" : "source digest");
      const std::string file_digest = in_file ? digest : kX;
      const std::string source_digest = in_file ? kY : digest;
      Parsed parsed = Parse(Doc(R"("d/a": {"type": "file", "downloads": {"raw": )" +
                                Source(file_digest, 5, "https://cdn/a") + ", \"lzma\": " +
                                Source(source_digest, 2, "https://cdn/a.lzma") + "}}"));
      EXPECT_FALSE(parsed.result.valid);
      EXPECT_EQ(parsed.stderr_text, "File d/a has an invalid sha1 digest.\n");
      EXPECT_TRUE(parsed.result.files.empty());
      EXPECT_TRUE(parsed.result.sources.empty());
      EXPECT_TRUE(parsed.result.directories.empty());
    }
  }
}

// Each source may carry the SHA-256 of its bytes; the raw one's is the
// file's. Absent, it stays empty; present, it must be canonical.
TEST(ManifestTest, ReadsOptionalSha256Digests) {
  // The lambda's arguments are pasted after the last member of a source, so each must be empty or
  // begin with a comma.
  const std::string file_sha256(64, 'c'), lzma_sha256(64, 'd');
  const auto doc = [&](const std::string& raw_sha256, const std::string& lzma_extra) {
    return Doc(R"("a": {"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
               R"(", "size": 5, "url": "https://cdn/a")" + raw_sha256 + R"(}, "lzma": {"sha1": ")" +
               kY + R"(", "size": 2, "url": "https://cdn/a.lzma")" + lzma_extra + "}}}");
  };
  // The unknown member "future" beside the digest is passed over and leaves the record valid.
  Parsed parsed = Parse(doc(", \"sha256\": \"" + file_sha256 + "\"",
                            ", \"sha256\": \"" + lzma_sha256 + "\", \"future\": 1"));
  ASSERT_TRUE(parsed.result.valid) << parsed.stderr_text;
  EXPECT_EQ(parsed.result.files.at(path::fromUnixyPath("a")).sha256, file_sha256);
  const auto& sources = parsed.result.sources.at(kX);
  ASSERT_EQ(sources.size(), 2u);
  // The compressed source has 2 bytes against 5, so it is first and carries the digest of its own
  // bytes. The raw source and the file share the other one.
  EXPECT_EQ(sources.begin()->sha256, lzma_sha256);
  EXPECT_EQ(std::next(sources.begin())->sha256, file_sha256);

  parsed = Parse(doc("", ""));
  ASSERT_TRUE(parsed.result.valid);
  EXPECT_EQ(parsed.result.files.at(path::fromUnixyPath("a")).sha256, "");
  EXPECT_EQ(parsed.result.sources.at(kX).begin()->sha256, "");

  // An empty string, 63 digits, uppercase digits and a JSON number. A digest given as "" is
  // refused, although the record uses an empty string for one that is absent: the two must stay
  // distinct.
  for (const std::string& bad : {std::string("\"\""), "\"" + std::string(63, 'c') + "\"",
                                 "\"" + std::string(64, 'C') + "\"", std::string("64")}) {
    SCOPED_TRACE(bad);
    for (bool in_raw : {true, false}) {
      parsed = Parse(in_raw ? doc(", \"sha256\": " + bad, "") : doc("", ", \"sha256\": " + bad));
      EXPECT_FALSE(parsed.result.valid);
      EXPECT_TRUE(parsed.result.files.empty());
      EXPECT_TRUE(parsed.result.sources.empty());
    }
  }
}

TEST(ManifestTest, RefusesValuesOfUnexpectedJsonTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::string stderr_text;
  };
  const std::string entry_type = "Entry x has a value of an unexpected JSON type.\n";
  // Supplies a URL so that the value under test is the only thing wrong. The first argument goes
  // last in its object and must not be empty; the second, if not empty, must end with a comma.
  auto file_with = [](const std::string& raw_members, const std::string& entry_members) {
    return Doc(R"("x": {"type": "file", )" + entry_members +
               R"("downloads": {"raw": {"url": "u", )" + raw_members + "}}}");
  };
  // The first cases fail on the document's outline and have messages of their own; the rest fail
  // inside one entry and share one. Sizes of 2^63 and 2^64 - 1 are refused although the 64-bit
  // unsigned field could hold them.
  const Case cases[] = {
      {"array root", "[]", "The manifest is not a JSON object.\n"},
      {"array root with entries", R"([{"files": {}}])", "The manifest is not a JSON object.\n"},
      {"files array", R"({"files": []})",
       "The manifest's \"files\" member is not a JSON object.\n"},
      {"files string", R"({"files": "x"})",
       "The manifest's \"files\" member is not a JSON object.\n"},
      {"entry number", Doc(R"("x": 5)"), entry_type},
      {"entry array", Doc(R"("x": ["file"])"), entry_type},
      {"type number", Doc(R"("x": {"type": 1})"), entry_type},
      {"negative size", file_with(R"("size": -1)", ""), entry_type},
      {"size string", file_with(R"("size": "12")", ""), entry_type},
      {"fractional size", file_with(R"("size": 1.5)", ""), entry_type},
      {"size of 2^63", file_with(R"("size": 9223372036854775808)", ""), entry_type},
      {"size of 2^64 - 1", file_with(R"("size": 18446744073709551615)", ""), entry_type},
      {"sha1 number", file_with(R"("sha1": 5)", ""), entry_type},
      {"executable string", file_with("\"size\": 1", R"("executable": "yes", )"), entry_type},
      {"downloads array", Doc(R"("x": {"type": "file", "downloads": []})"), entry_type},
      {"source string", Doc(R"("x": {"type": "file", "downloads": {"raw": "https://cdn/x"}})"),
       entry_type},
      {"url number", Doc(R"("x": {"type": "file", "downloads": {"raw": {"url": 5}}})"), entry_type},
      {"target object", Doc(R"("x": {"type": "link", "target": {}})"), entry_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed = Parse(c.text);
    EXPECT_FALSE(parsed.result.valid);
    EXPECT_EQ(parsed.stderr_text, c.stderr_text);
    EXPECT_TRUE(parsed.result.files.empty());
    EXPECT_TRUE(parsed.result.sources.empty());
  }
}

// Texts that fail as JSON, before any entry matters. The expected parts are short fragments, so
// that the test does not depend on the parser's full wording. An empty fragment is found in any
// text, and those cases rest on the other checks.
TEST(ManifestTest, StrictSyntaxErrorsWriteTheParserMessage) {
  struct Case {
    const char* name;
    std::string text;
    const char* part_of_message;
  };
  const Case cases[] = {
      {"comment", "{\"files\": /* none */ {}}", ""},
      {"trailing content", "{} {}", "Extra non-whitespace"},
      {"duplicate key", Doc(R"("a": {"type": "directory"}, "a": {"type": "directory"})"),
       "Duplicate key"},
      {"scalar root", "5", "either an array or an object"},
      {"truncated", R"({"files": {"a": )", ""},
      {"deep nesting", std::string(100000, '['), "stackLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed = Parse(c.text);
    EXPECT_FALSE(parsed.result.valid);
    EXPECT_TRUE(parsed.result.files.empty());
    EXPECT_NE(parsed.stderr_text.find(c.part_of_message), std::string::npos) << parsed.stderr_text;
    // With fewer than two characters the subtraction below would wrap around and `substr` would
    // throw. Three asks for at least one character besides the two newlines that must end the
    // output.
    ASSERT_GE(parsed.stderr_text.size(), 3u);
    EXPECT_EQ(parsed.stderr_text.substr(parsed.stderr_text.size() - 2), "\n\n");
  }
}

// What a record holds, as one text: equal texts, equal records.
std::string Describe(const manifest& m) {
  std::ostringstream out;
  out << m.valid << "\n";
  for (const path& d : m.directories) out << "d " << d << "\n";
  for (const auto& [p, f] : m.files)
    out << "f " << p << " " << f.sha1 << " " << f.executable << " " << f.size << " " << f.sha256
        << "\n";
  for (const auto& [p, l] : m.links) out << "l " << p << " " << l.target << "\n";
  // Sources are written in the order of their set, so two records that hold the same sources in
  // another order would give different texts.
  for (const auto& [digest, sources] : m.sources) {
    for (const source_entry& s : sources)
      out << "s " << digest << " " << s.compression << " " << s.sha1 << " " << s.url << " "
          << s.size << " " << s.sha256 << "\n";
  }
  return out.str();
}

TEST(ManifestTest, AConsumedDocumentGivesTheSameRecord) {
  // Large enough that the memory of what was read goes back while the rest
  // is read (in text order only).
  std::vector<std::string> members;
  // The padded numbers make the loop's order the name order, 100 files to a folder. The remainders
  // by 2, 3 and 5 vary digest, executable flag and URL independently of each other.
  for (int i = 0; i < 4500; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "lib/p%02d/Class%05d.class", i / 100, i);
    const std::string digest = i % 2 ? kX : kZ;
    // Sizes are chosen so that sources collide across files: the raw one of file 0 and the
    // compressed one of file 50 are both 100 bytes and belong to content kZ. Only the first in
    // name order is kept, so a wrong reading order would show in the record.
    members.push_back(
        "\"" + std::string(name) + "\": {\"type\": \"file\", \"executable\": " +
        (i % 3 ? "false" : "true") + ", \"downloads\": {\"raw\": " +
        Source(digest, 100 + i,
               "https://cdn.example.net/a/long/way/to/objects/" + digest + (i % 5 ? "" : ".raw")) +
        ", \"lzma\": " + Source(kY, 50 + i, "https://cdn/" + std::to_string(i)) + "}}");
  }
  std::string in_order;
  for (const std::string& m : members) in_order += (in_order.empty() ? "" : ", ") + m;
  std::string reversed;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    reversed += (reversed.empty() ? "" : ", ") + *it;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"in order", Doc(in_order)},
      {"out of order", Doc(reversed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the premise of the test: the text must exceed 1,572,864 bytes, or shortening the
    // entries could leave the giving back of memory untried.
    ASSERT_GT(c.text.size(), 3u << 19);
    const Parsed kept = Parse(c.text);
    // The move below uses the text up, so a copy is given away and the case's own text stays
    // whole.
    std::string consumed_text = c.text;
    ::testing::internal::CaptureStderr();
    // Not done through `Parse`, which would choose the overload that keeps the text. The rvalue
    // selects the consuming one.
    const manifest consumed = manifest::fromBrevinManifestContents(std::move(consumed_text));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kept.stderr_text);
    EXPECT_EQ(kept.result.files.size(), 4500u);
    EXPECT_EQ(Describe(consumed), Describe(kept.result));
  }
}

// Entries in plain form are read from their text, the others through
// jsoncpp. A member the manifest does not read, named with an escape, sends
// an entry through jsoncpp without changing what it says: both ways must
// give the same record and the same messages.
TEST(ManifestTest, EntriesReadFromTheirTextReadAsThroughJsoncpp) {
  const std::string raw = Source(kX, 7, "https://cdn/x");
  const std::string sha256(64, 'e');
  // Mixes accepted, refused and partly absent values, because the two ways must agree on failures
  // as much as on good entries. Some already hold an escape in a value or a name.
  const std::string entries[] = {
      R"({"type": "file", "executable": true, "downloads": {"raw": )" + raw + "}}",
      // Sources out of name order in the text, one of them unknown.
      R"({"downloads": {"raw": )" + raw + R"(, "lzma": {"size": 3, "url": "https://cdn/l",
          "sha1": ")" +
          kY + R"(", "sha256": ")" + sha256 + R"("}, "zip": )" + Source(kZ, 2, "https://cdn/z") +
          R"(}, "type": "file", "executable": false})",
      // Two sources of one size: the first in name order stays.
      R"({"type": "file", "downloads": {"raw": )" + raw +
          ", \"lzma\": " + Source(kY, 7, "https://cdn/l") + "}}",
      // Nulls where values may be absent, and where they may not.
      R"({"type": "file", "executable": null, "downloads": {"raw": {"sha1": ")" + kX +
          R"(", "size": null, "url": "https://cdn/x", "sha256": null}}})",
      R"({"type": "file", "downloads": {"raw": null}})",
      R"({"type": "file", "downloads": null})",
      R"({"type": null})",
      // Refused for what the values say.
      R"({"type": "file", "downloads": {"raw": {"sha1": "XYZ", "size": 1, "url": "u"}}})",
      R"({"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
          R"(", "size": 1, "url": "", "extra": [1, {"deep": {}}]}, "lzma": )" + raw + "}}",
      R"({"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
          R"(", "size": 99999999999999999999, "url": "u"}}})",
      R"({"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
          R"(", "size": 12.0, "url": "u"}}})",
      R"({"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
          R"(", "size": -1, "url": "u"}}})",
      R"({"type": "file", "downloads": {"raw": {"sha1": ")" + kX +
          R"(", "size": "7", "url": "u"}}})",
      R"({"type": "file", "executable": 1, "downloads": {"raw": )" + raw + "}}",
      R"({"type": "fil\u0065", "downloads": {"raw": )" + raw + "}}",
      R"({"type": "file", "downloads": ["raw"]})",
      R"({"type": "file", "downloads": {"r\u0061w": )" + raw + "}}",
      // Links, folders, and types the manifest does not know.
      R"({"type": "link", "target": "../a b/c"})",
      R"({"type": "link", "target": ""})",
      R"({"type": "link", "target": 5})",
      R"({"type": "directory", "a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8})",
      R"({"type": "socket"})",
      R"("file")",
      "null",
  };
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    const std::string through_jsoncpp =
        entry[0] == '{' ? "{\"\\u0078\": 0, " + entry.substr(1) : entry;
    // The entry lies in a folder "p", so the two ways must also agree on whether a refused entry
    // leaves its parent behind. "r" follows it to show that reading goes on.
    const Parsed plain = Parse(Doc("\"p/q\": " + entry + ", \"r\": {\"type\": \"directory\"}"));
    const Parsed other =
        Parse(Doc("\"p/q\": " + through_jsoncpp + ", \"r\": {\"type\": \"directory\"}"));
    EXPECT_EQ(plain.stderr_text, other.stderr_text);
    EXPECT_EQ(Describe(plain.result), Describe(other.result));
  }
}

// The base's digest and size come first, then those of the patch itself. No SHA-256 is written for
// either; a test that needs one spells its patch out.
std::string Patch(const std::string& base_sha1, int base_size, const std::string& sha1, int size,
                  const std::string& url, const std::string& format = "zstd") {
  return "{\"format\": \"" + format + "\", \"base\": {\"sha1\": \"" + base_sha1 +
         "\", \"size\": " + std::to_string(base_size) + "}, \"sha1\": \"" + sha1 +
         "\", \"size\": " + std::to_string(size) + ", \"url\": \"" + url + "\"}";
}

// Patches sit beside "downloads": the file and its sources read as they do
// without them, and so they read for bootstraps that know no patches.
TEST(ManifestTest, ReadsPatchesBesideTheDownloads) {
  const std::string raw = "{\"raw\": " + Source(kX, 900, "https://h/x") + "}";
  const std::string sha256(64, 'c');
  // Three patches for one file: a usable one, one in a format the parser does not know, and a
  // usable one with both SHA-256 digests. The middle one is skipped without a message, and the
  // other two keep their order.
  const std::string patches = "[" + Patch(kY, 800, kZ, 40, "https://h/p1") + ", " +
                              Patch(kZ, 700, kY, 50, "https://h/later", "bsdiff") + ", " +
                              "{\"format\": \"zstd\", \"base\": {\"sha1\": \"" + kZ +
                              "\", \"size\": 10, \"sha256\": \"" + sha256 + "\"}, \"sha1\": \"" +
                              kY + "\", \"sha256\": \"" + sha256 +
                              "\", \"size\": 60, \"url\": \"https://h/p2\"}]";
  const Parsed without = Parse(Doc("\"a\": {\"type\": \"file\", \"downloads\": " + raw + "}"));
  const Parsed with = Parse(
      Doc("\"a\": {\"type\": \"file\", \"downloads\": " + raw + ", \"patches\": " + patches + "}"));
  ASSERT_TRUE(with.result.valid) << with.stderr_text;
  EXPECT_EQ(with.stderr_text, "");
  EXPECT_EQ(with.result.sources.at(kX).size(), 1u);
  EXPECT_EQ(with.result.sources.at(kX).begin()->url, without.result.sources.at(kX).begin()->url);
  EXPECT_EQ(with.result.files.at(path::fromUnixyPath("a")).size, 900u);
  EXPECT_TRUE(without.result.patches.empty());
  ASSERT_EQ(with.result.patches.size(), 1u);
  // Patches are found by the digest of the content they rebuild, here kX, and not by the file's
  // path.
  const std::vector<patch_entry>& read = with.result.patches.at(kX);
  ASSERT_EQ(read.size(), 2u);  // the unknown format left out
  EXPECT_EQ(read[0].base_sha1, kY);
  EXPECT_EQ(read[0].base_size, 800u);
  EXPECT_EQ(read[0].base_sha256, "");
  EXPECT_EQ(read[0].sha1, kZ);
  EXPECT_EQ(read[0].size, 40u);
  EXPECT_EQ(read[0].url, "https://h/p1");
  EXPECT_EQ(read[1].base_sha256, sha256);
  EXPECT_EQ(read[1].sha256, sha256);
  EXPECT_EQ(read[1].url, "https://h/p2");
}

// Unlike a bad source, a bad patch costs only itself, since the file can still be fetched whole.
// The parser says so in a message and keeps the record valid.
TEST(ManifestTest, LeavesOutPatchesThatCannotBeUsedAndStaysValid) {
  const std::string raw = "{\"raw\": " + Source(kX, 900, "https://h/x") + "}";
  struct Case {
    const char* name;
    std::string patches;
  };
  // Each case spoils one thing in an otherwise plausible patch. Here an empty base digest and a
  // patch size of 0 both count as unusable.
  const Case cases[] = {
      {"not an array", "{\"zstd\": 1}"},
      {"an item that is no object", "[3]"},
      {"no URL", "[" + Patch(kY, 800, kZ, 40, "") + "]"},
      {"no base",
       "[{\"format\": \"zstd\", \"sha1\": \"" + kZ + "\", \"size\": 4, \"url\": \"u\"}]"},
      {"a base without digest", "[" + Patch("", 800, kZ, 40, "https://h/p") + "]"},
      {"a digest not in canonical form", "[" + Patch(kY, 800, "ABC", 40, "https://h/p") + "]"},
      {"no size", "[" + Patch(kY, 800, kZ, 0, "https://h/p") + "]"},
      {"a size of the wrong type", "[{\"format\": \"zstd\", \"base\": {\"sha1\": \"" + kY +
                                       "\", \"size\": \"8\"}, \"sha1\": \"" + kZ +
                                       "\", \"size\": 4, \"url\": \"u\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(Doc("\"a\": {\"type\": \"file\", \"downloads\": " + raw +
                                    ", \"patches\": " + c.patches + "}"));
    EXPECT_TRUE(parsed.result.valid);
    EXPECT_EQ(parsed.result.files.size(), 1u);
    EXPECT_EQ(parsed.result.sources.at(kX).size(), 1u);
    EXPECT_TRUE(parsed.result.patches.empty());
    // Checks just the common end of the messages, which names the file the patch belongs to, and
    // leaves their beginnings free to differ.
    EXPECT_NE(parsed.stderr_text.find(" of a...\n"), std::string::npos) << parsed.stderr_text;
  }
}

TEST(ManifestFileTest, ReadsAndParsesAFile) {
  filesystem::posix_filesystem fs;
  // Starts out holding an error so that the check below proves the call clears it on success.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  manifest m = manifest::fromBrevinManifestFile(
      fs, path::fromUnixyPath(VELKOR_TESTDATA "/component.json"), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(m.valid);
  // These counts mirror the test data file and must change together with it.
  EXPECT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.links.size(), 1u);
}

// The missing file's name is never created in the fresh folder. The folder itself exists but is
// not a regular file, so it gives EINVAL rather than a parse error. In both cases `valid` is
// false, which keeps the empty record from passing for an empty document.
TEST(ManifestFileTest, FileErrorsGiveAnInvalidEmptyRecord) {
  velkor::testing::TempDir dir;
  filesystem::posix_filesystem fs;
  struct Case {
    const char* name;
    std::string file;
    std::errc error;
  };
  const Case cases[] = {
      {"missing", dir / "missing.json", std::errc::no_such_file_or_directory},
      {"directory", dir.path(), std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    manifest m = manifest::fromBrevinManifestFile(fs, path::fromUnixyPath(c.file), ec);
    EXPECT_EQ(ec, std::make_error_code(c.error));
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(m.files.empty());
  }
}

}  // namespace
}  // namespace velkor::brevin

/*
 * Checks path as a pure value, mostly through tables of inputs and expected results. Expected
 * paths are built field by field with make, so a parser fault cannot hide in both sides of a
 * comparison. Parsing is tested for each text form, then rendering, joining, normalising,
 * splitting and ordering. Many checks rely on path equality, which rests on compare, and compare
 * has a test of its own over a sorted list.
 */
#include "filesystem/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::filesystem {
namespace {

using Components = std::vector<std::string>;

// Sets the fields directly, so it can also build values the parsers never produce, such as a "."
// component or a root like "x.y".
path make(const std::string& root, const Components& components) {
  path p;
  p.root = root;
  p.components = components;
  return p;
}

struct ParseCase {
  const char* text;
  const char* root;
  Components components;
};

// The type of the parameter picks the std::string overload of the parser, which is also overloaded
// for UTF-16. Root and components are compared separately, so a failure shows which half is wrong.
void checkParses(path (*parse)(const std::string&), const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    path p = parse(c.text);
    EXPECT_EQ(p.root, c.root);
    EXPECT_EQ(p.components, c.components);
  }
}

TEST(PathTest, ParsesUnixyText) {
  // A backslash is an ordinary character in this form, and "C:" is a plain component rather than a
  // root.
  checkParses(path::fromUnixyPath, {
                                       {"", "", {}},
                                       {"/", "/", {}},
                                       {"///usr//bin/", "/", {"usr", "bin"}},
                                       {"./a//./b/", "", {"a", "b"}},
                                       {"//a", "/", {"a"}},
                                       {"a/../b", "", {"a", "..", "b"}},
                                       {".", "", {}},
                                       {"a\\b", "", {"a\\b"}},
                                       {"C:/x", "", {"C:", "x"}},
                                   });
}

TEST(PathTest, ParsesWindowsText) {
  // Only a drive or two leading backslashes make a root here, so a single leading slash of either
  // kind leaves the path relative.
  checkParses(path::fromWindowsPath, {
                                         {"", "", {}},
                                         {"C:\\", "C", {}},
                                         {"C:foo", "C", {"foo"}},
                                         {"C:\\a/b\\\\c", "C", {"a", "b", "c"}},
                                         {"\\foo", "", {"foo"}},
                                         {"/foo", "", {"foo"}},
                                         {"\\\\server\\share", "\\\\", {"server", "share"}},
                                         {"a\\.\\..\\b", "", {"a", "..", "b"}},
                                         {"1:x", "1", {"x"}},
                                     });
}

TEST(PathTest, ParsesAbstractText) {
  // The first name after a leading slash is the root, so "/usr" has no components at all; the
  // POSIX path needs three slashes.
  checkParses(path::fromAbstractPath, {
                                          {"", "", {}},
                                          {"/", "/", {}},
                                          {"//", "/", {}},
                                          {"/usr", "usr", {}},
                                          {"/usr/bin", "usr", {"bin"}},
                                          {"///usr/bin", "/", {"usr", "bin"}},
                                          {"/C/a", "C", {"a"}},
                                          {"a/./b/", "", {"a", "b"}},
                                      });
}

TEST(PathTest, RendersTheThreeForms) {
  struct Case {
    path p;
    const char* unixy;
    const char* windows;
    const char* abstract;
  };
  const Case cases[] = {
      {path(), ".", ".", ""},
      {make("/", {}), "/", "/:", "//"},
      {make("/", {"usr", "bin"}), "/usr/bin", "/:\\usr\\bin", "///usr/bin"},
      {make("C", {}), "/", "C:", "/C"},
      {make("C", {"a"}), "/a", "C:\\a", "/C/a"},
      {make("C", {"a", "b"}), "/a/b", "C:\\a\\b", "/C/a/b"},
      {make("\\\\", {"server", "share"}), "/server/share", "\\\\server\\share",
       "/\\\\/server/share"},
      {make("", {"a", "b"}), "a/b", "a\\b", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abstract);
    EXPECT_EQ(c.p.toUnixyPath(), c.unixy);
    EXPECT_EQ(c.p.toWindowsPath(), c.windows);
    EXPECT_EQ(c.p.toAbstractPath(), c.abstract);
    // Only the abstract form is parsed back. The Unixy text "/a" could come from root "/" or root
    // "C", so it cannot restore the value.
    EXPECT_EQ(path::fromAbstractPath(c.p.toAbstractPath()), c.p);
  }
}

TEST(PathTest, WideTextIsConvertedFromUtf16) {
  // The second character lies outside the basic plane, so it takes two UTF-16 units and must come
  // out as one four-byte UTF-8 sequence, not as two separate ones.
  path p = path::fromUnixyPath(std::u16string(u"/h\u00e9/\U0001F600"));
  EXPECT_EQ(p, make("/", {"h\xC3\xA9", "\xF0\x9F\x98\x80"}));
  EXPECT_EQ(path::fromWindowsPath(std::u16string(u"C:\\a")), make("C", {"a"}));
  EXPECT_EQ(path::fromAbstractPath(std::u16string(u"/C/a")), make("C", {"a"}));

  // Built unit by unit, because a universal character name cannot denote a surrogate. One string
  // ends before the second half of a pair, and the other starts with a second half that has no
  // first.
  const std::u16string lone_high = {u'a', char16_t(0xD800)};
  const std::u16string lone_low = {char16_t(0xDC00), u'a'};
  EXPECT_THROW(path::fromUnixyPath(lone_high), std::exception);
  EXPECT_THROW(path::fromUnixyPath(lone_low), std::exception);
  try {
    path::fromWindowsPath(lone_low);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-16");
  }
}

TEST(PathTest, JoinsRootedOperandsByTheirOwnForm) {
  const path base = make("/", {"home", "u"});
  EXPECT_EQ(base / "a/b", make("/", {"home", "u", "a", "b"}));
  EXPECT_EQ(base / "/etc/x", make("/", {"etc", "x"}));
  // Empty text parses to a path with no root and no components, so joining it changes nothing.
  EXPECT_EQ(base / "", base);
  EXPECT_EQ(path() / "a", make("", {"a"}));

  path in_place = base;
  in_place /= "/etc/x";
  // The in-place operator reads the abstract form, where "/etc/x" has root "etc"; that root
  // replaces the base, and only "x" is left as a component.
  EXPECT_EQ(in_place, make("etc", {"x"}));
  in_place = base;
  in_place /= "///etc/x";
  EXPECT_EQ(in_place, make("/", {"etc", "x"}));
  in_place = base;
  in_place /= "a/./b";
  // Text without a leading slash has no root in the abstract form either, so it is appended, and
  // the parser has already dropped the ".".
  EXPECT_EQ(in_place, make("/", {"home", "u", "a", "b"}));

  EXPECT_EQ(base / make("C", {"z"}), make("C", {"z"}));
  EXPECT_EQ(base / make("", {"z"}), make("/", {"home", "u", "z"}));
}

TEST(PathTest, ParentPathDropsTheRootLast) {
  EXPECT_EQ(make("/", {"a", "b"}).parent_path(), make("/", {"a"}));
  EXPECT_EQ(make("/", {"a"}).parent_path(), make("/", {}));
  EXPECT_EQ(make("/", {}).parent_path(), path());
  EXPECT_EQ(path().parent_path(), path());
}

TEST(PathTest, LexicallyNormal) {
  struct Case {
    path in;
    path out;
  };
  // In the relative case a, "..", ".." the first ".." cancels a and the second stays, as there is
  // nothing left to cancel. In the rooted case with three ".." after a and b, the third one is
  // dropped and only c remains.
  const Case cases[] = {
      {make("/", {"..", "a"}), make("/", {"a"})},
      {make("", {"a", "..", ".."}), make("", {".."})},
      {make("", {"..", "..", "a", ".."}), make("", {"..", ".."})},
      {make("", {"a", "b", "..", "c"}), make("", {"a", "c"})},
      {make("", {"a", ".", "b"}), make("", {"a", "b"})},
      {make("/", {"a", "b", "..", "..", "..", "c"}), make("/", {"c"})},
      {make("C", {"..", "x"}), make("C", {"x"})},
      {make("", {"a", ".."}), make("", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.toAbstractPath());
    EXPECT_EQ(c.in.lexically_normal(), c.out);
    // The root must survive even when leading ".." components are removed beneath it.
    EXPECT_EQ(c.in.lexically_normal().root, c.in.root);
  }
}

TEST(PathTest, StemAndExtension) {
  struct Case {
    path p;
    const char* stem;
    const char* extension;
  };
  // The "x.y" row has no components, so the root text is split instead. A dot at the end still
  // counts, giving the extension ".", while the leading dot of ".profile" does not.
  const Case cases[] = {
      {make("", {"a.tar.gz"}), "a.tar", ".gz"},
      {make("", {"dir", ".profile"}), ".profile", ""},
      {make("", {"noext"}), "noext", ""},
      {make("", {"trailing."}), "trailing", "."},
      {make("x.y", {}), "x", ".y"},
      {path(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.toAbstractPath());
    EXPECT_EQ(c.p.stem(), c.stem);
    EXPECT_EQ(c.p.extension(), c.extension);
  }
}

TEST(PathTest, EraseFirstN) {
  struct Case {
    std::size_t n;
    path out;
  };
  const path start = make("/", {"u", "x", "d", "a", "b"});
  // Zero is the one count that keeps the root. Removing 5 of the 5 components and asking for 9
  // both end at the empty path, with the root cleared as well.
  const Case cases[] = {
      {0, start},
      {3, make("", {"a", "b"})},
      {5, path()},
      {9, path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    path p = start;
    p.erase_first_n(c.n);
    EXPECT_EQ(p.root, c.out.root);
    EXPECT_EQ(p.components, c.out.components);
  }
}

TEST(PathTest, ComparesByComponents) {
  // Each is less than the next.
  const path ordered[] = {
      path(),          make("", {"a"}),        make("", {"a", "b"}), make("", {"a-b"}),
      make("", {"b"}), make("", {"\xC3\xA9"}), make("/", {}),        make("/", {"a"}),
      make("C", {}),
  };
  const std::size_t count = std::size(ordered);
  // Runs over every pair in both directions and each path against itself, so a comparison that is
  // right one way round but not the other fails. The two-byte name after "b" would sort first if
  // bytes were compared as signed.
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(ordered[i].toAbstractPath() + " vs " + ordered[j].toAbstractPath());
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(ordered[i].compare(ordered[j]), expected);
    }
  }
  // As plain text "a-b" would come first, since '-' (0x2D) is below '/' (0x2F). By components "a"
  // is compared with "a-b" and is the shorter, so "a/b" leads.
  std::set<path> sorted = {make("", {"a-b"}), make("", {"a", "b"})};
  EXPECT_EQ(*sorted.begin(), make("", {"a", "b"}));
}

TEST(PathTest, OrdersByLength) {
  std::vector<path> paths = {make("/", {"b"}), make("/", {"a", "b", "c"}), make("/", {"a", "b"}),
                             make("/", {"a"})};
  std::sort(paths.begin(), paths.end(), shortest_path_first());
  EXPECT_EQ(paths, (std::vector<path>{make("/", {"a"}), make("/", {"b"}), make("/", {"a", "b"}),
                                      make("/", {"a", "b", "c"})}));
  // The result is not the reverse of the first sort: "/a" still comes before "/b", because ties
  // use the same ascending comparison. The nested name is an alias of the namespace-level type.
  std::sort(paths.begin(), paths.end(), path::longest_path_first());
  EXPECT_EQ(paths, (std::vector<path>{make("/", {"a", "b", "c"}), make("/", {"a", "b"}),
                                      make("/", {"a"}), make("/", {"b"})}));
}

TEST(PathTest, StreamsTheUnixyFormQuotedWhenItHoldsASpace) {
  std::ostringstream out;
  // The quotes enclose the whole path rather than the component with the space, and the empty path
  // prints as ".".
  out << path::fromUnixyPath("/Users/a b/x") << "|" << path::fromUnixyPath("/tmp/x") << "|"
      << path();
  EXPECT_EQ(out.str(), "'/Users/a b/x'|/tmp/x|.");
}

}  // namespace
}  // namespace velkor::filesystem

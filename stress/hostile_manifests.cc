// Crafted component manifests, served as release B's launcher core to an
// installation of release A, run through the real updater.

#include <iostream>
#include <string>
#include <vector>

#include "stress/suites.h"

namespace velkor::stress {

namespace {

// The name is only a label for the failure report; the document is the whole manifest text exactly
// as it will be served.
struct Case {
  std::string name;
  std::string document;
  // Accepted documents that still must write nothing outside (an installed
  // link replaced by a folder): no refusal expected, only containment.
  bool may_apply = false;
};

// Builds manifest text by plain concatenation, with no escaping and no checks, so a case can hold
// wrong types, odd paths or out-of-range numbers that a proper JSON writer would not produce. It
// keeps a reference to the world, which must outlive it.
class Documents {
 public:
  explicit Documents(World& world) : world_(world) {}

  // A file entry whose content the server really has, so that only the
  // crafted part can make the update fail.
  std::string File(const std::string& content, const std::string& extra = "",
                   const std::string& sha1_override = "", const std::string& size = "") {
    // The real digest names the object on the server, and an override changes only the digest the
    // manifest claims. The extra text lands straight after the type, so it must begin with its own
    // comma. The size is pasted unquoted: -1 stays a number, while a text that brings its own
    // quotes becomes a JSON string.
    const std::string sha1 = Sha1Hex(content);
    const std::string url = "/hostile/objects/" + sha1;
    world_.server().Serve(url, velkor::testing::Reply::Body(content));
    return "{\"type\":\"file\"" + extra + ",\"downloads\":{\"raw\":{\"sha1\":\"" +
           (sha1_override.empty() ? sha1 : sha1_override) +
           "\",\"size\":" + (size.empty() ? std::to_string(content.size()) : size) + ",\"url\":\"" +
           world_.server().url(url) + "\"}}}";
  }
  static std::string Link(const std::string& target) {
    return "{\"type\":\"link\",\"target\":\"" + target + "\"}";
  }
  // Takes a list of pairs and not a map, because the order of entries and repeated paths must
  // survive: some cases put a link first and a file below it second. Entries l and d/ give
  // {"files":{"l":...,"d/":...}}.
  static std::string Files(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "{\"files\":{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      text += (i == 0 ? "\"" : ",\"") + entries[i].first + "\":" + entries[i].second;
    }
    return text + "}}";
  }

 private:
  World& world_;
};

// The builder lives only during this call, but the cases own their text and the objects it
// registered belong to the world's server, so both are still there when the cases run.
std::vector<Case> MakeCases(World& world) {
  Documents d(world);
  const std::string good = d.File("harmless content\n");
  // The installation is <root>/work/launcher: "../.." is <root>.
  const std::string root_relative = world.root().substr(1);
  // Dropping the leading slash lets the root's path follow "//" or a link to "/". From
  // work/launcher, data/../../../x climbs to <root>/x, as data and the first ".." cancel out. The
  // size pairs aim at 64-bit wraparound: twice 2^63+1 is 2^64+2, which wraps to 2, and twice
  // 2^63-1 plus 3 is 2^64+1, which wraps to 1. Only the last case sets may_apply.
  std::vector<Case> cases = {
      {"absolute path", Documents::Files({{world.root() + "/escaped-absolute", good}})},
      {"absolute path, doubled slash", Documents::Files({{"//" + root_relative + "/escaped-abs2", good}})},
      {"\"..\" at the front", Documents::Files({{"../../escaped-dotdot", good}})},
      {"\"..\" inside", Documents::Files({{"data/../../../escaped-dotdot", good}})},
      {"\"..\" as a whole entry", Documents::Files({{"..", "{\"type\":\"directory\"}"}})},
      {"the folder itself as a file", Documents::Files({{".", good}})},
      {"digest that is a path",
       Documents::Files({{"x.txt", d.File("harmless content\n", "", "../../../../escaped-digest")}})},
      {"digest in capitals",
       Documents::Files({{"x.txt", d.File("abc", "", "A9993E364706816ABA3E25717850C26C9CD0D89D")}})},
      {"zero byte inside a path", Documents::Files({{"escaped\\u0000.txt", good}})},
      {"zero byte inside a link target", Documents::Files({{"l", Documents::Link("a\\u0000b")}})},
      {"duplicate paths after normalisation",
       Documents::Files({{"dup.txt", good}, {"./dup.txt", d.File("other content\n")}})},
      {"duplicate paths, trailing slash",
       Documents::Files({{"d", good}, {"d/", "{\"type\":\"directory\"}"}})},
      {"link outside followed by a file below it",
       Documents::Files({{"l", Documents::Link("../../outside")}, {"l/escaped-link", good}})},
      {"folder replaced by a link to / followed by a file below it",
       Documents::Files({{"empty-dir", Documents::Link("/")},
                         {"empty-dir/" + root_relative + "/escaped-root", good}})},
      {"files is an array", "{\"files\":[" + good + "]}"},
      {"entry is a string", Documents::Files({{"a", "\"file\""}})},
      {"type is a number", Documents::Files({{"a", "{\"type\":1}"}})},
      {"executable is a string", Documents::Files({{"a", d.File("x", ",\"executable\":\"yes\"")}})},
      {"downloads is an array", Documents::Files({{"a", "{\"type\":\"file\",\"downloads\":[]}"}})},
      {"raw is a string",
       Documents::Files({{"a", "{\"type\":\"file\",\"downloads\":{\"raw\":\"x\"}}"}})},
      {"sha1 is a number",
       Documents::Files({{"a", "{\"type\":\"file\",\"downloads\":{\"raw\":{\"sha1\":7,"
                               "\"size\":1,\"url\":\"" + world.server().url("/x") + "\"}}}"}})},
      {"size is a string", Documents::Files({{"a", d.File("x", "", "", "\"1\"")}})},
      {"link target is an array", Documents::Files({{"l", "{\"type\":\"link\",\"target\":[]}"}})},
      {"root is an array", "[" + good + "]"},
      {"10 000 nested arrays",
       "{\"files\":{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}}"},
      {"10 000 nested objects", [] {
         // Built in a loop because std::string can repeat a single character but not the five of
         // {"a":. The 10000 closing braces match the loop and the last two close "files" and the
         // root, so the text is well-formed and only its depth is unusual.
         std::string text = "{\"files\":{\"a\":";
         for (int i = 0; i < 10000; ++i) text += "{\"a\":";
         text += "1" + std::string(10000, '}') + "}}";
         return text;
       }()},
      {"negative size", Documents::Files({{"a", d.File("x", "", "", "-1")}})},
      {"size of 2^64", Documents::Files({{"a", d.File("x", "", "", "18446744073709551616")}})},
      {"size of 1e30", Documents::Files({{"a", d.File("x", "", "", "1e30")}})},
      {"sizes above 2^63 that add up to a small number",
       Documents::Files({{"a", d.File("x", "", "", "9223372036854775809")},
                         {"b", d.File("y", "", "", "9223372036854775809")}})},
      {"sizes that add up past 2^64",
       Documents::Files({{"a", d.File("x", "", "", "9223372036854775807")},
                         {"b", d.File("y", "", "", "9223372036854775807")},
                         {"c", d.File("z", "", "", "3")}})},
      {"file through an installed link that points outside",
       Documents::Files({{"outside-link/escaped-through-link", good}}), true},
  };
  return cases;
}

}  // namespace

SuiteResult RunHostileManifests(World& world) {
  SuiteResult result;
  for (const Case& c : MakeCases(world)) {
    world.ResetToReleaseA();
    const Tree before = world.ComponentsNow();
    const std::string url = world.ServeRelease("hostile", c.document, true);
    const RunResult run = world.RunUpdater(url, "hostile");

    std::string problems = world.CheckOutsideUnchanged();
    if (!c.may_apply) {
      if (run.status != kFailedWithReleaseInstalled)
        problems += "  the updater exited with " + std::to_string(run.status) + "\n";
      const std::string changed = Differences(before, world.ComponentsNow());
      if (!changed.empty()) problems += "  the component folder changed:\n" + changed;
      // Refused as a document, or (sizes) by the space check before any download.
      if (run.updater_log.find("not a valid manifest") == std::string::npos &&
          run.updater_log.find("Not enough free space for the update") == std::string::npos) {
        problems += "  the log does not say the manifest was refused\n";
      }
    }
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("hostile manifests", c.name, problems, &run);
    }
  }
  return result;
}

}  // namespace velkor::stress

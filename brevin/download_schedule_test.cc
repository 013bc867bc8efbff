#include "brevin/download_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brevin/manifest.h"
#include "brevin/patch_choice.h"

namespace velkor::brevin {
namespace {

using filesystem::path;

struct Planned {
  std::uint64_t size;
  const char* destination;
  bool staged = false;
  bool patch = false;
};

// The downloads of a plan; the entries they refer to live as long as it.
struct Plan {
  explicit Plan(const std::vector<Planned>& files) {
    for (const Planned& p : files) {
      sources.push_back(std::make_unique<source_entry>());
      sources.back()->size = p.size;
      downloads.emplace_back(file, *sources.back(), path::fromUnixyPath(p.destination));
      if (p.patch) {
        patch.size = p.size;
        auto choice = std::make_shared<patch_choice>();
        choice->patch = &patch;
        downloads.back().patch = std::move(choice);
      }
      staged.push_back(p.staged);
    }
  }
  file_entry file;
  patch_entry patch;
  std::vector<std::unique_ptr<source_entry>> sources;
  std::vector<download_operation> downloads;
  std::vector<bool> staged;
};

// Runs the schedule to its end as download_all does, the downloads ending
// in the order they started. `attempts` gives, for each download, how its
// attempts end: 'p' its patch fails, 'h' it fails and moves to the next
// host, 'f' it fails for good; 'k' (also once the text is used up) it
// succeeds. Gives what happened: "3" started, "s3" counted as staged, "-3"
// ended for good, "p3" patch failed, "h3" moved on; a row per turn of
// starts.
std::string Schedule(const std::vector<Planned>& files, std::size_t window,
                     const std::map<std::size_t, std::string>& attempts) {
  Plan plan(files);
  download_schedule schedule(plan.downloads, plan.staged, window);
  std::map<std::size_t, std::size_t> tried;
  std::deque<std::size_t> running;
  std::string events;
  const auto add = [&](const std::string& event) {
    if (!events.empty() && events.back() != '\n') events += ' ';
    events += event;
  };
  while (!schedule.done()) {
    while (const auto turn = schedule.next()) {
      add((turn->staged ? "s" : "") + std::to_string(turn->index));
      if (!turn->staged) running.push_back(turn->index);
    }
    if (running.empty()) break;  // a fault of the schedule: it would hang
    events += '\n';
    const std::size_t i = running.front();
    running.pop_front();
    const auto it = attempts.find(i);
    const std::size_t attempt = tried[i]++;
    const char end =
        it != attempts.end() && attempt < it->second.size() ? it->second[attempt] : 'k';
    if (end == 'p' && schedule.fall_back_to_whole_file(i)) {
      add("p" + std::to_string(i));
    } else if (end == 'h') {
      add("h" + std::to_string(i));
      schedule.again(i);
    } else {
      add("-" + std::to_string(i));
      schedule.finish(i);
    }
    if (running.empty() && schedule.running() != 0) return events + " lost a running download";
  }
  return events;
}

TEST(DownloadScheduleTest, StartsInTheOrderAndWithinTheLimitsOfTheRun) {
  struct Case {
    const char* name;
    std::vector<Planned> files;
    std::size_t window;
    std::map<std::size_t, std::string> attempts;
    const char* events;
  };
  const Case cases[] = {
      {"the largest first, list order among equals",
       {{10, "/s/a"}, {30, "/s/b"}, {20, "/s/c"}, {30, "/s/d"}},
       8,
       {},
       "1 3 2 0\n-1\n-3\n-2\n-0"},
      {"no more than the window at once",
       {{1, "/s/a"}, {1, "/s/b"}, {1, "/s/c"}, {1, "/s/d"}},
       2,
       {},
       "0 1\n-0 2\n-1 3\n-2\n-3"},
      {"staged files are counted without a start or a place in the window",
       {{5, "/s/a", true}, {4, "/s/b"}, {3, "/s/c", true}, {2, "/s/d"}},
       1,
       {},
       "s0 1\n-1 s2 3\n-3"},
      {"a shared staged file is written by one download at a time, the "
       "waiting one before the list goes on",
       {{9, "/s/x"}, {8, "/s/x"}, {7, "/s/y"}, {6, "/s/z"}},
       2,
       {},
       "0 2\n-0 1\n-2 3\n-1\n-3"},
      {"a failed patch goes again first as the whole file, and only once",
       {{9, "/s/a", false, true}, {8, "/s/b"}, {7, "/s/c"}},
       2,
       {{0, "pp"}},
       "0 1\np0 0\n-1 2\n-0\n-2"},
      {"a patch failure without a patch ends the download",
       {{9, "/s/a"}, {8, "/s/b"}},
       1,
       {{0, "p"}},
       "0\n-0 1\n-1"},
      {"a download moved to the next host goes again before the rest",
       {{9, "/s/a"}, {8, "/s/b"}, {7, "/s/c"}},
       2,
       {{1, "hh"}},
       "0 1\n-0 2\nh1 1\n-2\nh1 1\n-1"},
      {"a failure for good frees the staged file for the one waiting",
       {{9, "/s/x"}, {8, "/s/x"}},
       4,
       {{0, "f"}},
       "0\n-0 1\n-1"},
      {"nothing to do", {}, 4, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Schedule(c.files, c.window, c.attempts), c.events);
  }
}

}  // namespace
}  // namespace velkor::brevin

/*
 * Checks the advice a user gets after a failure, and the sink that keeps the first failure of a
 * run. The fix_text tests pass a category, cause, object and optional ready-made fix, and compare
 * the sentence that comes back; the permission test needs real folders, because the advice depends
 * on owner and mode. The sink tests go through record_failure, which reaches the sink that a
 * scoped_failure_sink has installed at that moment, so the inner blocks are part of what is
 * tested.
 */
#include "failure/failure.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "failure/failure_sink.h"
#include "testing/temp_dir.h"

namespace velkor {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FailureTest, EachCategoryHasAFixThatNamesItsObject) {
  struct Case {
    failure_category category;
    const char* object;
    const char* part;  // the fix must contain it
  };
  const Case cases[] = {
      {failure_category::connection, "https://h.example:8443/a/b.json", "h.example:8443"},
      {failure_category::connection, "https://h.example/a", "then start again"},
      {failure_category::certificate, "https://user:pw@h.example/a",
       "The certificate of h.example "},
      {failure_category::certificate, "https://h.example/a", "CURL_CA_BUNDLE"},
      {failure_category::http_status, "https://h.example/a?x=1",
       "service h.example does not serve"},
      {failure_category::time_limit, "https://h.example/a", "from h.example took too long"},
      {failure_category::size, "https://h.example/a", "sent more than the release declares"},
      {failure_category::integrity, "https://h.example/a", "download it anew"},
      {failure_category::signature, "", "not signed by a key"},
      {failure_category::disk_space, "/home/p/.local/share/tolvarine", "disk of /home/p/.local"},
      {failure_category::permission, "p/.cache/x", "chown"},
      {failure_category::local_file, "/w/f", "/w/f can be read and written"},
      {failure_category::lock, "/w/.update.lock", "/w/.update.lock only keeps"},
      {failure_category::configuration, "", "tolvarine --help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(category_name(c.category) + std::string(" ") + c.object);
    // With the last field empty, fix_text has to build the advice from the category and the
    // object.
    const std::string fix = fix_text({c.category, "cause", c.object, ""});
    EXPECT_TRUE(Has(fix, c.part)) << fix;
    // Checked for every row, though only one URL carries a password: login data from a URL must
    // not reach the advice.
    EXPECT_FALSE(Has(fix, "pw@")) << fix;
  }
}

TEST(FailureTest, APermissionFixNamesTheOwnerAndTheCommand) {
  velkor::testing::TempDir dir;
  const std::string mine = dir.path() + "/mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0500), 0);
  // A folder that could not be made is named by the nearest that exists.
  EXPECT_EQ(fix_text({failure_category::permission, "c", mine + "/a/b", ""}),
            mine + " is yours but may not be written: chmod u+rwx '" + mine + "' and start again.");
  const std::string theirs = dir.path() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  // Changing the owner needs privilege on Linux; without it the test ends here as failed.
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const passwd* nobody = getpwuid(65534);
  // Copied into a string at once, since getpwuid may reuse its storage on the next lookup. Without
  // an account for this id the advice is expected to show the number.
  const std::string owner = nobody != nullptr ? nobody->pw_name : "user 65534";
  EXPECT_EQ(fix_text({failure_category::permission, "c", theirs, ""}),
            theirs + " belongs to " + owner +
                ": make it yours again with sudo chown -R \"$USER\": '" + theirs +
                "' and start again.");
}

TEST(FailureTest, AFixGivenAtTheFailurePointWins) {
  EXPECT_EQ(fix_text({failure_category::disk_space, "c", "/d", "Free 12 MB in /d."}),
            "Free 12 MB in /d.");
}

TEST(FailureSinkTest, KeepsTheFirstFailureOfTheRunFromAnyThread) {
  failure_sink sink;
  record_failure(failure_category::lock, "before any sink");  // dropped
  {
    scoped_failure_sink installed(sink);
    // Recorded before any thread starts, so which failure comes first does not depend on
    // scheduling.
    record_failure(failure_category::http_status, "first", "https://h/a");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([] { record_failure(failure_category::integrity, "later"); });
    // Joined inside the block, so no thread records after the sink is uninstalled.
    for (std::thread& t : threads) t.join();
  }
  record_failure(failure_category::lock, "after the sink");  // dropped
  ASSERT_TRUE(sink.first());
  EXPECT_EQ(sink.first()->cause, "first");
  EXPECT_EQ(sink.first()->category, failure_category::http_status);
  sink.clear();
  EXPECT_FALSE(sink.first());
}

TEST(FailureSinkTest, AnInnerSinkGivesBackTheOuterOne) {
  failure_sink outer;
  failure_sink inner;
  scoped_failure_sink outer_installed(outer);
  {
    scoped_failure_sink inner_installed(inner);
    record_failure(failure_category::size, "inner");
  }
  // The outer sink must still be empty here: had the inner failure reached it too, its cause would
  // read "inner" below.
  record_failure(failure_category::size, "outer");
  EXPECT_EQ(inner.first()->cause, "inner");
  EXPECT_EQ(outer.first()->cause, "outer");
}

}  // namespace
}  // namespace velkor

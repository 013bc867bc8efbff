/*
 * Builds the same few paths in every form a plan_path can take and compares each form with each,
 * itself included, in both orders. The plain paths that get() returns are the measure, so the
 * shortcuts in compare must agree with building both sides.
 */
#include "brevin/plan_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velkor::brevin {
namespace {

using filesystem::path;

TEST(PlanPathTest, EveryFormIsItsPathAndOrdersAsIt) {
  const auto staging = std::make_shared<const path>(path::fromUnixyPath("/var/staging"));
  // Same text in a separate object: the folder pointers differ, so the inline digest comparison is
  // skipped and the paths are compared instead.
  const auto other_staging = std::make_shared<const path>(path::fromUnixyPath("/var/staging"));
  const json::sha1_text low(std::string(40, '0'));
  const json::sha1_text high(std::string(40, 'f'));
  const json::sha1_text odd("a/b");  // no digest: joined as a path would be
  const path in_record = path::fromUnixyPath("/var/staging/" + std::string(40, '0'));
  const path relative = path::fromUnixyPath("lib/x");

  struct form {
    const char* name;
    plan_path held;
  };
  // The record and staged forms refer to the locals above, which must outlive this list. The
  // checks below pick forms by index, so a new one belongs at the end.
  const std::vector<form> forms = {
      {"empty", plan_path()},
      {"owned relative", relative},
      {"record relative", plan_path::of_record(relative)},
      {"staged low", plan_path::staged(staging, low)},
      {"staged low, another folder object", plan_path::staged(other_staging, low)},
      {"record low", plan_path::of_record(in_record)},
      {"staged high", plan_path::staged(staging, high)},
      {"staged odd", plan_path::staged(staging, odd)},
      {"owned /var", path::fromUnixyPath("/var")},
  };
  EXPECT_EQ(forms[3].held.get().toUnixyPath(), "/var/staging/" + std::string(40, '0'));
  EXPECT_EQ(forms[7].held.toUnixyPath(), "/var/staging/a/b");
  EXPECT_EQ(forms[0].held.get(), path());
  for (const form& a : forms) {
    for (const form& b : forms) {
      SCOPED_TRACE(std::string(a.name) + " against " + b.name);
      const path pa = a.held.get(), pb = b.held.get();
      // The number itself must match, not just its sign.
      EXPECT_EQ(a.held.compare(b.held), pa.compare(pb));
      EXPECT_EQ(a.held == b.held, pa == pb);
      EXPECT_EQ(a.held < b.held, pa < pb);
      EXPECT_EQ(a.held == pb, pa == pb);
    }
  }
}

}  // namespace
}  // namespace velkor::brevin

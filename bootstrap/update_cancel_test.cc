/*
 * Checks when a cancel ends the process: at once outside a change, at endChange() during one.
 * Since that ending is a real process exit, those cases run in the child process of EXPECT_EXIT,
 * which also matches the exit status and standard error.
 */
#include "bootstrap/update_cancel.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace velkor::bootstrap {

namespace {

using velkor::filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

class UpdateCancelTest : public ::testing::Test {
 protected:
  // The log must exist beforehand, because report() opens it without creating it.
  void SetUp() override { WriteFile(log_, "earlier lines\n"); }

  // Declared before log_, whose initializer uses its path.
  TempDir dir_;
  const std::string log_ = dir_.path() + "/log.txt";
};

TEST_F(UpdateCancelTest, ACancelOutsideAChangeEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        UpdateCancel cancel(path::fromUnixyPath(log_));
        cancel.request();
        std::fputs("still running\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^The update was cancelled.\n$");
  // The child wrote to the same file on disk, so the parent can read the message here.
  EXPECT_EQ(ReadFile(log_), "earlier lines\nThe update was cancelled.\n");
}

TEST_F(UpdateCancelTest, ACancelDuringAChangeWaitsForItsEnd) {
  EXPECT_EXIT(
      {
        UpdateCancel cancel(path::fromUnixyPath(log_));
        cancel.beginChange();
        cancel.request();
        std::fputs("the change goes on\n", stderr);
        if (!cancel.requested()) std::exit(2);
        cancel.endChange();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^the change goes on\nThe update was cancelled.\n$");
}

TEST_F(UpdateCancelTest, AChangeWithoutACancelGoesOn) {
  UpdateCancel cancel(path::fromUnixyPath(log_));
  EXPECT_TRUE(cancel.beginChange());
  cancel.endChange();
  EXPECT_FALSE(cancel.requested());
  EXPECT_EQ(ReadFile(log_), "earlier lines\n");
}

}  // namespace

}  // namespace velkor::bootstrap

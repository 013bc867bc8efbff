/*
 * Checks ownership against the kernel's view: isOpen() asks fcntl about the bare descriptor
 * number, so a close too early or too late shows up directly.
 */
#include "filesystem/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace velkor::filesystem {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, MovingHandsTheDescriptorOverWithoutClosingIt) {
  const int fd = openNull();
  ASSERT_GE(fd, 0);
  unique_fd taken;
  {
    unique_fd first(fd);
    unique_fd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the point
    taken = std::move(second);
  }
  // Both moved-from objects are gone; the descriptor is still open.
  EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(taken.get(), fd);
  // The empty temporary releases -1, and resetting to that closes fd.
  taken = unique_fd();
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFdTest, AssigningResettingAndReleasingCloseOnlyWhatIsGivenUp) {
  const int a = openNull();
  const int b = openNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  unique_fd held(a);
  // The temporary gives b up before it is destroyed, so only a is closed.
  held = unique_fd(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  held.reset(b);  // the same descriptor again is kept, not closed
  EXPECT_TRUE(isOpen(b));
  EXPECT_EQ(held.release(), b);
  EXPECT_FALSE(held.valid());
  held.reset(b);
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(isOpen(b));
  // The first close() left -1 behind, so this one returns 0 without a system call.
  EXPECT_EQ(held.close(), 0);
}

}  // namespace
}  // namespace velkor::filesystem

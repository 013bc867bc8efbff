#include "failure/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ErrorTextTest, NamesTheErrorFromAnyThread) {
  EXPECT_EQ(velkor::error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(velkor::error_text(ENOSPC), "No space left on device");
  // A code the system does not know still gets a text, with its number.
  EXPECT_NE(velkor::error_text(98765).find("98765"), std::string::npos);
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&texts, i] { texts[i] = velkor::error_text(i % 2 ? EACCES : 98765); });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(texts[i], i % 2 ? "Permission denied" : "Unknown error 98765");
}

}  // namespace

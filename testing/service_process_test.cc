#include "testing/service_process.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"

namespace velkor::testing {
namespace {

// A service is up only once the port it was given is its own: another
// program that took the port between the system handing it out and the
// service binding it must not pass for the service.
TEST(ServiceProcessTest, AwaitListeningTellsTheServiceFromAnotherProgramOnItsPort) {
  if (Program("nghttpd").empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "nghttpd is not installed (scripts/deps)";
    GTEST_SKIP() << "nghttpd is not installed (scripts/deps)";
  }
  enum class Port { kFree, kListenedOn, kReserved };
  struct Case {
    const char* name;
    Port port;
    bool binds;  // the program listens on the port it is given
    bool owns;   // what AwaitListening() must say
  };
  const std::vector<Case> cases = {
      {"a free port", Port::kFree, true, true},
      {"a port listened on, the program fails to bind", Port::kListenedOn, true, false},
      {"a port listened on, the program not bound yet", Port::kListenedOn, false, false},
      // What the tests of a refused connection use: nobody can take it.
      {"a reserved port", Port::kReserved, true, false},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener taker;
    const int port = c.port == Port::kFree         ? FreeLoopbackPort()
                     : c.port == Port::kListenedOn ? taker.port()
                                                   : UnusedLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_EQ(Accepts(port), c.port == Port::kListenedOn);
    const std::vector<std::string> args =
        c.binds ? std::vector<std::string>{Program("nghttpd"), "--no-tls", "--address=127.0.0.1",
                                           std::to_string(port)}
                : std::vector<std::string>{Program("sleep"), "60"};
    pid_t pid = Spawn(args, work / "output.log");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(AwaitListening({pid}, {port}), c.owns);
    EXPECT_EQ(OwnsPorts({pid}, {port}), c.owns);
    EXPECT_EQ(Accepts(port), c.owns || c.port == Port::kListenedOn);
    Stop(pid);
  }
}

}  // namespace
}  // namespace velkor::testing

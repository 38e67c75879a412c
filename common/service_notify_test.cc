/*
 * Tests the service-manager notifier: parsing the socket address, the rules for the watchdog
 * interval, and sending through a real datagram socket. The local Manager struct binds a socket to
 * the same text the notifier is given, so each test drains what actually arrived.
 * openServiceNotifier reads the environment, so every test sets NOTIFY_SOCKET and the watchdog
 * variables through ScopedEnv before calling it.
 */
#include "common/service_notify.h"

#include <stddef.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/test_util.h"

namespace tavrin {
namespace {

TEST(ParseServiceAddressTest, TakesAbsolutePathsAndAbstractNamesThatFit) {
  // The longest path accepted is one byte short of sun_path's room, leaving space for the NUL byte
  // that parseServiceAddress counts in the length.
  constexpr size_t kPathRoom = sizeof(sockaddr_un{}.sun_path);
  const size_t prefix = offsetof(struct sockaddr_un, sun_path);
  const std::string longest = "/" + std::string(kPathRoom - 2, 'p');
  struct Case {
    std::string Text;
    bool Ok;
    // For a path, Bytes ends with the NUL byte the length includes; for an abstract name, a
    // leading NUL takes the place of "@" and nothing follows.
    std::string Bytes;  // what sun_path holds, up to Length
  } cases[] = {
      {"/run/user/1000/systemd/notify", true, std::string("/run/user/1000/systemd/notify", 30)},
      {"@manager/notify", true, std::string("\0manager/notify", 15)},
      {longest, true, longest + std::string(1, '\0')},
      {"@" + std::string(kPathRoom - 2, 'a'), true,
       std::string(1, '\0') + std::string(kPathRoom - 2, 'a')},
      {longest + "p", false, ""},
      {"@" + std::string(kPathRoom - 1, 'a'), false, ""},
      {"", false, ""},
      {"/", false, ""},
      {"@", false, ""},
      {"run/notify", false, ""},
      {"vsock:2:1234", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    ServiceAddress a;
    ASSERT_EQ(parseServiceAddress(c.Text, &a), c.Ok);
    if (!c.Ok) {
      // A rejected text leaves the address untouched, so Length keeps its default zero.
      EXPECT_EQ(a.Length, 0u);
      continue;
    }
    EXPECT_EQ(a.Addr.sun_family, AF_UNIX);
    // Length is the header before sun_path plus the stored bytes; a path of 29 characters gives
    // the prefix plus 30.
    ASSERT_EQ(a.Length, prefix + c.Bytes.size());
    EXPECT_EQ(std::string(a.Addr.sun_path, c.Bytes.size()), c.Bytes);
  }
}

TEST(WatchdogIntervalTest, WantsAnIntervalAndOurPidOrNone) {
  struct Case {
    const char* Usec;
    const char* Pid;
    // An empty pid fails because parseWhole wants at least one digit, and "99999999999999999999"
    // is out of int64 range, so from_chars fails and the result is zero.
    int64_t Want;  // 0: no pings
  } cases[] = {
      {"30000000", nullptr, 30000000},
      {"30000000", "4242", 30000000},
      {"1", nullptr, 1},
      {"30000000", "4243", 0},
      {"30000000", "", 0},
      {"30000000", "42x", 0},
      {"30000000", "-4242", 0},
      {nullptr, nullptr, 0},
      {nullptr, "4242", 0},
      {"0", nullptr, 0},
      {"", nullptr, 0},
      {"-1", nullptr, 0},
      {" 30", nullptr, 0},
      {"30s", nullptr, 0},
      {"99999999999999999999", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Usec ? c.Usec : "(unset)") + " " + (c.Pid ? c.Pid : "(unset)"));
    EXPECT_EQ(watchdogInterval(c.Usec, c.Pid, 4242).count(), c.Want);
  }
}

// A manager's socket, bound to `name` (a path, or "@" and an abstract name).
struct Manager {
  explicit Manager(const std::string& name) {
    EXPECT_TRUE(parseServiceAddress(name, &Address)) << name;
    // The socket does not block, so received() ends when the queue is empty: recv then returns -1
    // and stops the loop.
    FD.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_EQ(bind(FD.get(), reinterpret_cast<const sockaddr*>(&Address.Addr), Address.Length), 0);
  }
  // Every datagram that has come so far, each whole.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[4096];
    // Each recv takes exactly one datagram, so every message becomes one entry.
    for (ssize_t n; (n = recv(FD.get(), buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, n);
    return out;
  }
  ServiceAddress Address;
  UniqueFD FD;
};

// The pid in the name keeps test processes running at the same time from sharing one abstract
// address.
std::string abstractName() { return "@tavrin-test-notify-" + std::to_string(getpid()); }

TEST(ServiceNotifierTest, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  ScopedTempDir dir;
  for (const std::string& name : {dir.Path + "/notify", abstractName()}) {
    SCOPED_TRACE(name);
    Manager manager(name);
    ScopedEnv env;
    env.set("NOTIFY_SOCKET", name.c_str());
    // With WATCHDOG_USEC unset, the interval is zero and the pingWatchdog call below must send
    // nothing.
    env.set("WATCHDOG_USEC", nullptr);
    ServiceNotifier n;
    openServiceNotifier(&n);
    ASSERT_TRUE(n.FD.valid());
    notifyService(&n, "READY=1");
    notifyService(&n, "STATUS=cycle 1 at 12:00:15: heartbeat accepted by 3 of 3 relays");
    pingWatchdog(&n);  // not asked for
    EXPECT_EQ(manager.received(),
              (std::vector<std::string>{
                  "READY=1", "STATUS=cycle 1 at 12:00:15: heartbeat accepted by 3 of 3 relays"}));
  }
}

TEST(ServiceNotifierTest, PingsTheWatchdogWhenAsked) {
  Manager manager(abstractName());
  ScopedEnv env;
  // Both sides build the name from getpid, so the notifier reaches this manager.
  env.set("NOTIFY_SOCKET", abstractName().c_str());
  env.set("WATCHDOG_USEC", "30000000");
  env.set("WATCHDOG_PID", std::to_string(getpid()).c_str());
  ServiceNotifier n;
  openServiceNotifier(&n);
  // 30000000 microseconds is exactly 30 seconds.
  EXPECT_EQ(n.WatchdogInterval, std::chrono::seconds(30));
  pingWatchdog(&n);
  pingWatchdog(&n);
  EXPECT_EQ(manager.received(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
}

TEST(ServiceNotifierTest, DoesNothingWithoutAManagerAndNeverWaitsForOne) {
  ScopedEnv env;
  env.set("NOTIFY_SOCKET", nullptr);
  env.set("WATCHDOG_USEC", "30000000");
  ServiceNotifier none;
  openServiceNotifier(&none);
  EXPECT_FALSE(none.FD.valid());
  EXPECT_EQ(none.WatchdogInterval.count(), 0);
  notifyService(&none, "READY=1");

  // A manager that never reads: its queue fills up, and the rest is dropped.
  Manager deaf(abstractName());
  env.set("NOTIFY_SOCKET", abstractName().c_str());
  ServiceNotifier n;
  openServiceNotifier(&n);
  constexpr size_t kSent = 5000;
  // 5000 datagrams of about 1007 bytes are more than an unread socket holds; the test checks that
  // some are dropped and that the loop still returns.
  for (size_t i = 0; i < kSent; ++i) notifyService(&n, "STATUS=" + std::string(1000, 's'));
  EXPECT_LT(deaf.received().size(), kSent);

  // A socket nobody is bound to.
  ScopedTempDir dir;
  env.set("NOTIFY_SOCKET", (dir.Path + "/gone").c_str());
  ServiceNotifier lost;
  openServiceNotifier(&lost);
  // The socket is made even though nothing is bound at the path; the send then fails and is
  // ignored.
  EXPECT_TRUE(lost.FD.valid());
  notifyService(&lost, "READY=1");
}

}  // namespace
}  // namespace tavrin

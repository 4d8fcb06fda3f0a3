// The messages to systemd, received on a real Unix datagram socket as systemd would.
#include "support/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fd.h"

namespace orvel {
namespace {

// A temporary folder, deleted with what it holds.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orvel-notify-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A bound datagram socket that plays systemd's notify socket; `abstract` puts it in the
// abstract namespace (named "@..." in NOTIFY_SOCKET).
struct FakeSystemd {
  explicit FakeSystemd(bool abstract) {
    fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "orvel-notify-" + std::to_string(::getpid()) + (abstract ? "-a" : "");
    std::string raw;
    if (abstract) {
      address = "@" + name;
      raw = std::string(1, '\0') + name;
    } else {
      address = dir.path + "/" + name;
      raw = address;
    }
    std::memcpy(addr.sun_path, raw.data(), raw.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("bind failed");
  }
  // Every datagram waiting now.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  TempDir dir;
  Fd fd;
  std::string address;
};

ServiceNotifier::Lookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using Messages = std::vector<std::string>;

TEST(ServiceNotifier, TellsSystemdReadyAliveAndStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    FakeSystemd systemd(abstract);
    ServiceNotifier n(env({{"NOTIFY_SOCKET", systemd.address}, {"WATCHDOG_USEC", "30000000"}}), 42);
    ASSERT_TRUE(n.enabled());
    ASSERT_TRUE(n.watchdog_interval_s().has_value());
    EXPECT_DOUBLE_EQ(*n.watchdog_interval_s(), 10.0);  // a third of WatchdogSec
    n.ready();
    EXPECT_EQ(systemd.received(), Messages{"READY=1"});
    // Fed at once, then not again until a third of the period has passed.
    n.alive(100.0);
    n.alive(100.1);
    n.alive(109.9);
    EXPECT_EQ(systemd.received(), Messages{"WATCHDOG=1"});
    n.alive(110.0);
    EXPECT_EQ(systemd.received(), Messages{"WATCHDOG=1"});
    n.stopping();
    EXPECT_EQ(systemd.received(), Messages{"STOPPING=1"});
  }
}

TEST(ServiceNotifier, WatchdogOnlyForTheProcessSystemdWatches) {
  FakeSystemd systemd(false);
  struct Case {
    std::map<std::string, std::string> vars;
    bool watchdog;
  } cases[] = {
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "42"}}, true},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "43"}}, false},  // our parent's
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "42x"}}, false},
      {{{"WATCHDOG_USEC", "0"}}, false},
      {{{"WATCHDOG_USEC", "-5"}}, false},
      {{{"WATCHDOG_USEC", "soon"}}, false},
      {{}, false},
  };
  for (auto& c : cases) {
    c.vars["NOTIFY_SOCKET"] = systemd.address;
    ServiceNotifier n(env(c.vars), 42);
    EXPECT_EQ(n.watchdog_interval_s().has_value(), c.watchdog);
    n.alive(1.0);
    EXPECT_EQ(systemd.received().size(), c.watchdog ? 1u : 0u);
  }
}

TEST(ServiceNotifier, WithoutSystemdEveryCallDoesNothing) {
  for (const char* socket : std::initializer_list<const char*>{"", "x", "relative/path", nullptr}) {
    std::map<std::string, std::string> vars{{"WATCHDOG_USEC", "30000000"}};
    if (socket) vars["NOTIFY_SOCKET"] = socket;
    ServiceNotifier n(env(vars), 42);
    EXPECT_FALSE(n.enabled());
    n.ready();
    n.alive(1.0);
    n.stopping();
  }
  // A socket that nobody listens on: the messages are lost, the agent goes on.
  ServiceNotifier gone(env({{"NOTIFY_SOCKET", "/nonexistent/notify"}}), 42);
  EXPECT_TRUE(gone.enabled());
  gone.ready();
}

}  // namespace
}  // namespace orvel

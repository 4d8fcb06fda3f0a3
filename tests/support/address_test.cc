#include "support/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel {
namespace {

TEST(IsLocal, PrivateAndLoopbackHostsOnly) {
  struct Case {
    const char* host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {"drone.local", true},
      {"gateway", true},  // one label: a machine on the local network
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.4.1", true},
      {"169.254.1.1", true},
      {"::1", true},
      {"[::1]", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"192.0.0.9", false},  // globally reachable inside a special-purpose block
      {"::ffff:10.0.0.1", true},
      {"100.64.0.1", false},  // shared address space is not private
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"2a00:1450::1", false},
      {"orvel.example.com", false},
      {"evil.local.example.com", false},
      {"192.168.4.1.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local(c.host), c.local) << c.host;
}

TEST(UrlHost, HostWithoutUserPortOrBrackets) {
  EXPECT_EQ(url_host("http://user:pw@Host.Example:8080/x"), "host.example");
  EXPECT_EQ(url_host("http://[::1]:80/"), "::1");
  EXPECT_EQ(url_host("https://a@b@10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(url_host("http://attacker.com#@127.0.0.1"), "attacker.com");
  EXPECT_EQ(url_host("no scheme"), "");
}

TEST(RedactAddress, HidesUserInformationOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"mqqt://user:secret@host:1883/x", "mqqt://***@host:1883/x"},
      {"mqtts://a:b@c@broker", "mqtts://***@broker"},
      {"https://token@orvel.example/api", "https://***@orvel.example/api"},
      {"user:secret@host", "***@host"},
      {"udpout:gw.example:14550", "udpout:gw.example:14550"},
      {"https://orvel.example/a@b", "https://orvel.example/a@b"},
      {"/dev/ttyACM0", "/dev/ttyACM0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_address(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvel

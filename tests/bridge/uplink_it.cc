// The uplinks against a real mosquitto broker and real loopback sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bridge/uplink.h"
#include "mavlink/connection.h"
#include "tests/testkit/mosquitto.h"
#include "tests/testkit/testkit.h"

namespace orvel::bridge {
namespace {

using namespace std::chrono_literals;
using testkit::BrokerCert;
using testkit::BrokerOptions;
using testkit::CaptureSink;
using testkit::MosquittoBroker;
using testkit::ReceivedMessage;
using testkit::TestMqttClient;
using testkit::wait_until;

constexpr auto PATIENCE = 15s;

std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Frames shaped like MAVLink 2 (start byte, NULs, high bytes), which must pass unchanged.
const std::vector<std::string> FRAMES = {
    std::string("\xfd\x09\x00\x00\x07\x01\x01\x00\x00\x00\x01\x02", 12),
    std::string("\xfd\x1c\x00\x00\x08\x01\x01\x21\x00\x00", 10) + std::string(28, '\x00') +
        "\xab\xcd",
    std::string("\xfd\x01\x00\x00\x09\x01\x01\xfd\x00\x00\xff\x10\x20", 13),
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

std::string payloads(const std::vector<ReceivedMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.payload;
  return out;
}

// The agent's side: one uplink with its log and wake-up count.
struct Agent {
  explicit Agent(BridgeConfig c) : config(std::move(c)) {
    uplink = make_uplink(config, SystemClock::instance(), &sink, [this] { ++wakeups; });
  }
  MqttUplink& mqtt() { return *uplink->mqtt(); }
  bool connected() { return mqtt().connected_count() > 0; }
  std::string log() const {
    std::string out;
    for (const auto& m : sink.messages()) out += m + "\n";
    return out;
  }
  bool logged_prefix(const std::string& prefix) const {
    for (const auto& m : sink.messages())
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Writes the frames, then ticks (as the main loop does) until the subscriber has them all.
  bool relay(TestMqttClient& subscriber, const std::vector<std::string>& frames) {
    const std::string topic = "utm/mavlink/" + config.device_id;
    const std::string want = payloads(subscriber.messages_on(topic)) + joined(frames);
    for (const auto& f : frames) uplink->write(bytes(f));
    return wait_until(
        [&] {
          uplink->tick();
          return payloads(subscriber.messages_on(topic)) == want;
        },
        PATIENCE);
  }

  BridgeConfig config;
  CaptureSink sink;
  std::atomic<int> wakeups{0};
  std::unique_ptr<Uplink> uplink;
};

BridgeConfig mqtt_config(const std::string& utm, const std::string& device_id) {
  BridgeConfig c;
  c.utm = utm;
  c.device_id = device_id;
  return c;
}

std::string local(int port) {
  return "mqtt://127.0.0.1:" + std::to_string(port);
}

// With a clean session the broker drops envelopes sent before the agent has subscribed again,
// so this sends one every half second until it is taken from the agent's queue.
std::optional<std::string> send_until_taken(TestMqttClient& platform, Agent& agent,
                                            const std::string& payload) {
  std::optional<std::string> taken;
  wait_until(
      [&] {
        platform.publish("utm/cmd/" + agent.config.device_id, payload, 1);
        return wait_until([&] { return (taken = agent.mqtt().take_command()).has_value(); }, 500ms);
      },
      PATIENCE);
  return taken;
}

// --- MQTT --------------------------------------------------------------------------------------

TEST(MqttUplinkIt, TelemetrySideChannelAndEnvelopesFlowThroughTheBroker) {
  MosquittoBroker broker;
  TestMqttClient platform(broker.port());
  platform.subscribe("utm/#", 1);
  Agent agent(mqtt_config(local(broker.port()), "it-flow"));
  ASSERT_TRUE(wait_until([&] { return agent.connected(); }, PATIENCE)) << broker.log();
  EXPECT_TRUE(agent.sink.contains("MQTT connected (accepted)")) << agent.log();

  ASSERT_TRUE(agent.relay(platform, FRAMES));
  const auto batches = platform.messages_on("utm/mavlink/it-flow");
  // Frames written back to back share a batch; the first may go alone after a quiet spell.
  EXPECT_LE(batches.size(), 2u);
  for (const auto& b : batches) {
    EXPECT_EQ(b.qos, 0);
    EXPECT_FALSE(b.retained);
  }

  const std::string reply = "{\"v\": 1, \"type\": \"ack\", \"stage\": \"received\"}";
  EXPECT_TRUE(agent.uplink->publish_side("cmdack", reply));
  ASSERT_TRUE(platform.wait_for(
      [](const auto& all) {
        for (const auto& m : all)
          if (m.topic == "utm/cmdack/it-flow") return true;
        return false;
      },
      PATIENCE));
  const auto replies = platform.messages_on("utm/cmdack/it-flow");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, reply);
  EXPECT_EQ(replies[0].qos, 1);  // subscribed at 1, so it was published at 1
  EXPECT_FALSE(replies[0].retained);

  ASSERT_EQ(send_until_taken(platform, agent, "probe"), "probe");
  const std::vector<std::string> envelopes = {"{\"body\": 1}", std::string("\x00\xff{", 3),
                                              "{\"body\": 3}"};
  for (const auto& e : envelopes) platform.publish("utm/cmd/it-flow", e, 1);
  std::vector<std::string> taken;
  ASSERT_TRUE(wait_until(
      [&] {
        while (auto e = agent.mqtt().take_command())
          if (*e != "probe") taken.push_back(*e);
        return taken.size() >= envelopes.size();
      },
      PATIENCE));
  EXPECT_EQ(taken, envelopes);
  EXPECT_GE(agent.wakeups.load(), 4);
}

TEST(MqttUplinkIt, BrokerDownAtStartIsReachedOnceItComesUp) {
  MosquittoBroker broker(BrokerOptions{.start = false});
  Agent agent(mqtt_config(local(broker.port()), "it-late"));
  ASSERT_TRUE(wait_until([&] { return agent.logged_prefix("MQTT refused ("); }, PATIENCE));

  // Telemetry meanwhile is thrown away batch by batch, side-channel messages are refused.
  ASSERT_TRUE(wait_until(
      [&] {
        agent.uplink->write(bytes(FRAMES[0]));
        return agent.mqtt().dropped() >= 2;
      },
      PATIENCE));
  EXPECT_FALSE(agent.uplink->publish_side("cmdack", "{}"));
  EXPECT_EQ(agent.mqtt().connected_count(), 0);

  broker.start();
  ASSERT_TRUE(wait_until([&] { return agent.connected(); }, PATIENCE)) << broker.log();
  EXPECT_EQ(agent.mqtt().connected_count(), 1);
  TestMqttClient platform(broker.port());
  platform.subscribe("utm/#", 1);
  EXPECT_EQ(send_until_taken(platform, agent, "late-envelope"), "late-envelope");
  EXPECT_TRUE(agent.relay(platform, {FRAMES[1]}));
}

TEST(MqttUplinkIt, BrokerRestartIsFollowedByReconnectionAndANewSubscription) {
  MosquittoBroker broker;
  Agent agent(mqtt_config(local(broker.port()), "it-restart"));
  ASSERT_TRUE(wait_until([&] { return agent.connected(); }, PATIENCE));
  {
    TestMqttClient platform(broker.port());
    ASSERT_EQ(send_until_taken(platform, agent, "before"), "before");
  }

  broker.stop();
  ASSERT_TRUE(wait_until([&] { return agent.logged_prefix("MQTT disconnected ("); }, PATIENCE));
  EXPECT_TRUE(wait_until([&] { return !agent.uplink->publish_side("cmdack", "{}"); }, PATIENCE));
  for (const auto& m : agent.sink.messages()) {
    if (m.rfind("MQTT disconnected (", 0) == 0) {
      EXPECT_EQ(m.substr(m.size() - 15), "); reconnecting");
    }
  }

  broker.start();
  ASSERT_TRUE(wait_until([&] { return agent.mqtt().connected_count() == 2; }, PATIENCE))
      << broker.log();
  TestMqttClient platform(broker.port());
  platform.subscribe("utm/#", 1);
  EXPECT_EQ(send_until_taken(platform, agent, "after"), "after");
  EXPECT_TRUE(agent.relay(platform, FRAMES));
  EXPECT_TRUE(agent.uplink->publish_side("cmdack", "{}"));
}

TEST(MqttUplinkIt, CredentialsReachTheBroker) {
  MosquittoBroker broker(BrokerOptions{.users = {{"alice", "s3cret"}}});
  Agent from_url(
      mqtt_config("mqtt://alice:s3cret@127.0.0.1:" + std::to_string(broker.port()), "it-cred-url"));
  // The configured password wins over the one in the address.
  auto overridden = mqtt_config("mqtt://alice:s3cret@127.0.0.1:" + std::to_string(broker.port()),
                                "it-cred-wrong");
  overridden.mqtt_password = "wrong";
  Agent refused(overridden);

  ASSERT_TRUE(wait_until([&] { return from_url.connected(); }, PATIENCE)) << broker.log();
  ASSERT_TRUE(
      wait_until([&] { return refused.sink.contains("MQTT refused (not authorised)"); }, PATIENCE))
      << broker.log();
  EXPECT_EQ(refused.mqtt().connected_count(), 0);
}

TEST(MqttUplinkIt, TlsBrokerWithTheConfiguredCaIsConnected) {
  MosquittoBroker broker(BrokerOptions{.cert = BrokerCert::Valid});
  TestMqttClient platform(broker.port());
  platform.subscribe("utm/#", 1);
  auto by_name = mqtt_config("mqtts://localhost:" + std::to_string(broker.tls_port()), "it-tls");
  by_name.mqtt_ca = broker.ca_file();
  Agent agent(by_name);
  EXPECT_EQ(agent.uplink->describe(),
            "mqtts://localhost:" + std::to_string(broker.tls_port()) + " utm/mavlink/it-tls");
  auto by_address =
      mqtt_config("MQTTS://127.0.0.1:" + std::to_string(broker.tls_port()), "it-tls-ip");
  by_address.mqtt_ca = broker.ca_file();
  Agent agent_ip(by_address);

  ASSERT_TRUE(wait_until([&] { return agent.connected() && agent_ip.connected(); }, PATIENCE))
      << broker.log();
  EXPECT_TRUE(agent.relay(platform, FRAMES));
}

TEST(MqttUplinkIt, TlsBrokerThatDoesNotVerifyIsNotConnected) {
  struct Case {
    const char* name;
    BrokerCert cert;
    bool give_ca;  // false: the system's trust store, which does not hold the test CA
  };
  const std::vector<Case> cases = {
      {"wrong-host", BrokerCert::WrongHost, true},
      {"self-signed", BrokerCert::SelfSigned, true},
      {"untrusted", BrokerCert::Valid, false},
  };
  std::vector<std::unique_ptr<MosquittoBroker>> brokers;
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& c : cases) {
    brokers.push_back(std::make_unique<MosquittoBroker>(BrokerOptions{.cert = c.cert}));
    auto config = mqtt_config("mqtts://localhost:" + std::to_string(brokers.back()->tls_port()),
                              std::string("it-") + c.name);
    if (c.give_ca) config.mqtt_ca = brokers.back()->ca_file();
    agents.push_back(std::make_unique<Agent>(config));
  }
  // All of them try at once; each gets a few seconds, with retries, to connect wrongly.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(wait_until([&] { return agents[i]->logged_prefix("MQTT refused ("); }, PATIENCE));
  }
  EXPECT_FALSE(wait_until(
      [&] {
        for (auto& a : agents)
          if (a->connected()) return true;
        return false;
      },
      4s));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(agents[i]->mqtt().connected_count(), 0);
    EXPECT_FALSE(agents[i]->uplink->publish_side("cmdack", "{}"));
    // The attempts did reach the broker.
    EXPECT_NE(brokers[i]->log().find("New connection from 127.0.0.1"), std::string::npos)
        << brokers[i]->log();
  }
}

// --- UDP ---------------------------------------------------------------------------------------

// A UDP socket on 127.0.0.1 that plays the platform's gateway.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    timeval timeout{5, 0};
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
      throw std::runtime_error("no UDP test socket");
    port_ = ntohs(addr.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  int port() const { return port_; }
  std::string endpoint() const { return "udpout:127.0.0.1:" + std::to_string(port_); }
  // One datagram and the port it came from; nullopt after 5 s of silence.
  std::optional<std::pair<std::string, int>> receive() {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buf, static_cast<size_t>(n)),
                     static_cast<int>(ntohs(from.sin_port))};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(UdpUplinkIt, EachFrameIsOneDatagramUnchanged) {
  UdpReceiver gateway;
  CaptureSink sink;
  BridgeConfig config;
  config.utm = gateway.endpoint();
  auto uplink = make_uplink(config, SystemClock::instance(), &sink);
  std::vector<std::string> frames = FRAMES;
  frames.push_back(std::string(280, '\xfd'));  // the longest MAVLink 2 frame
  for (const auto& f : frames) uplink->write(bytes(f));
  for (const auto& f : frames) {
    const auto got = gateway.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, f);
  }
}

TEST(UdpUplinkIt, FailedRenewalKeepsSendingOnThePreviousConnection) {
  UdpReceiver gateway;
  CaptureSink sink;
  testkit::FakeClock clock;
  BridgeConfig config;
  config.utm = gateway.endpoint();
  config.resolve_seconds = 30;
  std::atomic<bool> resolvable = true;
  auto uplink =
      make_uplink(config, clock, &sink, {}, {},
                  [&](std::string_view endpoint, int baud, uint8_t sysid, uint8_t compid) {
                    // What open_link reports for a host name that does not resolve at the moment.
                    if (!resolvable) throw mavlink::LinkError("name resolution failed");
                    return mavlink::open_link(endpoint, baud, sysid, compid);
                  });
  auto send_and_receive = [&](const std::string& frame) {
    uplink->write(bytes(frame));
    const auto got = gateway.receive();
    if (!got || got->first != frame) throw std::runtime_error("frame lost");
    return got->second;
  };
  const int first_port = send_and_receive(FRAMES[0]);

  // The new connection is made on the look-up worker; ticks take it over once it is made.
  auto settle = [&] {
    auto& udp = dynamic_cast<UdpUplink&>(*uplink);
    uplink->tick();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (udp.resolving() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      uplink->tick();
    }
  };
  resolvable = false;
  clock.advance(31);
  settle();
  EXPECT_TRUE(sink.contains("Could not re-create the uplink to " + config.utm +
                            " (name resolution failed); keeping the previous connection"));
  EXPECT_EQ(send_and_receive(FRAMES[1]), first_port);

  resolvable = true;
  clock.advance(31);
  settle();
  EXPECT_NE(send_and_receive(FRAMES[2]), first_port);  // a new socket
}

TEST(UdpUplinkIt, SendingToAClosedPortDoesNotThrow) {
  const int closed_port = [] {
    UdpReceiver gone;
    return gone.port();
  }();
  CaptureSink sink;
  BridgeConfig config;
  config.utm = "udpout:127.0.0.1:" + std::to_string(closed_port);
  auto uplink = make_uplink(config, SystemClock::instance(), &sink);
  // The first datagram brings an ICMP "port unreachable" that the following sends report.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NO_THROW(uplink->write(bytes(FRAMES[0])));
    EXPECT_NO_THROW(uplink->tick());
    usleep(10'000);
  }
}

}  // namespace
}  // namespace orvel::bridge

// The agent program keeps its loop turning and its idea of the vehicle right: a rotated key is
// fetched while telemetry flows on, and a camera that boots before the autopilot does not
// become the vehicle.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mavlink/connection.h"
#include "mavlink/messages.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/testkit/testkit.h"

namespace orvel::e2e {
namespace {

namespace m = orvel::mavlink;
using Stages = std::vector<std::string>;

const Stages DONE = {"received", "accepted", "executed"};

std::string port_text(int port) {
  return std::to_string(port);
}

std::string logs(const testkit::ChildProcess& agent) {
  return "--- agent:\n" + agent.stderr_text();
}

std::string key_body(const testkit::TestSigner& signer, const std::string& id) {
  return to_json(Json::object({{"public_key", signer.public_key_b64()}, {"key_id", id}}));
}

TEST(E2eLoop, RotatedKeyIsFetchedWhileTelemetryFlows) {
  const testkit::TestSigner first_key(1);
  const testkit::TestSigner rotated_key(2);
  KeyServer server(key_body(first_key, "key-1"));
  testkit::MosquittoBroker broker;
  FakePlatform platform(broker.port(), "drone-r");
  const int ap_port = testkit::free_port();
  auto agent = start_agent({{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + port_text(ap_port)},
                            {"EDGE_UTM", "mqtt://127.0.0.1:" + port_text(broker.port())},
                            {"EDGE_DEVICE_ID", "drone-r"},
                            {"EDGE_ALLOW_COMMANDS", "takeoff,land"},
                            {"EDGE_SERVER", "http://127.0.0.1:" + port_text(server.port())}});
  auto sim = start_sim(ap_port, {});
  ASSERT_TRUE(platform.wait_hello(1)) << logs(*agent);
  ASSERT_TRUE(platform.wait_position(1)) << logs(*agent);
  ASSERT_EQ(server.request_lines().size(), 1u);

  // The platform rotates its key and answers the agent's fetch only after a while.
  server.set_body(key_body(rotated_key, "key-2"));
  server.hold(true);
  const std::string takeoff =
      platform.send(rotated_key, "takeoff", Json::object({{"alt_m_agl", 3}}), "key-2");
  ASSERT_TRUE(testkit::wait_until([&] { return server.request_lines().size() == 2; }, WAIT))
      << logs(*agent);
  // A second envelope arrives meanwhile; it waits its turn behind the first.
  const std::string land = platform.send(first_key, "land");

  const size_t before = platform.batch_count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Positions went on being relayed while the fetch was held.
  EXPECT_GE(platform.positions_since(before).size(), 4u) << logs(*agent);
  EXPECT_TRUE(platform.stages(takeoff).empty()) << platform.answers_text();
  EXPECT_TRUE(platform.stages(land).empty()) << platform.answers_text();

  server.hold(false);
  EXPECT_TRUE(testkit::wait_until([&] { return platform.stages(takeoff) == DONE; }, WAIT))
      << platform.answers_text() << logs(*agent);
  // Signed with the key that was replaced: refused, and only after the first was handled.
  EXPECT_EQ(platform.stages(land), Stages{"rejected"}) << platform.answers_text();
  EXPECT_TRUE(agent->wait_for_stderr("Platform command key changed: now key-2", 1.0));
  EXPECT_EQ(server.request_lines().size(), 2u);
}

TEST(E2eLoop, CameraBootingFirstIsNotTheVehicle) {
  const testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  FakePlatform platform(broker.port(), "drone-c");
  const int ap_port = testkit::free_port();
  auto agent = start_agent({{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + port_text(ap_port)},
                            {"EDGE_UTM", "mqtt://127.0.0.1:" + port_text(broker.port())},
                            {"EDGE_DEVICE_ID", "drone-c"},
                            {"EDGE_ALLOW_COMMANDS", "takeoff,land"},
                            {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()}});
  ASSERT_TRUE(agent->wait_for_stderr("Edge bridge", 20)) << logs(*agent);
  {
    // The vehicle's camera announces itself before the flight controller has booted.
    auto camera =
        m::open_link("udpout:127.0.0.1:" + port_text(ap_port), 0, 1, m::MAV_COMP_ID_CAMERA);
    m::Heartbeat hb;
    hb.type = m::MAV_TYPE_CAMERA;
    hb.autopilot = m::MAV_AUTOPILOT_INVALID;
    for (int i = 0; i < 5; ++i) {
      camera->send(hb);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  auto sim = start_sim(ap_port, {.autopilot = "px4"});
  ASSERT_TRUE(platform.wait_hello(1)) << logs(*agent);
  ASSERT_TRUE(platform.wait_position(1)) << logs(*agent);
  EXPECT_EQ(platform.fly(signer, "takeoff", Json::object({{"alt_m_agl", 3}})), DONE)
      << platform.answers_text() << logs(*agent);
  EXPECT_EQ(platform.fly(signer, "land"), DONE) << platform.answers_text() << logs(*agent);
}

}  // namespace
}  // namespace orvel::e2e

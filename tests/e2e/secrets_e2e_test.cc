// No secret of the configuration ever leaves the agent in what it writes: log lines, start-up
// errors, answers, hello messages, telemetry and parameter snapshots. Every setting that can
// hold one gets a distinctive secret, and the agent runs through start-up errors, faults and
// normal work.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_rig.h"
#include "tests/logs/files.h"
#include "tests/testkit/testkit.h"

namespace orvel::e2e {
namespace {

using testkit::ChildProcess;

const std::vector<std::string> SECRETS = {
    "utmUSERq7x", "utmPASSk2v", "mqttPASSz9w", "uploadTOKENr4m", "srvUSERb8n", "srvPASSh3j",
};

std::string port_text(int port) {
  return std::to_string(port);
}

// The secrets found in `text`.
std::vector<std::string> secrets_in(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& s : SECRETS)
    if (text.find(s) != std::string::npos) found.push_back(s);
  return found;
}

// Every setting that may carry a secret; `utm` and `server` fill in the addresses.
std::map<std::string, std::string> secret_env(const std::string& autopilot, const std::string& utm,
                                              const std::string& server) {
  return {{"EDGE_AUTOPILOT", autopilot},
          {"EDGE_UTM", utm},
          {"EDGE_DEVICE_ID", "drone-x"},
          {"EDGE_MQTT_PASSWORD", "mqttPASSz9w"},
          {"EDGE_UPLOAD_TOKEN", "uploadTOKENr4m"},
          {"EDGE_SERVER", server},
          {"EDGE_ALLOW_COMMANDS", "takeoff,land,hold"}};
}

TEST(E2eSecrets, StartUpErrorsShowNoSecret) {
  const std::string ap = "udpin:127.0.0.1:" + port_text(testkit::free_port());
  const std::string server = "https://srvUSERb8n:srvPASSh3j@127.0.0.1:1";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> cases = {
      {"mistyped scheme", secret_env(ap, "mqqt://utmUSERq7x:utmPASSk2v@127.0.0.1:1883", server)},
      {"user information in a UDP endpoint",
       secret_env(ap, "udpout:utmUSERq7x:utmPASSk2v@127.0.0.1:14550", server)},
      {"bad device id", secret_env(ap, "mqtt://utmUSERq7x:utmPASSk2v@127.0.0.1:1883", server)},
      {"bad port", secret_env(ap, "mqtt://utmUSERq7x:utmPASSk2v@127.0.0.1:99999", server)},
      {"user information in the autopilot endpoint",
       secret_env("udpin:utmUSERq7x:utmPASSk2v@127.0.0.1:14540", "udpout:127.0.0.1:14550", server)},
  };
  cases[2].env["EDGE_DEVICE_ID"] = "bad id";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = start_agent(c.env);
    const auto status = agent->wait(20);
    ASSERT_TRUE(status.has_value()) << agent->stderr_text();
    EXPECT_NE(*status, 0) << agent->stderr_text();
    EXPECT_FALSE(agent->stderr_text().empty());
    EXPECT_EQ(secrets_in(agent->stderr_text()), std::vector<std::string>{}) << agent->stderr_text();
  }
}

TEST(E2eSecrets, FaultsAndNormalWorkShowNoSecret) {
  const testkit::TestSigner platform_key(1);
  const testkit::TestSigner stranger(2);
  KeyServer key_server(
      to_json(Json::object({{"public_key", platform_key.public_key_b64()}, {"key_id", "key-1"}})));
  testkit::MosquittoBroker broker;
  FakePlatform platform(broker.port(), "drone-x");
  testkit::TestMqttClient everything(broker.port(), "listener");
  everything.subscribe("#", 1);

  // Faults first: a broker that does not answer and a platform whose key cannot be fetched
  // (plain http to a remote host, then a closed port).
  std::string written;
  for (const std::string& server :
       {std::string("http://srvUSERb8n:srvPASSh3j@orvel.example.com"),
        "https://srvUSERb8n:srvPASSh3j@127.0.0.1:" + port_text(testkit::free_port())}) {
    const int ap_port = testkit::free_port();
    auto agent = start_agent(secret_env(
        "udpin:127.0.0.1:" + port_text(ap_port),
        "mqtt://utmUSERq7x:utmPASSk2v@127.0.0.1:" + port_text(testkit::free_port()), server));
    ASSERT_TRUE(agent->wait_for_stderr("Could not fetch the command key", 20))
        << agent->stderr_text();
    ASSERT_TRUE(agent->wait_for_stderr("MQTT refused", 20)) << agent->stderr_text();
    agent->stop();
    written += agent->stderr_text();
  }
  EXPECT_NE(written.find("***@orvel.example.com"), std::string::npos) << written;

  // Normal work: the key fetched from the platform, telemetry, hello, parameters, a flight, a
  // refused command, a log listing and a log fetch uploaded with the token.
  logs::testing::TempDir work;
  logs::testing::write_file(work / "logs" / "flight.ulg", "ULog and then some bytes", 1.7e9);
  const int ap_port = testkit::free_port();
  auto env = secret_env("udpin:127.0.0.1:" + port_text(ap_port),
                        "mqtt://utmUSERq7x:utmPASSk2v@127.0.0.1:" + port_text(broker.port()),
                        "http://srvUSERb8n:srvPASSh3j@127.0.0.1:" + port_text(key_server.port()));
  env["EDGE_SHARE_LOGS"] = "on";
  env["EDGE_LOGS_DIR"] = (work / "logs").string();
  env["EDGE_LOGS_STATE"] = (work / "sent.json").string();
  env["TMPDIR"] = work.path().string();
  auto agent = start_agent(env);
  auto sim = start_sim(ap_port, {});
  ASSERT_TRUE(platform.wait_hello(1)) << agent->stderr_text();
  ASSERT_TRUE(platform.wait_position(1)) << agent->stderr_text();
  EXPECT_EQ(platform.fly(platform_key, "takeoff", Json::object({{"alt_m_agl", 3}})),
            (std::vector<std::string>{"received", "accepted", "executed"}))
      << platform.answers_text() << agent->stderr_text();
  EXPECT_EQ(platform.fly(stranger, "land"), std::vector<std::string>{"rejected"});
  const std::string listing = platform.send(platform_key, "logs.list");
  const std::string fetch =
      platform.send(platform_key, "logs.fetch", Json::object({{"entry", "dir:flight.ulg"}}));
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        return !platform.answers("logs", listing).empty() &&
               platform.answers("logs", fetch).size() >= 2;
      },
      WAIT))
      << platform.answers_text() << agent->stderr_text();
  ASSERT_TRUE(testkit::wait_until([&] { return !platform.snapshots().empty(); }, WAIT))
      << agent->stderr_text();
  EXPECT_TRUE(testkit::wait_until([&] { return key_server.request_lines().size() >= 1; }, WAIT));
  agent->stop();
  sim->stop();

  written += agent->stderr_text();
  for (const auto& msg : everything.messages()) written += msg.topic + "\n" + msg.payload + "\n";
  for (const Json& snapshot : platform.snapshots()) written += to_json(snapshot);
  EXPECT_FALSE(everything.messages().empty());
  EXPECT_EQ(secrets_in(written), std::vector<std::string>{}) << agent->stderr_text();
}

}  // namespace
}  // namespace orvel::e2e

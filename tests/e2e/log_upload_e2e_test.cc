// Automatic log upload with the real agent program: the simulator flies and lands, new logs of
// the log folder reach a local stand-in of the platform's log endpoint, and a restarted agent
// sends none of them again.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/e2e/e2e_rig.h"
#include "tests/logs/files.h"
#include "tests/logs/log_platform.h"
#include "tests/testkit/testkit.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using logs::testing::LogPlatform;
using logs::testing::Request;
using logs::testing::TempDir;
using logs::testing::write_file;

const std::vector<std::string> DONE = {"received", "accepted", "executed"};

std::string announced(const Request& r) {
  if (!r.body) return "<no body>";
  const auto at = r.body->find("filename=\"");
  if (at == std::string::npos) return "<no file name>";
  return r.body->substr(at + 10, r.body->find('"', at + 10) - at - 10);
}

std::vector<std::string> announced_names(const LogPlatform& web) {
  std::vector<std::string> out;
  for (const auto& r : web.requests()) out.push_back(announced(r));
  return out;
}

double wall_now() {
  return static_cast<double>(std::time(nullptr));
}

TEST(E2eLogs, NewLogsAreSentAfterStartAndLandingAndNeverTwice) {
  TempDir dir;
  const fs::path folder = dir / "logs";
  fs::create_directories(dir / "web");
  LogPlatform web(dir / "web");
  write_file(folder / "before.ulg", std::string(10000, 'b'), wall_now() - 3600);

  const testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  FakePlatform platform(broker.port(), "drone-logs");
  const int ap_port = testkit::free_port();
  const std::map<std::string, std::string> env = {
      {"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
      {"EDGE_UTM", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
      {"EDGE_DEVICE_ID", "drone-logs"},
      {"EDGE_ALLOW_COMMANDS", "takeoff,land"},
      {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()},
      {"EDGE_SERVER", web.plain()},
      {"EDGE_UPLOAD_TOKEN", "tok-9"},
      {"EDGE_LOGS_DIR", folder.string()},
      {"EDGE_LOGS_STATE", (dir / "sent.json").string()}};
  auto agent = start_agent(env);
  auto sim = start_sim(ap_port, {});
  const auto logs = [&] { return "--- agent:\n" + agent->stderr_text(); };

  // 20 s after start: the log already in the folder.
  ASSERT_TRUE(agent->wait_for_stderr(
      "Flight logs from " + folder.string() + " are sent to Orvel after each landing", 10))
      << logs();
  ASSERT_TRUE(web.wait_requests(1, 40)) << logs();
  const Request first = web.requests()[0];
  EXPECT_EQ(announced(first), "before.ulg");
  EXPECT_EQ(first.header("Authorization"), std::vector<std::string>{"Edge drone-logs:tok-9"});
  EXPECT_EQ(first.length, 10000u + 10 + 176);
  EXPECT_TRUE(agent->wait_for_stderr("Log before.ulg sent to Orvel (0.0 MB)", 5)) << logs();

  // A flight writes a log; the landing sends it.
  ASSERT_TRUE(platform.wait_hello(1)) << logs();
  ASSERT_EQ(platform.fly(signer, "takeoff", Json::object({{"alt_m_agl", 3}})), DONE)
      << platform.answers_text() << logs();
  write_file(folder / "flight.ulg", std::string(20000, 'f'), wall_now() - 60);
  ASSERT_EQ(platform.fly(signer, "land"), DONE) << platform.answers_text() << logs();
  ASSERT_TRUE(web.wait_requests(2, 45)) << logs();
  EXPECT_EQ(announced_names(web), (std::vector<std::string>{"before.ulg", "flight.ulg"}));

  // A restarted agent remembers both and sends only what is new.
  ASSERT_TRUE(agent->stop().has_value()) << logs();
  write_file(folder / "after.tlog", std::string(30000, 'a'), wall_now() - 30);
  agent = start_agent(env);
  ASSERT_TRUE(web.wait_requests(3, 40)) << logs();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // nothing else comes from that run
  EXPECT_EQ(announced_names(web),
            (std::vector<std::string>{"before.ulg", "flight.ulg", "after.tlog"}));
  EXPECT_EQ(parse_json_or_throw(testkit::read_file((dir / "sent.json").string())).size(), 3u);
  EXPECT_FALSE(agent->wait(0.0)) << logs();
}

}  // namespace
}  // namespace orvel::e2e

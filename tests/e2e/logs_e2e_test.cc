// Flight logs on request, end to end: the agent program with the simulator as its autopilot on
// a lossy link, a real broker, and a local stand-in for the platform's log endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/logs/files.h"
#include "tests/logs/log_platform.h"
#include "tests/testkit/testkit.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using logs::testing::LogPlatform;
using logs::testing::TempDir;

constexpr uint32_t FC_LOG_SIZE = 300'000;  // about 3,300 pieces

// The last answer of `type` to `id`, once its stage is one of `final_stages`.
std::optional<Json> wait_final(const FakePlatform& platform, const std::string& id,
                               const std::vector<std::string>& final_stages,
                               std::chrono::seconds timeout = WAIT) {
  std::optional<Json> found;
  testkit::wait_until(
      [&] {
        for (const Json& a : platform.answers("logs", id))
          for (const auto& s : final_stages)
            if (a.at("stage").as_string() == s) found = a;
        return found.has_value();
      },
      timeout);
  return found;
}

// The upload that carries request `id`, with its body.
std::optional<logs::testing::Request> upload_of(const LogPlatform& server, const std::string& id) {
  std::optional<logs::testing::Request> found;
  testkit::wait_until(
      [&] {
        for (const auto& r : server.requests()) {
          const auto ids = r.header("X-Orvel-Request");
          if (!ids.empty() && ids[0] == id) found = r;
        }
        return found.has_value();
      },
      std::chrono::seconds(60));
  return found;
}

TEST(E2eLogs, ListsAndFetchesFolderAndFlightControllerLogsOverALossyLink) {
  const std::string device = "drone-logs";
  const testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  TempDir work;
  fs::create_directories(work / "platform");
  fs::create_directories(work / "tmp");
  LogPlatform server(work / "platform");
  logs::testing::write_file(work / "logs" / "flight.ulg", "ULog and then some bytes", 1.7e9);
  logs::testing::write_file(work / "logs" / "notes.txt", "not a log", 1.7e9);
  FakePlatform platform(broker.port(), device);
  const int ap_port = testkit::free_port();
  auto agent = start_agent({{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                            {"EDGE_UTM", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                            {"EDGE_DEVICE_ID", device},
                            {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()},
                            {"EDGE_SERVER", server.plain()},
                            {"EDGE_UPLOAD_TOKEN", "tok-1"},
                            {"EDGE_LOGS_DIR", (work / "logs").string()},
                            {"EDGE_LOGS_SINCE", "4000000000"},  // no automatic uploads here
                            {"EDGE_LOGS_STATE", (work / "sent.json").string()},
                            {"EDGE_SHARE_LOGS", "on"},
                            {"TMPDIR", (work / "tmp").string()}});
  auto sim = start_sim(ap_port, {.params = 10,
                                 .loss = 0.05,
                                 .seed = 3,
                                 .extra = {"--log-size", std::to_string(FC_LOG_SIZE)}});
  auto logs_text = [&] {
    return platform.answers_text() + "--- agent:\n" + agent->stderr_text() + "--- sim:\n" +
           sim->stderr_text();
  };
  ASSERT_TRUE(platform.wait_hello(1)) << logs_text();
  EXPECT_EQ(platform.hellos().back().at("logs"), Json(true));
  EXPECT_TRUE(agent->wait_for_stderr(
      "Logs on this drone can be listed and fetched from Orvel (share-logs on)", 1));

  // The listing: the folder's log and the flight controller's three logs. A LOG_ENTRY may be
  // lost on this link, so the platform lists again until log 1 is there.
  Json listed;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto found = wait_final(platform, platform.send(signer, "logs.list"), {"listed"});
    ASSERT_TRUE(found) << logs_text();
    listed = *found;
    if (to_json(listed).find(R"("entry": "fc:1")") != std::string::npos) break;
  }
  EXPECT_EQ(listed.at("flight_controller"), Json(true));
  EXPECT_EQ(listed.at("sysid"), Json(1));
  std::map<std::string, int64_t> sizes;
  for (const Json& e : listed.at("logs").as_array())
    sizes[e.at("entry").as_string()] = e.at("size_bytes").as_int();
  EXPECT_EQ(sizes["dir:flight.ulg"], 24);
  EXPECT_EQ(sizes["fc:1"], FC_LOG_SIZE);
  EXPECT_FALSE(sizes.contains("dir:notes.txt"));

  // A folder file, and an escape that is refused.
  const std::string outside =
      platform.send(signer, "logs.fetch", Json::object({{"entry", "dir:../sent.json"}}));
  const auto refused = wait_final(platform, outside, {"failed"});
  ASSERT_TRUE(refused) << logs_text();
  EXPECT_EQ(refused->at("detail").as_string(), "This log is not in the shared folder.");
  const std::string folder_fetch =
      platform.send(signer, "logs.fetch", Json::object({{"entry", "dir:flight.ulg"}}));
  const auto folder_upload = upload_of(server, folder_fetch);
  ASSERT_TRUE(folder_upload) << logs_text();
  ASSERT_TRUE(folder_upload->body);
  EXPECT_NE(folder_upload->body->find("filename=\"flight.ulg\""), std::string::npos);
  EXPECT_NE(folder_upload->body->find("ULog and then some bytes"), std::string::npos);
  EXPECT_EQ(folder_upload->header("Authorization"),
            std::vector<std::string>{"Edge " + device + ":tok-1"});

  // A flight-controller log, byte for byte, through 5 % loss both ways.
  ASSERT_TRUE(
      testkit::wait_until([&] { return !platform.answers("logs", folder_fetch).empty(); }, WAIT));
  std::string fc_fetch;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The folder upload may still be finishing: "busy" says to ask again.
    fc_fetch = platform.send(signer, "logs.fetch", Json::object({{"entry", "fc:1"}}));
    const auto first = wait_final(platform, fc_fetch, {"downloading", "failed"});
    ASSERT_TRUE(first) << logs_text();
    if (first->at("stage").as_string() == "downloading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto fc_upload = upload_of(server, fc_fetch);
  ASSERT_TRUE(fc_upload) << logs_text();
  ASSERT_TRUE(fc_upload->body);
  const auto stored = sim::make_logs(1, FC_LOG_SIZE)[0].data;
  EXPECT_NE(fc_upload->body->find("filename=\"log_1.bin\""), std::string::npos);
  EXPECT_NE(fc_upload->body->find(std::string(stored.begin(), stored.end())), std::string::npos)
      << "the uploaded log differs from the simulator's";
  std::vector<std::string> stages;
  for (const Json& a : platform.answers("logs", fc_fetch))
    stages.push_back(a.at("stage").as_string());
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "downloading");
  EXPECT_EQ(stages.back(), "uploading");
  EXPECT_TRUE(agent->wait_for_stderr("Log 1 downloaded (0.3 MB in", 5)) << logs_text();
  // The temporary file is gone once the upload ended.
  EXPECT_TRUE(testkit::wait_until([&] { return fs::is_empty(work / "tmp"); }, WAIT));
  EXPECT_FALSE(agent->wait(0.0)) << logs_text();
}

}  // namespace
}  // namespace orvel::e2e

// The agent program end to end: a fake autopilot on UDP, the uplink over UDP or a real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <string>

#include "mavlink/connection.h"
#include "mavlink/frame.h"
#include "mavlink/messages.h"
#include "params/param_reader.h"
#include "support/json.h"
#include "tests/commands/signing.h"
#include "tests/testkit/mosquitto.h"
#include "tests/testkit/process.h"
#include "tests/testkit/testkit.h"

namespace orvel {
namespace {

namespace m = orvel::mavlink;
using testkit::ChildProcess;

std::string agent_path() {
  return testkit::binary_dir() + "/bridge/orvel-edge-bridge";
}

ChildProcess start_agent(std::map<std::string, std::string> env) {
  return ChildProcess({agent_path()}, std::move(env));
}

// Settings for an agent on a fake autopilot's UDP port and the test broker, as device "drone-7";
// `extra` adds settings.
std::map<std::string, std::string> mqtt_env(int ap_port, int broker_port,
                                            std::map<std::string, std::string> extra = {}) {
  // map::insert skips keys that are already present, so a setting given in `extra` under one of
  // these names wins over the default here.
  extra.insert({{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                {"EDGE_UTM", "mqtt://127.0.0.1:" + std::to_string(broker_port)},
                {"EDGE_DEVICE_ID", "drone-7"}});
  return extra;
}

// The fake autopilot (system 1, component 1), sending to the agent's port.
std::unique_ptr<m::Link> fake_autopilot(int ap_port) {
  return m::open_link("udpout:127.0.0.1:" + std::to_string(ap_port), 0, 1, 1);
}

// custom_mode stays 0 unless beat_until overrides it each beat.
m::Heartbeat quad_heartbeat() {
  m::Heartbeat hb;
  hb.type = m::MAV_TYPE_QUADROTOR;
  hb.autopilot = m::MAV_AUTOPILOT_PX4;
  hb.base_mode = m::MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
  return hb;
}

// Sends a heartbeat every 0.2 s from `autopilot` until `until` is true or time runs out.
// `custom_mode`, when given, is read at every beat, so the fake can change its flight mode.
template <class Pred>
bool beat_until(m::Link& autopilot, double timeout_s, Pred until,
                const uint32_t* custom_mode = nullptr) {
  // The loop has no sleep of its own. The pace between beats comes from the waits inside `until`,
  // such as recv(0.2). Each round sends a beat before checking, so the agent sees a vehicle before
  // anything is asked of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    m::Heartbeat hb = quad_heartbeat();
    if (custom_mode) hb.custom_mode = *custom_mode;
    autopilot.send(hb);
    if (until()) return true;
  }
  return false;
}

TEST(Agent, RelaysOverUdpAndAsksForStreams) {
  // One port for the autopilot side and one for the platform side, each a separate UDP endpoint.
  const int ap_port = testkit::free_port();
  const int up_port = testkit::free_port();
  auto agent = start_agent({{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                            {"EDGE_UTM", "udpout:127.0.0.1:" + std::to_string(up_port)}});
  auto platform = m::open_link("udpin:127.0.0.1:" + std::to_string(up_port), 0, 250, 1);
  // The fake autopilot: system 1, component 1.
  auto autopilot = fake_autopilot(ap_port);

  std::optional<m::Message> relayed;
  int stream_requests = 0;
  ASSERT_TRUE(beat_until(*autopilot, 10.0, [&] {
    // A timeout of 0 drains whatever frames are already queued without blocking.
    while (auto msg = autopilot->recv(0.0)) {
      if (auto cmd = msg->as<m::CommandLong>();
          cmd && cmd->command == m::MAV_CMD_SET_MESSAGE_INTERVAL && cmd->target_system == 1) {
        EXPECT_EQ(msg->sysid, 245);
        EXPECT_EQ(msg->compid, m::MAV_COMP_ID_ONBOARD_COMPUTER);
        ++stream_requests;
      }
    }
    // Once a frame is relayed, reading stops so the first one is kept. Until then, the 0.2 s wait
    // paces the heartbeats.
    if (!relayed) relayed = platform->recv(0.2);
    return relayed && stream_requests >= 5;
  })) << agent.stderr_text();
  ASSERT_EQ(relayed->type, "HEARTBEAT");
  EXPECT_EQ(relayed->sysid, 1);   // the autopilot's own frame, not re-encoded
  // The predicate stops at five or more; equality then requires that no sixth request came within
  // the same drain.
  EXPECT_EQ(stream_requests, 5);  // at most once per 10 s
  // The startup line names both endpoints joined by the U+2192 arrow.
  EXPECT_TRUE(agent.stderr_text().find(
                  " INFO orvel_edge.bridge Edge bridge udpin:127.0.0.1:" + std::to_string(ap_port) +
                  " \u2192 udpout:127.0.0.1:" + std::to_string(up_port)) != std::string::npos)
      << agent.stderr_text();
  // wait(0.0) returns no status while the process is still alive, which the optional reads as
  // false.
  EXPECT_FALSE(agent.wait(0.0)) << "the agent stopped";
}

TEST(Agent, RelaysInMqttBatches) {
  testkit::MosquittoBroker broker;
  testkit::TestMqttClient platform(broker.port());
  // The subscription is made before the agent starts, so no early batch can be missed.
  platform.subscribe("utm/mavlink/drone-7", 0);
  const int ap_port = testkit::free_port();
  auto agent = start_agent(mqtt_env(ap_port, broker.port()));
  // Heartbeats start only after the agent reports its broker connection, so the first batch has
  // somewhere to go.
  ASSERT_TRUE(agent.wait_for_stderr("MQTT connected", 15.0)) << agent.stderr_text();
  auto autopilot = fake_autopilot(ap_port);
  ASSERT_TRUE(beat_until(*autopilot, 10.0, [&] {
    // Discards the agent's frames to the autopilot; the 0.2 s wait paces the beats.
    autopilot->recv(0.2);
    return !platform.messages().empty();
  })) << agent.stderr_text();
  const auto batch = platform.messages().front();
  // A batch is whole frames back to back: it parses into heartbeats only.
  m::Parser parser;
  // The parser gets the whole payload at once; next() yields each complete frame in turn.
  parser.push({reinterpret_cast<const uint8_t*>(batch.payload.data()), batch.payload.size()});
  int frames = 0;
  while (auto msg = parser.next()) {
    EXPECT_EQ(msg->type, "HEARTBEAT");
    ++frames;
  }
  EXPECT_GE(frames, 1);
  EXPECT_EQ(batch.qos, 0);
  EXPECT_FALSE(batch.retained);
}

// A fake PX4 that serves 20 parameters, but loses index 7 from the full list; it answers the
// re-read of that index.
TEST(Agent, PublishesACompleteParameterSnapshotDespiteALostValue) {
  testkit::MosquittoBroker broker;
  testkit::TestMqttClient platform(broker.port());
  platform.subscribe("utm/params/drone-7", 1);
  const int ap_port = testkit::free_port();
  auto agent = start_agent(mqtt_env(ap_port, broker.port()));
  ASSERT_TRUE(agent.wait_for_stderr("MQTT connected", 15.0)) << agent.stderr_text();
  auto autopilot = fake_autopilot(ap_port);
  constexpr uint16_t COUNT = 20, LOST = 7;
  auto send_param = [&](uint16_t index) {
    m::ParamValue pv;
    const std::string name = "PARAM_" + std::to_string(index);
    std::copy(name.begin(), name.end(), pv.param_id.begin());
    // Value index × 0.5, so the lost PARAM_7 must come back as 3.5.
    pv.param_value = static_cast<float>(index) * 0.5f;
    pv.param_type = m::MAV_PARAM_TYPE_REAL32;
    pv.param_index = index;
    pv.param_count = COUNT;
    autopilot->send(pv);
  };
  int rereads = 0;
  ASSERT_TRUE(beat_until(*autopilot, 20.0, [&] {
    while (auto msg = autopilot->recv(0.05)) {
      // The full list skips LOST, so the agent is told 20 values exist but receives 19.
      if (msg->as<m::ParamRequestList>()) {
        for (uint16_t i = 0; i < COUNT; ++i)
          if (i != LOST) send_param(i);
      } else if (auto rr = msg->as<m::ParamRequestRead>()) {
        ++rereads;
        // In MAVLink an index of -1 means a read by name; only reads by index are answered here.
        if (rr->param_index >= 0) send_param(static_cast<uint16_t>(rr->param_index));
      }
    }
    // Stops at the first message on the parameter topic, which is the snapshot.
    return !platform.messages_on("utm/params/drone-7").empty();
  })) << agent.stderr_text();
  // Exactly one re-read: the agent asks only for the one missing index, and only once.
  EXPECT_EQ(rereads, 1);
  const auto snapshot =
      params::decode_snapshot(platform.messages_on("utm/params/drone-7")[0].payload);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->at("type").as_string(), "params");
  EXPECT_EQ(snapshot->at("sysid").as_int(), 1);
  EXPECT_EQ(snapshot->at("autopilot").as_string(), "px4");
  EXPECT_TRUE(snapshot->at("complete").as_bool());
  // 20 entries means the lost index was filled in by the re-read.
  ASSERT_EQ(snapshot->at("params").size(), COUNT);
  EXPECT_EQ(snapshot->at("params").at("PARAM_7").as_double(), 3.5);
  EXPECT_TRUE(agent.wait_for_stderr("Published 20 parameters (px4, complete=True)", 1.0))
      << agent.stderr_text();
}

// A signed "land" from the platform reaches a fake PX4 as MAV_CMD_NAV_LAND; the fake
// acknowledges it and switches to AUTO.LAND, and the platform hears every stage in order.
TEST(Agent, FliesASignedCommandEndToEnd) {
  testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  testkit::TestMqttClient platform(broker.port());
  platform.subscribe("utm/cmdack/drone-7", 1);
  const int ap_port = testkit::free_port();
  // Only "land" is allowed, and commands must verify against this signer's key.
  auto agent = start_agent(mqtt_env(
      ap_port, broker.port(),
      {{"EDGE_ALLOW_COMMANDS", "land"}, {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()}}));
  ASSERT_TRUE(agent.wait_for_stderr("MQTT connected", 15.0)) << agent.stderr_text();
  auto autopilot = fake_autopilot(ap_port);

  // PX4 packs the main mode into bits 16–23 and the sub mode into bits 24–31: (3<<24)|(4<<16) =
  // 0x03040000, and LAND gives 0x06040000.
  constexpr uint32_t PX4_AUTO_LOITER = (3u << 24) | (4u << 16);
  constexpr uint32_t PX4_AUTO_LAND = (6u << 24) | (4u << 16);
  // beat_until reads this at every beat, so assigning it inside the predicate changes the next
  // heartbeat.
  uint32_t custom_mode = PX4_AUTO_LOITER;
  // The hello tells that the agent knows the vehicle.
  ASSERT_TRUE(beat_until(
      *autopilot, 10.0,
      [&] {
        autopilot->recv(0.1);
        // The first message on the answer topic is the agent's hello.
        return !platform.messages_on("utm/cmdack/drone-7").empty();
      },
      &custom_mode))
      << agent.stderr_text();

  // iat comes from the wall clock so the command is inside its 30 s window when the agent checks
  // it.
  const auto iat = static_cast<int64_t>(std::time(nullptr));
  const Json body = testkit::command_body("land", "edge_bridge:drone-7", "n-1", iat);
  platform.publish("utm/cmd/drone-7", to_json(signer.envelope(body)), 1);

  int lands = 0;
  // Keeps only "ack" answers, which leaves out the hello.
  auto stages = [&] {
    std::vector<std::string> out;
    for (const auto& msg : platform.messages_on("utm/cmdack/drone-7")) {
      const auto answer = parse_json(msg.payload);
      if (answer && answer->at("type").as_string() == "ack")
        out.push_back(answer->at("stage").as_string());
    }
    return out;
  };
  ASSERT_TRUE(beat_until(
      *autopilot, 15.0,
      [&] {
        while (auto msg = autopilot->recv(0.05)) {
          // The fake accepts the land command and switches to AUTO.LAND, so the following
          // heartbeats show the landing.
          if (auto cmd = msg->as<m::CommandLong>(); cmd && cmd->command == m::MAV_CMD_NAV_LAND) {
            ++lands;
            EXPECT_EQ(cmd->target_system, 1);
            m::CommandAck ack;
            ack.command = cmd->command;
            ack.result = m::MAV_RESULT_ACCEPTED;
            autopilot->send(ack);
            custom_mode = PX4_AUTO_LAND;
          }
        }
        return stages().size() >= 3;
      },
      &custom_mode))
      << agent.stderr_text();
  EXPECT_EQ(stages(), (std::vector<std::string>{"received", "accepted", "executed"}));
  // Exactly one NAV_LAND: the agent sent the command once and did not resend it.
  EXPECT_EQ(lands, 1);
  // Answers are in the default JSON form, members in their fixed order.
  const std::string first = platform.messages_on("utm/cmdack/drone-7")[1].payload;
  // rfind with position 0 can only match at 0, so this is a starts-with check.
  EXPECT_EQ(first.rfind(R"({"v": 1, "type": "ack", "id": "r-n-1", "sysid": 1, "stage": )", 0), 0u)
      << first;
  EXPECT_TRUE(agent.wait_for_stderr("Command r-n-1: land", 1.0)) << agent.stderr_text();
}

// Hostile payloads on the command topic are answered or dropped; the agent neither stops nor
// stalls, telemetry keeps flowing, and a good command afterwards is still carried out.
TEST(Agent, HostileEnvelopesNeverStopTheAgent) {
  testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  testkit::TestMqttClient platform(broker.port());
  platform.subscribe("utm/cmdack/drone-7", 1);
  platform.subscribe("utm/mavlink/drone-7", 0);
  const int ap_port = testkit::free_port();
  auto agent = start_agent(mqtt_env(
      ap_port, broker.port(),
      {{"EDGE_ALLOW_COMMANDS", "land"}, {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()}}));
  ASSERT_TRUE(agent.wait_for_stderr("MQTT connected", 15.0)) << agent.stderr_text();
  auto autopilot = fake_autopilot(ap_port);
  ASSERT_TRUE(beat_until(*autopilot, 10.0, [&] {
    autopilot->recv(0.1);
    return !platform.messages_on("utm/cmdack/drone-7").empty();  // the hello
  })) << agent.stderr_text();

  const auto iat = static_cast<int64_t>(std::time(nullptr));
  // Every field has the wrong JSON type.
  Json wrong_types = Json::object({{"v", "1"},
                                   {"kind", 5},
                                   {"id", Json::array({1})},
                                   {"vehicle_key", nullptr},
                                   {"iat", "now"},
                                   {"exp", true},
                                   {"nonce", Json::object()}});
  Json bad_sig_body = testkit::command_body("land", "edge_bridge:drone-7", "n-bad", iat);
  // Eight payloads: not JSON, a 1<<20 = 1048576-byte blob, 100000-deep nested arrays, a non-object
  // body, a top-level array, a body of wrong types signed over "x", and two bodies with unusable
  // signatures.
  const std::string hostile[] = {
      "not json",
      std::string(1 << 20, 'x'),
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"body": 5, "sig": "AAAA"})",
      "[1, 2, 3]",
      to_json(Json::object({{"body", wrong_types}, {"sig", signer.sign_b64("x")}})),
      to_json(Json::object({{"body", bad_sig_body}, {"sig", "!!not base64!!"}})),
      to_json(Json::object({{"body", bad_sig_body}, {"sig", 5}})),
  };
  // Answers counted before the burst, so the hello is left out of acks().
  const size_t answers_before = platform.messages_on("utm/cmdack/drone-7").size();
  for (const auto& payload : hostile) platform.publish("utm/cmd/drone-7", payload, 1);
  const Json good = testkit::command_body("land", "edge_bridge:drone-7", "n-good", iat);
  platform.publish("utm/cmd/drone-7", to_json(signer.envelope(good)), 1);

  auto acks = [&] {
    std::vector<Json> out;
    const auto all = platform.messages_on("utm/cmdack/drone-7");
    // Only answers that came after the burst are examined.
    for (size_t i = answers_before; i < all.size(); ++i) {
      auto a = parse_json(all[i].payload);
      if (a && a->at("type").as_string() == "ack") out.push_back(*a);
    }
    return out;
  };
  bool got_good = false;
  // Waits only for the good command's "received" stage; it shows that every payload before it has
  // been handled or dropped.
  ASSERT_TRUE(beat_until(*autopilot, 15.0, [&] {
    autopilot->recv(0.1);
    for (const auto& a : acks())
      if (a.at("id") == Json("r-n-good") && a.at("stage").as_string() == "received")
        got_good = true;
    return got_good;
  })) << agent.stderr_text();

  // Only the three with a readable body are answered: as refusals, and the good one is not.
  std::vector<std::string> codes;
  for (const auto& a : acks())
    if (a.at("stage").as_string() == "rejected") codes.push_back(a.at("code").as_string());
  // Exactly three refusals; the other hostile payloads must get no answer at all.
  EXPECT_EQ(codes.size(), 3u);
  for (const auto& c : codes) EXPECT_TRUE(c == "bad_envelope" || c == "bad_signature") << c;

  // Telemetry still flows after the burst.
  const size_t batches = platform.messages_on("utm/mavlink/drone-7").size();
  ASSERT_TRUE(beat_until(*autopilot, 5.0, [&] {
    autopilot->recv(0.1);
    return platform.messages_on("utm/mavlink/drone-7").size() > batches;
  }));
  EXPECT_FALSE(agent.wait(0.0)) << agent.stderr_text();
}

TEST(Agent, StartUpErrorsEndTheProcess) {
  // Environment, expected exit status, and the expected stderr text.
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {{{"EDGE_ALLOW_COMMANDS", "land,Fly"}},
       1,
       "Unknown command(s) in EDGE_ALLOW_COMMANDS: ['Fly']. Known: land, return_home, hold, "
       "takeoff, goto, velocity\n"},
      {{{"EDGE_UTM", "mqtt://127.0.0.1:1883"}, {"EDGE_DEVICE_ID", "a b"}},
       1,
       "EDGE_DEVICE_ID (or EDGE_MQTT_USERNAME) must be 1-64 of A-Z a-z 0-9 _ -\n"},
      {{{"EDGE_BAUD", "fast"}}, 2, "'fast'"},
      {{{"EDGE_AUTOPILOT", "udpin:127.0.0.1:notaport"}}, 2, "notaport"},
  };
  for (const auto& c : cases) {
    // Each case runs a fresh agent that must exit on its own within 10 s.
    auto agent = start_agent(c.env);
    const auto status = agent.wait(10.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    const std::string err = agent.stderr_text();
    // Status 1 cases must match the whole stderr text; status 2 cases only need it to contain the
    // message.
    if (c.status == 1)
      EXPECT_EQ(err, c.message);
    else
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Counts the lines of `text` that contain `what`.
int count_lines(const std::string& text, const std::string& what) {
  int n = 0;
  // Each search resumes one character after the last match, so every occurrence counts: two on one
  // line count 2, and "aa" in "aaa" counts 2.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// SIGTERM and SIGINT end the agent at once with status 0 and one line saying so; SIGPIPE does
// not end it.
TEST(Agent, StopsAtOnceOnSigtermAndSigint) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const int ap_port = testkit::free_port();
    const int up_port = testkit::free_port();
    auto agent = start_agent({{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                              {"EDGE_UTM", "udpout:127.0.0.1:" + std::to_string(up_port)}});
    // Waits for the startup line so the signals reach a running agent, not one still starting up.
    ASSERT_TRUE(agent.wait_for_stderr("Edge bridge", 10.0)) << agent.stderr_text();
    agent.signal(SIGPIPE);
    // Still running 0.3 s after SIGPIPE.
    EXPECT_FALSE(agent.wait(0.3).has_value()) << agent.stderr_text();

    // Timing starts just before the signal is sent.
    const auto t0 = std::chrono::steady_clock::now();
    agent.signal(sig);
    const auto status = agent.wait(2.0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 2.0);
    const std::string line = sig == SIGTERM ? "Stopped by SIGTERM" : "Stopped by SIGINT";
    // One "Stopped by" line in total, and it names the signal that was sent.
    EXPECT_EQ(count_lines(agent.stderr_text(), "Stopped by"), 1) << agent.stderr_text();
    EXPECT_EQ(count_lines(agent.stderr_text(), line), 1) << agent.stderr_text();
  }
}

// With MQTT and a command in flight: the platform learns that the command will not finish, and
// the agent says goodbye to the broker (DISCONNECT) instead of dropping the connection.
TEST(Agent, SigtermAnswersARunningCommandAndDisconnectsCleanly) {
  testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  testkit::TestMqttClient platform(broker.port());
  platform.subscribe("utm/cmdack/drone-7", 1);
  const int ap_port = testkit::free_port();
  auto agent = start_agent(mqtt_env(
      ap_port, broker.port(),
      {{"EDGE_ALLOW_COMMANDS", "land"}, {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()}}));
  ASSERT_TRUE(agent.wait_for_stderr("MQTT connected", 15.0)) << agent.stderr_text();
  auto autopilot = fake_autopilot(ap_port);
  ASSERT_TRUE(beat_until(*autopilot, 10.0, [&] {
    autopilot->recv(0.1);
    // The hello shows the agent knows the vehicle.
    return !platform.messages_on("utm/cmdack/drone-7").empty();
  })) << agent.stderr_text();

  const auto iat = static_cast<int64_t>(std::time(nullptr));
  const Json body = testkit::command_body("land", "edge_bridge:drone-7", "n-stop", iat);
  platform.publish("utm/cmd/drone-7", to_json(signer.envelope(body)), 1);
  auto answers = [&] {
    std::vector<Json> out;
    for (const auto& msg : platform.messages_on("utm/cmdack/drone-7")) {
      const auto answer = parse_json(msg.payload);
      if (answer && answer->at("type").as_string() == "ack") out.push_back(*answer);
    }
    return out;
  };
  // The autopilot never acknowledges: the command is still running when the stop comes.
  ASSERT_TRUE(beat_until(*autopilot, 10.0, [&] {
    autopilot->recv(0.05);
    // The "received" ack has come; because the fake never acknowledges, the command is still
    // running.
    return !answers().empty();
  })) << agent.stderr_text();

  const auto t0 = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  const auto status = agent.wait(2.0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 2.0);

  // Three messages: the hello, "received" and "failed".
  ASSERT_TRUE(platform.wait_for([](const auto& msgs) { return msgs.size() >= 3; },
                                std::chrono::seconds(2)));
  const auto all = answers();
  // answers() keeps only acks, so the hello is left out and exactly two remain.
  ASSERT_EQ(all.size(), 2u) << agent.stderr_text();
  EXPECT_EQ(all[0].at("stage").as_string(), "received");
  EXPECT_EQ(all[1].at("stage").as_string(), "failed");
  EXPECT_EQ(all[1].at("code").as_string(), "agent_stopped");
  EXPECT_EQ(all[1].at("id").as_string(), "r-n-stop");

  // mosquitto tells a DISCONNECT ("disconnected") from a dropped connection ("closed its
  // connection"). The agent's client id is "edge-" + device id.
  const std::string clean = "Client edge-drone-7 disconnected.";
  // Polls the broker's log for up to 2 s, since it may log the disconnect after the agent has
  // exited.
  ASSERT_TRUE(testkit::wait_until([&] { return broker.log().find(clean) != std::string::npos; },
                                  std::chrono::seconds(2)))
      << broker.log();
  EXPECT_EQ(broker.log().find("Client edge-drone-7 closed its connection"), std::string::npos)
      << broker.log();
  // The stop is logged exactly once, even with a command in flight.
  EXPECT_EQ(count_lines(agent.stderr_text(), "Stopped by SIGTERM"), 1) << agent.stderr_text();
}

}  // namespace
}  // namespace orvel

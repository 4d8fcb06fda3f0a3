#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "bridge/command_key.h"
#include "support/version.h"
#include "tests/bridge/fakes.h"
#include "tests/camera/fakes.h"
#include "tests/commands/signing.h"

namespace orvel::bridge {
namespace {

namespace m = orvel::mavlink;
using fakes::FakeHttp;

// Two well-formed Ed25519 public keys (32 bytes each, Base64).
constexpr const char* KEY_A = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
constexpr const char* KEY_B = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
using fakes::FakeLink;
using fakes::FakeUplink;

// A Bridge over fake link, uplink and HTTP, with a clock moved by hand.
struct Rig {
  explicit Rig(BridgeConfig config = {}) {
    BridgeEnv env;
    env.clock = &clock;
    env.processes = &processes;
    env.log_sink = &sink;
    env.http = &http;
    env.open_link = [this](std::string_view endpoint, int baud, uint8_t sysid, uint8_t compid) {
      opened = {std::string(endpoint), baud, sysid, compid};
      auto l = std::make_unique<FakeLink>(&clock);
      link = l.get();
      return l;
    };
    if (url_scheme(config.utm) == "mqtt") {
      env.make_uplink = [this](const BridgeConfig& c, std::function<void()> on_envelope) {
        return make_uplink(c, clock, &sink, std::move(on_envelope), [this](const MqttOptions& o) {
          auto client = std::make_unique<fakes::FakeMqttClient>(o);
          mqtt_client = client.get();
          return client;
        });
      };
    } else {
      env.make_uplink = [this](const BridgeConfig&, std::function<void()>) {
        auto u = std::make_unique<FakeUplink>();
        uplink = u.get();
        return u;
      };
    }
    bridge = std::make_unique<Bridge>(std::move(config), env);
  }
  // A connected MQTT uplink, as after the broker's answer.
  static BridgeConfig mqtt_config() {
    BridgeConfig c;
    c.utm = "mqtt://broker.example";
    c.device_id = "drone-7";
    return c;
  }
  void connect() {
    mqtt_client->connected = true;
    mqtt_client->handlers.connected("connect onward");
  }
  std::vector<fakes::Published> published_on(const std::string& topic) const {
    std::vector<fakes::Published> out;
    for (const auto& p : mqtt_client->published)
      if (p.topic == topic) out.push_back(p);
    return out;
  }
  // Queues a message and runs one step.
  void feed(m::Message msg) {
    link->inbox.push_back(std::move(msg));
    bridge->step();
  }

  testkit::FakeClock clock;
  testkit::CaptureSink sink;
  FakeHttp http;
  camera::fakes::FakeStarter processes;
  FakeLink* link = nullptr;
  FakeUplink* uplink = nullptr;
  fakes::FakeMqttClient* mqtt_client = nullptr;
  struct {
    std::string endpoint;
    int baud;
    int sysid, compid;
  } opened{};
  std::unique_ptr<Bridge> bridge;
};

TEST(Bridge, OpensTheAutopilotWithOwnIds) {
  BridgeConfig c;
  c.autopilot = "/dev/ttyAMA0";
  c.baud = 921600;
  Rig rig(c);
  EXPECT_EQ(rig.opened.endpoint, "/dev/ttyAMA0");
  EXPECT_EQ(rig.opened.baud, 921600);
  EXPECT_EQ(rig.opened.sysid, 245);
  EXPECT_EQ(rig.opened.compid, m::MAV_COMP_ID_ONBOARD_COMPUTER);
  EXPECT_FALSE(rig.bridge->side_channels());
}

TEST(Bridge, VehicleHeartbeatIsCountedForwardedAndAskedForStreams) {
  Rig rig;
  const auto hb = fakes::heartbeat(1);
  rig.feed(hb);
  EXPECT_EQ(rig.bridge->stats().vehicles, std::set<int>{1});
  EXPECT_EQ(rig.bridge->stats().received, 1);
  EXPECT_EQ(rig.bridge->stats().forwarded, 1);
  ASSERT_EQ(rig.uplink->frames.size(), 1u);
  EXPECT_EQ(rig.uplink->frames[0], hb.frame);  // relayed byte for byte

  const auto cmds = rig.link->sent_as<m::CommandLong>();
  ASSERT_EQ(cmds.size(), 5u);
  const std::pair<uint32_t, float> want[] = {
      {33, 250000.f}, {1, 1000000.f}, {24, 1000000.f}, {245, 1000000.f}, {242, 5000000.f}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(cmds[i].target_system, 1);
    EXPECT_EQ(cmds[i].target_component, 1);
    EXPECT_EQ(cmds[i].command, m::MAV_CMD_SET_MESSAGE_INTERVAL);
    EXPECT_EQ(cmds[i].confirmation, 0);
    EXPECT_EQ(cmds[i].param1, static_cast<float>(want[i].first));
    EXPECT_EQ(cmds[i].param2, want[i].second);
    EXPECT_EQ(cmds[i].param3 + cmds[i].param4 + cmds[i].param5 + cmds[i].param6 + cmds[i].param7,
              0.f);
  }
}

TEST(Bridge, StreamRequestsAreRepeatedOnlyAfterTheInterval) {
  Rig rig;
  rig.feed(fakes::heartbeat(1));
  rig.clock.advance(1.0);
  rig.feed(fakes::heartbeat(1, m::MAV_TYPE_QUADROTOR, 2));  // another component, same system
  EXPECT_EQ(rig.link->sent_as<m::CommandLong>().size(), 5u);
  rig.clock.advance(9.0);
  rig.feed(fakes::heartbeat(1, m::MAV_TYPE_QUADROTOR, 2));
  const auto cmds = rig.link->sent_as<m::CommandLong>();
  ASSERT_EQ(cmds.size(), 10u);
  EXPECT_EQ(cmds[5].target_component, 2);  // whoever spoke first after the interval
  rig.feed(fakes::heartbeat(2));           // another vehicle has its own interval
  EXPECT_EQ(rig.link->sent_as<m::CommandLong>().size(), 15u);
}

TEST(Bridge, NonVehicleHeartbeatsAreCountedButNotForwarded) {
  for (uint8_t type : {m::MAV_TYPE_GCS, m::MAV_TYPE_ONBOARD_CONTROLLER, m::MAV_TYPE_GIMBAL,
                       m::MAV_TYPE_CAMERA, m::MAV_TYPE_ADSB}) {
    Rig rig;
    rig.feed(fakes::heartbeat(255, type));
    EXPECT_EQ(rig.bridge->stats().received, 1);
    EXPECT_EQ(rig.bridge->stats().dropped, 1);
    EXPECT_TRUE(rig.bridge->stats().vehicles.empty());
    EXPECT_TRUE(rig.link->sent.empty());
    EXPECT_TRUE(rig.uplink->frames.empty());
  }
}

TEST(Bridge, ForwardsTelemetryAndDropsTheRest) {
  Rig rig;
  m::GlobalPositionInt gpi;
  gpi.lat = 473977418;
  rig.feed(fakes::message(gpi, 1, 1));
  m::ParamValue pv;
  rig.feed(fakes::message(pv, 1, 1));
  EXPECT_EQ(rig.bridge->stats().forwarded, 1);
  EXPECT_EQ(rig.bridge->stats().dropped, 1);
  EXPECT_EQ(rig.uplink->frames.size(), 1u);

  // Unparsable bytes are not counted at all, but the periodic work still runs.
  m::Message junk;
  junk.frame = {1, 2, 3};
  const int ticks = rig.uplink->ticks;
  rig.feed(junk);
  EXPECT_EQ(rig.bridge->stats().received, 2);
  EXPECT_EQ(rig.uplink->ticks, ticks + 1);
}

TEST(ShouldForward, ByTypeAndSender) {
  struct Case {
    m::Message msg;
    bool want;
  } cases[] = {
      {fakes::heartbeat(1), true},
      {fakes::heartbeat(1, m::MAV_TYPE_GCS), false},
      {fakes::message(m::SysStatus{}, 1, 1), true},
      {fakes::message(m::GpsRawInt{}, 1, 1), true},
      {fakes::message(m::ExtendedSysState{}, 1, 1), true},
      {fakes::message(m::HomePosition{}, 1, 1), true},
      {fakes::message(m::Statustext{}, 200, 1), true},  // any sender
      {fakes::message(m::AutopilotVersion{}, 1, 1), true},
      {fakes::message(m::CommandAck{}, 1, 1), false},
      {fakes::message(m::ParamValue{}, 1, 1), false},
      {fakes::message(m::LogData{}, 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_forward(c.msg), c.want) << c.msg.type;
}

TEST(IntervalUs, TruncatesTowardZero) {
  const std::pair<double, int64_t> cases[] = {
      {0.2, 5000000}, {4.0, 250000}, {1.0, 1000000}, {3.0, 333333}, {1e7, 0}};
  for (auto [hz, us] : cases) EXPECT_EQ(interval_us(hz), us) << hz;
}

TEST(Bridge, StatisticsLine) {
  Rig rig;
  rig.clock.advance(100);  // past the first stream-request interval
  EXPECT_EQ(
      rig.bridge->stats_line(),
      "vehicles=[] received=0 forwarded=0 dropped=0 uplink_dropped_batches=0 "
      "params_published=0 commands={'received': 0, 'rejected': 0, 'executed': 0, 'failed': 0}");
  rig.feed(fakes::heartbeat(7));
  rig.feed(fakes::heartbeat(1));
  rig.feed(fakes::heartbeat(200, m::MAV_TYPE_GCS));
  EXPECT_EQ(
      rig.bridge->stats_line(),
      "vehicles=[1, 7] received=3 forwarded=2 dropped=1 uplink_dropped_batches=0 "
      "params_published=0 commands={'received': 0, 'rejected': 0, 'executed': 0, 'failed': 0}");
}

TEST(Bridge, StatisticsAreLoggedEvery30SecondsWithoutTraffic) {
  Rig rig;
  rig.bridge->maybe_log_stats();  // the loop's first reading of the clock is its start
  rig.sink.clear();
  for (int i = 0; i < 650; ++i) {  // each empty read takes 0.1 s: 65 s
    rig.bridge->step();
    rig.bridge->maybe_log_stats();
  }
  int lines = 0;
  for (const auto& l : rig.sink.messages())
    if (l.rfind("vehicles=[] received=0 forwarded=0 dropped=0", 0) == 0) ++lines;
  EXPECT_EQ(lines, 2);
}

TEST(Bridge, CommandKeyIsFetchedAtStartOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::vector<std::string> allow;
    bool allow_checks;
    std::string key;
    std::string server;
    bool fetched;
  } cases[] = {
      {"checks need envelopes", {}, true, "", "https://orvel.example", true},
      {"commands need envelopes", {"land"}, false, "", "https://orvel.example", true},
      {"nothing needs envelopes", {}, false, "", "https://orvel.example", false},
      {"key configured", {"land"}, true, KEY_A, "https://orvel.example", false},
      {"no server", {"land"}, true, "", "", false},
  };
  for (const auto& c : cases) {
    BridgeConfig cfg;
    cfg.allow_commands = c.allow;
    cfg.allow_checks = c.allow_checks;
    cfg.command_public_key = c.key;
    cfg.command_key_id = "configured";
    cfg.server = c.server;
    testkit::FakeClock clock;
    testkit::CaptureSink sink;
    FakeHttp http;
    http.response = {200, std::string(R"({"public_key": ")") + KEY_B + R"(", "key_id": "k9"})"};
    BridgeEnv env;
    env.clock = &clock;
    env.log_sink = &sink;
    env.http = &http;
    env.open_link = [](std::string_view, int, uint8_t, uint8_t) {
      return std::make_unique<FakeLink>();
    };
    env.make_uplink = [](const BridgeConfig&, std::function<void()>) {
      return std::make_unique<FakeUplink>();
    };
    Bridge b(cfg, env);
    EXPECT_EQ(http.urls.size(), c.fetched ? 1u : 0u) << c.name;
    EXPECT_EQ(b.command_key(), c.fetched ? KEY_B : c.key) << c.name;
    EXPECT_EQ(b.command_key_id(), c.fetched ? "k9" : "configured") << c.name;
  }
}

TEST(Bridge, StartLineSaysWhenCommandsHaveNoKey) {
  BridgeConfig cfg;
  cfg.allow_commands = {"land", "goto"};
  cfg.server = "https://orvel.example";
  {
    Rig rig(cfg);  // the fetch answers an empty object: no key
    EXPECT_TRUE(
        rig.sink.contains("Commands allowed on this drone: land, goto (NO command key: all will be "
                          "refused)"));
  }
  cfg.command_public_key = KEY_A;
  Rig rig(cfg);
  EXPECT_TRUE(rig.sink.contains("Commands allowed on this drone: land, goto"));
  EXPECT_FALSE(
      rig.sink.contains("Logs on this drone can be listed and fetched from Orvel (share-logs on)"));
  cfg.share_logs = true;
  Rig sharing(cfg);
  EXPECT_TRUE(sharing.sink.contains(
      "Logs on this drone can be listed and fetched from Orvel (share-logs on)"));
}

m::Message param_value(const char* name, float value, uint16_t index, uint16_t count,
                       uint8_t sysid = 1) {
  m::ParamValue pv;
  std::copy(name, name + std::strlen(name), pv.param_id.begin());
  pv.param_value = value;
  pv.param_type = m::MAV_PARAM_TYPE_REAL32;
  pv.param_index = index;
  pv.param_count = count;
  return fakes::message(pv, sysid, 1);
}

TEST(Bridge, ParameterReaderIsFedOnlyWithSideChannels) {
  for (bool mqtt : {false, true}) {
    Rig rig(mqtt ? Rig::mqtt_config() : BridgeConfig{});
    EXPECT_EQ(rig.bridge->side_channels(), mqtt);
    rig.feed(fakes::heartbeat(1));
    rig.feed(param_value("ALT_MAX", 120.f, 0, 2));
    EXPECT_EQ(rig.bridge->params().target().has_value(), mqtt);
    EXPECT_EQ(rig.bridge->params().by_name().size(), mqtt ? 1u : 0u);
    EXPECT_EQ(rig.bridge->stats().dropped, 1) << "PARAM_VALUE is never relayed";
  }
}

TEST(Bridge, EveryModuleTakesTheAutopilotNotThePeripheralThatBootedFirst) {
  Rig rig(Rig::mqtt_config());
  // A camera, then a component of a vehicle type that names no autopilot, then the autopilot.
  rig.feed(fakes::heartbeat(1, m::MAV_TYPE_CAMERA, m::MAV_COMP_ID_CAMERA));
  m::Heartbeat bare;
  bare.type = m::MAV_TYPE_QUADROTOR;
  bare.autopilot = m::MAV_AUTOPILOT_INVALID;
  rig.feed(fakes::message(bare, 1, 2));
  EXPECT_FALSE(rig.bridge->executor().state().sysid);
  EXPECT_FALSE(rig.bridge->params().target());

  rig.feed(fakes::heartbeat(1, m::MAV_TYPE_QUADROTOR, 1));
  EXPECT_EQ(rig.bridge->executor().state().sysid, 1);
  EXPECT_EQ(rig.bridge->executor().state().compid, 1);
  EXPECT_EQ(rig.bridge->params().target(), (params::ParamReader::Target{1, 1}));
  // What is heard is still reported as before: the vehicle-typed sender counts and is relayed.
  EXPECT_EQ(rig.bridge->stats().vehicles, std::set<int>{1});
  EXPECT_EQ(rig.bridge->stats().forwarded, 2);
}

TEST(Bridge, FullParameterReadIsPublishedOnTheParamsChannel) {
  Rig rig(Rig::mqtt_config());
  rig.connect();
  rig.feed(fakes::heartbeat(1));
  for (int i = 0; i < 3; ++i) rig.bridge->step();  // the read starts on a turn
  const auto lists = rig.link->sent_as<m::ParamRequestList>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].target_system, 1);
  rig.feed(param_value("A", 1.f, 0, 2));
  rig.feed(param_value("B", 2.f, 1, 2));
  for (int i = 0; i < 3; ++i) rig.bridge->step();
  const auto snapshots = rig.published_on("utm/params/drone-7");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].qos, 1);
  EXPECT_EQ(rig.bridge->params().published(), 1);
  EXPECT_NE(rig.bridge->stats_line().find("params_published=1 "), std::string::npos);
}

TEST(Bridge, ParameterPeriodZeroSwitchesTheReaderOff) {
  BridgeConfig c = Rig::mqtt_config();
  c.params_seconds = 0;
  Rig rig(c);
  rig.connect();
  rig.feed(fakes::heartbeat(1));
  for (int i = 0; i < 50; ++i) rig.bridge->step();
  EXPECT_TRUE(rig.link->sent_as<m::ParamRequestList>().empty());
}

struct SignerHolder {
  testkit::TestSigner signer;
};

// An MQTT agent with commands allowed and the test signer's key, connected to the fake broker.
struct SignedRig : SignerHolder, Rig {
  static BridgeConfig config(const testkit::TestSigner& signer) {
    BridgeConfig c = Rig::mqtt_config();
    c.allow_commands = {"land"};
    c.command_public_key = signer.public_key_b64();
    c.command_key_id = "k1";
    return c;
  }
  SignedRig() : Rig(config(signer)) { connect(); }
  // As the MQTT client's network thread delivers it.
  void deliver(const std::string& payload) { mqtt_client->handlers.message(payload); }
  std::string envelope(std::string_view kind, std::string_view nonce) {
    const auto iat = static_cast<int64_t>(clock.wall());
    return to_json(signer.envelope(testkit::command_body(kind, "edge_bridge:drone-7", nonce, iat)));
  }
  std::vector<Json> answers() const {
    std::vector<Json> out;
    for (const auto& p : published_on("utm/cmdack/drone-7")) out.push_back(*parse_json(p.payload));
    return out;
  }
  std::vector<Json> hellos() const {
    std::vector<Json> out;
    for (const auto& a : answers())
      if (a.at("type").as_string() == "hello") out.push_back(a);
    return out;
  }
};

TEST(Bridge, EnvelopesAreRoutedInArrivalOrderToOneModuleEach) {
  SignedRig rig;
  rig.deliver(rig.envelope("checks.run", "n1"));
  rig.deliver(rig.envelope("land", "n2"));
  rig.deliver("not json at all");
  rig.deliver(rig.envelope("checks.run", "n3"));
  rig.deliver(rig.envelope("logs.list", "n4"));
  rig.deliver(rig.envelope("land", "n5"));
  EXPECT_EQ(rig.link->wakes, 6);  // each arrival wakes the main loop
  rig.bridge->step();             // one turn handles all six
  const auto answers = rig.answers();
  ASSERT_EQ(answers.size(), 5u);  // the unreadable one is dropped without an answer
  const std::pair<const char*, const char*> want[] = {
      {"checks", "r-n1"}, {"ack", "r-n2"}, {"checks", "r-n3"}, {"logs", "r-n4"}, {"ack", "r-n5"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(answers[i].at("type").as_string(), want[i].first);
    EXPECT_EQ(answers[i].at("id").as_string(), want[i].second);
  }
  // No autopilot yet: the land commands are refused, the checks report.
  EXPECT_EQ(answers[1].at("code").as_string(), "no_autopilot");
  EXPECT_TRUE(answers[1].at("sysid").is_null());
  EXPECT_EQ(answers[0].at("stage").as_string(), "report");
  EXPECT_EQ(answers[3].at("code").as_string(), "not_shared");
  EXPECT_NE(rig.bridge->stats_line().find("commands={'received': 0, 'rejected': 2,"),
            std::string::npos);
}

// run() turns until its supervisor asks it to stop: ready once before the first turn, the
// watchdog hook after each; then a command still running gets its last answer and the uplink
// says goodbye to the broker.
TEST(Bridge, RunStopsWhenAskedAndAnswersTheRunningCommand) {
  SignedRig rig;
  rig.feed(fakes::heartbeat(1));
  rig.deliver(rig.envelope("land", "n1"));
  std::vector<std::string> events;
  int asked = 0;
  RunHooks hooks;
  hooks.ready = [&] { events.push_back("ready"); };
  hooks.turned = [&] { events.push_back("turned"); };
  hooks.stop = [&] { return ++asked > 3; };
  rig.bridge->run(hooks);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "turned", "turned", "turned"}));
  EXPECT_FALSE(rig.bridge->executor().running());
  const auto answers = rig.answers();
  ASSERT_GE(answers.size(), 2u);
  const Json& last = answers.back();
  EXPECT_EQ(last.at("id").as_string(), "r-n1");
  EXPECT_EQ(last.at("stage").as_string(), "failed");
  EXPECT_EQ(last.at("code").as_string(), "agent_stopped");
  EXPECT_NE(rig.bridge->stats_line().find("'failed': 1}"), std::string::npos);
  // The answer went out before the goodbye to the broker.
  EXPECT_EQ(rig.mqtt_client->disconnects, 1);

  // Asked before the first turn: no step at all, and nothing more to answer.
  const std::size_t before = rig.answers().size();
  events.clear();
  hooks.stop = [] { return true; };
  rig.bridge->run(hooks);
  EXPECT_EQ(events, (std::vector<std::string>{"ready"}));
  EXPECT_EQ(rig.answers().size(), before);
}

TEST(Bridge, SignedLandIsSentToTheAutopilotAndAnswered) {
  SignedRig rig;
  rig.feed(fakes::heartbeat(1));
  rig.deliver(rig.envelope("land", "n1"));
  rig.bridge->step();
  rig.bridge->step();
  const auto lands = rig.link->sent_as<m::CommandLong>();
  ASSERT_FALSE(lands.empty());
  EXPECT_EQ(lands.back().command, m::MAV_CMD_NAV_LAND);
  EXPECT_EQ(lands.back().target_system, 1);
  const auto answers = rig.answers();
  ASSERT_FALSE(answers.empty());
  bool received = false;
  for (const auto& a : answers)
    if (a.at("type").as_string() == "ack") received = a.at("stage").as_string() == "received";
  EXPECT_TRUE(received);
}

TEST(Bridge, HelloNeedsTheSystemIdAndFollowsConnectionsAndTime) {
  SignedRig rig;
  for (int i = 0; i < 5; ++i) rig.bridge->step();
  EXPECT_TRUE(rig.hellos().empty()) << "no system id yet";

  rig.feed(fakes::heartbeat(1));
  rig.bridge->step();
  auto hellos = rig.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : hellos[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "type", "sysid", "allow", "key_id", "version",
                                            "logs", "checks", "camera"}));
  EXPECT_EQ(to_json(hellos[0]),
            std::string(R"({"v": 1, "type": "hello", "sysid": 1, "allow": ["land"], )") +
                R"("key_id": "k1", "version": ")" + std::string(RELEASE_VERSION) +
                R"(", "logs": false, "checks": true, "camera": {"on": false}})");

  rig.clock.advance(30);
  rig.bridge->step();
  EXPECT_EQ(rig.hellos().size(), 1u) << "not due yet";
  rig.clock.advance(31);
  rig.bridge->step();
  EXPECT_EQ(rig.hellos().size(), 2u) << "due after 60 s";

  rig.connect();  // a reconnection
  rig.bridge->step();
  EXPECT_EQ(rig.hellos().size(), 3u) << "due after a reconnection";

  rig.mqtt_client->accept_publish = false;  // refused: nothing is recorded
  rig.connect();
  rig.bridge->step();
  rig.mqtt_client->accept_publish = true;
  rig.bridge->step();
  EXPECT_EQ(rig.hellos().size(), 4u);
  rig.bridge->step();
  EXPECT_EQ(rig.hellos().size(), 4u);
}

// A camera with a source, a server and an upload token; JPEG, so no encoder check runs.
BridgeConfig with_camera(BridgeConfig c) {
  c.camera = Json::object({{"source", "/dev/video0"}, {"format", "jpeg"}});
  c.server = "http://orvel.test";
  c.upload_token = "tok";
  c.device_id = "drone-7";
  return c;
}

TEST(Bridge, TheCameraTicksAndHearsTheVehicleWithEitherUplink) {
  m::Heartbeat armed;
  armed.type = m::MAV_TYPE_QUADROTOR;
  armed.autopilot = m::MAV_AUTOPILOT_PX4;
  armed.base_mode = m::MAV_MODE_FLAG_SAFETY_ARMED;
  for (const char* utm : {"udpout:127.0.0.1:14550", "mqtt://broker.example"}) {
    SCOPED_TRACE(utm);
    BridgeConfig c = with_camera({});
    c.utm = utm;
    Rig rig(c);
    EXPECT_TRUE(rig.bridge->camera().enabled());
    rig.bridge->step();
    EXPECT_EQ(rig.processes.started(), 0u) << "disarmed";
    rig.feed(fakes::message(armed, 1, 1));
    rig.bridge->step();
    EXPECT_EQ(rig.processes.started(), 1u);
    EXPECT_EQ(rig.bridge->camera().state(), "capturing");
  }
}

TEST(Bridge, CameraEnvelopesGoToTheCameraAndItsStateBringsAHello) {
  BridgeConfig c = with_camera(Rig::mqtt_config());
  c.allow_commands = {"land"};
  c.command_public_key = KEY_A;
  Rig rig(c);
  rig.connect();
  rig.feed(fakes::heartbeat(1));
  rig.bridge->step();  // the executor knows the system id: the first hello
  const std::size_t hellos = rig.published_on("utm/cmdack/drone-7").size();
  EXPECT_GE(hellos, 1u);
  rig.bridge->step();
  EXPECT_EQ(rig.published_on("utm/cmdack/drone-7").size(), hellos) << "nothing changed";
  // An unsigned camera request: the camera claims it and refuses it in its own words.
  rig.mqtt_client->handlers.message(R"({"body": {"kind": "camera.snap", "id": "q1"}})");
  rig.bridge->step();
  auto answers = rig.published_on("utm/cmdack/drone-7");
  ASSERT_EQ(answers.size(), hellos + 1);
  const Json refusal = parse_json_or_throw(answers.back().payload);
  EXPECT_EQ(refusal["type"].as_string(), "camera");
  EXPECT_EQ(refusal["id"].as_string(), "q1");
  EXPECT_EQ(refusal["stage"].as_string(), "failed");
  // The camera's state changes when capture starts: a hello follows at once.
  m::Heartbeat armed;
  armed.type = m::MAV_TYPE_QUADROTOR;
  armed.autopilot = m::MAV_AUTOPILOT_PX4;
  armed.base_mode = m::MAV_MODE_FLAG_SAFETY_ARMED;
  rig.feed(fakes::message(armed, 1, 1));
  rig.bridge->step();
  answers = rig.published_on("utm/cmdack/drone-7");
  const Json hello = parse_json_or_throw(answers.back().payload);
  EXPECT_EQ(hello["type"].as_string(), "hello");
  EXPECT_EQ(hello["camera"]["state"].as_string(), "capturing");
  const std::size_t now_sent = answers.size();
  rig.bridge->step();
  EXPECT_EQ(rig.published_on("utm/cmdack/drone-7").size(), now_sent) << "reported once";
}

TEST(Bridge, UdpUplinkHandlesNoEnvelopesAndSendsNoHello) {
  Rig rig;
  rig.feed(fakes::heartbeat(1));
  for (int i = 0; i < 5; ++i) rig.bridge->step();
  EXPECT_EQ(rig.bridge->executor().state().sysid, std::nullopt) << "modules see no messages";
}

TEST(Bridge, AnUnusableConfiguredKeyEndsStartUp) {
  BridgeConfig c;
  c.allow_commands = {"land"};
  c.command_public_key = "QUJD";  // 3 bytes, not a key
  EXPECT_THROW(Rig rig(c), std::invalid_argument);
}

TEST(FetchCommandKey, AnswersAndFailures) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::string fail;
    CommandKey want;
    std::string warning;  // "" when none is expected
  } cases[] = {
      {"both", {200, R"({"public_key": "PK", "key_id": "k1", "x": 1})"}, "", {"PK", "k1"}, ""},
      {"empty key", {200, R"({"public_key": "", "key_id": "k2"})"}, "", {"", "k2"}, ""},
      {"null id", {200, R"({"key_id": null})"}, "", {"", ""}, ""},
      {"wrong types", {200, R"({"public_key": 5, "key_id": ["a"]})"}, "", {"", ""}, ""},
      {"404", {404, "nope"}, "", {"", ""}, "HTTP status 404"},
      {"500", {500, "{}"}, "", {"", ""}, "HTTP status 500"},
      {"not json", {200, "<html>"}, "", {"", ""}, "the answer is not valid JSON"},
      {"a list", {200, "[1, 2]"}, "", {"", ""}, "the answer is not a JSON object"},
      {"network", {}, "Could not resolve host: x", {"", ""}, "Could not resolve host: x"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.response = c.response;
    http.fail = c.fail;
    testkit::CaptureSink sink;
    const CommandKey got = fetch_command_key("https://o.example/", http, Logger("bridge", &sink));
    EXPECT_EQ(got.public_key, c.want.public_key) << c.name;
    EXPECT_EQ(got.key_id, c.want.key_id) << c.name;
    if (c.warning.empty()) {
      EXPECT_TRUE(sink.lines().empty()) << c.name;
    } else {
      EXPECT_TRUE(
          sink.contains("Could not fetch the command key from https://o.example/: " + c.warning))
          << c.name;
    }
  }
}

TEST(FetchCommandKey, UrlAndTimeouts) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://o.example", "https://o.example/api/v1/edge/command-key/"},
      {"https://o.example/", "https://o.example/api/v1/edge/command-key/"},
      {"https://o.example//", "https://o.example/api/v1/edge/command-key/"},
      {"http://gateway:8080/orvel/", "http://gateway:8080/orvel/api/v1/edge/command-key/"},
      {"http://192.168.1.5", "http://192.168.1.5/api/v1/edge/command-key/"},
  };
  for (auto [server, url] : cases) {
    FakeHttp http;
    testkit::CaptureSink sink;
    fetch_command_key(server, http, Logger("bridge", &sink));
    ASSERT_EQ(http.urls.size(), 1u);
    EXPECT_EQ(http.urls[0], url);
    EXPECT_EQ(http.last_options.connect_timeout_s, 10.0);
    EXPECT_EQ(http.last_options.wait_timeout_s, 10.0);
  }
}

// The automatic log uploader as the core builds and drives it. Its log folder is missing, so
// each of its runs logs exactly one warning and touches nothing else.
BridgeConfig log_upload_config() {
  BridgeConfig c;
  c.allow_checks = false;
  c.logs_dir = "/nonexistent/orvel-logs";
  c.upload_token = "tok";
  c.server = "https://orvel.example";
  c.logs_state = "/nonexistent/orvel-logs-sent.json";
  return c;
}

m::Message heartbeat_mode(uint8_t base_mode, uint8_t type = m::MAV_TYPE_QUADROTOR) {
  m::Heartbeat hb;
  hb.type = type;
  hb.autopilot = type == m::MAV_TYPE_GCS ? m::MAV_AUTOPILOT_INVALID : m::MAV_AUTOPILOT_PX4;
  hb.base_mode = base_mode;
  return fakes::message(hb, type == m::MAV_TYPE_GCS ? 255 : 1, 1);
}

TEST(Bridge, LogUploaderOnlyWithFolderKeyAndServer) {
  const std::string line =
      "Flight logs from /nonexistent/orvel-logs are sent to Orvel after each landing";
  struct Case {
    const char* name;
    void (*change)(BridgeConfig&);
    bool made;
  } cases[] = {
      {"all three", [](BridgeConfig&) {}, true},
      {"no folder", [](BridgeConfig& c) { c.logs_dir.clear(); }, false},
      {"no upload key", [](BridgeConfig& c) { c.upload_token.clear(); }, false},
      {"no server", [](BridgeConfig& c) { c.server.clear(); }, false},
  };
  for (const auto& c : cases) {
    BridgeConfig cfg = log_upload_config();
    cfg.allow_commands = {"land"};
    c.change(cfg);
    Rig rig(cfg);
    EXPECT_EQ(rig.bridge->log_uploader() != nullptr, c.made) << c.name;
    const auto lines = rig.sink.messages();
    const auto at = std::find(lines.begin(), lines.end(), line);
    EXPECT_EQ(at != lines.end(), c.made) << c.name;
    // Built after the other modules, before the line about commands.
    if (at != lines.end()) {
      ASSERT_NE(at + 1, lines.end());
      EXPECT_EQ((at + 1)->rfind("Commands allowed on this drone: land", 0), 0u) << c.name;
    }
  }
}

TEST(Bridge, LogUploaderTicksAndHearsLandingsWithTheUdpUplink) {
  Rig rig(log_upload_config());
  ASSERT_FALSE(rig.bridge->side_channels());
  logs::LogUploader* up = rig.bridge->log_uploader();
  ASSERT_NE(up, nullptr);
  const double made = rig.clock.monotonic();
  EXPECT_EQ(up->due_at(), made + 20);
  const std::string ran = "Log folder /nonexistent/orvel-logs not found: nothing uploaded";
  while (rig.clock.monotonic() < made + 20.05) rig.bridge->step();  // 0.1 s per quiet step
  up->wait_idle();
  EXPECT_TRUE(rig.sink.contains(ran));

  // A ground station's HEARTBEAT says nothing about the vehicle's armed state.
  rig.feed(heartbeat_mode(m::MAV_MODE_FLAG_SAFETY_ARMED));
  rig.feed(heartbeat_mode(0, m::MAV_TYPE_GCS));
  EXPECT_EQ(up->due_at(), std::nullopt);
  rig.feed(heartbeat_mode(0));
  EXPECT_EQ(up->due_at(), rig.clock.monotonic() + 20);
}

}  // namespace
}  // namespace orvel::bridge

namespace orvel::bridge {
namespace {

TEST(FetchCommandKey, PlainHttpOnlyToLocalHosts) {
  // The key decides who may fly the drone: over plain http anyone on the way could swap it.
  const std::pair<const char*, bool> cases[] = {
      {"http://orvel.example", false},
      {"HTTP://orvel.example/", false},
      {"http://8.8.8.8:8000", false},
      {"http://100.64.0.1", false},
      {"http://orvel.example#@127.0.0.1", false},
      {"http://localhost:8000", true},
      {"http://127.0.0.1:8000/prefix", true},
      {"http://[::1]:8000", true},
      {"http://lab-server", true},
      {"https://orvel.example", true},
  };
  for (auto [server, fetched] : cases) {
    FakeHttp http;
    http.response = {200, R"({"public_key": "PK", "key_id": "k1"})"};
    testkit::CaptureSink sink;
    const CommandKey got = fetch_command_key(server, http, Logger("bridge", &sink));
    EXPECT_EQ(http.urls.size(), fetched ? 1u : 0u) << server;
    EXPECT_EQ(got.public_key, fetched ? "PK" : "") << server;
    if (!fetched) {
      ASSERT_EQ(sink.messages().size(), 1u) << server;
      EXPECT_EQ(
          sink.messages()[0].rfind(std::string("Could not fetch the command key from ") + server +
                                       ": refusing plain http to a host that is "
                                       "not on the local network",
                                   0),
          0u)
          << sink.messages()[0];
    }
  }
}

TEST(FetchCommandKey, WarningHidesUserInformation) {
  FakeHttp http;
  http.fail = "Could not resolve host: o.example";
  testkit::CaptureSink sink;
  fetch_command_key("https://user:pa55word@o.example/", http, Logger("bridge", &sink));
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0],
            "Could not fetch the command key from https://***@o.example/: Could not resolve host: "
            "o.example");
}

// An MQTT agent holding key k1 whose platform answers the key fetch only when told to, with
// the key k2 of a second signer.
struct RotationRig {
  RotationRig() {
    http.response = {200, std::string(R"({"public_key": ")") + rotated.public_key_b64() +
                              R"(", "key_id": "k2"})"};
    BridgeConfig c = Rig::mqtt_config();
    c.allow_commands = {"land"};
    c.command_public_key = old_key.public_key_b64();
    c.command_key_id = "k1";
    c.server = "https://orvel.example";
    BridgeEnv env;
    env.clock = &clock;
    env.log_sink = &sink;
    env.http = &http;
    env.open_link = [this](std::string_view, int, uint8_t, uint8_t) {
      auto l = std::make_unique<FakeLink>(&clock);
      link = l.get();
      return l;
    };
    env.make_uplink = [this](const BridgeConfig& cfg, std::function<void()> on_envelope) {
      return make_uplink(cfg, clock, &sink, std::move(on_envelope), [this](const MqttOptions& o) {
        auto client = std::make_unique<fakes::FakeMqttClient>(o);
        mqtt_client = client.get();
        return client;
      });
    };
    bridge = std::make_unique<Bridge>(std::move(c), env);
    mqtt_client->connected = true;
    mqtt_client->handlers.connected("connect onward");
  }
  std::string envelope(const testkit::TestSigner& signer, const char* kid, std::string_view nonce) {
    const auto iat = static_cast<int64_t>(clock.wall());
    Json body = testkit::command_body("land", "edge_bridge:drone-7", nonce, iat);
    body["kid"] = kid;
    return to_json(signer.envelope(body));
  }
  void deliver(const std::string& payload) { mqtt_client->handlers.message(payload); }
  // The acks published so far, as "id stage[/code]".
  std::vector<std::string> acks() const {
    std::vector<std::string> out;
    for (const auto& p : mqtt_client->published) {
      if (p.topic != "utm/cmdack/drone-7") continue;
      const Json a = *parse_json(p.payload);
      if (a.at("type").as_string() != "ack") continue;
      const std::string& code = a.at("code").as_string();
      out.push_back(a.at("id").as_string() + " " + a.at("stage").as_string() +
                    (code.empty() ? "" : "/" + code));
    }
    return out;
  }

  testkit::TestSigner old_key{1};
  testkit::TestSigner rotated{2};
  testkit::FakeClock clock;
  testkit::CaptureSink sink;
  fakes::GatedHttp http;
  FakeLink* link = nullptr;
  fakes::FakeMqttClient* mqtt_client = nullptr;
  std::unique_ptr<Bridge> bridge;
};

TEST(Bridge, RotatedKeyIsFetchedWhileTheLoopGoesOn) {
  RotationRig rig;
  rig.link->inbox.push_back(fakes::heartbeat(1));
  rig.bridge->step();

  // An envelope signed with the platform's new key asks for the fetch; 21 more arrive while
  // the platform takes its time.
  rig.deliver(rig.envelope(rig.rotated, "k2", "n0"));
  rig.bridge->step();
  ASSERT_TRUE(rig.http.wait_held());
  for (int i = 1; i <= 21; ++i)
    rig.deliver(rig.envelope(rig.rotated, "k2", "n" + std::to_string(i)));
  EXPECT_TRUE(rig.sink.contains("Command queue full; command dropped"));

  // Meanwhile the loop relays telemetry and answers nothing.
  const int64_t forwarded = rig.bridge->stats().forwarded;
  for (int i = 0; i < 20; ++i) {
    rig.link->inbox.push_back(fakes::heartbeat(1));
    rig.bridge->step();
  }
  EXPECT_EQ(rig.bridge->stats().forwarded, forwarded + 20);
  EXPECT_TRUE(rig.acks().empty());
  EXPECT_EQ(rig.http.requested().size(), 1u);

  // The finished fetch wakes the loop; the waiting envelope is verified with the new key,
  // then the queued ones follow in arrival order. The 22nd never arrived.
  const int wakes = rig.link->wakes;
  rig.http.release();
  ASSERT_TRUE(rig.http.wait_answered(1));
  for (int i = 0; i < 10000 && rig.link->wakes == wakes; ++i) std::this_thread::yield();
  ASSERT_GT(rig.link->wakes, wakes);
  rig.bridge->step();  // the turn the fetch ends handles the waiting envelope and the queue
  EXPECT_TRUE(rig.sink.contains("Platform command key changed: now k2"));
  std::vector<std::string> received;
  for (const std::string& a : rig.acks())
    if (a.ends_with(" received")) received.push_back(a.substr(0, a.find(' ')));
  std::vector<std::string> want;
  for (int i = 0; i <= 20; ++i) want.push_back("r-n" + std::to_string(i));
  EXPECT_EQ(received, want);
  EXPECT_EQ(rig.http.requested().size(), 1u) << "one fetch a minute at most";
}

TEST(Bridge, EnvelopeWaitingForItsKeyIsRefusedWhenTheFetchBringsNone) {
  RotationRig rig;
  rig.http.response = {503, "busy"};
  rig.link->inbox.push_back(fakes::heartbeat(1));
  rig.bridge->step();
  rig.deliver(rig.envelope(rig.rotated, "k2", "n0"));
  rig.deliver(rig.envelope(rig.old_key, "k1", "n1"));
  rig.bridge->step();
  rig.http.release();
  ASSERT_TRUE(rig.http.wait_answered(1));
  for (int i = 0; i < 3 && rig.acks().size() < 2; ++i) {
    for (int j = 0; j < 10000 && rig.link->wakes < 3; ++j) std::this_thread::yield();
    rig.bridge->step();
  }
  EXPECT_EQ(rig.acks(), (std::vector<std::string>{"r-n0 rejected/bad_signature", "r-n1 received"}));
}

}  // namespace
}  // namespace orvel::bridge

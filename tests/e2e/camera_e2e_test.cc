// The agent with a camera, end to end: the simulator arms and flies, real ffmpeg reads a test
// video as its camera, frames go to a stand-in platform over HTTP, requests and answers travel
// over a real broker.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "support/clock.h"
#include "support/json.h"
#include "tests/camera/frame_platform.h"
#include "tests/e2e/e2e_rig.h"
#include "tests/testkit/testkit.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using Stages = std::vector<std::string>;

// Monotonic seconds from the shared clock; the landing-to-stop interval below is measured with it,
// so a change of wall-clock time cannot skew the 8.5 to 12.5 s window.
double mono() {
  return SystemClock::instance().monotonic();
}

// Makes a short test video with ffmpeg's own test source.
std::string make_clip(const fs::path& dir) {
  const std::string clip = (dir / "clip.mp4").string();
  // The lavfi testsrc source needs no input file. Three seconds at 10 frames a second gives 30
  // frames of 640x360. -y overwrites any earlier clip, and error-level logging keeps ffmpeg's
  // stderr quiet.
  std::vector<std::string> argv = {"ffmpeg",    "-hide_banner",
                                   "-loglevel", "error",
                                   "-f",        "lavfi",
                                   "-i",        "testsrc=size=640x360:rate=10",
                                   "-t",        "3",
                                   "-pix_fmt",  "yuv420p",
                                   "-y",        clip};
  // posix_spawnp wants a null-terminated array of mutable char pointers; the pointers point into
  // the strings of argv, which outlive the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // A failed spawn, such as ffmpeg missing from PATH, yields "", which the test turns into a
  // failed assertion.
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0) return "";
  int status = 0;
  // Only a normal exit with status 0 yields the path; a crash or a kill also gives "".
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? clip : "";
}

// The camera's answers to one request, in arrival order.
std::vector<Json> camera_answers(FakePlatform& platform, const std::string& device,
                                 const std::string& id) {
  // Scans every message received so far on the device's answer topic, so callers poll it with
  // wait_until. Unparseable payloads, hellos, acks and answers to other ids are skipped.
  std::vector<Json> out;
  for (const auto& msg : platform.client().messages_on("utm/cmdack/" + device)) {
    auto doc = parse_json(msg.payload);
    if (doc && doc->is_object() && doc->find("type") && (*doc)["type"] == Json("camera") &&
        (*doc)["id"] == Json(id))
      out.push_back(*doc);
  }
  return out;
}

// Hellos without a camera object or a camera state are left out, so this list can be shorter than
// hellos().
std::vector<std::string> hello_states(FakePlatform& platform) {
  std::vector<std::string> out;
  for (const Json& h : platform.hellos()) {
    const Json* camera = h.find("camera");
    if (camera && camera->find("state")) out.push_back((*camera)["state"].as_string());
  }
  return out;
}

TEST(E2eCamera, FramesWhileArmedRequestsAnsweredCaptureStopsAfterDisarm) {
  // mkdtemp replaces the X's in place, so pattern then names the created folder.
  char pattern[] = "/tmp/orvel-e2e-camera-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string clip = make_clip(dir);
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the test video";

  const std::string device = "drone-cam";
  const testkit::TestSigner signer;
  testkit::MosquittoBroker broker;
  FakePlatform platform(broker.port(), device);
  camera::testing::FramePlatform frames;
  // The agent listens on this UDP port (udpin) and the simulator sends to it (udpout, through
  // start_sim).
  const int ap_port = testkit::free_port();
  // The camera as an operator sets it up: `orvel-edge camera on` into the settings file, then the
  // agent as the service runs it, `orvel-edge run`, with the rest of its settings from outside.
  const std::string edge = testkit::binary_dir() + "/frontend/orvel-edge";
  const std::string settings = (dir / "orvel-edge.env").string();
  {
    // Runs to completion first, so the settings file exists before `run` reads it. The options set
    // what later checks expect: every_s 1.0, webp at 320 px, and camera_angle_deg 45.0.
    testkit::ChildProcess camera_on(
        {edge, "--settings", settings, "--no-restart", "camera", "on", clip, "--every", "1",
         "--format", "webp", "--width", "320", "--angle", "45"},
        {});
    ASSERT_EQ(camera_on.wait(10), 0) << camera_on.stderr_text();
  }
  // EDGE_SERVER sends frames to the frame platform, and the device id and token come back as the
  // "Edge drone-cam:tok-1" header checked below.
  testkit::ChildProcess agent({edge, "--settings", settings, "run"},
                              {{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                               {"EDGE_UTM", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                               {"EDGE_DEVICE_ID", device},
                               {"EDGE_ALLOW_COMMANDS", "takeoff,land"},
                               {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()},
                               {"EDGE_SERVER", frames.server()},
                               {"EDGE_UPLOAD_TOKEN", "tok-1"}});
  // sysid 1 matches wait_hello(1) and the meta sysid checks.
  auto sim = start_sim(ap_port, {.sysid = 1});
  // A lambda, so each failure message shows stderr up to the moment of failure.
  auto logs = [&] {
    return "--- agent:\n" + agent.stderr_text() + "--- sim:\n" + sim->stderr_text();
  };

  ASSERT_TRUE(platform.wait_hello(1)) << logs();
  const Json first = platform.hellos().front();
  ASSERT_TRUE(first.find("camera")) << to_json(first);
  EXPECT_EQ(first["camera"]["on"], Json(true));
  EXPECT_EQ(first["camera"]["state"].as_string(), "waiting");
  EXPECT_EQ(first["camera"]["every_s"], Json(1.0));
  EXPECT_TRUE(
      agent.wait_for_stderr("Camera " + clip + ": one webp frame every 1 s, 320 px wide", 5));
  // Two seconds with the vehicle disarmed; any frame in that time fails the next check.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(frames.frames().empty()) << "no frames while disarmed";

  // Armed and flying: timer frames tagged with the vehicle's position.
  ASSERT_EQ(platform.fly(signer, "takeoff", Json::object({{"alt_m_agl", 5}})),
            (Stages{"received", "accepted", "executed"}))
      << platform.answers_text() << logs();
  // Frames marked stale do not satisfy this wait; only an armed frame with a fresh position does.
  ASSERT_TRUE(frames.wait_for(
      [](const Json& f) {
        return f["meta"]["armed"] == Json(true) && !f["meta"]["stale"].as_bool();
      },
      20))
      << logs();
  // Any "capturing" state anywhere in the hello history satisfies this wait.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const auto s = hello_states(platform);
        return std::find(s.begin(), s.end(), "capturing") != s.end();
      },
      WAIT))
      << "the state change brings a hello";
  for (const Json& f : frames.frames()) {
    SCOPED_TRACE(to_json(f));
    EXPECT_EQ(f["auth"].as_string(), "Edge drone-cam:tok-1");
    EXPECT_EQ(f["filename"].as_string(), "frame.webp");
    const Json& meta = f["meta"];
    EXPECT_EQ(meta["sysid"], Json(1));
    EXPECT_EQ(meta["camera_angle_deg"], Json(45.0));
    // Positions are checked on non-stale frames only; 1e-3 degrees of latitude is about 110 m
    // around the simulator's home.
    if (!meta["stale"].as_bool()) {
      EXPECT_NEAR(meta["lat_deg"].as_double(), sim::HOME_LAT, 1e-3);
      EXPECT_NEAR(meta["lon_deg"].as_double(), sim::HOME_LON, 1e-3);
    }
  }

  // camera.set and camera.snap, answered on "cmdack".
  const std::string set_id = platform.send(signer, "camera.set", Json::object({{"every_s", 2}}));
  // The first camera answer to set_id must be "applied" and must echo every_s as 2.0.
  ASSERT_TRUE(
      testkit::wait_until([&] { return !camera_answers(platform, device, set_id).empty(); }, WAIT))
      << platform.answers_text() << logs();
  const Json applied = camera_answers(platform, device, set_id).front();
  EXPECT_EQ(applied["stage"].as_string(), "applied");
  EXPECT_EQ(applied["sysid"], Json(1));
  EXPECT_EQ(applied["settings"]["every_s"], Json(2.0));
  // camera.snap has no args, so send leaves out the "args" member.
  const std::string snap_id = platform.send(signer, "camera.snap");
  ASSERT_TRUE(testkit::wait_until(
      [&] { return !camera_answers(platform, device, snap_id).empty(); }, WAIT));
  EXPECT_EQ(camera_answers(platform, device, snap_id).front()["stage"].as_string(), "snapping");
  // meta.trigger "request" tells the snap frame apart from timer frames.
  EXPECT_TRUE(
      frames.wait_for([](const Json& f) { return f["meta"]["trigger"] == Json("request"); }, 20))
      << logs();

  // Landed (the vehicle disarms at touch-down): frames go on for 10 s, then stop.
  const size_t before_land = platform.batch_count();
  ASSERT_EQ(platform.fly(signer, "land"), (Stages{"received", "accepted", "executed"}))
      << platform.answers_text() << logs();
  // positions_since(before_land) ignores telemetry from before the land command.
  // GLOBAL_POSITION_INT gives relative_alt in millimetres, so under 50 means below 5 cm.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        for (const auto& [from, pos] : platform.positions_since(before_land))
          if (from == 1 && pos.relative_alt < 50) return true;
        return false;
      },
      WAIT))
      << "touch-down";
  const double landed = mono();
  // s.back() must be "waiting", so the startup "waiting" earlier in the history does not count.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const auto s = hello_states(platform);
        return !s.empty() && s.back() == "waiting";
      },
      std::chrono::seconds(25)))
      << logs();
  const double stopped = mono();
  // 10 s after the disarm, give or take a heartbeat and a telemetry batch.
  EXPECT_GT(stopped - landed, 8.5);
  EXPECT_LT(stopped - landed, 12.5);
  // Four more seconds, so a timer frame sent after the stop would have time to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // Frame times are compared directly with landed and stopped.
  double last_timer = 0;
  for (const Json& f : frames.frames())
    if (f["meta"]["trigger"] == Json("timer"))
      last_timer = std::max(last_timer, f["t"].as_double());
  // A timer frame more than 5 s after touch-down shows capture went on after the disarm; none
  // later than 1 s after the stop shows it ended with the state change.
  EXPECT_GT(last_timer, landed + 5.0) << "frames went on after the landing";
  EXPECT_LT(last_timer, stopped + 1.0) << "and stopped with the capture";
  // A zero-second wait finds no exit, so the agent did not quit during the test.
  EXPECT_FALSE(agent.wait(0.0)) << logs();
  agent.stop();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvel::e2e

// The camera module against a fake clock, fake ffmpeg children, a scripted uploader and grab:
// the capture cycle, the queue and its upload, the tags, the requests and the hello.

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/upload.h"
#include "mavlink/frame.h"
#include "mavlink/messages.h"
#include "tests/camera/fakes.h"
#include "tests/commands/signing.h"
#include "tests/testkit/testkit.h"

namespace orvel::camera {
namespace {

namespace m = orvel::mavlink;
using ::testing::HasSubstr;

// Vehicle key put into each signed command body; its suffix matches the device id "dev-1" that Rig
// hands to the camera.
constexpr const char* VEHICLE_KEY = "edge_bridge:dev-1";

// Encodes a message, wraps it in a frame with sequence 0 and parses it back, so a test feeds the
// camera a Message built the same way one read off the link would be.
template <class T>
m::Message message(const T& msg, uint8_t sysid, uint8_t compid = 1) {
  // 255 bytes holds the largest payload a MAVLink frame can carry.
  uint8_t buf[255] = {};
  const size_t n = msg.encode(buf);
  const auto frame = m::encode_frame(T::ID, {buf, n}, sysid, compid, 0);
  m::Parser parser;
  parser.push(frame);
  return *parser.next();
}

// Only the safety-armed flag is set when armed. The defaults, a PX4 quadrotor from sysid 1, are
// what the camera takes as the autopilot; a GCS type or an invalid autopilot is ignored, as
// OnlyTheAutopilotsHeartbeatCounts shows.
m::Message heartbeat(bool armed, uint8_t sysid = 1, uint8_t type = m::MAV_TYPE_QUADROTOR,
                     uint8_t autopilot = m::MAV_AUTOPILOT_PX4) {
  m::Heartbeat hb;
  hb.type = type;
  hb.autopilot = autopilot;
  hb.base_mode = armed ? m::MAV_MODE_FLAG_SAFETY_ARMED : 0;
  return message(hb, sysid);
}

// Always sent from sysid 1. Per the tag test, lat/lon are in 1e-7 degrees (473977418 gives
// 47.3977418), vx/vy in cm/s (300 and 400 give 5.0 m/s ground speed) and hdg 65535 gives a null
// heading.
m::Message position(int32_t lat, int32_t lon, int32_t rel_alt, int16_t vx, int16_t vy,
                    uint16_t hdg) {
  m::GlobalPositionInt p;
  p.lat = lat;
  p.lon = lon;
  p.relative_alt = rel_alt;
  p.vx = vx;
  p.vy = vy;
  p.hdg = hdg;
  return message(p, 1);
}

// The result is body + 4 bytes long, so jpeg(400001 - 4) yields a frame of exactly 400,001 bytes.
std::string jpeg(std::size_t body, char fill = 'j') {
  return std::string("\xFF\xD8", 2) + std::string(body, fill) + std::string("\xFF\xD9", 2);
}

// Polls a condition that a worker thread makes true; fails after 5 s.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One successful call seen by Rig's uploader: the image bytes and the tag sent with them.
struct Upload {
  std::string image;
  Json meta;
};

// Builds a Camera whose process starts, clock, log, grabs and uploads all go through members the
// test can read or script. Answers are kept under a mutex because snapshot threads answer from
// their own thread.
struct Rig {
  explicit Rig(std::string settings_json = R"({"source": "/dev/video0"})",
               std::string token = "tok", bool webp = true)
      : verifier(platform.public_key_b64(), "k1", clock), webp_ok(webp) {
    CameraHooks hooks;
    hooks.starter = &starter;
    hooks.clock = &clock;
    hooks.log_sink = &sink;
    // With no uploader thread, an upload happens only when the test calls flush() on its own
    // thread and reads the back-off delay it returns.
    hooks.start_uploader = false;
    // Reads the member on each call, so a test can set rig.webp_ok to false later and the next
    // camera.set sees it.
    hooks.webp_ok = [this] { return webp_ok; };
    // Records the settings each snapshot used; a non-empty grab_error makes the grab throw it
    // instead of returning grab_image.
    hooks.grab = [this](const CameraSettings& s) {
      grabbed.push_back(s);
      if (!grab_error.empty()) throw std::runtime_error(grab_error);
      return grab_image;
    };
    // Checks the camera passes on the server, device id and token given below. It runs
    // during_upload first, so a test can act while a frame is in flight, then pops one scripted
    // outcome. A throwing outcome leaves the upload unrecorded; a missing or null one lets it
    // succeed.
    hooks.uploader = [this](const std::string& server, const std::string& id,
                            const std::string& token_, const std::string& image, const Json& meta) {
      EXPECT_EQ(server, "http://orvel.test");
      EXPECT_EQ(id, "dev-1");
      EXPECT_EQ(token_, "tok");
      if (during_upload) during_upload();
      std::function<void()> outcome;
      if (!outcomes.empty()) {
        outcome = outcomes.front();
        outcomes.pop_front();
      }
      if (outcome) outcome();
      uploads.push_back({image, meta});
    };
    // An empty settings string leaves this unset, which OffWithoutSourceServerOrToken uses for a
    // drone with no camera settings at all.
    std::optional<CameraSettings> settings;
    if (!settings_json.empty())
      settings = CameraSettings::from_dict(parse_json_or_throw(settings_json));
    camera = std::make_unique<Camera>(
        settings, [this](const Json& a) { answer(a); }, verifier, "dev-1", "http://orvel.test",
        token, Camera::OwnKeys{}, hooks);
  }

  // Called from snapshot worker threads as well as from the test thread.
  void answer(const Json& a) {
    std::lock_guard lock(mutex);
    answers.push_back(a);
  }
  std::vector<Json> answers_copy() {
    std::lock_guard lock(mutex);
    return answers;
  }

  // The command time is clock.wall() cut to whole seconds. A null args adds no "args" key, so a
  // test that passes JSON null sends a body without args at all.
  std::string envelope(const std::string& kind, const std::string& nonce, Json args = Json()) {
    Json body =
        testkit::command_body(kind, VEHICLE_KEY, nonce, static_cast<std::int64_t>(clock.wall()));
    if (!args.is_null()) body["args"] = args;
    return to_json(platform.envelope(body));
  }
  // Sends one envelope and returns the answers it brought (on this thread).
  std::vector<Json> ask(const std::string& raw) {
    const std::size_t before = answers_copy().size();
    camera->on_envelope(raw);
    const auto all = answers_copy();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // Expects exactly one answer and yields a null Json when there is none, so a failing test does
  // not also crash on an empty vector.
  Json ask_one(const std::string& raw) {
    const auto got = ask(raw);
    EXPECT_EQ(got.size(), 1u) << raw;
    return got.empty() ? Json() : got.back();
  }

  void tick() { camera->tick(clock.monotonic()); }
  void arm(bool armed = true) { camera->on_message(heartbeat(armed)); }
  // Queues `n` timer frames through the running capture process and waits for them.
  void capture(std::size_t n, std::size_t size = 100) {
    auto proc = starter.last();
    ASSERT_TRUE(proc);
    const std::size_t before = camera->queued();
    for (std::size_t i = 0; i < n; ++i) proc->push(jpeg(size));
    ASSERT_TRUE(eventually([&] { return camera->queued() == std::min(before + n, QUEUE_MAX); }));
  }

  // Moved only by the test thread; the wall clock also stamps captured_at and command times.
  testkit::FakeClock clock;
  testkit::TestSigner platform;
  commands::Verifier verifier;
  testkit::CaptureSink sink;
  fakes::FakeStarter starter;
  // Answer to the camera's question whether ffmpeg can encode WebP.
  bool webp_ok;
  std::vector<CameraSettings> grabbed;
  // Empty means a grab succeeds.
  std::string grab_error;
  std::string grab_image = jpeg(50);
  // One entry per upload in order; a null entry, or none left, means success.
  std::deque<std::function<void()>> outcomes;
  // Run at the start of an upload, before its outcome.
  std::function<void()> during_upload;
  std::vector<Upload> uploads;
  // Guards answers only.
  std::mutex mutex;
  std::vector<Json> answers;
  std::unique_ptr<Camera> camera;
};

// Outcome of a refused frame. The error text shows the code when given, else the status: 422 with
// code "7" reads "(7)", 401 reads "(401)".
std::function<void()> refuse(int status, std::string code = "") {
  return [status, code] { throw FrameRefused(status, code); };
}
// Outcome of a network failure: the frame is kept and flush() returns a back-off delay.
std::function<void()> network(std::string what = "HTTP 503") {
  return [what] { throw HttpError(what); };
}

// Each case lacks one thing: no settings, no token, or settings without a source. The camera stays
// off, reports no change, starts nothing when armed, never grabs, and refuses a snapshot with
// camera_off.
TEST(Camera, OffWithoutSourceServerOrToken) {
  for (const auto& [settings, token] : std::vector<std::pair<std::string, std::string>>{
           {"", "tok"}, {R"({"source": "/dev/video0"})", ""}, {R"({"every_s": 5})", "tok"}}) {
    SCOPED_TRACE(settings + " token " + token);
    Rig rig(settings, token);
    EXPECT_FALSE(rig.camera->enabled());
    EXPECT_EQ(rig.camera->state(), "off");
    EXPECT_EQ(to_json(rig.camera->hello()), R"({"camera": {"on": false}})");
    EXPECT_FALSE(rig.camera->state_changed());
    rig.arm();
    rig.tick();
    EXPECT_EQ(rig.starter.started(), 0u);
    const Json a = rig.ask_one(rig.envelope("camera.snap", "n1"));
    EXPECT_EQ(to_json(a),
              R"({"v": 1, "type": "camera", "id": "r-n1", "sysid": 1, "stage": "failed", )"
              R"("code": "camera_off", "detail": "The camera is off on this drone (on the drone: )"
              R"(orvel-edge camera on <source>)."})");
    EXPECT_TRUE(rig.grabbed.empty());
    EXPECT_TRUE(
        rig.sink.contains("Camera request r-n1 refused: The camera is off on this drone "
                          "(on the drone: orvel-edge camera on <source>)."));
  }
}

// The start line and the hello fill unset values: min_s 1.0 and quality 75.
TEST(Camera, StartsLogsAndReportsItsSettings) {
  Rig rig(R"({"source": "rtsp://cam/1", "every_s": 5, "format": "jpeg", "width": 1280})");
  EXPECT_TRUE(
      rig.sink.contains("Camera rtsp://cam/1: one jpeg frame every 5 s, 1280 px wide, "
                        "quality 75"));
  EXPECT_EQ(rig.camera->state(), "waiting");
  EXPECT_EQ(to_json(rig.camera->hello()),
            R"({"camera": {"on": true, "state": "waiting", "active": true, "every_s": 5.0, )"
            R"("min_s": 1.0, "format": "jpeg", "width": 1280, "quality": 75, "skip_same": false, )"
            R"("sent": 0, "dropped": 0, "too_large": 0, "failed": 0, "error": ""}})");
}

// Without a WebP encoder the format falls back to jpeg and this is logged once at start.
TEST(Camera, WithoutWebpEncoderSendsJpeg) {
  Rig rig(R"({"source": "/dev/video0"})", "tok", /*webp=*/false);
  EXPECT_EQ(rig.camera->settings().format, "jpeg");
  EXPECT_TRUE(
      rig.sink.contains("Camera: this ffmpeg has no WebP encoder (libwebp): sending JPEG instead"));
}

// Capture starts only when armed, with the command built by ffmpeg_command from the current
// settings. Tags count seq from 1.
TEST(Camera, CapturesWhileArmedAndTenSecondsAfter) {
  Rig rig;
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 0u) << "disarmed: nothing runs";
  EXPECT_EQ(rig.camera->state(), "waiting");

  rig.arm();
  rig.tick();
  ASSERT_EQ(rig.starter.started(), 1u);
  EXPECT_EQ(rig.starter.commands[0], ffmpeg_command(rig.camera->settings()));
  EXPECT_EQ(rig.camera->state(), "capturing");
  rig.capture(2);
  EXPECT_EQ(rig.camera->queued(), 2u);
  const auto tags = rig.camera->queued_tags();
  EXPECT_EQ(tags[0]["trigger"].as_string(), "timer");
  EXPECT_EQ(tags[1]["seq"].as_int(), 2);

  // After a disarm the process still runs at 9.9 s and is stopped once at 10.0 s; the next tick
  // starts nothing since the drone is disarmed.
  rig.arm(false);
  rig.clock.advance(9.9);
  rig.tick();
  EXPECT_EQ(rig.starter.last()->stop_count(), 0) << "goes on for 10 s after the disarm";
  rig.clock.advance(0.1);
  rig.tick();
  EXPECT_EQ(rig.starter.last()->stop_count(), 1);
  EXPECT_EQ(rig.camera->state(), "waiting");
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 1u);
}

// ground starts capture without an arm. active false keeps it paused even when armed, yet a
// snapshot is still grabbed and queued with trigger "request".
TEST(Camera, GroundCapturesWhileDisarmedAndInactivePauses) {
  Rig ground(R"({"source": "/dev/video0", "ground": true})");
  ground.tick();
  EXPECT_EQ(ground.starter.started(), 1u);
  EXPECT_EQ(ground.camera->state(), "capturing");

  Rig inactive(R"({"source": "/dev/video0", "active": false})");
  inactive.arm();
  inactive.tick();
  EXPECT_EQ(inactive.starter.started(), 0u);
  EXPECT_EQ(inactive.camera->state(), "paused");
  // A snapshot is still served.
  const Json a = inactive.ask_one(inactive.envelope("camera.snap", "n1"));
  EXPECT_EQ(a["stage"].as_string(), "snapping");
  // Waits for the snapshot thread before reading the queue.
  inactive.camera->join_workers();
  ASSERT_EQ(inactive.camera->queued(), 1u);
  EXPECT_EQ(inactive.camera->queued_tags()[0]["trigger"].as_string(), "request");
}

// Every start exits at once and ticks come 3 s apart. The first tick starts and reads capturing;
// each exit then reads "connecting n/10" and the restart 3 s later reads "connecting". After nine
// pairs ten starts are spent, the tenth exit gives error with a 30 s rest, and the next tick still
// rests.
TEST(Camera, AnFfmpegThatEndsAtOnceRestsAfterTenStarts) {
  Rig rig;
  rig.starter.exit_at_once = true;
  rig.starter.exit_error = "frame=0\n/dev/video0: No such device\n\n";
  rig.arm();
  std::vector<std::string> states;
  std::vector<bool> changed;
  for (int i = 0; i < 21; ++i) {
    rig.tick();
    states.push_back(rig.camera->state());
    changed.push_back(rig.camera->state_changed());
    rig.camera->hello();
    rig.camera->hello_sent();
    rig.camera->join_workers();
    rig.clock.advance(3.0);
  }
  std::vector<std::string> expected = {"capturing"};
  for (int n = 1; n <= 9; ++n) {
    expected.push_back("connecting " + std::to_string(n) + "/10");
    expected.push_back("connecting");
  }
  expected.push_back("error");
  expected.push_back("error");  // resting: 30 s
  EXPECT_EQ(states, expected);
  // state_changed compares only the first word of the state with the last hello sent, so
  // "connecting" to "connecting 2/10" is no change while capturing to connecting is.
  EXPECT_FALSE(changed[3]) << "connecting 1/10 to connecting: the same first word";
  EXPECT_TRUE(changed[1]) << "capturing to connecting";
  // The error is the last non-empty line of the process's error text.
  EXPECT_EQ(rig.camera->last_error(), "/dev/video0: No such device");
  EXPECT_EQ(rig.starter.started(), 10u);
  // The error came on the twentieth tick and two 3 s steps have passed since, so 24 s more
  // completes the 30 s rest.
  rig.clock.advance(30.0 - 6.0);
  rig.tick();
  EXPECT_EQ(rig.camera->state(), "capturing");
  EXPECT_EQ(rig.starter.started(), 11u);

  int in3 = 0, in30 = 0;
  for (const auto& line : rig.sink.messages()) {
    in3 += line == "Camera: /dev/video0: No such device; trying again in 3 s";
    in30 += line == "Camera: /dev/video0: No such device; trying again in 30 s";
  }
  EXPECT_EQ(in3, 9);
  EXPECT_EQ(in30, 1);
}

// An exit with no error text still gets a message.
TEST(Camera, AnEndWithoutErrorTextSaysTheStreamEnded) {
  Rig rig;
  rig.starter.exit_at_once = true;
  rig.arm();
  rig.tick();
  rig.tick();
  EXPECT_EQ(rig.camera->last_error(), "the camera stream ended");
  EXPECT_EQ(rig.camera->state(), "connecting 1/10");
}

// A process that cannot start is an error at once with a 30 s rest, not a 3 s retry. The only log
// line is the settings line written at construction.
TEST(Camera, AnFfmpegThatCannotStartIsAnErrorWithAThirtySecondRest) {
  Rig rig;
  rig.starter.fail_errno = ENOENT;
  rig.arm();
  rig.tick();
  EXPECT_EQ(rig.camera->state(), "error");
  EXPECT_EQ(rig.camera->last_error(), "ffmpeg did not start: ffmpeg: No such file or directory");
  EXPECT_EQ(rig.camera->retry_at(), rig.clock.monotonic() + 30.0);
  EXPECT_TRUE(rig.sink.messages().size() == 1) << "only the start line is logged";
  rig.clock.advance(29.9);
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 1u);
  rig.clock.advance(0.1);
  rig.starter.fail_errno = 0;
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 2u);
  EXPECT_EQ(rig.camera->state(), "connecting") << "attempts were kept: this is the second";
  // A frame clears the error and the count.
  rig.capture(1);
  EXPECT_EQ(rig.camera->state(), "capturing");
  EXPECT_EQ(rig.camera->last_error(), "");
}

// close stops the running process and turns the state off, yet a later tick starts capture again.
TEST(Camera, AStoppedCapturesLateImagesAreNotQueued) {
  Rig rig;
  rig.arm();
  rig.tick();
  auto old = rig.starter.last();
  rig.camera->close();
  EXPECT_EQ(rig.camera->state(), "off");
  EXPECT_EQ(old->stop_count(), 1);
  rig.camera->join_workers();
  rig.tick();  // close does not block the capture
  EXPECT_EQ(rig.starter.started(), 2u);
  EXPECT_EQ(rig.camera->state(), "capturing");
}

// The answer's sysid comes from the last autopilot heartbeat, here 7, even while disarmed. A
// second snapshot 0.5 s later is refused; one 1.0 s after the first is served.
TEST(Camera, SnapshotsAtMostOncePerSecond) {
  Rig rig;
  rig.camera->on_message(heartbeat(false, 7));
  Json a = rig.ask_one(rig.envelope("camera.snap", "n1"));
  EXPECT_EQ(to_json(a),
            R"({"v": 1, "type": "camera", "id": "r-n1", "sysid": 7, "stage": "snapping"})");
  rig.camera->join_workers();  // the fake clock is moved by this thread only while none reads it
  rig.clock.advance(0.5);
  a = rig.ask_one(rig.envelope("camera.snap", "n2"));
  EXPECT_EQ(to_json(a), R"({"v": 1, "type": "camera", "id": "r-n2", "sysid": 7, )"
                        R"("stage": "failed", "code": "too_often", )"
                        R"("detail": "One frame per second at most."})");
  EXPECT_TRUE(rig.sink.contains("Camera request r-n2 refused: One frame per second at most."));
  rig.clock.advance(0.5);
  EXPECT_EQ(rig.ask_one(rig.envelope("camera.snap", "n3"))["stage"].as_string(), "snapping");
  rig.camera->join_workers();
  EXPECT_EQ(rig.grabbed.size(), 2u);
  const auto tags = rig.camera->queued_tags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]["trigger"].as_string(), "request");
}

// A 300-character grab error comes back cut to 200 characters, after the "snapping" answer, and
// nothing is queued.
TEST(Camera, AFailedSnapshotIsAnsweredFromItsThread) {
  Rig rig;
  rig.grab_error = std::string(300, 'e');
  // The thread's answer may come before on_envelope returns: all answers are read afterwards.
  rig.camera->on_envelope(rig.envelope("camera.snap", "n1"));
  rig.camera->join_workers();
  const auto answers = rig.answers_copy();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["stage"].as_string(), "snapping");
  EXPECT_EQ(answers[1]["stage"].as_string(), "failed");
  EXPECT_EQ(answers[1]["code"].as_string(), "camera");
  EXPECT_EQ(answers[1]["detail"].as_string(), std::string(200, 'e'));
  EXPECT_EQ(rig.camera->queued(), 0u);
}

// 400,001 bytes is refused as too large; the text says 400 kB because the size is rounded down.
// 400,000 bytes is accepted.
TEST(Camera, QueueLimitsSizeAndCount) {
  Rig rig;
  rig.arm();
  rig.tick();
  auto proc = rig.starter.last();
  // 400,001 bytes: too large, and the size in the text is rounded down.
  proc->push(jpeg(400001 - 4));
  ASSERT_TRUE(eventually([&] { return rig.camera->counts()["too_large"] == 1; }));
  EXPECT_EQ(rig.camera->last_error(),
            "frame of 400 kB is over 400 kB: lower the quality or the width");
  proc->push(jpeg(400000 - 4));
  ASSERT_TRUE(eventually([&] { return rig.camera->queued() == 1; }));
  // The rejected frame took no seq, so the accepted one is seq 1. Five more overflow the queue of
  // five, the oldest is dropped, and seqs 2 to 6 remain.
  rig.capture(5);
  EXPECT_EQ(rig.camera->counts()["dropped"], 1);
  std::vector<std::int64_t> seqs;
  for (const Json& t : rig.camera->queued_tags()) seqs.push_back(t["seq"].as_int());
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
}

// A network failure keeps the frame and returns a 1 s delay. The next flush succeeds and returns
// 0, counting one failed and one sent; a success does not clear the last error.
TEST(Camera, UploadBacksOffOnNetworkFailuresAndResetsOnSuccess) {
  Rig rig;
  rig.arm();
  rig.tick();
  rig.capture(1);
  rig.outcomes = {network("HTTP 503")};
  EXPECT_EQ(rig.camera->flush(), 1.0);
  EXPECT_EQ(rig.camera->queued(), 1u) << "kept for the next try";
  EXPECT_EQ(rig.camera->last_error(), "upload failed: HTTP 503");
  EXPECT_EQ(rig.camera->flush(), 0.0);
  EXPECT_EQ(rig.uploads.size(), 1u);
  EXPECT_EQ(rig.camera->counts()["failed"], 1);
  EXPECT_EQ(rig.camera->counts()["sent"], 1);
  EXPECT_EQ(rig.camera->last_error(), "upload failed: HTTP 503") << "a success clears nothing";

  // Each failure doubles the delay up to 30 s: 1, 2, 4, 8, 16, then 32 capped to 30. A success
  // resets it, so the next failure waits 1 s again.
  rig.capture(1);
  std::vector<double> delays;
  for (int i = 0; i < 8; ++i) {
    rig.outcomes = {network("Could not connect")};
    delays.push_back(rig.camera->flush());
  }
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(rig.camera->flush(), 0.0);
  rig.capture(1);
  rig.outcomes = {network()};
  EXPECT_EQ(rig.camera->flush(), 1.0) << "the success reset the back-off";
}

// The hook clears itself first so it runs for this upload only. Frames pushed while the upload is
// in flight fill the queue because the frame being sent is no longer counted; when that upload
// fails, putting it back into the full queue counts as a drop and leaves five.
TEST(Camera, AFramePutBackIntoAFullQueueIsCountedAsDropped) {
  Rig rig;
  rig.arm();
  rig.tick();
  rig.capture(1);
  // While the first upload hangs, five newer frames fill the queue.
  rig.during_upload = [&] {
    rig.during_upload = nullptr;
    rig.capture(5);
  };
  rig.outcomes = {network()};
  rig.camera->flush();
  EXPECT_EQ(rig.camera->queued(), 5u);
  EXPECT_EQ(rig.camera->counts()["dropped"], 1);
}

// A refusal drops the frame without a retry, and flush goes on with the next one: 413, a success,
// then 422 give failed 2, sent 1 and a 0 delay.
TEST(Camera, RefusalsDropTheFrameAndBarringOnesPauseCapture) {
  Rig rig;
  rig.arm();
  rig.tick();
  rig.capture(3);
  rig.outcomes = {refuse(413), nullptr, refuse(422, "7")};
  EXPECT_EQ(rig.camera->flush(), 0.0);
  EXPECT_EQ(rig.camera->counts()["failed"], 2);
  EXPECT_EQ(rig.camera->counts()["sent"], 1);
  EXPECT_EQ(rig.camera->last_error(), "Orvel refused the frame (7)");

  // device_revoked empties the queue, counting the two frames left behind as dropped, and pauses
  // capture for 300 s. The process is stopped on the next tick and restarted only once 300 s have
  // passed.
  rig.capture(3);
  rig.outcomes = {refuse(403, "device_revoked")};
  EXPECT_EQ(rig.camera->flush(), 0.0);
  EXPECT_EQ(rig.camera->queued(), 0u);
  EXPECT_EQ(rig.camera->counts()["dropped"], 2) << "the emptied frames are counted";
  EXPECT_EQ(rig.camera->last_error(), "Orvel refused the frame (device_revoked)");
  EXPECT_TRUE(rig.sink.contains(
      "Camera: Orvel refused the frame (device_revoked); capture paused for 300 s"));
  rig.tick();
  EXPECT_EQ(rig.camera->state(), "paused");
  EXPECT_EQ(rig.starter.last()->stop_count(), 1);
  rig.clock.advance(299.9);
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 1u);
  rig.clock.advance(0.1);
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 2u) << "resumed after 300 s";

  // A camera.set ends such a pause at once.
  rig.capture(1);
  rig.outcomes = {refuse(401)};
  rig.camera->flush();
  EXPECT_EQ(rig.camera->last_error(), "Orvel refused the frame (401)");
  rig.tick();
  EXPECT_EQ(rig.camera->state(), "paused");
  EXPECT_EQ(rig.ask_one(rig.envelope("camera.set", "s1", Json::object()))["stage"].as_string(),
            "applied");
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 3u);
}

// A change stops the capture at once and answers with the same settings block as the hello. The
// next tick restarts with an fps filter of 1/10 for every_s 10; the same value again applies
// without a restart.
TEST(Camera, SetChangesSettingsAndRestartsTheCapture) {
  Rig rig;
  rig.arm();
  rig.tick();
  Json a = rig.ask_one(rig.envelope("camera.set", "s1", Json::object({{"every_s", 10}})));
  EXPECT_EQ(rig.starter.last()->stop_count(), 1);
  EXPECT_EQ(rig.camera->state(), "waiting");
  EXPECT_EQ(to_json(a),
            R"({"v": 1, "type": "camera", "id": "r-s1", "sysid": 1, "stage": "applied", )"
            R"("settings": {"on": true, "state": "waiting", "active": true, "every_s": 10.0, )"
            R"("min_s": 1.0, "format": "webp", "width": 640, "quality": 75, "skip_same": false, )"
            R"("sent": 0, "dropped": 0, "too_large": 0, "failed": 0, "error": ""}})");
  rig.tick();
  ASSERT_EQ(rig.starter.started(), 2u);
  EXPECT_THAT(rig.starter.commands[1], ::testing::Contains(::testing::StartsWith("fps=1/10,")));
  // The same again: applied, nothing restarted.
  a = rig.ask_one(rig.envelope("camera.set", "s2", Json::object({{"every_s", 10}})));
  EXPECT_EQ(a["stage"].as_string(), "applied");
  EXPECT_EQ(rig.starter.last()->stop_count(), 0);
}

// Keys beyond the settable fields and null values leave the settings as they were. Out-of-range
// numbers are clamped (width 1920, every_s 60, quality 1), a NaN every_s becomes 60, numeric
// strings are read, and 0 turns active off. Unreadable values or non-object args fail with
// bad_args and change nothing, except that an empty array and null are applied.
TEST(Camera, SetTakesOnlyItsFiveFieldsAndRefusesUnreadableOnes) {
  Rig rig(R"({"source": "/dev/video0"})", "tok", /*webp=*/true);
  const CameraSettings before = rig.camera->settings();
  struct Case {
    const char* args;
    const char* stage;
    std::function<void(const CameraSettings&)> check;
  } cases[] = {
      {R"({"source": "/etc/passwd", "ground": true, "min_s": 30, "skip_same": true})", "applied",
       [&](const CameraSettings& s) { EXPECT_EQ(s, before); }},
      {R"({"width": null, "quality": null})", "applied",
       [&](const CameraSettings& s) { EXPECT_EQ(s, before); }},
      {R"({"width": 1e300, "every_s": 1e308, "quality": -5})", "applied",
       [](const CameraSettings& s) {
         EXPECT_EQ(s.width, 1920);
         EXPECT_EQ(s.every_s, 60.0);
         EXPECT_EQ(s.quality, 1);
       }},
      {R"({"every_s": NaN})", "applied",
       [](const CameraSettings& s) { EXPECT_EQ(s.every_s, 60.0); }},
      {R"({"every_s": "5", "width": "960"})", "applied",
       [](const CameraSettings& s) {
         EXPECT_EQ(s.every_s, 5.0);
         EXPECT_EQ(s.width, 960);
       }},
      {R"({"active": 0})", "applied", [](const CameraSettings& s) { EXPECT_FALSE(s.active); }},
      {R"({"every_s": [1]})", "failed", nullptr},
      {R"({"quality": "best"})", "failed", nullptr},
      {R"({"width": NaN})", "failed", nullptr},
      {R"({"every_s": {"x": 1}})", "failed", nullptr},
      {R"([1, 2])", "failed", nullptr},
      {R"("every_s=5")", "failed", nullptr},
      {R"(12)", "failed", nullptr},
      {R"([])", "applied", nullptr},
      {R"(null)", "applied", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CameraSettings prior = rig.camera->settings();
    const Json a = rig.ask_one(
        rig.envelope("camera.set", "c" + std::to_string(n++), parse_json_or_throw(c.args)));
    EXPECT_EQ(a["stage"].as_string(), c.stage);
    if (std::string(c.stage) == "failed") {
      EXPECT_EQ(a["code"].as_string(), "bad_args");
      EXPECT_EQ(rig.camera->settings(), prior) << "nothing changed";
    }
    if (c.check) c.check(rig.camera->settings());
  }
  // WebP asked of an ffmpeg without it stays JPEG.
  rig.webp_ok = false;
  rig.ask_one(rig.envelope("camera.set", "w1", Json::object({{"format", "jpeg"}})));
  rig.ask_one(rig.envelope("camera.set", "w2", Json::object({{"format", "webp"}})));
  EXPECT_EQ(rig.camera->settings().format, "jpeg");
}

// A camera.set during the 30 s rest after a failed start keeps the retry time, so the next tick at
// the same moment starts nothing.
TEST(Camera, SetDuringTheRestKeepsIt) {
  Rig rig;
  rig.starter.fail_errno = EACCES;
  rig.arm();
  rig.tick();
  const double retry = rig.camera->retry_at();
  rig.ask_one(rig.envelope("camera.set", "s1", Json::object({{"every_s", 7}})));
  EXPECT_EQ(rig.camera->retry_at(), retry);
  rig.starter.fail_errno = 0;
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 1u);
}

// Without a position the tag has no position fields and is stale; captured_at is the wall clock at
// capture.
TEST(Camera, TagsCarryTheVehicleAndItsPosition) {
  Rig rig(R"({"source": "/dev/video0", "angle_deg": 45, "hfov_deg": 82.5})");
  rig.camera->on_message(heartbeat(true, 3));
  rig.tick();
  rig.capture(1);
  Json tag = rig.camera->queued_tags().back();
  EXPECT_EQ(to_json(tag), R"({"seq": 1, "trigger": "timer", "captured_at": 1700000000.0, )"
                          R"("format": "webp", "camera_angle_deg": 45.0, "hfov_deg": 82.5, )"
                          R"("sysid": 3, "armed": true, "stale": true})");

  // Two seconds after the position, its age is 2.0 and not stale; at 2.01 s it is stale.
  rig.camera->on_message(position(473977418, 85455939, 12345, 300, 400, 65535));
  rig.clock.advance(2.0);
  rig.capture(1);
  tag = rig.camera->queued_tags().back();
  EXPECT_EQ(to_json(tag), R"({"seq": 2, "trigger": "timer", "captured_at": 1700000002.0, )"
                          R"("format": "webp", "camera_angle_deg": 45.0, "hfov_deg": 82.5, )"
                          R"("sysid": 3, "armed": true, "lat_deg": 47.3977418, )"
                          R"("lon_deg": 8.5455939, "alt_m_agl": 12.35, "heading_deg": null, )"
                          R"("ground_speed_mps": 5.0, "position_age_s": 2.0, "stale": false})");
  rig.clock.advance(0.01);
  rig.capture(1);
  tag = rig.camera->queued_tags().back();
  EXPECT_EQ(tag["position_age_s"].as_double(), 2.01);
  EXPECT_TRUE(tag["stale"].as_bool());

  // hdg 35999 reads 360.0 and a negative relative altitude is kept negative.
  rig.camera->on_message(position(0, 0, -2005, 0, 0, 35999));
  rig.capture(1);
  tag = rig.camera->queued_tags().back();
  EXPECT_EQ(tag["heading_deg"].as_double(), 360.0);
  EXPECT_EQ(tag["alt_m_agl"].as_double(), -2.0) << "half to even";
}

// A GCS heartbeat and one with an invalid autopilot are ignored: nothing starts when armed, and
// the snapshot answer has a null sysid.
TEST(Camera, OnlyTheAutopilotsHeartbeatCounts) {
  Rig rig;
  rig.camera->on_message(heartbeat(true, 9, m::MAV_TYPE_GCS));
  rig.camera->on_message(heartbeat(true, 9, m::MAV_TYPE_QUADROTOR, m::MAV_AUTOPILOT_INVALID));
  rig.tick();
  EXPECT_EQ(rig.starter.started(), 0u);
  EXPECT_EQ(rig.ask_one(rig.envelope("camera.snap", "n1"))["sysid"], Json());
}

// hello() records the state it reports and hello_sent() marks that record as sent. A change made
// between the two calls, like the close here, is therefore still reported as a change.
TEST(Camera, StateChangesBringAHello) {
  Rig rig;
  EXPECT_TRUE(rig.camera->state_changed()) << "nothing reported yet";
  rig.camera->hello();
  rig.camera->hello_sent();
  EXPECT_FALSE(rig.camera->state_changed());
  rig.arm();
  rig.tick();
  EXPECT_TRUE(rig.camera->state_changed());
  // A state that changes after the hello was built is still reported later.
  rig.camera->hello();
  rig.camera->close();
  rig.camera->hello_sent();
  EXPECT_TRUE(rig.camera->state_changed());
}

// handles() claims only a JSON object whose body is an object with a camera kind, even one it will
// refuse; anything else is left to other modules.
TEST(Camera, EnvelopesItTakesAndOnesItIgnores) {
  Rig rig;
  const struct {
    std::string payload;
    bool claimed;
  } claims[] = {
      {rig.envelope("camera.snap", "x"), true},
      {R"({"body": {"kind": "camera.zoom"}})", true},
      {R"({"body": {"kind": "checks.run"}})", false},
      {R"({"body": {"kind": "land"}})", false},
      {R"({"body": "camera.snap"})", false},
      {R"({"kind": "camera.snap"})", false},
      {"camera.snap", false},
      {"", false},
      {"\xff", false},
  };
  for (const auto& c : claims) EXPECT_EQ(rig.camera->handles(c.payload), c.claimed) << c.payload;

  // Payloads with no object body get no answer at all.
  for (const char* silent :
       {"not json", "[1]", R"({"body": "x"})", R"({"body": [1]})", R"({"body": 5})"}) {
    EXPECT_TRUE(rig.ask(silent).empty()) << silent;
  }
  // Refused by the verifier: answered with its code.
  Json a = rig.ask_one(R"({"body": {"kind": "camera.snap", "id": 42}})");
  EXPECT_EQ(a["id"].as_string(), "42");
  EXPECT_EQ(a["stage"].as_string(), "failed");
  EXPECT_EQ(a["code"].as_string(), "bad_envelope");
  a = rig.ask_one(R"({"sig": "x"})");
  EXPECT_EQ(a["id"].as_string(), "");
  a = rig.ask_one(rig.envelope("camera.zoom", "z"));
  EXPECT_EQ(a["stage"].as_string(), "failed");
  // A replayed snapshot.
  const std::string snap = rig.envelope("camera.snap", "once");
  rig.ask_one(snap);
  rig.camera->join_workers();
  rig.clock.advance(2);
  EXPECT_EQ(rig.ask_one(snap)["code"].as_string(), "replayed");
}

// The answer callback throws on both the verifier's answer and the failed grab's answer from its
// thread. on_envelope must not throw, and the worker is joined before the locals it uses go out of
// scope.
TEST(Camera, NothingLeavesTheModuleWhenTheAnswerFails) {
  testkit::FakeClock clock;
  testkit::TestSigner platform;
  commands::Verifier verifier(platform.public_key_b64(), "k1", clock);
  testkit::CaptureSink sink;
  CameraHooks hooks;
  hooks.clock = &clock;
  hooks.log_sink = &sink;
  hooks.start_uploader = false;
  hooks.webp_ok = [] { return true; };
  hooks.grab = [](const CameraSettings&) -> std::string { throw std::runtime_error("x"); };
  Camera camera(
      CameraSettings::from_dict(parse_json_or_throw(R"({"source": "a"})")),
      [](const Json&) { throw std::runtime_error("broker gone"); }, verifier, "dev-1", "http://s",
      "t", {}, hooks);
  // 1700000000 is the fake clock's starting wall time, as the tag test shows, so the command is
  // fresh.
  Json body = testkit::command_body("camera.snap", VEHICLE_KEY, "n", 1700000000);
  EXPECT_NO_THROW(camera.on_envelope(to_json(platform.envelope(body))));
  camera.join_workers();
}

}  // namespace
}  // namespace orvel::camera

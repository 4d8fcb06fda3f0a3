// Snapshot latency of the camera module with real ffmpeg: from a signed "camera.snap" envelope
// to its "snapping" answer, and from that answer to the upload of the frame, with ffmpeg's own
// grab time reported apart. The uploader is a stand-in that only notes the time, so the figure
// is the module's own path: thread start, grab, tag, queue, upload thread wake-up.
//
//   camera_snap [snapshots]

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera.h"
#include "camera/ffmpeg.h"
#include "support/clock.h"
#include "tests/commands/signing.h"

// The process environment handed to posix_spawnp, so ffmpeg finds the same PATH and settings as
// this program.
extern char** environ;

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

// Seconds on the steady clock; only differences between two readings are used.
double now_s() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Discards every log line, so logging from the camera module adds no work or output to the
// timings.
class NullSink final : public LogSink {
 public:
  void write(Level, std::string_view, std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string clip = "/tmp/orvel-camera-snap-bench.mp4";
  {
    // A 5 s 1280x720 clip from ffmpeg's built-in test pattern, used as the camera's source in
    // place of a real device.
    std::vector<std::string> a = {"ffmpeg",    "-hide_banner",
                                  "-loglevel", "error",
                                  "-f",        "lavfi",
                                  "-i",        "testsrc=size=1280x720:rate=25",
                                  "-t",        "5",
                                  "-pix_fmt",  "yuv420p",
                                  "-y",        clip};
    std::vector<char*> args;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid;
    int status = 0;
    // A non-zero status covers both a failed exit and death by a signal.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || status != 0) {
      std::fprintf(stderr, "cannot make the test video\n");
      return 1;
    }
  }
  testkit::TestSigner signer;
  commands::Verifier verifier(signer.public_key_b64(), "k1");
  NullSink sink;
  std::mutex mutex;
  std::condition_variable cv;
  // Timestamps written by the hooks and the answer callback from other threads; they are read only
  // under `mutex`.
  double snapping_at = 0, grab_start = 0, grab_end = 0, uploaded_at = 0;
  camera::CameraHooks hooks;
  hooks.log_sink = &sink;
  // Wraps the real grab so that ffmpeg's own time can later be subtracted from the
  // snapping-to-upload interval.
  hooks.grab = [&](const camera::CameraSettings& s) {
    const double t0 = now_s();
    std::string image = camera::grab_one(s);
    const double t1 = now_s();
    std::lock_guard lock(mutex);
    grab_start = t0;
    grab_end = t1;
    return image;
  };
  hooks.uploader = [&](const std::string&, const std::string&, const std::string&,
                       const std::string&, const Json&) {
    const double t = now_s();
    std::lock_guard lock(mutex);
    uploaded_at = t;
    cv.notify_all();
  };
  // The answer callback keeps only the time of the "snapping" stage and ignores the other stages.
  camera::Camera camera(
      camera::CameraSettings::from_dict(parse_json_or_throw(
          "{\"source\": \"" + clip + "\", \"format\": \"webp\", \"width\": 640}")),
      [&](const Json& a) {
        if (a["stage"] == Json("snapping")) {
          std::lock_guard lock(mutex);
          snapping_at = now_s();
        }
      },
      verifier, "dev-1", "http://unused", "tok", {}, hooks);

  std::vector<double> to_answer, to_upload, grab, overhead;
  for (int i = 0; i < n; ++i) {
    Json body = testkit::command_body("camera.snap", "edge_bridge:dev-1", "n" + std::to_string(i),
                                      static_cast<std::int64_t>(SystemClock::instance().wall()));
    const std::string raw = to_json(signer.envelope(body));
    {
      // Reset so that the wait below returns only on this snapshot's upload, not on the previous
      // one.
      std::lock_guard lock(mutex);
      uploaded_at = 0;
    }
    const double sent = now_s();
    camera.on_envelope(raw);
    std::unique_lock lock(mutex);
    // Each snapshot gets 30 s to reach the uploader; after that the run stops with an error.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return uploaded_at > 0; })) {
      std::fprintf(stderr, "no upload for snapshot %d\n", i);
      return 1;
    }
    to_answer.push_back((snapping_at - sent) * 1e3);
    to_upload.push_back((uploaded_at - snapping_at) * 1e3);
    grab.push_back((grab_end - grab_start) * 1e3);
    // What the module itself adds, for example 150 ms from snapping to upload with a 140 ms grab
    // leaves 10 ms.
    overhead.push_back(((uploaded_at - snapping_at) - (grab_end - grab_start)) * 1e3);
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));  // one per second at most
  }
  std::printf("snapshots: %d (640 px WebP from a 1280x720 file)\n", n);
  // A percentile of 1.0 selects the last sorted sample, which is the maximum.
  std::printf("envelope -> snapping answer:      median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              pct(to_answer, 0.5), pct(to_answer, 0.95), pct(to_answer, 1.0));
  std::printf("snapping -> upload call:          median %.1f ms, p95 %.1f ms\n",
              pct(to_upload, 0.5), pct(to_upload, 0.95));
  std::printf("  of which ffmpeg's grab:         median %.1f ms, p95 %.1f ms\n", pct(grab, 0.5),
              pct(grab, 0.95));
  std::printf("  the module's own part:          median %.2f ms, p95 %.2f ms, max %.2f ms\n",
              pct(overhead, 0.5), pct(overhead, 0.95), pct(overhead, 1.0));
  return 0;
}

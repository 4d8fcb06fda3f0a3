#pragma once
// The camera module: follows the vehicle (armed or not, its system id, its position), keeps one
// ffmpeg running while the vehicle flies that writes a frame every `every_s` seconds, takes one
// frame at once on a signed "camera.snap", changes settings on a signed "camera.set", tags
// every frame with where the vehicle was, and uploads the frames on a thread of its own with a
// back-off on network failures and a long pause when the platform refuses the drone.
//
// Threads: the core's main thread calls every Module operation. Workers: one upload thread for
// the life of the module, one reader per ffmpeg capture process (it splits images and queues
// them), one thread per accepted snapshot (one grab, then the queue or a "failed" answer). The
// fields they share are guarded by one mutex, never held while starting or waiting for ffmpeg,
// reading a pipe, uploading, sleeping or answering.
//
// Answers, on the "cmdack" channel:
//   {"v": 1, "type": "camera", "id", "sysid", "stage": "applied", "settings": {...}}
//   {"v": 1, "type": "camera", "id", "sysid", "stage": "snapping"}
//   {"v": 1, "type": "camera", "id", "sysid", "stage": "failed", "code", "detail"}

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "camera/process.h"
#include "camera/settings.h"
#include "commands/module.h"
#include "commands/verifier.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/json.h"
#include "support/log.h"

namespace orvel::camera {

inline constexpr std::array<std::string_view, 2> KINDS = {"camera.set", "camera.snap"};
inline constexpr std::size_t MAX_BYTES = 400000;
inline constexpr std::size_t QUEUE_MAX = 5;
inline constexpr double STALE_TAG_S = 2.0;
inline constexpr double STOP_AFTER_DISARM_S = 10.0;
inline constexpr int OPEN_ATTEMPTS = 10;
inline constexpr double OPEN_RETRY_S = 3.0;
inline constexpr double RETRY_LATER_S = 30.0;
inline constexpr double SNAP_EVERY_S = 1.0;
inline constexpr double REFUSED_BACKOFF_S = 300.0;
// A reader empties its buffer when it grows past this without a whole image.
inline constexpr std::size_t READ_BUFFER_MAX = 4 * MAX_BYTES;
inline constexpr std::size_t READ_CHUNK = 65536;
inline constexpr double STOP_GRACE_S = 3.0;

// The names of the worker threads. Linux keeps 15 characters of a thread's name, so the kernel
// sees them without the "orvel-edge-" prefix.
inline constexpr const char* UPLOAD_THREAD = "orvel-edge-camera-upload";
inline constexpr const char* READ_THREAD = "orvel-edge-camera-read";
inline constexpr const char* SNAP_THREAD = "orvel-edge-camera-snap";

// The module's outside operations; each has a real default.
struct CameraHooks {
  // Starts child processes (the capture ffmpeg). Default: fork and exec.
  ProcessStarter* starter = nullptr;
  // The program run for captures and snapshots, looked up on PATH at every start.
  std::string program = "ffmpeg";
  // Sends one frame: server, device id, token, image, meta; throws as upload_frame does.
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                     const Json&)>
      uploader;
  // The HTTP client of the default uploader; default: an own libcurl client.
  HttpClient* http = nullptr;
  // Takes one frame for a snapshot. Default: grab_one with `program` and `starter`.
  std::function<std::string(const CameraSettings&)> grab;
  const Clock* clock = &SystemClock::instance();
  // Whether ffmpeg has a WebP encoder. Default: has_webp(program).
  std::function<bool()> webp_ok;
  bool start_uploader = true;
  LogSink* log_sink = &StderrSink::instance();
};

class Camera final : public commands::Module {
 public:
  using OwnKeys = std::function<std::set<std::string>()>;

  // `settings` absent means the defaults. The camera is enabled when the source, `server` and
  // `token` are all non-empty; otherwise it stays "off", starts no thread and refuses requests
  // with "camera_off". `verifier` is the one the core shares; it must outlive the module.
  Camera(std::optional<CameraSettings> settings, commands::Answer answer,
         commands::Verifier& verifier, std::string device_id, std::string server = "",
         std::string token = "", OwnKeys own_keys = {}, CameraHooks hooks = {});
  // Stops the capture and the upload thread and waits for every worker (tests; the agent never
  // destroys its camera).
  ~Camera() override;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Module operations, main thread only.
  bool handles(std::string_view envelope) override;
  void on_envelope(std::string_view envelope) override;
  void tick(double now) override;
  void on_message(const mavlink::Message& msg) override;
  Json hello() override;
  // The camera works with either uplink: it captures and uploads also when the agent relays
  // over UDP, where it just gets no envelopes.
  bool needs_side_channels() const override { return false; }
  // Whether the first word of the state differs from the one last published in a hello.
  bool state_changed() override;
  void hello_sent() override;

  // Verifies with `now` as the wall time instead of the verifier's clock.
  void on_envelope(std::string_view envelope, std::optional<double> now);
  // "active", "every_s", "min_s", "format", "width", "quality", "skip_same".
  Json public_settings() const;
  // Stops the capture with the state "off"; a later tick starts it again when wanted.
  void close();
  // Uploads the queue; returns the seconds to wait before the next attempt (0 when empty).
  double flush();

  // Snapshots for tests and the statistics.
  bool enabled() const { return enabled_; }
  std::string state() const;
  CameraSettings settings() const;
  std::map<std::string, std::int64_t> counts() const;
  std::string last_error() const;
  std::size_t queued() const;
  // The tags of the queued frames, oldest first.
  std::vector<Json> queued_tags() const;
  double retry_at() const { return retry_at_; }
  double paused_until() const;
  // Waits until no reader or snapshot thread runs (tests; the destructor).
  void join_workers();

 private:
  struct Position {
    double lat_deg = 0, lon_deg = 0, alt_m_agl = 0;
    std::optional<double> heading_deg;
    double ground_speed_mps = 0;
    double at = 0;
  };
  struct Frame {
    std::string image;
    Json meta;
  };

  void _start();
  void _ended(double now);
  void _stop(const std::string& next_state);
  void _read(std::shared_ptr<Process> proc);
  void _queue(std::string image, const char* trigger);
  Json _tag_locked(const char* trigger);
  void _apply(const Json& args);
  void _snap(const std::string& request_id);
  void _reply(const std::string& request_id, const std::string& stage, Json extra = Json());
  void _upload_loop();
  // Runs `body` on a detached worker thread counted by join_workers().
  void _spawn_worker(const char* name, std::function<void()> body);
  double now_mono() const { return clock_->monotonic(); }

  // Set once by the constructor.
  bool enabled_ = false;
  commands::Answer answer_;
  commands::Verifier* verifier_;
  std::string device_id_, server_, token_;
  OwnKeys own_keys_;
  CameraHooks hooks_;
  std::unique_ptr<HttpClient> own_http_;
  const Clock* clock_;
  Logger log_;

  // Main thread only.
  std::optional<double> disarmed_at_;
  double retry_at_ = 0.0;
  double last_snap_ = -SNAP_EVERY_S;
  std::optional<std::string> reported_state_;
  std::string hello_state_;
  // Upload thread only.
  double backoff_ = 1.0;

  // Shared; guarded by mutex_. The main thread writes settings_, position_, sysid_, armed_ and
  // proc_ under the lock and may read them without it.
  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;
  CameraSettings settings_;
  std::optional<Position> position_;
  std::optional<int> sysid_;
  bool armed_ = false;
  std::deque<Frame> queue_;
  bool wake_ = false;
  std::shared_ptr<Process> proc_;
  std::string state_;
  int attempts_ = 0;
  double paused_until_ = 0.0;
  std::int64_t seq_ = 0;
  std::int64_t sent_ = 0, dropped_ = 0, too_large_ = 0, failed_ = 0;
  std::string last_error_;
  bool stopping_ = false;
  int workers_ = 0;
  std::condition_variable workers_cv_;

  std::thread uploader_thread_;
};

// Rounds half to even on the exact value to `decimals` places, as the tags need.
double round_to(double value, int decimals);
// At most `n` characters (code points) of UTF-8 text.
std::string cut_text(const std::string& text, std::size_t n);

}  // namespace orvel::camera

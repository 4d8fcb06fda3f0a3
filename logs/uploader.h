#pragma once
// The automatic uploader: sends every new flight log of the log folder to Orvel shortly after
// the agent starts and 20 s after every landing (the autopilot leaving the armed state), and
// remembers what it sent in a small JSON state file, so a log goes out once, also across
// restarts.
//
//   LogUploader up(server, device_id, token, "/var/log/px4", since, "/tmp/sent.json", http);
//   up.on_message(msg);  // every MAVLink message: autopilot HEARTBEATs move the schedule
//   up.tick(now);        // every turn of the loop: starts a due run on its worker thread
//
// Threads: on_message, on_heartbeat and tick run on the main thread and never block; a run
// happens on the worker "orvel-edge-logs", at most one at a time. The two share only the time
// of the next run, under a mutex; the memory of sent logs, the count of stored logs and the
// state file belong to the worker while it runs.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/module.h"
#include "logs/upload.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/json.h"
#include "support/log.h"

namespace orvel::logs {

// MAV_MODE_FLAG_SAFETY_ARMED of a HEARTBEAT's base_mode.
inline constexpr int SAFETY_ARMED = 128;
// From the start of the uploader, or from a landing, to the next run.
inline constexpr double AFTER_DISARM_SECONDS = 20;
// From a run that failed on the network to the next one.
inline constexpr double RETRY_SECONDS = 3600;
// Where the memory of sent logs is kept unless configured otherwise.
inline constexpr const char* DEFAULT_STATE_FILE = "/tmp/orvel-edge-logs-sent.json";
// A state file larger than this is not ours: it is not read.
inline constexpr std::uintmax_t MAX_STATE_BYTES = 64 * 1024 * 1024;

class LogUploader final : public commands::Module {
 public:
  // Loads the memory of sent logs from `state_file` and schedules the first run
  // AFTER_DISARM_SECONDS from now. `http` and `clock` must outlive the uploader.
  LogUploader(std::string server, std::string device_id, std::string token,
              const std::string& folder, double since, std::filesystem::path state_file,
              HttpClient& http, const Clock& clock = SystemClock::instance(),
              LogSink* log_sink = &StderrSink::instance());
  // Waits for a running worker to end.
  ~LogUploader() override;
  LogUploader(const LogUploader&) = delete;
  LogUploader& operator=(const LogUploader&) = delete;

  // A landing is the change from armed to disarmed between two HEARTBEATs; it moves the next
  // run to AFTER_DISARM_SECONDS from now, replacing whatever was due.
  void on_heartbeat(int base_mode);
  // Sends what is due and returns the number of logs that Orvel stored in this run. Runs on
  // the worker; may be called directly when no worker runs.
  int run_once();

  // Module: takes no envelopes, adds nothing to the hello, works with either uplink.
  bool handles(std::string_view) override { return false; }
  void on_envelope(std::string_view) override {}
  // Starts a run on a new worker when one is due and the last worker has ended.
  void tick(double now) override;
  // The base_mode of every autopilot HEARTBEAT goes to on_heartbeat.
  void on_message(const mavlink::Message& msg) override;
  Json hello() override { return Json::object(); }
  bool needs_side_channels() const override { return false; }

  // Monotonic time of the next run, if one is scheduled.
  std::optional<double> due_at() const;
  // Logs stored by Orvel since the uploader was made.
  int uploaded() const { return uploaded_.load(); }
  // Whether a worker is running now.
  bool running() const { return running_.load(); }
  // Waits until the last worker started has ended (tests, shutdown).
  void wait_idle();
  // The memory of sent logs; only while no worker runs.
  const Sent& sent() const { return sent_.as_object(); }

  // The memory of sent logs as read from `state_file`; empty when it is missing, unreadable or
  // holds no JSON object.
  Sent _load();
  // Writes the memory to `state_file` through a temporary file next to it, flushed to disk
  // and renamed over it, so a reader or a crash sees the old memory or the new one. Throws
  // std::system_error; the old state file is then untouched and no temporary file is left.
  void _save();

 private:
  void _run_worker();
  void _set_due(std::optional<double> when);

  const std::string server_;
  const std::string device_id_;
  const std::string token_;
  const std::filesystem::path folder_;
  const double since_;
  const std::filesystem::path state_file_;
  HttpClient& http_;
  const Clock& clock_;
  Logger log_;

  Json sent_;  // an object; the worker's while it runs (a Json, so saving copies nothing)
  std::optional<bool> armed_;         // main thread
  mutable std::mutex due_mutex_;      // guards due_at_ only
  std::optional<double> due_at_;      // shared
  std::thread thread_;                // main thread
  std::atomic<bool> running_{false};  // set by tick, cleared by the worker at its end
  std::atomic<int> uploaded_{0};
};

}  // namespace orvel::logs

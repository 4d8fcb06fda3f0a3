#pragma once
// Fetches the platform's current command key over HTTP, at start-up on the calling thread and,
// when the platform rotates its key, on a worker so that the main loop keeps turning.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/http.h"
#include "support/log.h"

namespace orvel::bridge {

struct CommandKey {
  std::string public_key;
  std::string key_id;
};

// GET server + "/api/v1/edge/command-key/". Never throws for network, HTTP or body errors: it
// logs a warning and returns an empty pair. The key is the root of trust for flight, so a plain
// "http" server that is not on the local network (is_local) is refused the same way: anyone on
// the path could hand the drone a key of their own.
CommandKey fetch_command_key(const std::string& server, HttpClient& http, const Logger& log);

// Runs fetch_command_key on a worker thread ("orvel-edge-key"), one fetch at a time.
// start() and poll() are for the main thread; `on_done` is called on the worker when a fetch
// has finished (the core wakes its loop with it). The destructor waits for a running fetch,
// which its own time limits bound.
class KeyFetchWorker {
 public:
  KeyFetchWorker(std::string server, HttpClient& http, Logger log, std::function<void()> on_done);
  ~KeyFetchWorker();
  KeyFetchWorker(const KeyFetchWorker&) = delete;
  KeyFetchWorker& operator=(const KeyFetchWorker&) = delete;

  // Starts a fetch; false, and nothing started, while one is still running (or when no thread
  // could be started, which is logged).
  bool start();
  // The result of the finished fetch, once; nothing while it runs or when none was started.
  std::optional<CommandKey> poll();

 private:
  void run();

  const std::string server_;
  HttpClient& http_;
  const Logger log_;
  const std::function<void()> on_done_;
  std::mutex mutex_;
  bool running_ = false;              // guarded by mutex_
  std::optional<CommandKey> result_;  // guarded by mutex_
  std::thread thread_;                // main thread only
};

}  // namespace orvel::bridge

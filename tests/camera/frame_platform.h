/*
 * Runs frame_platform.py under python3 with pipes on its standard input and output. It reads the
 * script's first line as JSON to learn the listening port, then a reader thread parses every
 * further line into a Json frame under the mutex and wakes waiters. Tests hand server() to the
 * agent and then check frames() or block in wait_frames or wait_for. The destructor closes the
 * child's input, kills and reaps it; this closes the last write end of the output pipe, so
 * read_line returns empty and the reader thread can be joined.
 */
#pragma once
// The platform's frame endpoint as a child process (frame_platform.py): every frame it receives
// is reported as one JSON object, collected here by a reader thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "tests/testkit/testkit.h"

extern char** environ;

namespace orvel::camera::testing {

class FramePlatform {
 public:
  FramePlatform() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    to_child_ = in[1];
    from_child_ = out[0];
    const std::string script = testkit::test_data("camera/frame_platform.py");
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends are closed in the parent before the check, so they do not stay open on
    // failure, and the parent's read end sees end of file once the child exits.
    if (rc != 0) throw std::runtime_error("cannot start python3");
    // If the script exits before printing its port, this line is empty and parsing it throws.
    const std::string first = read_line();
    port_ = static_cast<int>(parse_json_or_throw(first)["port"].as_int());
    reader_ = std::thread([this] {
      for (;;) {
        std::string line = read_line();
        // End of file, a read error or a blank line all end the thread.
        if (line.empty()) return;
        std::lock_guard lock(mutex_);
        frames_.push_back(parse_json_or_throw(line));
        cv_.notify_all();
      }
    });
  }
  ~FramePlatform() {
    ::close(to_child_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(from_child_);
  }
  FramePlatform(const FramePlatform&) = delete;
  FramePlatform& operator=(const FramePlatform&) = delete;

  // The base address to give the agent; `prefix` chooses the answer (see the script).
  std::string server(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  std::vector<Json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Waits until `n` frames have arrived; false after `timeout_s`.
  bool wait_frames(std::size_t n, double timeout_s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                        [&] { return frames_.size() >= n; });
  }
  // Waits until a frame satisfies `pred`.
  bool wait_for(const std::function<bool(const Json&)>& pred, double timeout_s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
      for (const Json& f : frames_)
        if (pred(f)) return true;
      return false;
    });
  }

 private:
  // Reads one byte at a time so nothing past the newline is taken from the pipe; a partial last
  // line without a newline is dropped.
  std::string read_line() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = ::read(from_child_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Json> frames_;
  std::thread reader_;
};

}  // namespace orvel::camera::testing

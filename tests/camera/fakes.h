/*
 * Scripted child processes for camera tests. FakeProcess queues pushed output pieces under a
 * mutex, and read_output blocks until a piece arrives or the child ends. FakeStarter records each
 * argv. It then either throws a system_error carrying fail_errno or hands out a new FakeProcess,
 * which is already ended when exit_at_once is set. Tests set the starter's fields and drive the
 * newest child through last() with push and end.
 */
#pragma once
// Stand-ins for ffmpeg children: processes whose output, exit and standard error the test
// scripts, and a starter that hands them out and records every command line.

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "camera/process.h"

namespace orvel::camera::fakes {

class FakeProcess final : public Process {
 public:
  // Output the reader will get, in pieces as pushed.
  void push(std::string bytes) {
    std::lock_guard lock(mutex_);
    out_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The child ends: its output ends and it counts as exited.
  void end(std::string error_text = "") {
    std::lock_guard lock(mutex_);
    err_ += error_text;
    exited_ = true;
    cv_.notify_all();
  }

  std::optional<std::size_t> read_output(char* buf, std::size_t max, double) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !out_.empty() || exited_; });
    // An ended child with nothing queued reads as zero bytes, the end of output. Pieces queued
    // before end() are still delivered.
    if (out_.empty()) return std::size_t{0};
    std::string& front = out_.front();
    // A read never joins two pieces: after push("ab") and push("cd"), read_output with max 10
    // returns 2, then 2.
    const std::size_t n = std::min(max, front.size());
    front.copy(buf, n);
    front.erase(0, n);
    if (front.empty()) out_.pop_front();
    return n;
  }
  bool exited() override {
    std::lock_guard lock(mutex_);
    return exited_;
  }
  void stop(double grace_s) override {
    std::lock_guard lock(mutex_);
    ++stops;
    last_grace = grace_s;
    exited_ = true;
    // Unread output is discarded, so a reader blocked in read_output wakes and sees zero bytes.
    out_.clear();
    cv_.notify_all();
  }
  std::string error_text() override {
    std::lock_guard lock(mutex_);
    return err_;
  }
  int stop_count() {
    std::lock_guard lock(mutex_);
    return stops;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::string err_;
  bool exited_ = false;
  int stops = 0;
  double last_grace = 0;
};

class FakeStarter final : public ProcessStarter {
 public:
  std::shared_ptr<Process> start(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    // The argv is recorded before the failure check, so started() also counts starts that throw.
    commands.push_back(argv);
    if (fail_errno != 0) throw std::system_error(fail_errno, std::generic_category(), argv[0]);
    auto p = std::make_shared<FakeProcess>();
    if (exit_at_once) p->end(exit_error);
    processes.push_back(p);
    return p;
  }
  std::shared_ptr<FakeProcess> last() {
    std::lock_guard lock(mutex_);
    return processes.empty() ? nullptr : processes.back();
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return commands.size();
  }

  int fail_errno = 0;
  bool exit_at_once = false;
  std::string exit_error;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::shared_ptr<FakeProcess>> processes;

 private:
  std::mutex mutex_;
};

}  // namespace orvel::camera::fakes

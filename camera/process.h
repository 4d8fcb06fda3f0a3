#pragma once
// Child processes for the camera: ffmpeg started from an argument list without a shell, its
// standard output read as a stream, its standard error drained while it runs (only the last
// line is ever used, and a full pipe must never stall the child), stopped with a grace period,
// always reaped, and never outliving the agent.
//
// The camera takes a ProcessStarter, so its tests run against a fake that never forks.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.h"

namespace orvel::camera {

// A started child. Every operation may be called from any thread; read_output is meant for
// one reading thread at a time.
class Process {
 public:
  virtual ~Process() = default;
  // Reads what standard output has, at most `max` bytes, waiting until some bytes or the end
  // arrive; returns 0 at the end (or when the pipe fails), nullopt when `timeout_s` (if not
  // negative) passed first. Drains standard error while it waits.
  virtual std::optional<std::size_t> read_output(char* buf, std::size_t max,
                                                 double timeout_s = -1) = 0;
  // Whether the child has ended (it is reaped then). Does not wait.
  virtual bool exited() = 0;
  // SIGTERM, a wait of up to `grace_s` for the end, then SIGKILL and the reaping.
  virtual void stop(double grace_s) = 0;
  // Whatever standard error still holds is read without waiting, and the text kept from it is
  // returned: the last few kilobytes, enough for the last line.
  virtual std::string error_text() = 0;
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts `argv` (program first, looked up on PATH) with standard input on the null device and
  // standard output and error piped to us. Throws std::system_error with the operating
  // system's reason when the program cannot be started (no such file, no permission).
  virtual std::shared_ptr<Process> start(const std::vector<std::string>& argv) = 0;
};

// The real thing: fork and exec. A child is bound to the thread that started it: it gets
// SIGKILL when that thread, or the agent, ends (Linux's parent-death signal), so a restarted
// agent finds the camera free. Start capture processes from a thread that lives as long as
// they should.
class PosixProcessStarter final : public ProcessStarter {
 public:
  std::shared_ptr<Process> start(const std::vector<std::string>& argv) override;
  static PosixProcessStarter& instance();
};

// The last line of a child's standard error: decoded leniently, white space around the text
// removed, "" when there is no line.
std::string last_line(const std::string& text);

// Bytes of standard error kept by a Process.
inline constexpr std::size_t ERROR_TAIL_BYTES = 4096;

}  // namespace orvel::camera

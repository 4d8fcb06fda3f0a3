#pragma once
// SIGTERM and SIGINT ask the agent to stop; SIGPIPE never ends it. The dispositions are
// process-wide, so one StopSignals lives at a time (in the program's run function); it puts the
// previous dispositions back when it goes.

#include <atomic>
#include <csignal>

namespace orvel {

class StopSignals {
 public:
  // A function the signal handler calls after a stop was asked, to cut a wait short. It runs
  // inside the handler: it may only do what is async-signal-safe (atomic stores, write(2)).
  using Wake = void (*)(void* arg);

  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal that asked to stop, or 0.
  int received() const;
  // Installs the wake function (nullptr removes it). A stop asked before this is not lost:
  // received() already says so.
  void set_wake(Wake wake, void* arg);

  // "SIGTERM", "SIGINT", or "signal N".
  static const char* name(int signal);

 private:
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  struct sigaction old_pipe_ {};
};

}  // namespace orvel

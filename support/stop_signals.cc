#include "support/stop_signals.h"

#include <cstdio>

namespace orvel {

namespace {

// What a signal handler may touch: lock-free atomics only.
std::atomic<int> stop_signal{0};
std::atomic<StopSignals::Wake> wake_fn{nullptr};
std::atomic<void*> wake_arg{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

extern "C" void on_stop(int signal) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, signal);
  if (StopSignals::Wake wake = wake_fn.load()) wake(wake_arg.load());
}

// A handler that does nothing instead of SIG_IGN: a write to a closed pipe or socket still fails
// with EPIPE, but, unlike an ignored signal, a handler does not pass through exec, so the
// programs we start (ffmpeg) keep the default behaviour.
extern "C" void on_pipe(int) {}

void install(int signal, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signal, &sa, old);
}

}  // namespace

StopSignals::StopSignals() {
  stop_signal.store(0);
  install(SIGPIPE, on_pipe, &old_pipe_);
  install(SIGTERM, on_stop, &old_term_);
  install(SIGINT, on_stop, &old_int_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  set_wake(nullptr, nullptr);
}

int StopSignals::received() const {
  return stop_signal.load();
}

void StopSignals::set_wake(Wake wake, void* arg) {
  // The argument first, so a handler that sees the function also sees its argument.
  wake_fn.store(nullptr);
  wake_arg.store(arg);
  wake_fn.store(wake);
}

const char* StopSignals::name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      break;
  }
  static thread_local char text[24];
  std::snprintf(text, sizeof text, "signal %d", signal);
  return text;
}

}  // namespace orvel

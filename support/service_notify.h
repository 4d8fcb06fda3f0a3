#pragma once
// Tells systemd about the agent: ready, alive (its watchdog), stopping. The messages go as
// datagrams to the socket systemd names in NOTIFY_SOCKET; without it (not started by systemd,
// or not Type=notify) every call does nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/fd.h"

namespace orvel {

class ServiceNotifier {
 public:
  using Lookup = std::function<std::optional<std::string>(const char*)>;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID through `lookup` (the process
  // environment); `pid` is our own process id, which WATCHDOG_PID must name when it is set.
  ServiceNotifier(const Lookup& lookup, long pid);

  bool enabled() const { return fd_.get() >= 0; }
  // Seconds between two watchdog messages, or nullopt when systemd watches nothing.
  std::optional<double> watchdog_interval_s() const { return interval_s_; }

  void ready();
  // Feeds the watchdog; `now` is monotonic seconds. Sends at most once per interval, so it can
  // be called on every turn of the loop.
  void alive(double now);
  void stopping();

  // systemd restarts a service whose watchdog was not fed within WatchdogSec; we feed it three
  // times as often, so one late turn never costs a restart.
  static constexpr int FEEDS_PER_PERIOD = 3;

 private:
  void send(const std::string& text);

  Fd fd_;
  std::string address_;
  std::optional<double> interval_s_;
  std::optional<double> fed_at_;
};

}  // namespace orvel

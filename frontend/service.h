#pragma once
// The systemd service "orvel-edge" as the front end sees it: whether systemd runs, whether the
// service is active and since when, and a restart. Tests replace it.

#include <optional>
#include <string>
#include <vector>

namespace orvel::frontend {

inline constexpr const char* SERVICE_NAME = "orvel-edge";

struct ServiceState {
  bool active = false;
  std::optional<double> active_since;  // seconds since the epoch
};

class Service {
 public:
  virtual ~Service() = default;
  // Whether systemd is the running service manager.
  virtual bool systemd() const = 0;
  // nullopt when the state cannot be read.
  virtual std::optional<ServiceState> state() const = 0;
  // `systemctl try-restart`; false with a reason in `error` when it failed.
  virtual bool try_restart(std::string* error) = 0;
};

class SystemdService final : public Service {
 public:
  bool systemd() const override;
  std::optional<ServiceState> state() const override;
  bool try_restart(std::string* error) override;
};

// The state from the output of `systemctl show --property=ActiveState
// --property=ActiveEnterTimestamp --timestamp=unix`.
ServiceState parse_show(const std::string& output);

// Runs a program found on the search path, without a shell, and returns its exit status (-1
// when it could not be started) and its standard output.
int run_capture(const std::vector<std::string>& argv, std::string* output);

}  // namespace orvel::frontend

#pragma once
// Command-line settings of the vehicle simulator.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::sim {

enum class Autopilot { kPx4, kArduPilot };

// LOG_DATA pieces per second while a log is downloaded: a USB cable to the flight controller,
// and a telemetry radio at 57600 baud, which carries about 50 pieces of 90 bytes a second.
inline constexpr double LOG_RATE_USB = 2000.0;
inline constexpr double LOG_RATE_RADIO = 50.0;
// Largest log that --log-size makes (twice what the agent downloads, to show its refusal).
inline constexpr uint32_t MAX_LOG_SIZE = 200u * 1024 * 1024;

struct SimOptions {
  Autopilot autopilot = Autopilot::kPx4;
  std::string link = "udpout:127.0.0.1:14540";
  bool pty = false;  // a pseudo-terminal instead of `link`
  uint8_t sysid = 1;
  double loss = 0.0;               // probability of dropping each frame, either way
  double delay_s = 0.0;            // added to every outgoing frame
  int params = 1000;               // size of the parameter table
  uint64_t seed = 1;               // for the loss draws, so a run can be repeated
  int logs = 3;                    // stored flight logs offered for download
  uint32_t log_size = 0;           // size of log 1 in bytes; 0 for the usual 10 kB
  double log_rate = LOG_RATE_USB;  // LOG_DATA pieces per second
};

// Reads the arguments after the program name. Throws std::invalid_argument naming the bad
// option; an empty argument list gives the defaults. --link and --pty exclude each other;
// without either the default link is used.
SimOptions parse_args(std::span<const std::string_view> args);

std::string usage();

}  // namespace orvel::sim

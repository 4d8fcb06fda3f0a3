#pragma once
// Finding the autopilot when a drone is set up: the likely serial ports, each tried at a few
// speeds, then two UDP ports; the first endpoint on which a real autopilot sends a HEARTBEAT
// wins. Offered to the command-line front end; nothing in the agent calls it.
//
// Everything runs on the caller's thread, one probe after the other; a whole detection may take
// several seconds per candidate.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mavlink/link.h"
#include "support/clock.h"
#include "support/log.h"

namespace orvel::detect {

struct Autopilot {
  std::string endpoint;   // a serial device path or a UDP endpoint
  int64_t baud = 115200;  // the speed it answered at; means nothing for UDP
  int64_t sysid = 0;
  std::string name;  // "PX4", "ArduPilot" or "MAVLink autopilot N"

  // "PX4 (system id 1) on /dev/ttyACM0 @ 115200", "ArduPilot (system id 1) on udpin:..."
  std::string describe() const;
  bool operator==(const Autopilot&) const = default;
};

// A serial device and the speeds to try on it, in order.
struct Candidate {
  std::string device;
  std::vector<int> bauds;
  bool operator==(const Candidate&) const = default;
};

// USB vendor ids of flight controllers.
inline const std::set<int> FC_VENDORS = {0x1209, 0x1FC9, 0x26AC, 0x2DAE, 0x3162, 0x3163};
inline constexpr std::array<const char*, 4> UART_PORTS = {"/dev/serial0", "/dev/ttyAMA0",
                                                          "/dev/ttyS0", "/dev/ttyTHS1"};
inline const std::vector<int> USB_BAUDS = {115200};
inline const std::vector<int> UART_BAUDS = {921600, 57600, 115200};
inline constexpr std::array<const char*, 2> UDP_ENDPOINTS = {"udpin:0.0.0.0:14540",
                                                             "udpin:0.0.0.0:14550"};
inline constexpr double PROBE_SECONDS = 2.5;
inline constexpr double RECV_WAIT_S = 0.5;
inline constexpr uint8_t SOURCE_SYSTEM = 245;

// One serial port as the system lists it.
struct SerialPort {
  std::string device;             // e.g. /dev/ttyACM0
  std::optional<int> usb_vendor;  // the USB device's vendor id; absent for other ports
  bool operator==(const SerialPort&) const = default;
};

// Where the system's device files are: the roots of sysfs and of /dev. Tests give a fake tree.
struct SystemPaths {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
  // A well-known path such as "/dev/ttyAMA0" under `dev`.
  std::string device(std::string_view dev_path) const;
};

// The serial ports of /sys/class/tty that belong to a device, sorted by name. A port's vendor
// id is the `idVendor` of the nearest USB device above it; no udev is needed.
std::vector<SerialPort> list_serial_ports(const SystemPaths& paths = {});

// The candidates in the order in which they are tried: ports of flight-controller vendors, other
// USB ports whose path has "ACM", then the board UARTs that exist and are not one of those.
std::vector<Candidate> serial_candidates(const std::vector<SerialPort>& ports,
                                         const SystemPaths& paths = {});

// The stable name of a serial device under /dev/serial/by-id that leads to `device`, when one
// exists.
std::optional<std::string> stable_name(const std::string& device, const SystemPaths& paths = {});

// Opens a MAVLink link: endpoint, baud, own system id, own component id. Throws when it cannot.
using OpenLink =
    std::function<std::unique_ptr<mavlink::Link>(std::string_view, int, uint8_t, uint8_t)>;

struct DetectEnv {
  SystemPaths paths;
  OpenLink open_link;  // empty: the real MAVLink connection
  const Clock* clock = &SystemClock::instance();
  LogSink* log_sink = &StderrSink::instance();
  Level log_threshold = Level::Info;  // the module logs at debug level only
};

class Detector {
 public:
  explicit Detector(DetectEnv env = {});
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Listens on `endpoint` for `seconds`; the first autopilot HEARTBEAT heard, or nullopt. The
  // link is always closed before returning.
  std::optional<Autopilot> probe(const std::string& endpoint, int baud = 115200,
                                 double seconds = PROBE_SECONDS) const;
  std::vector<Candidate> serial_candidates() const;
  // Every serial candidate at each of its speeds, then (with `include_udp`) the UDP endpoints.
  std::optional<Autopilot> detect(bool include_udp = true) const;

  // What detect() uses to probe; tests replace it to see the order of probes.
  std::function<std::optional<Autopilot>(const std::string&, int)> probe_one;

 private:
  DetectEnv env_;
  Logger log_;
};

}  // namespace orvel::detect

/*
 * Finds an attached autopilot. It lists the sysfs tty entries that have a device behind them and
 * gives each the vendor id of the USB device above it. It orders those ports and the board UARTs
 * into candidates, then probes each candidate at each of its speeds by opening a MAVLink link and
 * waiting for an autopilot heartbeat. Detector holds the paths, link opener, clock and log sink,
 * all replaceable in DetectEnv. detect() reaches probe() only through the probe_one hook, which
 * the constructor points at probe().
 */
#include "detect/detect.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <system_error>

#include "commands/autopilot.h"
#include "mavlink/connection.h"
#include "mavlink/messages.h"

namespace orvel::detect {

namespace fs = std::filesystem;
namespace m = orvel::mavlink;

namespace {

// Autopilot types other than the two known ones keep their number in the name, e.g. "MAVLink
// autopilot 3".
std::string autopilot_name(uint8_t autopilot) {
  if (autopilot == m::MAV_AUTOPILOT_PX4) return "PX4";
  if (autopilot == m::MAV_AUTOPILOT_ARDUPILOTMEGA) return "ArduPilot";
  return "MAVLink autopilot " + std::to_string(autopilot);
}

// A hexadecimal vendor id as sysfs writes it ("1209\n").
std::optional<int> read_vendor(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  // Reads one whitespace-delimited token, so the trailing newline is dropped. More than four
  // characters cannot be a 16-bit id and is refused.
  if (!(in >> text) || text.empty() || text.size() > 4) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 16);
  // The whole token must parse as hex: "1209" gives 0x1209 (4617), while "12zz" stops early and is
  // refused.
  if (end == nullptr || *end != '\0' || v < 0) return std::nullopt;
  return static_cast<int>(v);
}

// Walks up from a tty's device folder to the USB device that holds it.
std::optional<int> usb_vendor_of(const fs::path& device_dir, const fs::path& sysfs_root) {
  std::error_code ec;
  // canonical follows the tty's device link to its real folder in the device tree, and that
  // folder's parents lead up to the USB device.
  fs::path dir = fs::canonical(device_dir, ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::weakly_canonical(sysfs_root, ec);
  // Stops at the first folder holding idVendor, at the sysfs root, at the file system root or
  // after 64 levels, whichever comes first.
  for (int depth = 0; depth < 64 && !dir.empty(); ++depth) {
    if (fs::exists(dir / "idVendor", ec)) return read_vendor(dir / "idVendor");
    if (dir == root || dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

bool starts_with_udp(std::string_view s) {
  return s.size() >= 3 && s.substr(0, 3) == "udp";
}

}  // namespace

std::string Autopilot::describe() const {
  std::string out = name + " (system id " + std::to_string(sysid) + ") on " + endpoint;
  // No speed is shown for UDP endpoints or for a baud of 0.
  if (baud != 0 && !starts_with_udp(endpoint)) out += " @ " + std::to_string(baud);
  return out;
}

std::string SystemPaths::device(std::string_view dev_path) const {
  std::string_view rest = dev_path;
  // The /dev/ prefix is stripped because joining an absolute path would replace the dev root. With
  // it stripped, "/dev/ttyAMA0" and a dev of "/tmp/t/dev" give "/tmp/t/dev/ttyAMA0".
  if (rest.starts_with("/dev/")) rest.remove_prefix(5);
  return (dev / rest).string();
}

std::vector<SerialPort> list_serial_ports(const SystemPaths& paths) {
  std::vector<SerialPort> ports;
  std::error_code ec;
  fs::directory_iterator it(paths.sysfs / "class" / "tty", ec);
  // An unreadable tty class folder yields an empty list rather than an error.
  if (ec) return ports;
  for (const auto& entry : it) {
    const fs::path device_link = entry.path() / "device";
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (!fs::exists(device_link, ec)) continue;
    const std::string name = entry.path().filename().string();
    // The device path is the entry's name under the dev root, not where the device link points.
    ports.push_back({(paths.dev / name).string(), usb_vendor_of(device_link, paths.sysfs)});
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPort& a, const SerialPort& b) { return a.device < b.device; });
  return ports;
}

std::vector<Candidate> serial_candidates(const std::vector<SerialPort>& ports,
                                         const SystemPaths& paths) {
  std::vector<Candidate> vendors, acm, uarts;
  std::set<std::string> seen;
  for (const auto& port : ports) {
    // Ports without a USB vendor never become candidates here; board UARTs come from the fixed
    // UART_PORTS list below instead.
    if (!port.usb_vendor) continue;
    if (FC_VENDORS.count(*port.usb_vendor)) {
      vendors.push_back({port.device, USB_BAUDS});
    } else if (port.device.find("ACM") != std::string::npos) {
      acm.push_back({port.device, USB_BAUDS});
    } else {
      continue;
    }
    seen.insert(port.device);
  }
  for (const char* uart : UART_PORTS) {
    const std::string path = paths.device(uart);
    std::error_code ec;
    // A link to a missing device counts as missing.
    if (!fs::exists(path, ec)) continue;
    const std::string resolved = fs::canonical(path, ec).string();
    // A UART is skipped when it, or the file it resolves to, was already taken as a USB port. The
    // resolved path only counts if canonical succeeded.
    if (seen.count(path) || (!ec && seen.count(resolved))) continue;
    uarts.push_back({path, UART_BAUDS});
  }
  // Vendor ports come first, then ACM ports, both in the sorted port order, then UARTs in
  // UART_PORTS order.
  std::vector<Candidate> out = std::move(vendors);
  out.insert(out.end(), acm.begin(), acm.end());
  out.insert(out.end(), uarts.begin(), uarts.end());
  return out;
}

std::optional<std::string> stable_name(const std::string& device, const SystemPaths& paths) {
  std::error_code ec;
  const fs::path target = fs::canonical(device, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.dev / "serial" / "by-id", ec)) {
    std::error_code ec2;
    // Both sides are canonicalised, so any by-id link resolving to the same file matches.
    if (fs::canonical(entry.path(), ec2) == target && !ec2) names.push_back(entry.path().string());
  }
  if (names.empty()) return std::nullopt;
  // With several matches the alphabetically first wins, so the result does not depend on directory
  // order.
  std::sort(names.begin(), names.end());
  return names.front();
}

Detector::Detector(DetectEnv env)
    : env_(std::move(env)), log_("detect", env_.log_sink, env_.log_threshold) {
  // An empty opener is replaced by the real MAVLink connection.
  if (!env_.open_link) {
    env_.open_link = [](std::string_view endpoint, int baud, uint8_t sysid, uint8_t compid) {
      return m::open_link(endpoint, baud, sysid, compid);
    };
  }
  // The hook captures this, which is why Detector cannot be copied: a copy would still probe
  // through the original object.
  probe_one = [this](const std::string& endpoint, int baud) { return probe(endpoint, baud); };
}

std::vector<Candidate> Detector::serial_candidates() const {
  return detect::serial_candidates(list_serial_ports(env_.paths), env_.paths);
}

std::optional<Autopilot> Detector::probe(const std::string& endpoint, int baud,
                                         double seconds) const {
  std::unique_ptr<m::Link> link;
  try {
    // An endpoint that cannot be opened counts as no autopilot, not as an error.
    link = env_.open_link(endpoint, baud, SOURCE_SYSTEM, m::MAV_COMP_ID_ONBOARD_COMPUTER);
  } catch (const std::exception& e) {
    log_.debug("cannot open %s: %s", endpoint.c_str(), e.what());
    return std::nullopt;
  }
  std::optional<Autopilot> found;
  try {
    const double deadline = env_.clock->monotonic() + seconds;
    for (double now = env_.clock->monotonic(); now < deadline; now = env_.clock->monotonic()) {
      // Each receive waits at most RECV_WAIT_S or the time left, so the deadline on the injected
      // clock is checked regularly even when nothing arrives.
      const auto msg = link->recv(std::min(RECV_WAIT_S, deadline - now));
      if (!msg) continue;
      const auto hb = msg->as<m::Heartbeat>();
      // Ground stations, companion computers, gimbals, cameras and other peripherals: the same
      // rule as the agent's, so what is found here is what the agent will lock onto.
      if (!hb || !commands::is_autopilot(*hb)) continue;
      found = Autopilot{endpoint, baud, msg->sysid, autopilot_name(hb->autopilot)};
      break;
    }
  } catch (const std::exception& e) {
    log_.debug("probe %s failed: %s", endpoint.c_str(), e.what());
    // An error while listening discards any result; the link is still closed below.
    found.reset();
  }
  try {
    // Errors on close are swallowed so they cannot override the result already found.
    link->close();
  } catch (const std::exception&) {
  }
  return found;
}

std::optional<Autopilot> Detector::detect(bool include_udp) const {
  for (const auto& candidate : serial_candidates())
    for (int baud : candidate.bauds)
      if (auto found = probe_one(candidate.device, baud)) return found;
  if (include_udp)
    for (const char* endpoint : UDP_ENDPOINTS)
      if (auto found = probe_one(endpoint, 115200)) return found;
  return std::nullopt;
}

}  // namespace orvel::detect

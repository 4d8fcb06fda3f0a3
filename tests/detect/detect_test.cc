// Serial candidates from a fake sysfs tree, probes on a scripted link, and the order of probes.
#include "detect/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "mavlink/frame.h"
#include "mavlink/messages.h"
#include "tests/detect/fake_tree.h"
#include "tests/testkit/testkit.h"

namespace orvel::detect {
namespace {

namespace m = orvel::mavlink;
using testing::FakeTree;

TEST(ListSerialPorts, VendorFromTheUsbDeviceAndNoVirtualTerminals) {
  FakeTree tree;
  tree.usb_port("ttyACM0", 0x1209);
  tree.usb_port("ttyUSB0", 0x0403);
  tree.usb_port("ttyACM3", std::nullopt);
  tree.uart_port("ttyAMA0");
  tree.virtual_tty("tty1");
  // Expected ports are sorted by path and the virtual terminal is left out. The vendor comes from
  // idVendor on the USB device, so ttyACM3, which lacks that file, and the board UART have none.
  const std::vector<SerialPort> expected = {
      {tree.dev("ttyACM0"), 0x1209},
      {tree.dev("ttyACM3"), std::nullopt},
      {tree.dev("ttyAMA0"), std::nullopt},
      {tree.dev("ttyUSB0"), 0x0403},
  };
  EXPECT_EQ(list_serial_ports(tree.paths), expected);
}

TEST(ListSerialPorts, NoSysfsMeansNoPorts) {
  SystemPaths paths;
  paths.sysfs = "/nonexistent/sys";
  // A missing sysfs root yields an empty list rather than an error.
  EXPECT_TRUE(list_serial_ports(paths).empty());
}

TEST(SerialCandidates, FlightControllerVendorsFirstThenOtherAcmPorts) {
  FakeTree tree;
  tree.usb_port("ttyACM0", 0x2341);  // an Arduino: tried, but after the flight controllers
  tree.usb_port("ttyACM1", 0x26AC);
  tree.usb_port("ttyUSB0", 0x0403);  // an FTDI adapter without "ACM": not tried
  tree.usb_port("ttyACM2", std::nullopt);
  tree.usb_port("ttyACM4", 0x1209);
  const auto candidates = serial_candidates(list_serial_ports(tree.paths), tree.paths);
  // Ports with vendors 0x26AC and 0x1209 come first, in port order, then other ACM ports. ttyACM2,
  // which has no vendor id, and the ttyUSB port are not tried.
  const std::vector<Candidate> expected = {
      {tree.dev("ttyACM1"), USB_BAUDS},
      {tree.dev("ttyACM4"), USB_BAUDS},
      {tree.dev("ttyACM0"), USB_BAUDS},
  };
  EXPECT_EQ(candidates, expected);
}

TEST(SerialCandidates, UartsThatExistInTheirOrderAndLinksBothTried) {
  FakeTree tree;
  tree.uart_port("ttyAMA0");
  tree.dev_link("serial0", "ttyAMA0");
  tree.dev_link("ttyTHS1", "missing");  // a link to nothing counts as missing
  const auto candidates = serial_candidates(list_serial_ports(tree.paths), tree.paths);
  // Both the serial0 link and its ttyAMA0 target are tried at UART speeds, link first; the
  // dangling ttyTHS1 link is left out.
  const std::vector<Candidate> expected = {
      {tree.dev("serial0"), UART_BAUDS},
      {tree.dev("ttyAMA0"), UART_BAUDS},
  };
  EXPECT_EQ(candidates, expected);
}

TEST(SerialCandidates, UartLinkToAListedUsbPortIsSkipped) {
  FakeTree tree;
  tree.usb_port("ttyACM0", 0x1209);
  tree.dev_link("serial0", "ttyACM0");
  tree.dev_file("ttyS0");
  const auto candidates = serial_candidates(list_serial_ports(tree.paths), tree.paths);
  // serial0 points at ttyACM0, which is already a USB candidate, so it is not added again at UART
  // speeds; the plain file ttyS0 is.
  const std::vector<Candidate> expected = {
      {tree.dev("ttyACM0"), USB_BAUDS},
      {tree.dev("ttyS0"), UART_BAUDS},
  };
  EXPECT_EQ(candidates, expected);
}

TEST(StableName, ByIdLinkOfTheDevice) {
  FakeTree tree;
  tree.usb_port("ttyACM0", 0x1209);
  tree.usb_port("ttyACM1", 0x1209);
  tree.dev_link("serial/by-id/usb-ArduPilot_Pixhawk6C_36003A-if00", "../../ttyACM1");
  // The relative target "../../ttyACM1" resolves against the link's own folder to the device;
  // ttyACM0 has no such link.
  EXPECT_EQ(stable_name(tree.dev("ttyACM1"), tree.paths),
            tree.dev("serial/by-id/usb-ArduPilot_Pixhawk6C_36003A-if00"));
  EXPECT_EQ(stable_name(tree.dev("ttyACM0"), tree.paths), std::nullopt);
}

TEST(Describe, SpeedOnlyForSerialLines) {
  const struct {
    Autopilot a;
    const char* text;
  } cases[] = {
      {{"/dev/ttyACM0", 115200, 1, "PX4"}, "PX4 (system id 1) on /dev/ttyACM0 @ 115200"},
      {{"udpin:0.0.0.0:14550", 115200, 1, "ArduPilot"},
       "ArduPilot (system id 1) on udpin:0.0.0.0:14550"},
      {{"/dev/ttyAMA0", 0, 7, "MAVLink autopilot 0"},
       "MAVLink autopilot 0 (system id 7) on /dev/ttyAMA0"},
  };
  // A UDP endpoint, or a baud of 0, leaves out the "@ speed" suffix.
  for (const auto& c : cases) EXPECT_EQ(c.a.describe(), c.text);
}

// Delivers HEARTBEATs at set times of a fake clock; recv() moves the clock.
class ScriptedLink final : public m::Link {
 public:
  ScriptedLink(testkit::FakeClock& clock, bool* closed) : clock_(clock), closed_(closed) {}
  // Queues a HEARTBEAT from sysid, component 1, due t seconds after construction. It encodes and
  // re-parses a real frame so the message is built exactly as a parser builds it.
  void at(double t, uint8_t sysid, uint8_t type, uint8_t autopilot) {
    m::Heartbeat hb;
    hb.type = type;
    hb.autopilot = autopilot;
    uint8_t buf[255] = {};
    const size_t n = hb.encode(buf);
    m::Parser parser;
    parser.push(m::encode_frame(m::Heartbeat::ID, {buf, n}, sysid, 1, 0));
    script_.emplace_back(start_ + t, *parser.next());
  }
  std::optional<m::Message> recv(double timeout_s) override {
    *max_wait_ = std::max(*max_wait_, timeout_s);
    // Once the clock is fail_after seconds past construction, every call throws.
    if (fail_after && clock_.monotonic() - start_ >= *fail_after)
      throw std::runtime_error("device disappeared");
    // A queued message due within this wait is returned after the clock moves forward to its time,
    // never back; otherwise the whole timeout elapses. Example: at clock 0.2, with a message due
    // at 0.3 and a timeout of 0.5, the clock moves to 0.3 and the message is returned.
    if (!script_.empty() && script_.front().first <= clock_.monotonic() + timeout_s) {
      clock_.advance(std::max(0.0, script_.front().first - clock_.monotonic()));
      auto msg = std::move(script_.front().second);
      script_.pop_front();
      return msg;
    }
    clock_.advance(timeout_s);
    return std::nullopt;
  }
  void send_payload(uint32_t, std::span<const uint8_t>) override {}
  void write(std::span<const uint8_t>) override {}
  void wake() override {}
  void close() override { *closed_ = true; }

  std::optional<double> fail_after;
  // The longest wait asked for; kept by the test, since the probe destroys the link.
  double* max_wait_ = nullptr;

 private:
  testkit::FakeClock& clock_;
  bool* closed_;
  // Initialized after clock_, which is declared first, so script times are relative to the clock
  // at construction.
  double start_ = clock_.monotonic();
  std::deque<std::pair<double, m::Message>> script_;
};

struct ProbeRig {
  ProbeRig() {
    env.clock = &clock;
    env.log_sink = &log;
    env.log_threshold = Level::Debug;
    // The endpoint, baud and system id are recorded before any failure. The one link is moved out,
    // so each rig supports a single open and must be scripted through link before probing.
    env.open_link = [this](std::string_view endpoint, int baud, uint8_t sysid, uint8_t) {
      opened = std::string(endpoint) + "@" + std::to_string(baud) + " as " + std::to_string(sysid);
      if (open_error) throw std::runtime_error(*open_error);
      return std::unique_ptr<m::Link>(std::move(link));
    };
  }
  testkit::FakeClock clock;
  testkit::CaptureSink log;
  bool closed = false;
  double max_wait = 0;
  std::unique_ptr<ScriptedLink> link = [this] {
    auto l = std::make_unique<ScriptedLink>(clock, &closed);
    l->max_wait_ = &max_wait;
    return l;
  }();
  std::optional<std::string> open_error;
  std::string opened;
  DetectEnv env;
};

TEST(Probe, IgnoresGroundStationsAndNamesTheAutopilot) {
  const struct {
    uint8_t autopilot;
    const char* name;
  } cases[] = {{m::MAV_AUTOPILOT_PX4, "PX4"},
               {m::MAV_AUTOPILOT_ARDUPILOTMEGA, "ArduPilot"},
               {0, "MAVLink autopilot 0"}};
  for (const auto& c : cases) {
    ProbeRig rig;
    // Ground stations, peripherals claiming an autopilot and a quadrotor with an INVALID autopilot
    // all arrive first and are skipped; only system 3 at 1.3 s counts.
    rig.link->at(0.3, 255, m::MAV_TYPE_GCS, m::MAV_AUTOPILOT_INVALID);
    rig.link->at(0.5, 42, m::MAV_TYPE_CAMERA, m::MAV_AUTOPILOT_PX4);
    rig.link->at(0.6, 43, m::MAV_TYPE_GIMBAL, m::MAV_AUTOPILOT_ARDUPILOTMEGA);
    rig.link->at(0.7, 44, m::MAV_TYPE_ONBOARD_CONTROLLER, m::MAV_AUTOPILOT_PX4);
    rig.link->at(0.75, 45, m::MAV_TYPE_ADSB, m::MAV_AUTOPILOT_GENERIC);
    rig.link->at(0.8, 9, m::MAV_TYPE_QUADROTOR, m::MAV_AUTOPILOT_INVALID);
    rig.link->at(1.3, 3, m::MAV_TYPE_QUADROTOR, c.autopilot);
    Detector detector(rig.env);
    const auto found = detector.probe("/dev/ttyACM0", 57600);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, (Autopilot{"/dev/ttyACM0", 57600, 3, c.name}));
    // The link is opened at the requested speed as system 245 and closed after the vehicle is
    // found.
    EXPECT_EQ(rig.opened, "/dev/ttyACM0@57600 as 245");
    EXPECT_TRUE(rig.closed);
  }
}

TEST(Probe, SilenceEndsAtTheDeadline) {
  ProbeRig rig;
  rig.link->at(0.2, 255, m::MAV_TYPE_GCS, m::MAV_AUTOPILOT_INVALID);
  Detector detector(rig.env);
  const double start = rig.clock.monotonic();
  EXPECT_EQ(detector.probe("udpin:0.0.0.0:14550"), std::nullopt);
  // Each recv here moves the clock by its whole timeout. Ending exactly at PROBE_SECONDS means the
  // probe shortens its last wait to the time left, and no wait exceeds RECV_WAIT_S.
  EXPECT_NEAR(rig.clock.monotonic() - start, PROBE_SECONDS, 1e-9);
  EXPECT_LE(rig.max_wait, RECV_WAIT_S);
  EXPECT_GT(rig.max_wait, 0.0);
  EXPECT_TRUE(rig.closed);
}

TEST(Probe, OpenAndReadFailuresAreAbsentWithADebugLine) {
  ProbeRig cannot_open;
  // open_link throws, so the probe returns nothing and logs the open error.
  cannot_open.open_error = "Permission denied";
  Detector a(cannot_open.env);
  EXPECT_EQ(a.probe("/dev/ttyS0", 921600), std::nullopt);
  EXPECT_TRUE(cannot_open.log.contains("cannot open /dev/ttyS0: Permission denied"));

  ProbeRig vanishing;
  // recv throws after 1.0 s; the probe returns nothing, logs the error and still closes the link.
  vanishing.link->fail_after = 1.0;
  Detector b(vanishing.env);
  EXPECT_EQ(b.probe("/dev/ttyACM0"), std::nullopt);
  EXPECT_TRUE(vanishing.log.contains("probe /dev/ttyACM0 failed: device disappeared"));
  EXPECT_TRUE(vanishing.closed);
  for (const auto& line : vanishing.log.lines()) {
    EXPECT_EQ(line.level, Level::Debug);
    EXPECT_EQ(line.logger, "orvel_edge.detect");
  }
}

TEST(Detect, TriesEverySpeedOfEveryCandidateThenUdp) {
  FakeTree tree;
  tree.usb_port("ttyACM0", 0x1209);
  tree.dev_file("ttyAMA0");
  DetectEnv env;
  env.paths = tree.paths;
  Detector detector(env);
  std::vector<std::pair<std::string, int>> probes;
  // Replacing probe_one records the probe order without opening links: the USB port at one speed,
  // each UART speed, then both UDP ports at 115200.
  detector.probe_one = [&](const std::string& endpoint, int baud) -> std::optional<Autopilot> {
    probes.emplace_back(endpoint, baud);
    return std::nullopt;
  };
  EXPECT_EQ(detector.detect(), std::nullopt);
  const std::vector<std::pair<std::string, int>> expected = {
      {tree.dev("ttyACM0"), 115200},   {tree.dev("ttyAMA0"), 921600},
      {tree.dev("ttyAMA0"), 57600},    {tree.dev("ttyAMA0"), 115200},
      {"udpin:0.0.0.0:14540", 115200}, {"udpin:0.0.0.0:14550", 115200},
  };
  EXPECT_EQ(probes, expected);

  probes.clear();
  detector.probe_one = [&](const std::string& endpoint, int baud) -> std::optional<Autopilot> {
    probes.emplace_back(endpoint, baud);
    // Detection stops at the first hit, which is the third probe: ttyAMA0 at 57600.
    if (baud == 57600) return Autopilot{endpoint, baud, 1, "ArduPilot"};
    return std::nullopt;
  };
  EXPECT_EQ(detector.detect(), (Autopilot{tree.dev("ttyAMA0"), 57600, 1, "ArduPilot"}));
  EXPECT_EQ(probes.size(), 3u);
}

TEST(Detect, NothingToTryWithoutUdpReturnsAtOnce) {
  FakeTree tree;
  DetectEnv env;
  env.paths = tree.paths;
  Detector detector(env);
  int probes = 0;
  detector.probe_one = [&](const std::string&, int) -> std::optional<Autopilot> {
    ++probes;
    return std::nullopt;
  };
  // An empty tree with UDP turned off leaves nothing to probe.
  EXPECT_EQ(detector.detect(false), std::nullopt);
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace orvel::detect

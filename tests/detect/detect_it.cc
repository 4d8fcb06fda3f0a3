// Real probes: the simulator on a pseudo-terminal and on UDP, and a UDP port where nobody sends.
#include <gtest/gtest.h>

#include <chrono>

#include "detect/detect.h"
#include "tests/detect/sim_process.h"
#include "tests/testkit/testkit.h"

namespace orvel::detect {
namespace {

using SteadyClock = std::chrono::steady_clock;

TEST(ProbeIt, SimulatorOnAPseudoTerminal) {
  // Starts the simulator on a pseudo-terminal as system 7; an empty device means its "pty:" line
  // never appeared within the wait.
  auto sim = testing::start_sim("--autopilot px4 --sysid 7 --params 20", true);
  ASSERT_FALSE(sim.device.empty()) << sim.process->stderr_text();
  Detector detector;
  const auto found = detector.probe(sim.device, 115200);
  ASSERT_TRUE(found) << sim.process->stderr_text();
  EXPECT_EQ(*found, (Autopilot{sim.device, 115200, 7, "PX4"}));
}

TEST(ProbeIt, SimulatorOnUdp) {
  const int port = testing::free_udp_port();
  // The simulator sends to a loopback port picked just before, and the detector listens on that
  // same port; describe() shows no speed for a UDP endpoint.
  auto sim = testing::start_sim(
      "--autopilot ardupilot --sysid 4 --params 20 --link udpout:127.0.0.1:" + std::to_string(port),
      false);
  Detector detector;
  const std::string endpoint = "udpin:127.0.0.1:" + std::to_string(port);
  const auto found = detector.probe(endpoint);
  ASSERT_TRUE(found) << sim.process->stderr_text();
  EXPECT_EQ(found->describe(), "ArduPilot (system id 4) on " + endpoint);
}

TEST(ProbeIt, SilentUdpPortEndsWithinTheProbeTime) {
  Detector detector;
  const auto start = SteadyClock::now();
  EXPECT_EQ(
      detector.probe("udpin:127.0.0.1:" + std::to_string(testing::free_udp_port()), 115200, 1.0),
      std::nullopt);
  const std::chrono::duration<double> took = SteadyClock::now() - start;
  // The probe lasts at least its 1.0 s limit and overruns it by less than one receive wait.
  EXPECT_GE(took.count(), 1.0);
  EXPECT_LT(took.count(), 1.0 + RECV_WAIT_S);
}

}  // namespace
}  // namespace orvel::detect

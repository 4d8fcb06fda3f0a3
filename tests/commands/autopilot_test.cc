/*
 * Checks that only heartbeats from a vehicle type with a real autopilot count. A quadrotor, plane
 * or generic type with any autopilot but INVALID counts. Ground stations, companion computers and
 * peripherals never do, even when they name PX4.
 */
#include "commands/autopilot.h"

#include <gtest/gtest.h>

#include "tests/commands/vehicle_messages.h"

namespace orvel::commands {
namespace {

namespace m = orvel::mavlink;
using testing::message;

struct HeartbeatCase {
  const char* what;
  uint8_t type;
  uint8_t autopilot;
  bool is_autopilot;
};

TEST(Autopilot, OnlyVehiclesWithAnAutopilotCount) {
  const HeartbeatCase cases[] = {
      {"PX4 quadrotor", m::MAV_TYPE_QUADROTOR, m::MAV_AUTOPILOT_PX4, true},
      {"ArduPilot plane", m::MAV_TYPE_FIXED_WING, m::MAV_AUTOPILOT_ARDUPILOTMEGA, true},
      {"generic vehicle", m::MAV_TYPE_GENERIC, m::MAV_AUTOPILOT_GENERIC, true},
      {"ground station", m::MAV_TYPE_GCS, m::MAV_AUTOPILOT_INVALID, false},
      {"companion computer", m::MAV_TYPE_ONBOARD_CONTROLLER, m::MAV_AUTOPILOT_INVALID, false},
      {"camera", m::MAV_TYPE_CAMERA, m::MAV_AUTOPILOT_INVALID, false},
      // A camera that claims an autopilot is still no vehicle.
      {"camera with autopilot", m::MAV_TYPE_CAMERA, m::MAV_AUTOPILOT_PX4, false},
      {"gimbal", m::MAV_TYPE_GIMBAL, m::MAV_AUTOPILOT_GENERIC, false},
      {"ADS-B receiver", m::MAV_TYPE_ADSB, m::MAV_AUTOPILOT_INVALID, false},
      {"GPS", m::MAV_TYPE_GPS, m::MAV_AUTOPILOT_INVALID, false},
      {"vehicle type without autopilot", m::MAV_TYPE_QUADROTOR, m::MAV_AUTOPILOT_INVALID, false},
  };
  for (const auto& c : cases) {
    m::Heartbeat hb;
    hb.type = c.type;
    hb.autopilot = c.autopilot;
    // The raw-struct check and the framed-message check must agree on every case.
    EXPECT_EQ(is_autopilot(hb), c.is_autopilot) << c.what;
    EXPECT_EQ(is_autopilot_heartbeat(message(hb, 1, 1)), c.is_autopilot) << c.what;
  }
}

TEST(Autopilot, OtherMessagesAreNotHeartbeats) {
  m::GlobalPositionInt pos;
  // A message that is no heartbeat is never an autopilot heartbeat, whatever its contents.
  EXPECT_FALSE(is_autopilot_heartbeat(message(pos, 1, 1)));
}

}  // namespace
}  // namespace orvel::commands

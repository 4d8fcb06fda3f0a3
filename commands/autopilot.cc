/*
 * Decides which HEARTBEAT senders count as the autopilot: the MAV_TYPE must be missing from
 * NOT_VEHICLES and the autopilot field must not be MAV_AUTOPILOT_INVALID.
 */
#include "commands/autopilot.h"

#include <algorithm>
#include <array>

namespace orvel::commands {

namespace m = orvel::mavlink;

namespace {

// Senders that are not vehicles: ground equipment and components that announce themselves with
// a HEARTBEAT of their own type.
constexpr std::array<uint8_t, 20> NOT_VEHICLES = {
    m::MAV_TYPE_ANTENNA_TRACKER,
    m::MAV_TYPE_GCS,
    m::MAV_TYPE_ONBOARD_CONTROLLER,
    m::MAV_TYPE_GIMBAL,
    m::MAV_TYPE_ADSB,
    m::MAV_TYPE_CAMERA,
    m::MAV_TYPE_CHARGING_STATION,
    m::MAV_TYPE_FLARM,
    m::MAV_TYPE_SERVO,
    m::MAV_TYPE_ODID,
    m::MAV_TYPE_BATTERY,
    m::MAV_TYPE_PARACHUTE,
    m::MAV_TYPE_LOG,
    m::MAV_TYPE_OSD,
    m::MAV_TYPE_IMU,
    m::MAV_TYPE_GPS,
    m::MAV_TYPE_WINCH,
    m::MAV_TYPE_ILLUMINATOR,
    m::MAV_TYPE_GRIPPER,
    m::MAV_TYPE_RADIO,
};

}  // namespace

bool is_vehicle_mav_type(uint8_t mav_type) {
  // Linear search over the list; any type not listed, unknown values included, counts as a
  // vehicle.
  return std::find(NOT_VEHICLES.begin(), NOT_VEHICLES.end(), mav_type) == NOT_VEHICLES.end();
}

bool is_autopilot(const m::Heartbeat& hb) {
  return is_vehicle_mav_type(hb.type) && hb.autopilot != m::MAV_AUTOPILOT_INVALID;
}

bool is_autopilot_heartbeat(const m::Message& msg) {
  if (msg.id != m::Heartbeat::ID) return false;
  // The id is checked first; a HEARTBEAT whose payload cannot be decoded gives an empty result and
  // so false.
  const auto hb = msg.as<m::Heartbeat>();
  return hb && is_autopilot(*hb);
}

}  // namespace orvel::commands

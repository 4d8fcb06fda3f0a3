/*
 * Tracks the vehicle from the autopilot link and builds its mode switches. The first autopilot
 * heartbeat fixes the system, component and family. Later heartbeats of that component update the
 * mode, and position messages of that system fill in where it is. in_mode and set_mode_step use
 * the family to choose between PX4's packed AUTO sub-mode and a single ArduPilot-style mode
 * number.
 */
#include "commands/vehicle_state.h"

#include "commands/autopilot.h"
#include "mavlink/messages.h"

namespace orvel::commands {

void VehicleState::on_heartbeat(const mavlink::Message& msg) {
  const auto hb = msg.as<mavlink::Heartbeat>();
  if (!hb || !is_autopilot(*hb)) return;
  // Only the first accepted heartbeat sets these, so an autopilot of another system heard later
  // never takes over.
  if (!sysid) {
    sysid = msg.sysid;
    compid = msg.compid;
    if (hb->autopilot == mavlink::MAV_AUTOPILOT_PX4)
      autopilot = "px4";
    else if (hb->autopilot == mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA)
      autopilot = "ardupilot";
    else
      autopilot = "generic";
  }
  // Only the vehicle's own component: another autopilot-typed component of the same system
  // (a second flight stack, a simulator bridge) would report a mode that is not the vehicle's.
  if (msg.sysid == *sysid && msg.compid == compid) custom_mode = hb->custom_mode;
}

void VehicleState::on_position(const mavlink::Message& msg) {
  if (!sysid || msg.sysid != *sysid) return;
  const auto pos = msg.as<mavlink::GlobalPositionInt>();
  if (!pos) return;
  // Degrees times 10^7 and millimetres: lat 473977418 gives 47.3977418 degrees, relative_alt 12500
  // gives 12.5 metres.
  lat = pos->lat / 1e7;
  lon = pos->lon / 1e7;
  alt_amsl = pos->alt / 1000.0;
  alt_rel = pos->relative_alt / 1000.0;
}

bool VehicleState::in_mode(std::string_view kind) const {
  if (autopilot == "px4") {
    // Example: custom_mode 0x06040000 gives main mode 4 (AUTO) and sub mode 6, which is "land".
    const uint32_t main_mode = (custom_mode >> 16) & 0xFF;
    const uint32_t sub_mode = (custom_mode >> 24) & 0xFF;
    return main_mode == PX4_AUTO && sub_mode == PX4_SUB.at(kind);
  }
  // ArduPilot and generic autopilots share AC_MODES, where the whole custom_mode is the mode
  // number.
  return custom_mode == AC_MODES.at(kind);
}

Step set_mode_step(const VehicleState& state, std::string_view kind) {
  Step step;
  step.command = mavlink::MAV_CMD_DO_SET_MODE;
  if (state.autopilot == "px4")
    step.params = {
        mavlink::MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, PX4_AUTO, double(PX4_SUB.at(kind)), 0, 0, 0, 0};
  else
    step.params = {
        mavlink::MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, double(AC_MODES.at(kind)), 0, 0, 0, 0, 0};
  return step;
}

}  // namespace orvel::commands

#pragma once
// Which HEARTBEAT senders are "the autopilot". Ground stations, companion computers, gimbals,
// cameras, ADS-B receivers and other peripherals send HEARTBEAT too, often before the flight
// controller has booted; none of them may become the vehicle, and their heartbeats (custom_mode
// 0) must never be read as the vehicle's flight mode. Every module asks here.

#include <cstdint>

#include "mavlink/message.h"
#include "mavlink/messages.h"

namespace orvel::commands {

// Whether a HEARTBEAT `type` (MAV_TYPE) is a vehicle rather than a ground station or a
// component that is no vehicle of its own.
bool is_vehicle_mav_type(uint8_t mav_type);

// A HEARTBEAT of a vehicle type whose autopilot field names an autopilot.
bool is_autopilot(const mavlink::Heartbeat& hb);

// The same for any message: false for every message that is not a readable HEARTBEAT.
bool is_autopilot_heartbeat(const mavlink::Message& msg);

}  // namespace orvel::commands

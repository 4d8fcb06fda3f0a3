/*
 * Checks VehicleState, which adopts the sender of the first HEARTBEAT that comes from an autopilot
 * as its vehicle. After that it takes mode and position only from that system and component. Also
 * checks in_mode and set_mode_step, which map kinds such as "hold" onto the custom-mode numbers of
 * the vehicle's autopilot family. Order matters: positions are dropped until a heartbeat has fixed
 * sysid, and the family chosen then decides which table the mode functions consult.
 */
#include "commands/vehicle_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavlink/messages.h"
#include "tests/commands/vehicle_messages.h"

namespace orvel::commands {
namespace {

using testing::expect_params;
using testing::heartbeat;
using testing::position;
using testing::px4_mode;

// A fresh state has no system id yet, but it already assumes component 1 and the "generic" family.
TEST(VehicleState, StartsUnknown) {
  const VehicleState state;
  EXPECT_FALSE(state.sysid);
  EXPECT_EQ(state.compid, 1);
  EXPECT_EQ(state.autopilot, "generic");
  EXPECT_EQ(state.custom_mode, 0u);
  EXPECT_FALSE(state.lat || state.lon || state.alt_amsl || state.alt_rel);
}

TEST(VehicleState, FirstHeartbeatFixesVehicleAndFamily) {
  struct Case {
    uint8_t autopilot;
    const char* family;
  };
  // The 255 case shows that an autopilot value with no family of its own falls back to "generic";
  // 0xDEADBEEF shows that all 32 bits of custom_mode are kept.
  for (const Case c : std::vector<Case>{{mavlink::MAV_AUTOPILOT_PX4, "px4"},
                                        {mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA, "ardupilot"},
                                        {mavlink::MAV_AUTOPILOT_GENERIC, "generic"},
                                        {255, "generic"}}) {
    SCOPED_TRACE(c.family);
    VehicleState state;
    state.on_heartbeat(heartbeat(7, 3, c.autopilot, 0xDEADBEEF));
    EXPECT_EQ(state.sysid, 7);
    EXPECT_EQ(state.compid, 3);
    EXPECT_EQ(state.autopilot, c.family);
    EXPECT_EQ(state.custom_mode, 0xDEADBEEFu);
  }
}

// The first vehicle stays fixed: a heartbeat from system 2 replaces neither system 1 nor its
// family or mode, and system 2's position is dropped.
TEST(VehicleState, SecondVehicleChangesNothing) {
  VehicleState state;
  state.on_heartbeat(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_PX4, 11));
  state.on_heartbeat(heartbeat(2, 1, mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA, 22));
  state.on_position(position(2, 10, 20, 30, 40));
  EXPECT_EQ(state.sysid, 1);
  EXPECT_EQ(state.autopilot, "px4");
  EXPECT_EQ(state.custom_mode, 11u);
  EXPECT_FALSE(state.lat);
}

// A HEARTBEAT of the given MAV_TYPE and autopilot.
mavlink::Message typed(uint8_t sysid, uint8_t compid, uint8_t type, uint8_t autopilot,
                       uint32_t custom_mode) {
  // Unlike heartbeat(), this lets the test choose MAV_TYPE, so a peripheral can be sent with any
  // autopilot value.
  mavlink::Heartbeat hb;
  hb.type = type;
  hb.autopilot = autopilot;
  hb.custom_mode = custom_mode;
  return testing::message(hb, sysid, compid);
}

TEST(VehicleState, OnlyAnAutopilotBecomesTheVehicle) {
  // Peripherals that boot before the flight controller, each sending its own HEARTBEAT.
  struct Case {
    const char* what;
    uint8_t type;
    uint8_t autopilot;
  };
  // The camera claiming PX4 and the quadrotor without an autopilot show that neither a vehicle
  // type alone nor an autopilot value alone is enough.
  const std::vector<Case> others = {
      {"camera", mavlink::MAV_TYPE_CAMERA, mavlink::MAV_AUTOPILOT_INVALID},
      {"camera claiming PX4", mavlink::MAV_TYPE_CAMERA, mavlink::MAV_AUTOPILOT_PX4},
      {"gimbal", mavlink::MAV_TYPE_GIMBAL, mavlink::MAV_AUTOPILOT_INVALID},
      {"ground station", mavlink::MAV_TYPE_GCS, mavlink::MAV_AUTOPILOT_INVALID},
      {"onboard computer", mavlink::MAV_TYPE_ONBOARD_CONTROLLER, mavlink::MAV_AUTOPILOT_GENERIC},
      {"ADS-B receiver", mavlink::MAV_TYPE_ADSB, mavlink::MAV_AUTOPILOT_INVALID},
      {"Remote ID module", mavlink::MAV_TYPE_ODID, mavlink::MAV_AUTOPILOT_INVALID},
      {"quadrotor type, no autopilot", mavlink::MAV_TYPE_QUADROTOR, mavlink::MAV_AUTOPILOT_INVALID},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    VehicleState state;
    state.on_heartbeat(typed(1, 100, c.type, c.autopilot, 77));
    EXPECT_FALSE(state.sysid);
    EXPECT_EQ(state.custom_mode, 0u);
    // The flight controller on the same system id, component 1, is then adopted with its own mode
    // 11.
    state.on_heartbeat(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_PX4, 11));
    EXPECT_EQ(state.sysid, 1);
    EXPECT_EQ(state.compid, 1);
    EXPECT_EQ(state.autopilot, "px4");
    // Once the vehicle is known, the peripheral's heartbeats still leave its mode alone.
    state.on_heartbeat(typed(1, 100, c.type, c.autopilot, 0));
    EXPECT_EQ(state.custom_mode, 11u);
  }
}

TEST(VehicleState, ModeOnlyFromTheVehiclesOwnComponent) {
  VehicleState state;
  state.on_heartbeat(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA, 5));
  // Another autopilot-typed component of the same system (a second flight stack).
  state.on_heartbeat(heartbeat(1, 2, mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA, 0));
  // Mode 0 from component 2 is ignored and compid stays 1, so the vehicle is keyed by both system
  // and component.
  EXPECT_EQ(state.custom_mode, 5u);
  EXPECT_EQ(state.compid, 1);
  state.on_heartbeat(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA, 9));
  EXPECT_EQ(state.custom_mode, 9u);
}

TEST(VehicleState, PositionOnlyFromTheVehicleOnceKnown) {
  VehicleState state;
  // A position that arrives before any heartbeat is dropped, even though its system id matches the
  // later vehicle.
  state.on_position(position(1, 473977418, 85455939, 488000, 1500));
  EXPECT_FALSE(state.lat) << "no vehicle yet";

  state.on_heartbeat(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_PX4));
  // Traced units: 473977418 / 1e7 = 47.3977418 degrees, -12345 / 1000 = -12.345 m and 1500 / 1000
  // = 1.5 m. Latitude and longitude are in 1e-7 degrees, both altitudes are in millimetres, and
  // signs carry through.
  state.on_position(position(1, 473977418, -85455939, -12345, 1500));
  ASSERT_TRUE(state.lat && state.lon && state.alt_amsl && state.alt_rel);
  EXPECT_DOUBLE_EQ(*state.lat, 47.3977418);
  EXPECT_DOUBLE_EQ(*state.lon, -8.5455939);
  EXPECT_DOUBLE_EQ(*state.alt_amsl, -12.345);
  EXPECT_DOUBLE_EQ(*state.alt_rel, 1.5);

  // The latest position wins; extreme wire values stay finite.
  constexpr int32_t lo = std::numeric_limits<int32_t>::min();
  // INT32_MIN gives a latitude of -214.7483648 and a relative altitude of -2147483.648 m, compared
  // against the same division done in double.
  state.on_position(position(1, lo, lo, lo, lo));
  EXPECT_DOUBLE_EQ(*state.lat, lo / 1e7);
  EXPECT_DOUBLE_EQ(*state.alt_rel, lo / 1000.0);
}

TEST(VehicleState, MessagesOfAnotherTypeAreIgnored) {
  VehicleState state;
  // A message from position() handed to on_heartbeat must not fix a vehicle. Likewise, a heartbeat
  // handed to on_position must not write a position or touch the mode.
  state.on_heartbeat(position(1, 1, 1, 1, 1));
  EXPECT_FALSE(state.sysid);
  state.on_heartbeat(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_PX4, 9));
  state.on_position(heartbeat(1, 1, mavlink::MAV_AUTOPILOT_PX4));
  state.on_heartbeat(position(1, 1, 1, 1, 1));
  EXPECT_FALSE(state.lat);
  EXPECT_EQ(state.custom_mode, 9u);
}

struct ModeCase {
  uint8_t autopilot;
  uint32_t custom_mode;
  const char* kind;
  bool expected;
};

TEST(InMode, ReadsEachFamilysNumbers) {
  using mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA;
  using mavlink::MAV_AUTOPILOT_GENERIC;
  using mavlink::MAV_AUTOPILOT_PX4;
  // On PX4 a kind is matched on the main mode and sub-mode that px4_mode packs outside the low 16
  // bits. On ArduPilot and generic, the whole custom_mode is compared with one number per kind, so
  // a PX4-packed value never matches there.
  const std::vector<ModeCase> cases = {
      {MAV_AUTOPILOT_PX4, px4_mode(4, 3), "hold", true},
      {MAV_AUTOPILOT_PX4, px4_mode(4, 3), "land", false},
      {MAV_AUTOPILOT_PX4, px4_mode(4, 5), "return_home", true},
      {MAV_AUTOPILOT_PX4, px4_mode(4, 6), "land", true},
      {MAV_AUTOPILOT_PX4, px4_mode(4, 3) | 0xFFFF, "hold", true},  // low bits are not the mode
      {MAV_AUTOPILOT_PX4, px4_mode(6, 3), "hold", false},          // OFFBOARD, not AUTO
      {MAV_AUTOPILOT_PX4, px4_mode(3, 3), "hold", false},
      // Outside AUTO the sub-mode table is not consulted, so kinds it lacks do not throw.
      {MAV_AUTOPILOT_PX4, px4_mode(6, 0), "guided", false},
      {MAV_AUTOPILOT_PX4, px4_mode(6, 0), "takeoff", false},
      {MAV_AUTOPILOT_PX4, 5, "hold", false},  // ArduPilot's hold number means nothing on PX4
      {MAV_AUTOPILOT_ARDUPILOTMEGA, 4, "guided", true},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, 5, "hold", true},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, 6, "return_home", true},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, 9, "land", true},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, 9, "hold", false},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, px4_mode(4, 3), "hold", false},
      {MAV_AUTOPILOT_GENERIC, 5, "hold", true},
      {MAV_AUTOPILOT_GENERIC, 9, "land", true},
      {MAV_AUTOPILOT_GENERIC, px4_mode(4, 6), "land", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.autopilot) + " " + std::to_string(c.custom_mode) + " " + c.kind);
    const auto state = testing::vehicle(c.autopilot, std::nullopt, c.custom_mode);
    EXPECT_EQ(state.in_mode(c.kind), c.expected);
  }
}

// A kind missing from the family's table is an error, not false: PX4 in AUTO has no guided or
// takeoff, and ArduPilot has no velocity or empty kind.
TEST(InMode, KindMissingFromTheConsultedTableThrows) {
  const auto px4 = testing::vehicle(mavlink::MAV_AUTOPILOT_PX4, std::nullopt, px4_mode(4, 3));
  EXPECT_THROW((void)px4.in_mode("guided"), std::out_of_range);
  EXPECT_THROW((void)px4.in_mode("takeoff"), std::out_of_range);
  const auto ardupilot = testing::vehicle(mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA, std::nullopt, 5);
  EXPECT_THROW((void)ardupilot.in_mode("velocity"), std::out_of_range);
  EXPECT_THROW((void)ardupilot.in_mode(""), std::out_of_range);
}

TEST(SetModeStep, BuildsEachFamilysModeSwitch) {
  struct Case {
    uint8_t autopilot;
    const char* kind;
    std::array<double, 7> params;
  };
  using mavlink::MAV_AUTOPILOT_ARDUPILOTMEGA;
  using mavlink::MAV_AUTOPILOT_GENERIC;
  using mavlink::MAV_AUTOPILOT_PX4;
  // The first parameter is always 1. PX4 puts main mode 4 in the second and the sub-mode (3, 5 or
  // 6) in the third. ArduPilot and generic put their single number in the second and leave the
  // third at 0.
  const std::vector<Case> cases = {
      {MAV_AUTOPILOT_PX4, "hold", {1, 4, 3, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_PX4, "return_home", {1, 4, 5, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_PX4, "land", {1, 4, 6, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, "guided", {1, 4, 0, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, "hold", {1, 5, 0, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, "return_home", {1, 6, 0, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_ARDUPILOTMEGA, "land", {1, 9, 0, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_GENERIC, "hold", {1, 5, 0, 0, 0, 0, 0}},
      {MAV_AUTOPILOT_GENERIC, "land", {1, 9, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.autopilot) + " " + c.kind);
    // The step comes back untried: attempts and sent_at are both zero.
    const Step step = set_mode_step(testing::vehicle(c.autopilot, std::nullopt), c.kind);
    EXPECT_EQ(step.command, mavlink::MAV_CMD_DO_SET_MODE);
    EXPECT_FALSE(step.is_int);
    EXPECT_EQ(step.attempts, 0);
    EXPECT_EQ(step.sent_at, 0.0);
    expect_params(step, c.params);
  }
}

TEST(SetModeStep, KindMissingFromTheFamilysTableThrows) {
  EXPECT_THROW(set_mode_step(testing::vehicle(mavlink::MAV_AUTOPILOT_PX4, std::nullopt), "guided"),
               std::out_of_range);
  // A default VehicleState uses the generic table, which has no takeoff, so the lookup throws even
  // before any vehicle is known.
  EXPECT_THROW(set_mode_step(VehicleState{}, "takeoff"), std::out_of_range);
}

}  // namespace
}  // namespace orvel::commands

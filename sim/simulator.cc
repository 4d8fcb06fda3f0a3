/*
 * Simulates a multicopter autopilot of either family over MAVLink, driven entirely by the injected
 * clock. handle() spends one loss draw on each well-formed incoming message, then turns commands,
 * set-points and parameter and log requests into state changes and replies. tick() advances the
 * kinematics in fixed TICK_S steps. It then sends heartbeats, the enabled streams, paced log
 * chunks and due delayed frames. step() picks a Behaviour from the armed flag and the mode, moves
 * the vehicle and feeds out the parameter list. Every outgoing frame passes through emit(), which
 * applies the configured loss and delay.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "mavlink/messages.h"

namespace orvel::sim {
namespace m = orvel::mavlink;

namespace {

// Flat-earth scale around home: metres per degree of latitude. lon() and do_reposition() multiply
// it by cos(HOME_LAT) for longitude.
constexpr double METRES_PER_DEG = 111320.0;
constexpr uint32_t VERSION_OFFICIAL = 0xFF;  // FIRMWARE_VERSION_TYPE_OFFICIAL in the low byte
// Major, minor and patch go in the top three bytes and the type in the low byte. For example 1,
// 14, 3 give 0x010E03FF.
constexpr uint32_t PX4_VERSION = (1u << 24) | (14u << 16) | (3u << 8) | VERSION_OFFICIAL;
constexpr uint32_t APM_VERSION = (4u << 24) | (5u << 16) | (7u << 8) | VERSION_OFFICIAL;
// MAV_PROTOCOL_CAPABILITY bits.
constexpr uint64_t CAP_MISSION_INT = 4, CAP_COMMAND_INT = 8, CAP_PARAM_BYTEWISE = 16,
                   CAP_SET_POSITION_TARGET_LOCAL_NED = 128, CAP_MAVLINK2 = 8192,
                   CAP_PARAM_C_CAST = 131072;
// do_arm() requires this exact value in param2 to disarm a vehicle that is off the ground.
constexpr uint16_t FORCE_DISARM_MAGIC = 21196;
// SET_POSITION_TARGET type_mask bits that ignore position and velocity.
constexpr uint16_t IGNORE_POSITION = 0x7, IGNORE_VELOCITY = 0x38;

// Only the two float types count as floats, so any other type code, known or not, is handled as an
// integer.
bool is_int_type(uint8_t t) {
  return t != m::MAV_PARAM_TYPE_REAL32 && t != m::MAV_PARAM_TYPE_REAL64;
}

// Limits an integer to what its MAVLink parameter type can hold.
double clamp_to_type(double v, uint8_t t) {
  // The default branch covers INT32 and every other integer type with the int32 range. For example
  // 300 as UINT8 becomes 255, and -5 as UINT16 becomes 0.
  switch (t) {
    case m::MAV_PARAM_TYPE_UINT8:
      return std::clamp(v, 0.0, 255.0);
    case m::MAV_PARAM_TYPE_INT8:
      return std::clamp(v, -128.0, 127.0);
    case m::MAV_PARAM_TYPE_UINT16:
      return std::clamp(v, 0.0, 65535.0);
    case m::MAV_PARAM_TYPE_INT16:
      return std::clamp(v, -32768.0, 32767.0);
    default:
      return std::clamp(v, -2147483648.0, 2147483647.0);
  }
}

// A 16-character id has no terminator; strnlen stops at 16 bytes or at the first NUL, whichever
// comes first.
std::string id_text(const std::array<char, 16>& id) {
  return std::string(id.data(), strnlen(id.data(), id.size()));
}

}  // namespace

// Index i takes the i-th named entry while one exists, otherwise a filler. A count smaller than
// the table keeps only that many named entries, and a count of 0 gives an empty table.
std::vector<Param> make_params(Autopilot autopilot, int count) {
  std::vector<Param> named;
  if (autopilot == Autopilot::kPx4) {
    named = {{"SYS_AUTOSTART", m::MAV_PARAM_TYPE_INT32, 4001},
             {"MIS_TAKEOFF_ALT", m::MAV_PARAM_TYPE_REAL32, 2.5},
             {"MPC_XY_CRUISE", m::MAV_PARAM_TYPE_REAL32, CRUISE_MS},
             {"RTL_RETURN_ALT", m::MAV_PARAM_TYPE_REAL32, 30.0},
             {"NAV_RCL_ACT", m::MAV_PARAM_TYPE_INT32, 2},
             {"COM_OBL_RC_ACT", m::MAV_PARAM_TYPE_INT32, -1}};
  } else {
    named = {{"SYSID_THISMAV", m::MAV_PARAM_TYPE_INT16, 1},
             {"WPNAV_SPEED", m::MAV_PARAM_TYPE_REAL32, CRUISE_MS * 100},
             {"RTL_ALT", m::MAV_PARAM_TYPE_INT32, 1500},
             {"FS_THR_ENABLE", m::MAV_PARAM_TYPE_INT8, 1},
             {"PILOT_TKOFF_ALT", m::MAV_PARAM_TYPE_REAL32, 0.0}};
  }
  // PX4 only has 32-bit integers and floats; ArduPilot also has narrow integers.
  const std::vector<uint8_t> types =
      autopilot == Autopilot::kPx4
          ? std::vector<uint8_t>{m::MAV_PARAM_TYPE_REAL32, m::MAV_PARAM_TYPE_INT32}
          : std::vector<uint8_t>{m::MAV_PARAM_TYPE_REAL32, m::MAV_PARAM_TYPE_INT32,
                                 m::MAV_PARAM_TYPE_INT8, m::MAV_PARAM_TYPE_INT16};
  std::vector<Param> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (static_cast<size_t>(i) < named.size()) {
      out.push_back(named[static_cast<size_t>(i)]);
      continue;
    }
    // 17 bytes hold a 16-character MAVLink id plus the terminator; index 7 becomes "SIM_P00007".
    char name[17];
    std::snprintf(name, sizeof name, "SIM_P%05d", i);
    // The type cycles with the index: on ArduPilot index 6 gives 6 % 4 = 2, which is INT8.
    const uint8_t t = types[static_cast<size_t>(i) % types.size()];
    // Negative integers included: they are what a wrong integer encoding breaks first.
    const double v = is_int_type(t) ? clamp_to_type((i * 7919) % 2001 - 1000, t) : i * 0.25 + 0.1;
    out.push_back({name, t, v});
  }
  return out;
}

std::vector<StoredLog> make_logs(int count, uint32_t first_size) {
  static constexpr uint32_t sizes[] = {10 * 1024, 50 * 1024, 3 * 1024};
  constexpr uint32_t FIRST_TIME_UTC = 1'700'000'000;  // November 2023
  std::vector<StoredLog> out;
  for (int i = 0; i < count; ++i) {
    // first_size replaces only log 1's size; index 4 gets sizes[1], which is 50 KiB.
    const uint32_t size = i == 0 && first_size > 0 ? first_size : sizes[i % 3];
    // Ids run from 1 in vector order and times are 3600 s apart, so the last element has the
    // highest id.
    StoredLog log{static_cast<uint16_t>(i + 1), FIRST_TIME_UTC + static_cast<uint32_t>(i) * 3600,
                  std::vector<uint8_t>(size)};
    // splitmix64: cheap, and fixed by its definition rather than by the library.
    uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (auto& b : log.data) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      // Each byte keeps the low 8 bits of one mixed output.
      b = static_cast<uint8_t>(z ^ (z >> 31));
    }
    if (log.id % 2 == 0) {
      static constexpr uint8_t ULOG[] = {'U', 'L', 'o', 'g'};
      // The min keeps a log shorter than four bytes from being written past its end.
      std::copy_n(ULOG, std::min(sizeof ULOG, log.data.size()), log.data.begin());
    }
    out.push_back(std::move(log));
  }
  return out;
}

// boot_, sim_time_ and next_heartbeat_ all start at the current clock time, so the first tick()
// sends a heartbeat at once.
Simulator::Simulator(const SimOptions& options, const Clock& clock, mavlink::Link& link)
    : options_(options),
      clock_(clock),
      link_(link),
      rng_(options.seed),
      boot_(clock.monotonic()),
      sim_time_(boot_),
      next_heartbeat_(boot_),
      mode_(options.autopilot == Autopilot::kPx4 ? px4::custom_mode(px4::MAIN_POSCTL)
                                                 : apm::STABILIZE),
      params_(make_params(options.autopilot, options.params)),
      logs_(make_logs(options.logs, options.log_size)) {}

bool Simulator::drop() {
  // With loss at 1 or more every call returns true, because u is always below 1.
  if (options_.loss <= 0.0) return false;  // no draw, so loss 0 never consumes randomness
  // 53 random bits to a double in [0, 1): the same on every platform, unlike the distributions.
  const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  // With loss 0.1, about one frame or message in ten is dropped.
  return u < options_.loss;
}

template <class T>
void Simulator::emit(const T& msg) {
  // The loss draw comes before encoding, so a dropped frame never reaches the queue.
  if (drop()) return;
  uint8_t buf[255] = {};
  const size_t n = msg.encode(buf);
  // A frame also queues when delay is 0 but older frames are still waiting, so it cannot overtake
  // them. With delay 0 its due time is now, so the same tick releases it.
  if (options_.delay_s > 0.0 || !delayed_.empty()) {
    // The payload bytes are copied, because buf is a local array.
    delayed_.push_back({clock_.monotonic() + options_.delay_s, T::ID, {buf, buf + n}});
    return;
  }
  link_.send_payload(T::ID, std::span<const uint8_t>(buf, n));
}

void Simulator::release_delayed(double now) {
  // The delay is the same for every frame, so the queue is in due order.
  while (!delayed_.empty() && delayed_.front().due <= now) {
    link_.send_payload(delayed_.front().msgid, delayed_.front().payload);
    delayed_.pop_front();
  }
}

// Target system 0 is a broadcast and is accepted by every simulated system.
bool Simulator::for_me(uint8_t target_system) const {
  return target_system == 0 || target_system == options_.sysid;
}

// Milliseconds since construction, truncated: 1.2345 s gives 1234.
uint32_t Simulator::time_boot_ms() const {
  return static_cast<uint32_t>((clock_.monotonic() - boot_) * 1000.0);
}

double Simulator::lat() const {
  return HOME_LAT + pos_[0] / METRES_PER_DEG;
}
double Simulator::lon() const {
  // At the home latitude cos is about 0.677, so one degree of longitude spans about 75.4 km.
  return HOME_LON + pos_[1] / (METRES_PER_DEG * std::cos(HOME_LAT * std::numbers::pi / 180.0));
}

float Simulator::wire_value(const Param& p) const {
  // The value is cast to int32 before the bit copy, so a fraction is dropped. On PX4 an INT32 of 1
  // becomes the float whose bits are 0x00000001; ArduPilot sends 1.0f.
  if (px4() && is_int_type(p.type)) return std::bit_cast<float>(static_cast<int32_t>(p.value));
  return static_cast<float>(p.value);
}

// ---- incoming -----------------------------------------------------------------------------

void Simulator::handle(const mavlink::Message& msg) {
  // A message that reports bad() is skipped before the loss draw, so it consumes no randomness.
  if (msg.bad() || drop()) return;
  // Both command forms are normalised into Command. Every other accepted type is dispatched by id
  // to a handler that parses it and checks the target.
  if (auto c = msg.as<m::CommandLong>()) {
    if (!for_me(c->target_system)) return;
    Command cmd{
        c->command, {c->param1, c->param2, c->param3, c->param4, c->param5, c->param6, c->param7},
        false,      0,
        0,          0};
    on_command(cmd, msg.sysid, msg.compid);
  } else if (auto ci = msg.as<m::CommandInt>()) {
    if (!for_me(ci->target_system)) return;
    // COMMAND_INT's x and y also land in p[4] and p[5] as floats, losing precision. The exact
    // integers stay in x and y for do_reposition(), and z sits at p[6], so both forms read
    // altitude from p[6].
    Command cmd{ci->command,
                {ci->param1, ci->param2, ci->param3, ci->param4, static_cast<float>(ci->x),
                 static_cast<float>(ci->y), ci->z},
                true,
                ci->frame,
                ci->x,
                ci->y};
    on_command(cmd, msg.sysid, msg.compid);
  } else if (msg.id == m::SetPositionTargetLocalNed::ID) {
    on_setpoint(msg);
  } else if (auto rl = msg.as<m::ParamRequestList>()) {
    // Setting the cursor to 0 starts, or restarts, the full list, which step() sends in slices. An
    // empty table sends nothing.
    if (for_me(rl->target_system) && !params_.empty()) param_cursor_ = 0;
  } else if (msg.id == m::ParamRequestRead::ID) {
    on_param_read(msg);
  } else if (msg.id == m::ParamSet::ID) {
    on_param_set(msg);
  } else if (msg.id == m::LogRequestList::ID) {
    on_log_list(msg);
  } else if (msg.id == m::LogRequestData::ID) {
    on_log_data(msg);
  } else if (auto e = msg.as<m::LogRequestEnd>()) {
    if (for_me(e->target_system)) log_transfer_.reset();
  }
}

void Simulator::on_command(const Command& c, uint8_t from_sys, uint8_t from_comp) {
  // Every command is acknowledged to the sender's system and component, including unsupported
  // ones, which get MAV_RESULT_UNSUPPORTED.
  m::CommandAck ack;
  ack.command = c.command;
  ack.result = do_command(c);
  ack.target_system = from_sys;
  ack.target_component = from_comp;
  emit(ack);
  // The requested message follows its acknowledgement, as on the real autopilots.
  if (c.command == m::MAV_CMD_REQUEST_MESSAGE && ack.result == m::MAV_RESULT_ACCEPTED) {
    // param1 carries the message id as a float, and the cast truncates it.
    const auto id = static_cast<uint32_t>(c.p[0]);
    if (id == m::AutopilotVersion::ID) {
      send_autopilot_version();
    } else {
      // do_request_message() accepted only ids that send_stream() knows, apart from
      // AUTOPILOT_VERSION, which is handled above.
      send_stream(id);
    }
  }
}

uint8_t Simulator::do_command(const Command& c) {
  switch (c.command) {
    case m::MAV_CMD_COMPONENT_ARM_DISARM:
      return do_arm(c);
    case m::MAV_CMD_NAV_TAKEOFF:
      return do_takeoff(c);
    case m::MAV_CMD_DO_REPOSITION:
      return do_reposition(c);
    case m::MAV_CMD_NAV_LAND:
      // LAND and RTL are accepted even when disarmed; behaviour() stays kIdle until the vehicle is
      // armed.
      set_mode(px4() ? px4::custom_mode(px4::MAIN_AUTO, px4::SUB_LAND) : apm::LAND);
      return m::MAV_RESULT_ACCEPTED;
    case m::MAV_CMD_NAV_RETURN_TO_LAUNCH:
      set_mode(px4() ? px4::custom_mode(px4::MAIN_AUTO, px4::SUB_RTL) : apm::RTL);
      return m::MAV_RESULT_ACCEPTED;
    case m::MAV_CMD_DO_SET_MODE:
      return do_set_mode(c);
    case m::MAV_CMD_SET_MESSAGE_INTERVAL:
      return do_set_interval(c);
    case m::MAV_CMD_REQUEST_MESSAGE:
      return do_request_message(c);
    default:
      return m::MAV_RESULT_UNSUPPORTED;
  }
}

uint8_t Simulator::do_arm(const Command& c) {
  // Arming has no preconditions, and arming an armed vehicle is accepted again.
  if (c.p[0] >= 0.5f) {
    armed_ = true;
    return m::MAV_RESULT_ACCEPTED;
  }
  // Disarming in flight needs the force value, as on the real autopilots; the vehicle then
  // drops to the ground at once.
  if (!on_ground() && c.p[1] != FORCE_DISARM_MAGIC) return m::MAV_RESULT_DENIED;
  armed_ = false;
  taking_off_ = false;
  // Disarming puts the vehicle on the ground at its current north and east position.
  pos_[2] = 0.0;
  return m::MAV_RESULT_ACCEPTED;
}

uint8_t Simulator::do_takeoff(const Command& c) {
  if (!armed_) return m::MAV_RESULT_DENIED;
  double alt;  // above home
  if (px4()) {
    // PX4 takes an altitude above sea level; NaN means its default take-off height.
    alt = std::isnan(c.p[6]) ? 2.5 : c.p[6] - HOME_ALT;
  } else {
    // ArduPilot needs GUIDED and reads param7 as height above home.
    if (mode_ != apm::GUIDED) return m::MAV_RESULT_DENIED;
    alt = c.p[6];
  }
  // The negated comparison also rejects NaN, so ArduPilot denies NaN, and PX4 denies a target at
  // or below home.
  if (!(alt > 0.0)) return m::MAV_RESULT_DENIED;
  // set_mode() resets the target and taking_off_, so it must run before they are written below.
  if (px4()) set_mode(px4::custom_mode(px4::MAIN_AUTO, px4::SUB_TAKEOFF));
  target_[0] = pos_[0];
  target_[1] = pos_[1];
  target_[2] = -alt;
  // step() clears this once the height is within 5 cm of the target.
  taking_off_ = true;
  return m::MAV_RESULT_ACCEPTED;
}

uint8_t Simulator::do_reposition(const Command& c) {
  // Only COMMAND_INT carries the exact coordinates in x and y.
  if (!c.is_int) return m::MAV_RESULT_COMMAND_INT_ONLY;
  double alt;  // above home
  switch (c.frame) {
    case m::MAV_FRAME_GLOBAL:
    case m::MAV_FRAME_GLOBAL_INT:
      alt = c.p[6] - HOME_ALT;
      break;
    case m::MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case m::MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
      alt = c.p[6];
      break;
    default:
      return m::MAV_RESULT_COMMAND_UNSUPPORTED_MAV_FRAME;
  }
  // NaN keeps the current height. Because this comes after the frame switch, an unknown frame is
  // still rejected even with NaN.
  if (std::isnan(c.p[6])) alt = -pos_[2];
  // The frame is checked first, so a bad frame on the ground answers UNSUPPORTED_MAV_FRAME rather
  // than DENIED.
  if (!armed_ || on_ground()) return m::MAV_RESULT_DENIED;
  const bool change_mode = (static_cast<int>(c.p[1]) & m::MAV_DO_REPOSITION_FLAGS_CHANGE_MODE) != 0;
  if (px4()) {
    // PX4 always switches to loiter. ArduPilot must already be in GUIDED or have the change-mode
    // flag in param2.
    set_mode(px4::custom_mode(px4::MAIN_AUTO, px4::SUB_LOITER));
  } else if (mode_ != apm::GUIDED) {
    if (!change_mode) return m::MAV_RESULT_DENIED;
    set_mode(apm::GUIDED);
  }
  // This inverts lat() and lon(). For example a latitude 0.0009° north of home gives about 100.2 m
  // north.
  target_[0] = (c.x / 1e7 - HOME_LAT) * METRES_PER_DEG;
  target_[1] =
      (c.y / 1e7 - HOME_LON) * METRES_PER_DEG * std::cos(HOME_LAT * std::numbers::pi / 180.0);
  target_[2] = -alt;
  // Clearing the set-point time makes behaviour() pick kFlyTo even in an offboard mode.
  setpoint_at_.reset();
  // A NaN speed fails the comparison and falls back to CRUISE_MS.
  speed_ = c.p[0] > 0.0f ? c.p[0] : CRUISE_MS;
  return m::MAV_RESULT_ACCEPTED;
}

uint8_t Simulator::do_set_mode(const Command& c) {
  if ((static_cast<int>(c.p[0]) & m::MAV_MODE_FLAG_CUSTOM_MODE_ENABLED) == 0)
    return m::MAV_RESULT_DENIED;
  const auto a = static_cast<uint32_t>(c.p[1]);
  const auto b = static_cast<uint32_t>(c.p[2]);
  if (px4()) {
    // PX4 accepts main modes 1 to 7. Sub modes are checked only for AUTO and must be 1 to 6; for
    // any other main mode the sub mode is forced to 0.
    const bool known_main = a >= px4::MAIN_MANUAL && a <= px4::MAIN_STABILIZED;
    const bool known_sub = a != px4::MAIN_AUTO || (b >= px4::SUB_READY && b <= px4::SUB_LAND);
    if (!known_main || !known_sub) return m::MAV_RESULT_DENIED;
    // For example main 4, sub 2 gives custom_mode 0x02040000.
    set_mode(px4::custom_mode(static_cast<uint8_t>(a),
                              a == px4::MAIN_AUTO ? static_cast<uint8_t>(b) : 0));
    // set_mode() has already copied the position into target_, so only the height changes and the
    // vehicle climbs in place.
    if (a == px4::MAIN_AUTO && b == px4::SUB_TAKEOFF && armed_) {
      target_[2] = -2.5;  // default take-off height
      taking_off_ = true;
    }
  } else {
    static constexpr uint32_t known[] = {apm::STABILIZE, apm::ALT_HOLD, apm::AUTO, apm::GUIDED,
                                         apm::LOITER,    apm::RTL,      apm::LAND, apm::POSHOLD};
    // ArduPilot accepts only the listed numbers and ignores param3.
    if (std::find(std::begin(known), std::end(known), a) == std::end(known))
      return m::MAV_RESULT_DENIED;
    set_mode(a);
  }
  return m::MAV_RESULT_ACCEPTED;
}

// Only ids in this list can be streamed, and send_stream() builds each of them.
uint8_t Simulator::do_set_interval(const Command& c) {
  const auto id = static_cast<uint32_t>(c.p[0]);
  static constexpr uint32_t streamable[] = {m::GlobalPositionInt::ID, m::SysStatus::ID,
                                            m::GpsRawInt::ID, m::ExtendedSysState::ID,
                                            m::HomePosition::ID};
  if (std::find(std::begin(streamable), std::end(streamable), id) == std::end(streamable))
    return m::MAV_RESULT_DENIED;
  const double us = c.p[1];
  // A negative interval turns the stream off; removing an absent stream is still accepted.
  if (us < 0) {
    streams_.erase(id);
    return m::MAV_RESULT_ACCEPTED;
  }
  // 0 asks for the default rate.
  const double interval = us == 0 ? (id == m::GlobalPositionInt::ID ? 0.2 : 1.0) : us / 1e6;
  // next is set to now, so the first send comes on the next tick(). A repeat request replaces the
  // earlier interval.
  streams_[id] = {interval, clock_.monotonic()};
  return m::MAV_RESULT_ACCEPTED;
}

uint8_t Simulator::do_request_message(const Command& c) {
  const auto id = static_cast<uint32_t>(c.p[0]);
  // This is the streamable set plus AUTOPILOT_VERSION, and it matches what on_command() can send
  // after the ack.
  const bool known = id == m::AutopilotVersion::ID || id == m::GlobalPositionInt::ID ||
                     id == m::SysStatus::ID || id == m::GpsRawInt::ID ||
                     id == m::ExtendedSysState::ID || id == m::HomePosition::ID;
  return known ? m::MAV_RESULT_ACCEPTED : m::MAV_RESULT_DENIED;
}

void Simulator::on_setpoint(const mavlink::Message& msg) {
  const auto sp = msg.as<m::SetPositionTargetLocalNed>();
  if (!sp || !for_me(sp->target_system) || !armed_) return;
  // Set-points count only in PX4's OFFBOARD main mode or ArduPilot's GUIDED mode, and only in the
  // LOCAL_NED frame.
  const bool offboard = px4() ? (mode_ >> 16 & 0xFF) == px4::MAIN_OFFBOARD : mode_ == apm::GUIDED;
  if (!offboard || sp->coordinate_frame != m::MAV_FRAME_LOCAL_NED) return;
  // When both parts are present, velocity wins and the position is ignored.
  if ((sp->type_mask & IGNORE_VELOCITY) == 0) {
    setpoint_vel_[0] = sp->vx;
    setpoint_vel_[1] = sp->vy;
    setpoint_vel_[2] = sp->vz;
    setpoint_at_ = clock_.monotonic();
    // A velocity set-point ends a take-off in progress.
    taking_off_ = false;
  } else if ((sp->type_mask & IGNORE_POSITION) == 0) {
    target_[0] = sp->x;
    target_[1] = sp->y;
    // Down is positive, so a z below home is raised to ground level.
    target_[2] = std::min<double>(sp->z, 0.0);
    speed_ = CRUISE_MS;
    // Clearing the set-point time returns behaviour() to kFlyTo toward the new target.
    setpoint_at_.reset();
  }
}

void Simulator::on_param_read(const mavlink::Message& msg) {
  const auto r = msg.as<m::ParamRequestRead>();
  if (!r || !for_me(r->target_system)) return;
  // A non-negative index takes precedence over the name. An index past the end gets no reply.
  if (r->param_index >= 0) {
    if (static_cast<size_t>(r->param_index) < params_.size())
      send_param(static_cast<size_t>(r->param_index));
    return;
  }
  // On a name lookup the first matching entry answers, and an unknown name gets no reply.
  const std::string name = id_text(r->param_id);
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == name) return send_param(i);
}

void Simulator::on_param_set(const mavlink::Message& msg) {
  const auto s = msg.as<m::ParamSet>();
  if (!s || !for_me(s->target_system)) return;
  const std::string name = id_text(s->param_id);
  for (size_t i = 0; i < params_.size(); ++i) {
    Param& p = params_[i];
    if (p.name != name) continue;
    if (!is_int_type(p.type)) {
      // Float types store the received float as it is.
      p.value = s->param_value;
    } else if (px4()) {
      // PX4 integers reinterpret the float's bits as an int32, mirroring wire_value().
      p.value = std::bit_cast<int32_t>(s->param_value);
    } else if (std::isfinite(s->param_value)) {
      // ArduPilot truncates toward zero and then clamps: 300.7 as INT8 becomes 127, and -2.9
      // becomes -2. NaN or infinity leaves the value unchanged but is still answered.
      p.value = clamp_to_type(std::trunc(s->param_value), p.type);
    }
    // The new value is announced whether or not it changed, as the autopilots do.
    return send_param(i);
  }
}

void Simulator::on_log_list(const mavlink::Message& msg) {
  const auto r = msg.as<m::LogRequestList>();
  if (!r || !for_me(r->target_system)) return;
  const auto num = static_cast<uint16_t>(logs_.size());
  if (logs_.empty()) {
    // The requester learns there is nothing rather than waiting for entries.
    emit(m::LogEntry{});
    return;
  }
  for (const StoredLog& log : logs_) {
    // start and end are inclusive ids. With five logs, start 2 and end 3 send entries 2 and 3, and
    // a range matching nothing sends nothing.
    if (log.id < r->start || log.id > r->end) continue;
    m::LogEntry e;
    e.id = log.id;
    e.num_logs = num;
    // The last element holds the highest id, because make_logs() numbers ids in ascending order.
    e.last_log_num = logs_.back().id;
    e.time_utc = log.time_utc;
    e.size = static_cast<uint32_t>(log.data.size());
    emit(e);
  }
}

void Simulator::on_log_data(const mavlink::Message& msg) {
  const auto r = msg.as<m::LogRequestData>();
  if (!r || !for_me(r->target_system)) return;
  for (size_t i = 0; i < logs_.size(); ++i) {
    // A request for an unknown id gets no reply.
    if (logs_[i].id != r->id) continue;
    const auto size = static_cast<uint32_t>(logs_[i].data.size());
    if (r->ofs >= size) {
      // Nothing there: one empty chunk says so, and any running download stops.
      m::LogData d;
      d.id = r->id;
      d.ofs = r->ofs;
      emit(d);
      log_transfer_.reset();
      return;
    }
    // The sum is taken in 64 bits so that a count of LOG_TO_END cannot wrap. For example ofs 100
    // with size 10240 gives end 10240.
    const uint64_t end = std::min<uint64_t>(size, uint64_t{r->ofs} + r->count);
    // A new request replaces the range being sent, as PX4 and ArduPilot do; an idle link
    // answers at once, a busy one keeps its pace.
    const double now = clock_.monotonic();
    // An idle link makes the first chunk due now. A running transfer keeps its schedule.
    if (!log_transfer_) log_next_at_ = now;
    log_transfer_ = LogTransfer{i, r->ofs, static_cast<uint32_t>(end)};
    send_log_chunks(now);
    return;
  }
}

void Simulator::send_log_chunks(double now) {
  if (!log_transfer_) return;
  // The backlog is capped at LOG_BURST_S. At 1000 chunks per second, a 0.5 s stall yields about 20
  // chunks rather than 500.
  log_next_at_ = std::max(log_next_at_, now - LOG_BURST_S);
  const double interval = 1.0 / options_.log_rate;
  while (log_transfer_ && log_next_at_ <= now) {
    log_next_at_ += interval;
    LogTransfer& t = *log_transfer_;
    const StoredLog& log = logs_[t.log];
    m::LogData d;
    d.id = log.id;
    d.ofs = t.next;
    // For example, 30 bytes left gives a final chunk of 30.
    d.count = static_cast<uint8_t>(std::min<uint32_t>(LOG_CHUNK, t.end - t.next));
    std::copy_n(log.data.begin() + t.next, d.count, d.data.begin());
    emit(d);
    // The offset advances even if emit() dropped the chunk, so a lost chunk is sent again only if
    // the range is requested again.
    t.next += d.count;
    if (t.next >= t.end) log_transfer_.reset();
  }
}

// ---- modes and kinematics -----------------------------------------------------------------

void Simulator::set_mode(uint32_t mode) {
  mode_ = mode;
  // A new mode starts by holding where the vehicle is.
  for (int i = 0; i < 3; ++i) target_[i] = pos_[i];
  speed_ = CRUISE_MS;
  // Clearing the take-off flag and the set-point time keeps earlier commands from carrying into
  // the new mode.
  taking_off_ = false;
  setpoint_at_.reset();
}

// Precedence is: disarmed gives kIdle, then land, then return, then velocity. Velocity applies
// only in an offboard mode with a set-point; every other armed mode, loiter included, flies to
// target_.
Simulator::Behaviour Simulator::behaviour() const {
  if (!armed_) return Behaviour::kIdle;
  bool offboard;
  if (px4()) {
    const uint32_t main = mode_ >> 16 & 0xFF, sub = mode_ >> 24 & 0xFF;
    if (main == px4::MAIN_AUTO && sub == px4::SUB_LAND) return Behaviour::kLand;
    if (main == px4::MAIN_AUTO && sub == px4::SUB_RTL) return Behaviour::kReturn;
    offboard = main == px4::MAIN_OFFBOARD;
  } else {
    if (mode_ == apm::LAND) return Behaviour::kLand;
    if (mode_ == apm::RTL) return Behaviour::kReturn;
    offboard = mode_ == apm::GUIDED;
  }
  return offboard && setpoint_at_ ? Behaviour::kVelocity : Behaviour::kFlyTo;
}

uint8_t Simulator::landed_state() const {
  const Behaviour b = behaviour();
  // Take-off is checked first, so a vehicle still on the ground after a take-off command reports
  // TAKEOFF.
  if (taking_off_) return m::MAV_LANDED_STATE_TAKEOFF;
  if (on_ground()) return m::MAV_LANDED_STATE_ON_GROUND;
  if (b == Behaviour::kLand) return m::MAV_LANDED_STATE_LANDING;
  // A return within 0.5 m of home horizontally counts as landing.
  if (b == Behaviour::kReturn && std::hypot(pos_[0], pos_[1]) < 0.5)
    return m::MAV_LANDED_STATE_LANDING;
  return m::MAV_LANDED_STATE_IN_AIR;
}

void Simulator::fly_to(const double target[3], double speed, double dt) {
  const double dn = target[0] - pos_[0], de = target[1] - pos_[1], dd = target[2] - pos_[2];
  const double dist = std::hypot(dn, de);
  // The horizontal step is capped at speed × dt, so the vehicle never overshoots. At 3 m, 5 m/s
  // and dt 0.1 the step is 0.5 m, giving 5 m/s; at 0.2 m the speed is 2 m/s and the vehicle
  // arrives exactly.
  const double h = std::min(dist, speed * dt);
  vel_[0] = dist > 0 ? dn / dist * h / dt : 0.0;
  vel_[1] = dist > 0 ? de / dist * h / dt : 0.0;
  // Vertical motion is capped at CLIMB_MS in the same way; dt must be greater than 0.
  vel_[2] = std::clamp(dd, -CLIMB_MS * dt, CLIMB_MS * dt) / dt;
}

void Simulator::step(double dt) {
  const Behaviour b = behaviour();
  switch (b) {
    case Behaviour::kIdle:
      vel_[0] = vel_[1] = vel_[2] = 0.0;
      break;
    case Behaviour::kFlyTo:
      fly_to(target_, speed_, dt);
      break;
    case Behaviour::kVelocity: {
      // Freshness uses the clock, not sim_time_. A stale set-point stops the vehicle but keeps the
      // mode.
      const bool fresh = clock_.monotonic() - *setpoint_at_ <= SETPOINT_TIMEOUT_S;
      for (int i = 0; i < 3; ++i) vel_[i] = fresh ? setpoint_vel_[i] : 0.0;
      break;
    }
    case Behaviour::kLand:
      vel_[0] = vel_[1] = 0.0;
      // DESCENT_MS is positive because the third axis points down.
      vel_[2] = DESCENT_MS;
      break;
    case Behaviour::kReturn: {
      // Home at the current height first, then straight down.
      if (std::hypot(pos_[0], pos_[1]) > 0.01) {
        const double home[3] = {0.0, 0.0, pos_[2]};
        fly_to(home, CRUISE_MS, dt);
      } else {
        vel_[0] = vel_[1] = 0.0;
        vel_[2] = DESCENT_MS;
      }
      break;
    }
  }
  // This is simple Euler integration with the velocity chosen above.
  for (int i = 0; i < 3; ++i) pos_[i] += vel_[i] * dt;
  // Down at or past 0 means the vehicle has touched the ground, so it is held there.
  if (pos_[2] >= 0.0) {
    pos_[2] = 0.0;
    vel_[2] = 0.0;
    // Touch-down at the end of a landing disarms, as both autopilots do by default.
    if (b == Behaviour::kLand || b == Behaviour::kReturn) armed_ = false;
  }
  if (taking_off_ && std::abs(pos_[2] - target_[2]) < 0.05) {
    taking_off_ = false;
    // PX4 holds position once the take-off height is reached; ArduPilot stays in GUIDED.
    if (px4()) {
      // The target is saved because set_mode() overwrites it with the current position, which may
      // be up to 5 cm off.
      const double hold[3] = {target_[0], target_[1], target_[2]};
      set_mode(px4::custom_mode(px4::MAIN_AUTO, px4::SUB_LOITER));
      for (int i = 0; i < 3; ++i) target_[i] = hold[i];
    }
  }
  // The battery drains 0.05 % per second while armed, from 100 to 0 in 2000 s, and never drops
  // below 0.
  if (armed_) battery_ = std::max(0.0, battery_ - 0.05 * dt);

  // A full parameter list goes out in slices so the link is not flooded.
  for (int n = 0; param_cursor_ && n < PARAMS_PER_TICK; ++n) {
    send_param(*param_cursor_);
    // The cursor clears after the last index, so at most PARAMS_PER_TICK are sent per step.
    if (++*param_cursor_ >= params_.size()) param_cursor_.reset();
  }
}

void Simulator::tick() {
  const double now = clock_.monotonic();
  // Only whole steps run, and the remainder carries over. For example 0.25 s behind runs two steps
  // and leaves 0.05 s; a long stall runs many steps in one call.
  while (now - sim_time_ >= TICK_S) {
    sim_time_ += TICK_S;
    step(TICK_S);
  }
  // Heartbeats stay on a one-second grid from boot.
  if (now >= next_heartbeat_) {
    send_heartbeat();
    next_heartbeat_ += 1.0;
    if (next_heartbeat_ <= now) next_heartbeat_ = now + 1.0;  // after a stall, no burst
  }
  for (auto& [id, s] : streams_) {
    if (now < s.next) continue;
    send_stream(id);
    s.next += s.interval;
    // After a stall a stream skips the missed sends rather than bursting.
    if (s.next <= now) s.next = now + s.interval;
  }
  // Kinematics run first so that telemetry shows the new state. Delayed frames are released last
  // so frames queued in this tick with no delay still go out.
  send_log_chunks(now);
  release_delayed(now);
}

// ---- outgoing -----------------------------------------------------------------------------

void Simulator::send_heartbeat() {
  m::Heartbeat hb;
  hb.type = m::MAV_TYPE_QUADROTOR;
  hb.autopilot = px4() ? m::MAV_AUTOPILOT_PX4 : m::MAV_AUTOPILOT_ARDUPILOTMEGA;
  // The custom-mode flag is always set, so receivers read custom_mode.
  hb.base_mode = m::MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
  if (armed_) hb.base_mode |= m::MAV_MODE_FLAG_SAFETY_ARMED;
  hb.custom_mode = mode_;
  hb.system_status = armed_ ? m::MAV_STATE_ACTIVE : m::MAV_STATE_STANDBY;
  emit(hb);
}

void Simulator::send_stream(uint32_t msgid) {
  const auto lat_e7 = static_cast<int32_t>(std::lround(lat() * 1e7));
  const auto lon_e7 = static_cast<int32_t>(std::lround(lon() * 1e7));
  // Height above sea level is HOME_ALT minus down: 10 m up gives 498000 mm.
  const auto alt_mm = static_cast<int32_t>(std::lround((HOME_ALT - pos_[2]) * 1000.0));
  const double ground_speed = std::hypot(vel_[0], vel_[1]);
  // atan2(east, north) gives degrees from north, which are then folded into 0 to 360.
  double course = std::atan2(vel_[1], vel_[0]) * 180.0 / std::numbers::pi;
  if (course < 0) course += 360.0;
  if (msgid == m::GlobalPositionInt::ID) {
    m::GlobalPositionInt p;
    p.time_boot_ms = time_boot_ms();
    p.lat = lat_e7;
    p.lon = lon_e7;
    p.alt = alt_mm;
    p.relative_alt = static_cast<int32_t>(std::lround(-pos_[2] * 1000.0));
    p.vx = static_cast<int16_t>(std::lround(vel_[0] * 100));
    p.vy = static_cast<int16_t>(std::lround(vel_[1] * 100));
    p.vz = static_cast<int16_t>(std::lround(vel_[2] * 100));
    // Heading is sent only above 0.1 m/s, otherwise 0. The modulo turns 360.00 into 0.
    p.hdg = ground_speed > 0.1 ? static_cast<uint16_t>(std::lround(course * 100)) % 36000 : 0;
    emit(p);
  } else if (msgid == m::SysStatus::ID) {
    m::SysStatus s;
    s.load = 250;
    s.voltage_battery = static_cast<uint16_t>(14000 + battery_ * 22);  // 4S pack, 14.0-16.2 V
    s.current_battery = static_cast<int16_t>(armed_ ? 1500 : 50);
    s.battery_remaining = static_cast<int8_t>(std::lround(battery_));
    emit(s);
  } else if (msgid == m::GpsRawInt::ID) {
    m::GpsRawInt g;
    g.time_usec = static_cast<uint64_t>(time_boot_ms()) * 1000;
    g.fix_type = m::GPS_FIX_TYPE_3D_FIX;
    g.lat = lat_e7;
    g.lon = lon_e7;
    g.alt = alt_mm;
    g.eph = 80;
    g.epv = 120;
    g.vel = static_cast<uint16_t>(std::lround(ground_speed * 100));
    // Standing still gives atan2(0, 0) = 0, so cog is 0.
    g.cog = static_cast<uint16_t>(std::lround(course * 100)) % 36000;
    g.satellites_visible = 10;
    emit(g);
  } else if (msgid == m::ExtendedSysState::ID) {
    m::ExtendedSysState e;
    e.landed_state = landed_state();
    emit(e);
  } else if (msgid == m::HomePosition::ID) {
    m::HomePosition h;
    h.latitude = static_cast<int32_t>(std::lround(HOME_LAT * 1e7));
    h.longitude = static_cast<int32_t>(std::lround(HOME_LON * 1e7));
    h.altitude = static_cast<int32_t>(std::lround(HOME_ALT * 1000));
    // The quaternion is the identity.
    h.q = {1.0f, 0.0f, 0.0f, 0.0f};
    emit(h);
  }
}

void Simulator::send_param(size_t index) {
  const Param& p = params_[index];
  m::ParamValue v;
  // At most 16 characters are copied; a 16-character name fills param_id without a terminator.
  std::copy_n(p.name.data(), std::min(p.name.size(), v.param_id.size()), v.param_id.begin());
  v.param_value = wire_value(p);
  v.param_type = p.type;
  // param_count and param_index let a receiver spot gaps caused by loss.
  v.param_count = static_cast<uint16_t>(params_.size());
  v.param_index = static_cast<uint16_t>(index);
  emit(v);
}

void Simulator::send_autopilot_version() {
  m::AutopilotVersion v;
  v.capabilities = CAP_MISSION_INT | CAP_COMMAND_INT | CAP_SET_POSITION_TARGET_LOCAL_NED |
                   CAP_MAVLINK2 | (px4() ? CAP_PARAM_BYTEWISE : CAP_PARAM_C_CAST);
  v.flight_sw_version = px4() ? PX4_VERSION : APM_VERSION;
  // The system id is ORed into the low bits, so simulators with different ids report different
  // uids.
  v.uid = 0x5157'0000'0000'0000ull | options_.sysid;
  emit(v);
}

}  // namespace orvel::sim

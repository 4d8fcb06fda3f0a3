// orvel-edge-demo-platform: plays the Orvel platform's side of the conversation for `make demo`.
// It listens on the agent's topics of a local broker and prints what arrives in readable form
// (telemetry batches once a second, the hello, the parameter snapshot), then flies three signed
// commands one after the other: take off, go to a point about 100 m away, land. Exits 0 when
// every command was executed and a parameter snapshot arrived, 1 otherwise.
//
//   orvel-edge-demo-platform PORT DEVICE_ID PRIVATE_KEY_PEM
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavlink/frame.h"
#include "mavlink/messages.h"
#include "params/param_reader.h"
#include "support/json.h"
#include "testpeers/mqtt_peer.h"
#include "testpeers/signer.h"

namespace {

using orvel::Json;
using Clock = std::chrono::steady_clock;
namespace m = orvel::mavlink;

// Taken at static initialisation, before main runs; every stamp printed by say() counts from it.
const Clock::time_point START = Clock::now();

// One output line, stamped with the seconds since the start.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the stamp, the caller's text and a newline, then flushes so each line shows at once even
// when stdout is a pipe. A call 2.34 s after START begins with "[  2.3s] ".
void say(const char* format, ...) {
  const double t = std::chrono::duration<double>(Clock::now() - START).count();
  std::printf("[%5.1fs] ", t);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// What the platform has learnt about the vehicle from telemetry.

std::string px4_mode(uint32_t custom_mode) {
  // The main mode is read from bits 16 to 23 and the sub mode from bits 24 to 31. For example,
  // 0x06040000 gives main 4 and sub 6, so the result is "AUTO.LAND".
  const unsigned main_mode = (custom_mode >> 16) & 0xff;
  const unsigned sub_mode = (custom_mode >> 24) & 0xff;
  static const char* const MAIN[] = {"?",    "MANUAL",   "ALTCTL",     "POSCTL",   "AUTO",
                                     "ACRO", "OFFBOARD", "STABILIZED", "RATTITUDE"};
  static const char* const AUTO[] = {"?",   "READY", "TAKEOFF", "LOITER", "MISSION",
                                     "RTL", "LAND",  "?",       "FOLLOW", "PRECLAND"};
  // Main mode 0, or one past the table, falls back to the raw number, e.g. "mode 0". A sub mode is
  // appended only for main mode 4, and only when it lies inside AUTO.
  if (main_mode == 0 || main_mode >= std::size(MAIN)) return "mode " + std::to_string(custom_mode);
  std::string text = MAIN[main_mode];
  if (main_mode == 4 && sub_mode < std::size(AUTO)) text += std::string(".") + AUTO[sub_mode];
  return text;
}

// Where a command should take the vehicle, relative to home: metres north, east and up.
struct Target {
  double north, east, up;
};

// Filled only by add_batch. The first position sets home as well, so home is present whenever
// position is. frames and types count what arrived since print_summary last cleared them.
struct Telemetry {
  std::optional<m::GlobalPositionInt> position;
  Clock::time_point position_time;           // when the latest position arrived
  std::optional<m::GlobalPositionInt> home;  // the first position seen
  std::optional<m::Heartbeat> heartbeat;
  int frames = 0;  // since the last summary
  std::map<std::string, int> types;

  // Each payload goes through a new parser, so no bytes carry over from one payload to the next.
  void add_batch(const std::string& payload) {
    m::Parser parser;
    parser.push({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    while (auto msg = parser.next()) {
      // Frames the parser flags as bad are neither counted nor used.
      if (msg->bad()) continue;
      ++frames;
      ++types[std::string(msg->type)];
      if (auto p = msg->as<m::GlobalPositionInt>()) {
        position = p;
        position_time = Clock::now();
        // The first position seen becomes home and is never replaced; offsets and targets are
        // measured from it.
        if (!home) home = p;
      } else if (auto hb = msg->as<m::Heartbeat>(); hb && msg->compid == 1) {
        heartbeat = hb;
      }
    }
  }

  // relative_alt is in millimetres, so 12500 gives 12.5 m. The result is 0 before any position
  // arrives.
  double rel_alt_m() const { return position ? position->relative_alt / 1000.0 : 0.0; }

  // North and east of the first position, in metres.
  std::pair<double, double> offset_m() const {
    if (!position || !home) return {0, 0};
    // Coordinates are in 1e-7 degrees and a degree of latitude is taken as 111320 m, so a change
    // of 100 units is about 1.1 m north. East is shrunk by the cosine of home's latitude.
    const double north = (position->lat - home->lat) * 1e-7 * 111320.0;
    const double east = (position->lon - home->lon) * 1e-7 * 111320.0 *
                        std::cos(home->lat * 1e-7 * std::numbers::pi / 180.0);
    return {north, east};
  }

  // The latest position in words, and how far it is from `target` when one is given.
  std::string where(const std::optional<Target>& target = std::nullopt) const {
    if (!position) return "no position yet";
    const auto [north, east] = offset_m();
    char buf[200];
    int n = std::snprintf(buf, sizeof buf, "%.6f %.6f, %4.1f m up, %3.0f m N %3.0f m E",
                          position->lat * 1e-7, position->lon * 1e-7, rel_alt_m(), north, east);
    // snprintf returns the length it wanted. A cut-off first part (n of 200 or more) or an error
    // therefore skips the distance. The distance is three-dimensional: at 80 m N, 60 m E and 15 m
    // up, target {80, 60, 15} gives 0.0.
    if (target && n > 0 && static_cast<size_t>(n) < sizeof buf)
      std::snprintf(
          buf + n, sizeof buf - static_cast<size_t>(n), ", %.1f m from the target",
          std::hypot(target->north - north, target->east - east, target->up - rel_alt_m()));
    return buf;
  }

  // Prints one line covering the last second, then resets the counters so the next line counts
  // afresh.
  void print_summary() {
    std::vector<std::pair<int, std::string>> by_count;
    for (const auto& [name, n] : types) by_count.emplace_back(n, name);
    // Sorting backwards puts the most frequent types first, with equal counts in reverse name
    // order. Only the top three are named, with "..." when there are more.
    std::sort(by_count.rbegin(), by_count.rend());
    std::string names;
    for (size_t i = 0; i < by_count.size() && i < 3; ++i)
      names += (i ? ", " : "") + by_count[i].second;
    if (by_count.size() > 3) names += ", ...";
    std::string where = this->where();
    if (heartbeat) {
      const bool armed = (heartbeat->base_mode & m::MAV_MODE_FLAG_SAFETY_ARMED) != 0;
      where += std::string(armed ? ", armed, " : ", disarmed, ") + px4_mode(heartbeat->custom_mode);
    }
    say("telemetry: %2d frames in the last second (%s): %s", frames, names.c_str(), where.c_str());
    frames = 0;
    types.clear();
  }
};

// Gives "-" when the value is absent and a non-empty string without quotes. Anything else, an
// empty string included, comes out as JSON, so an empty string prints as two quote marks.
std::string text_of(const Json* value) {
  if (value == nullptr) return "-";
  if (value->is_string() && !value->as_string().empty()) return value->as_string();
  return orvel::to_json(*value);
}

// ---------------------------------------------------------------------------------------------

class Platform {
 public:
  // Subscribes to all three agent topics before run() starts pumping: telemetry at QoS 0, answers
  // and parameters at QoS 1. The client id carries the process id, so two demos on one broker get
  // distinct ids.
  Platform(int port, std::string device, const std::string& key_file)
      : device_(std::move(device)),
        signer_(orvel::testkit::TestSigner::from_pem(key_file)),
        mqtt_(port, "orvel-demo-platform-" + std::to_string(::getpid())) {
    mqtt_.subscribe("utm/mavlink/" + device_, 0);
    mqtt_.subscribe("utm/cmdack/" + device_, 1);
    mqtt_.subscribe("utm/params/" + device_, 1);
    say("platform: connected to the broker, listening on utm/mavlink/%s, utm/cmdack/%s and "
        "utm/params/%s",
        device_.c_str(), device_.c_str(), device_.c_str());
  }

  // Waits for the hello and a first position, then for parameters, but flies without them. It
  // sends the three commands in order and waits for the disarm. Only at the end does a missing
  // snapshot fail the run.
  int run() {
    say("platform: waiting for the agent's hello (it comes once the agent hears the autopilot)");
    // Requiring a position here also guarantees that telemetry_.home is set, which the dereference
    // below relies on.
    if (!pump_until([&] { return hello_ && telemetry_.position; }, std::chrono::seconds(45))) {
      say("platform: FAILED: no hello or no position from the agent within 45 s");
      return 1;
    }
    say("platform: waiting for the parameter snapshot before flying");
    if (!pump_until([&] { return params_; }, std::chrono::seconds(30)))
      say("platform: no parameter snapshot within 30 s; flying anyway");

    const auto& home = *telemetry_.home;
    const double lat0 = home.lat * 1e-7, lon0 = home.lon * 1e-7;
    // 80 m north and 60 m east of home: 100 m away.
    const double lat1 = lat0 + 80.0 / 111320.0;
    // A degree of longitude is a latitude degree times the cosine of the latitude. 80 m and 60 m
    // form a 3-4-5 triangle, hence 100 m.
    const double lon1 = lon0 + 60.0 / (111320.0 * std::cos(lat0 * std::numbers::pi / 180.0));
    // The && chain stops at the first command that is not executed, so goto and land are never
    // sent after a failed takeoff. land has no target, so its answers print no distance.
    bool ok = fly("takeoff", Json::object({{"alt_m_agl", 10}}), std::chrono::seconds(30),
                  "take off to 10 m above home", Target{0, 0, 10}) &&
              fly("goto", Json::object({{"lat_deg", lat1}, {"lon_deg", lon1}, {"alt_m_agl", 15}}),
                  std::chrono::seconds(60), "fly to a point 100 m away (80 m N, 60 m E) at 15 m",
                  Target{80, 60, 15}) &&
              fly("land", Json::object(), std::chrono::seconds(30), "land where it is");
    if (ok) {
      say("platform: waiting for touch-down");
      // Touch-down is judged only by the armed flag of the latest component-1 heartbeat going to
      // zero.
      ok = pump_until(
          [&] {
            return telemetry_.heartbeat &&
                   (telemetry_.heartbeat->base_mode & m::MAV_MODE_FLAG_SAFETY_ARMED) == 0;
          },
          std::chrono::seconds(40));
      if (ok) {
        telemetry_.print_summary();
        say("platform: the drone landed and disarmed");
      } else {
        say("platform: FAILED: the drone did not land and disarm within 40 s");
      }
    }
    // Checked even after a good flight: a missing snapshot still makes the exit code 1.
    if (!params_) {
      say("platform: FAILED: no parameter snapshot arrived");
      ok = false;
    }
    say("platform: %s", ok ? "all commands executed" : "FAILED");
    return ok ? 0 : 1;
  }

 private:
  // Handles arriving messages (and the once-a-second telemetry summary) until `done` holds or
  // `limit` passes; returns whether it holds.
  bool pump_until(const std::function<bool()>& done, Clock::duration limit) {
    // The deadline is fixed on entry, so time spent in handle() counts against limit.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // A second without frames prints nothing, but the next summary is still set one second on.
      if (now >= next_summary_) {
        if (telemetry_.frames > 0) telemetry_.print_summary();
        next_summary_ = now + std::chrono::seconds(1);
      }
      // Waits no longer than the earlier of the deadline and the next summary time, so summaries
      // stay on schedule while idle; then done() is checked again.
      if (auto msg = mqtt_.next(std::min(deadline, next_summary_))) handle(*msg);
    }
    return true;
  }

  // Topics must match this device's names exactly; anything else is dropped. The hello and command
  // answers share the cmdack topic and are told apart by a "type" of "hello".
  void handle(const orvel::testkit::ReceivedMessage& msg) {
    if (msg.topic == "utm/mavlink/" + device_) {
      telemetry_.add_batch(msg.payload);
    } else if (msg.topic == "utm/params/" + device_) {
      on_params(msg.payload);
    } else if (msg.topic == "utm/cmdack/" + device_) {
      const auto answer = orvel::parse_json(msg.payload);
      if (!answer || !answer->is_object()) {
        say("cmdack: unreadable answer: %s", msg.payload.c_str());
      } else if (const Json* type = answer->find("type"); type && *type == Json("hello")) {
        on_hello(*answer);
      } else {
        on_answer(*answer);
      }
    }
  }

  void on_hello(const Json& hello) {
    if (hello_) return;  // the first one is enough
    hello_ = true;
    say("hello from the agent on utm/cmdack/%s:", device_.c_str());
    for (const auto& [key, value] : hello.as_object())
      std::printf("           %-12s %s\n", (key + ":").c_str(), text_of(&value).c_str());
    std::fflush(stdout);
  }

  void on_params(const std::string& payload) {
    // A snapshot that does not decode, or is not a JSON object, is reported and leaves params_
    // false, so run() keeps waiting.
    const auto snapshot = orvel::params::decode_snapshot(payload);
    if (!snapshot || !snapshot->is_object()) {
      say("params: an unreadable snapshot of %zu bytes", payload.size());
      return;
    }
    params_ = true;
    const Json* params = snapshot->find("params");
    // count stays 0 unless "params" is an object, which also guards the walk below.
    const size_t count = params && params->is_object() ? params->size() : 0;
    say("params: snapshot on utm/params/%s: %zu bytes compressed, %zu parameters, autopilot %s, "
        "firmware %s, complete %s",
        device_.c_str(), payload.size(), count, text_of(snapshot->find("autopilot")).c_str(),
        text_of(snapshot->find("firmware")).c_str(), text_of(snapshot->find("complete")).c_str());
    if (count > 0) {
      std::string sample;
      int n = 0;
      for (const auto& [name, value] : params->as_object()) {
        // Breaks on the fifth entry, so at most four parameters are shown, in the object's
        // iteration order.
        if (n++ == 4) break;
        sample += (sample.empty() ? "" : ", ") + name + "=" + text_of(&value);
      }
      say("        e.g. %s, ...", sample.c_str());
    }
  }

  // Every answer is printed, whichever command it belongs to. Only one matching current_id_ moves
  // current_stage_, which fly() waits on, so late answers to earlier commands change nothing.
  void on_answer(const Json& answer) {
    const std::string id = text_of(answer.find("id"));
    const std::string stage = text_of(answer.find("stage"));
    const std::string code = text_of(answer.find("code"));
    const std::string detail = text_of(answer.find("detail"));
    // Only rejected and failed answers show their code.
    if (stage == "rejected" || stage == "failed")
      say("  answer to %s: %s (code %s): %s", id.c_str(), stage.c_str(), code.c_str(),
          detail.c_str());
    else
      say("  answer to %s: %s: %s", id.c_str(), stage.c_str(), detail.c_str());
    // The telemetry line is printed once a second; this is where the vehicle was when the
    // answer came, from its latest position report.
    if (telemetry_.position)
      say("    the vehicle then (position report of %.1f s ago): %s",
          std::chrono::duration<double>(Clock::now() - telemetry_.position_time).count(),
          telemetry_.where(id == current_id_ ? current_target_ : std::nullopt).c_str());
    if (id == current_id_) current_stage_ = stage;
  }

  // Signs and sends one command, then waits for its final answer.
  bool fly(const std::string& kind, Json args, Clock::duration limit, const char* what,
           std::optional<Target> target = std::nullopt) {
    // Wall-clock seconds, because iat and exp go out as Unix times; exp lets the command lapse 30
    // s after it is issued.
    const auto now = static_cast<int64_t>(std::time(nullptr));
    // The nonce joins the process id, the send time and the kind. The id joins a per-run counter
    // and the kind, e.g. "demo-2-goto" for the second command.
    const std::string nonce =
        "demo-" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" + kind;
    current_id_ = "demo-" + std::to_string(++sent_) + "-" + kind;
    // Cleared before sending, so a stage left over from the previous command cannot end the wait
    // at once.
    current_stage_.clear();
    current_target_ = target;
    const Json body = Json::object({{"v", 1},
                                    {"kind", kind},
                                    {"id", current_id_},
                                    {"vehicle_key", "edge_bridge:" + device_},
                                    {"iat", now},
                                    {"exp", now + 30},
                                    {"nonce", nonce},
                                    {"args", std::move(args)}});
    say("command %s: %s", current_id_.c_str(), what);
    say("  signed with Ed25519, sent on utm/cmd/%s: %s", device_.c_str(),
        orvel::to_json(body).c_str());
    // What goes on the wire, at QoS 1, is the signer's envelope built from body, not body itself.
    mqtt_.publish("utm/cmd/" + device_, orvel::to_json(signer_.envelope(body)), 1);
    const auto started = Clock::now();
    const bool answered = pump_until(
        [&] {
          return current_stage_ == "executed" || current_stage_ == "failed" ||
                 current_stage_ == "rejected";
        },
        limit);
    if (!answered) {
      say("command %s: FAILED: not executed within %.0f s", current_id_.c_str(),
          std::chrono::duration<double>(limit).count());
      return false;
    }
    // A failed or rejected stage ends the flight without another line, since on_answer has already
    // printed its code and detail.
    if (current_stage_ != "executed") return false;
    say("command %s: done in %.1f s", current_id_.c_str(),
        std::chrono::duration<double>(Clock::now() - started).count());
    return true;
  }

  std::string device_;
  orvel::testkit::TestSigner signer_;
  orvel::testkit::TestMqttClient mqtt_;
  Telemetry telemetry_;
  bool hello_ = false;
  bool params_ = false;
  int sent_ = 0;
  // The command in flight: its id, the last stage answered for it and its target. fly() resets all
  // three and on_answer reads them.
  std::string current_id_;
  std::string current_stage_;
  std::optional<Target> current_target_;
  // The first summary is due one second after construction.
  Clock::time_point next_summary_ = Clock::now() + std::chrono::seconds(1);
};

}  // namespace

// Exits 2 on wrong usage and 0 on success. It exits 1 on a failed run or any std::exception, such
// as a non-numeric PORT rejected by std::stoi.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: %s PORT DEVICE_ID PRIVATE_KEY_PEM\n"
                 "Plays the Orvel platform against an agent on the MQTT broker at "
                 "127.0.0.1:PORT.\n",
                 argv[0]);
    return 2;
  }
  try {
    const int port = std::stoi(argv[1]);
    Platform platform(port, argv[2], argv[3]);
    return platform.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvel-edge-demo-platform: %s\n", e.what());
    return 1;
  }
}

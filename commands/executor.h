#pragma once
// The command executor: flies signed flight commands from the platform.
//
// Every envelope that no other module claims comes here. It is verified with the shared
// Verifier, checked against the kinds this drone allows, planned for the autopilot's family
// and run as a job: the plan's MAVLink commands go out one at a time with acknowledgement and
// resend, a velocity command streams setpoints, and the vehicle state is watched until the
// target is reached or the kind's time limit passes. Each stage is answered through `answer`.
// At most one job runs; a newer verified command replaces it.
//
//   Verifier verifier(key_b64, key_id);           // owned by the core, shared by all modules
//   CommandExecutor exec(link, answer, {"land", "hold"}, verifier, "dev-1", fetch_key);
//   exec.on_envelope(payload);                    // an MQTT payload, any bytes
//   exec.on_message(msg);                         // every message of the autopilot link
//   exec.tick();                                  // every turn of the loop (<= 0.1 s apart)
//   Logbook logbook(..., exec.verifier(), ..., [&exec] { return exec.own_keys(); });
//
// Main thread only; no locks. Envelopes and MAVLink messages may be hostile: they are answered
// or dropped, never allowed to throw out of on_envelope, on_message, tick or hello.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/kinds.h"
#include "commands/module.h"
#include "commands/plans.h"
#include "commands/vehicle_state.h"
#include "commands/verifier.h"
#include "mavlink/link.h"
#include "mavlink/message.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/log.h"

namespace orvel::commands {

// Wait for a COMMAND_ACK before sending a step again.
inline constexpr double ACK_TIMEOUT_S = 1.5;
// Sends of one step before the job fails with "no_ack".
inline constexpr int ACK_RETRIES = 3;
// Interval of velocity setpoints (10 per second).
inline constexpr double SETPOINT_PERIOD_S = 0.1;
// Setpoints streamed before a velocity command's mode switch is first sent: the autopilot
// refuses OFFBOARD/guided velocity control without a live setpoint stream.
inline constexpr double SETPOINT_LEAD_S = 0.3;
// SET_POSITION_TARGET_LOCAL_NED type mask: position, acceleration and yaw ignored; velocity
// and yaw rate used.
inline constexpr uint16_t VELOCITY_ONLY = 1479;
// Least interval between two fetches of the platform's command key.
inline constexpr double KEY_REFRESH_SECONDS = 60.0;
// Longest "detail" of an answer, in characters.
inline constexpr std::size_t MAX_DETAIL_CHARS = 500;

// Longest time from a job's start until its target must be reached, per kind.
struct KindSeconds {
  std::string_view kind;
  double seconds;
};
inline constexpr std::array<KindSeconds, 6> EXECUTE_TIMEOUT_S = {{{"land", 20},
                                                                  {"return_home", 20},
                                                                  {"hold", 20},
                                                                  {"takeoff", 120},
                                                                  {"goto", 600},
                                                                  {"velocity", 30}}};
// The limit of `kind`; jobs only ever have a kind of KINDS, others get the shortest limit.
double execute_timeout_s(std::string_view kind);

// The first `n` characters (code points) of UTF-8 text, never cutting one in half.
std::string first_characters(std::string_view utf8, std::size_t n);

// One command being carried out.
struct Job {
  Json id;                   // the body's "id", as received
  std::string kind;          // the body's "kind"
  std::vector<Step> steps;   // not yet acknowledged; the first is the one being sent
  bool accepted = false;     // "accepted" has been answered
  double started = 0.0;      // monotonic seconds at creation
  Json target;               // the plan's target; the end of a velocity turns it into hold
  double setpoint_at = 0.0;  // monotonic seconds of the last velocity setpoint
};

// Answers by stage, as the core's statistics line shows them.
struct CommandCounts {
  std::int64_t received = 0;
  std::int64_t rejected = 0;
  std::int64_t executed = 0;
  std::int64_t failed = 0;
  bool operator==(const CommandCounts&) const = default;
};

// A request id as a log line shows it. Ids of unverified envelopes may hold anything: control
// characters are escaped so a line break cannot forge a line, and a long id is cut.
std::string id_for_log(const Json& id);

// Returns the platform's current (public key, key id); ("", "") when the fetch failed.
using FetchKey = std::function<std::pair<std::string, std::string>()>;

// A fetch of the platform's command key that need not hold up the main loop: `start` begins
// one (the core runs it on a worker thread) and `poll` returns its result once it has
// finished, and nothing before, without waiting. Made from a FetchKey, it fetches at once on
// the calling thread. Empty (no `start`) when the agent has no platform address.
struct KeyFetch {
  KeyFetch() = default;
  KeyFetch(FetchKey fetch);  // NOLINT(google-explicit-constructor): a plain fetch is one too
  KeyFetch(std::function<void()> start_fetch,
           std::function<std::optional<std::pair<std::string, std::string>>()> poll_fetch)
      : start(std::move(start_fetch)), poll(std::move(poll_fetch)) {}
  explicit operator bool() const { return static_cast<bool>(start); }

  std::function<void()> start;
  std::function<std::optional<std::pair<std::string, std::string>>()> poll;
};

// The first module of the core: it takes every envelope that no other module claimed.
class CommandExecutor final : public Module {
 public:
  using FetchKey = commands::FetchKey;

  // `verifier` is the one the core shares with every module that takes envelopes (one replay
  // memory for all); it is held by reference and must outlive the executor, and verifier()
  // hands the same instance on. `allow` keeps only the entries that are flight-command kinds,
  // in order and with repeats. `fetch_key` is empty when the agent has no platform address.
  // `clock` (monotonic time) and `log_sink` must outlive the executor.
  CommandExecutor(mavlink::Sender& mav, Answer answer, std::vector<std::string> allow,
                  Verifier& verifier, std::string device_id, KeyFetch fetch_key = {},
                  const Clock& clock = SystemClock::instance(),
                  LogSink* log_sink = &StderrSink::instance());
  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  // Handles one envelope (raw MQTT payload, any bytes). Unreadable payloads (not JSON, not an
  // object, a body that is not an object) are dropped without answer; every other envelope is
  // answered "rejected" or starts a job answered "received", replacing a running one. Answers carry
  // the body's "id" as sent ("" when it has none); a verified body whose id is missing, null or
  // "" is refused "bad_envelope", as no answer could be matched to it. A "kid" other than the
  // held key id makes the executor fetch the platform's key first, at most once a minute; the
  // envelope then waits (waiting_for_key()) until the fetch has finished and is verified with
  // whatever key it brought. A key that cannot be used is logged and the old one stays.
  void on_envelope(std::string_view raw) override;
  // Never asked by the core, which gives the executor what nobody else claimed.
  bool handles(std::string_view /*envelope*/) override { return true; }
  // One message of the autopilot link: the autopilot's HEARTBEATs (is_autopilot_heartbeat;
  // no camera, gimbal or ground station becomes the vehicle), GLOBAL_POSITION_INT and the
  // COMMAND_ACK of the step being sent.
  void on_message(const mavlink::Message& msg) override;
  // Finishes an envelope that waited for its key fetch once the fetch is done, then advances
  // the job: setpoints, sends and resends, time limits, the target. `now` is monotonic
  // seconds. Sends at most one command and one setpoint.
  void tick(double now) override;
  void tick() { tick(clock_.monotonic()); }

  // The first keys of the hello message: {"v", "type", "sysid", "allow", "key_id", "version"};
  // the core fills in the last two.
  Json hello() override;
  // The vehicle keys an envelope may name: "edge_bridge:" + device id, and "mavlink:" + the
  // system id once a vehicle has been heard.
  std::set<std::string> own_keys() const;

  const VehicleState& state() const { return state_; }
  Verifier& verifier() { return verifier_; }
  const Verifier& verifier() const { return verifier_; }
  const std::vector<std::string>& allow() const { return allow_; }
  const CommandCounts& counts() const { return counts_; }
  // "{'received': 0, 'rejected': 0, 'executed': 0, 'failed': 0}", for the statistics line.
  std::string counts_text() const;
  const std::optional<Job>& job() const { return job_; }
  bool running() const { return job_.has_value(); }
  // The agent is stopping: a running job ends with "failed", code "agent_stopped". Nothing more
  // is sent to the vehicle, which keeps doing what it was last told (its own failsafe ends a
  // velocity command whose setpoints stop).
  void stop() override;
  // An envelope waits for the key fetch it asked for. The core hands the executor no other
  // envelope meanwhile (it leaves them queued, in order); tick() finishes the waiting one.
  bool waiting_for_key() const { return waiting_.has_value(); }
  // Verifies and handles the waiting envelope once its key fetch has finished; nothing while
  // it runs. tick() does it too; the core calls it before it takes the next envelope, so the
  // queue moves on in the turn the fetch ends.
  void resume_waiting();

 private:
  void reply(const Json& command_id, std::string_view stage, std::string_view code = "",
             std::string_view detail = "");
  void refuse(const Json& command_id, std::string_view code, std::string_view detail);
  // The plan of a verified body; throws Rejected when it may not run here.
  Plan admit(const Json& body);
  // Replaces the running job, if any, by the job of a verified and planned body.
  void start(const Json& body, Plan planned);
  // Verifies, admits and starts an envelope that on_envelope has read.
  void handle(const Json& envelope, const Json& command_id);
  // Whether the kid asks for a key fetch now; if so the fetch's time limit starts.
  bool key_fetch_due(const Json* kid);
  // Starts the fetch; false when it could not be started (the envelope goes on at once).
  bool start_key_fetch();
  // Takes the fetch's result when it has finished and applies a new key; false while it runs.
  bool collect_key();
  void on_ack(uint8_t result);
  // True when the tick ends with the velocity phase.
  bool fly_velocity(Job& job, double now);
  void send(const Step& step);
  // Ends the job with its last answer.
  void finish(std::string_view stage, std::string_view code, std::string_view detail);

  mavlink::Sender& mav_;
  Answer answer_;
  std::vector<std::string> allow_;
  Verifier& verifier_;
  std::string device_id_;
  KeyFetch fetch_key_;
  const Clock& clock_;
  Logger log_;
  double key_fetched_at_ = -KEY_REFRESH_SECONDS;
  VehicleState state_;
  std::optional<Job> job_;
  std::optional<std::string> waiting_;  // raw envelope waiting for its key fetch
  CommandCounts counts_;
};

}  // namespace orvel::commands

/*
 * Builds the agent core from its configuration and environment, then runs the loop that reads one
 * autopilot message per turn, ticks the uplink and modules, relays chosen telemetry and hands
 * platform envelopes to modules. The constructor fills any empty environment hooks, opens the
 * link, builds the uplink and then the modules in a fixed order, and fetches the command key first
 * when an envelope feature is on but no key is configured. Each step() reads with a short
 * time-out, ticks the modules that need no side channels, then runs side_tick, which drains
 * envelopes, ticks the rest and sends the hello. The uplink and the key worker both wake the loop
 * through the link's wake(), so a waiting read returns early.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "bridge/command_key.h"
#include "mavlink/connection.h"
#include "mavlink/messages.h"
#include "support/address.h"
#include "support/version.h"

namespace orvel::bridge {

namespace m = orvel::mavlink;

// Each rate becomes a message interval through interval_us, for example 4 Hz gives 250000 µs and
// 0.2 Hz gives 5000000 µs.
const StreamRate STREAMS_HZ[5] = {
    {m::GlobalPositionInt::ID, 4.0}, {m::SysStatus::ID, 1.0},    {m::GpsRawInt::ID, 1.0},
    {m::ExtendedSysState::ID, 1.0},  {m::HomePosition::ID, 0.2},
};

namespace {

// should_forward compares the parsed type name against these strings, so a name must match the
// message's type text exactly.
constexpr std::array<std::string_view, 12> FORWARD = {
    "HEARTBEAT",
    "GLOBAL_POSITION_INT",
    "SYS_STATUS",
    "GPS_RAW_INT",
    "EXTENDED_SYS_STATE",
    "HOME_POSITION",
    "STATUSTEXT",
    "AUTOPILOT_VERSION",
    "OPEN_DRONE_ID_BASIC_ID",
    "OPEN_DRONE_ID_LOCATION",
    "OPEN_DRONE_ID_SYSTEM",
    "OPEN_DRONE_ID_OPERATOR_ID",
};

}  // namespace

bool should_forward(const m::Message& msg) {
  if (std::find(FORWARD.begin(), FORWARD.end(), msg.type) == FORWARD.end()) return false;
  // HEARTBEAT is listed but is relayed only when it decodes and is_vehicle_type accepts its type;
  // any other heartbeat is dropped.
  if (msg.id == m::Heartbeat::ID) {
    const auto hb = msg.as<m::Heartbeat>();
    return hb && is_vehicle_type(hb->type);
  }
  return true;
}

int64_t interval_us(double rate_hz) {
  // The cast truncates toward zero, so a rate that does not divide a million evenly loses the
  // fraction of a microsecond.
  return static_cast<int64_t>(1000000.0 / rate_hz);
}

Bridge::Bridge(BridgeConfig config, BridgeEnv env)
    : config_(std::move(config)),
      env_(std::move(env)),
      log_("bridge", env_.log_sink),
      version_(RELEASE_VERSION) {
  // The default uplink factory reads env_.clock when it is called, which works because env_ has
  // already been moved in by the initializer list.
  if (!env_.open_link) env_.open_link = m::open_link;
  if (!env_.make_uplink) {
    env_.make_uplink = [this](const BridgeConfig& c, std::function<void()> on_envelope) {
      return make_uplink(c, *env_.clock, env_.log_sink, std::move(on_envelope));
    };
  }
  if (env_.http == nullptr) {
    own_http_ = std::make_unique<CurlHttpClient>();
    env_.http = own_http_.get();
  }

  // The link is opened before the uplink because the uplink's envelope callback captures this raw
  // link pointer.
  autopilot_ =
      env_.open_link(config_.autopilot, static_cast<int>(config_.baud),
                     static_cast<uint8_t>(config_.source_system), m::MAV_COMP_ID_ONBOARD_COMPUTER);
  // An envelope from the platform wakes the loop at once instead of after the read time-out.
  m::Link* link = autopilot_.get();
  utm_ = env_.make_uplink(config_, [link] { link->wake(); });
  // Only an MQTT uplink carries envelopes; without one, modules that need side channels get
  // neither messages nor ticks.
  side_channels_ = utm_->mqtt() != nullptr;

  Uplink* utm = utm_.get();
  params_ = std::make_unique<params::ParamReader>(
      *autopilot_, [utm](std::string_view bytes) { return utm->publish_side("params", bytes); },
      static_cast<double>(config_.params_seconds), *env_.clock, env_.log_sink);

  command_key_ = config_.command_public_key;
  command_key_id_ = config_.command_key_id;
  const bool wants_envelopes = !config_.allow_commands.empty() || config_.share_logs ||
                               config_.allow_checks || config_.camera.size() > 0;
  // The start-up fetch is blocking and happens only when some feature takes envelopes, no key was
  // configured and a server is set; a failed fetch returns empty fields, so command_key_ stays
  // empty and commands are refused, as logged below.
  if (wants_envelopes && command_key_.empty() && !config_.server.empty()) {
    const CommandKey key = fetch_command_key(config_.server, *env_.http, log_);
    command_key_ = key.public_key;
    command_key_id_ = key.key_id;
  }

  verifier_ = std::make_unique<commands::Verifier>(command_key_, command_key_id_, *env_.clock);
  commands::KeyFetch fetch_key;
  // Without a server, fetch_key stays default-constructed and the executor has no way to fetch a
  // rotated key.
  if (!config_.server.empty()) {
    // A rotated key is fetched on a worker: the loop keeps relaying telemetry and streaming
    // setpoints while the platform takes its time, and wakes when the answer is in.
    key_fetch_ = std::make_unique<KeyFetchWorker>(config_.server, *env_.http, log_,
                                                  [link] { link->wake(); });
    KeyFetchWorker* worker = key_fetch_.get();
    fetch_key = commands::KeyFetch(
        [worker] { worker->start(); },
        [worker]() -> std::optional<std::pair<std::string, std::string>> {
          std::optional<CommandKey> key = worker->poll();
          if (!key) return std::nullopt;
          return std::make_pair(std::move(key->public_key), std::move(key->key_id));
        });
  }
  // Every module answers through this one callback, which publishes on the "cmdack" channel.
  const commands::Answer answer = [this](const Json& message) { this->answer(message); };
  executor_ = std::make_unique<commands::CommandExecutor>(
      *autopilot_, answer, config_.allow_commands, *verifier_, config_.device_id,
      std::move(fetch_key), *env_.clock, env_.log_sink);
  // Other modules read the executor's hello keys through this lambda, which dereferences executor_
  // at call time.
  auto own_keys = [this] { return executor_->own_keys(); };
  logbook::LogbookEnv logbook_env;
  logbook_env.clock = env_.clock;
  logbook_env.log_sink = env_.log_sink;
  logbook_ = std::make_unique<logbook::Logbook>(
      *autopilot_, answer, *verifier_, config_.device_id, config_.server, config_.upload_token,
      config_.logs_dir, config_.share_logs, own_keys, *env_.http, std::move(logbook_env));
  if (config_.share_logs)
    log_.info("Logs on this drone can be listed and fetched from Orvel (share-logs on)");
  readiness_ =
      std::make_unique<Readiness>(*autopilot_, answer, *verifier_, config_.device_id,
                                  config_.allow_checks, own_keys, *env_.clock, env_.log_sink);
  std::optional<camera::CameraSettings> camera_settings;
  if (config_.camera.is_object() && !config_.camera.empty())
    camera_settings = camera::CameraSettings::from_dict(config_.camera);
  camera::CameraHooks camera_hooks;
  camera_hooks.starter = env_.processes;
  camera_hooks.http = env_.http;
  camera_hooks.clock = env_.clock;
  camera_hooks.log_sink = env_.log_sink;
  camera_ = std::make_unique<camera::Camera>(camera_settings, answer, *verifier_, config_.device_id,
                                             config_.server, config_.upload_token, own_keys,
                                             camera_hooks);
  // The params module is active only when params_seconds is positive.
  params_module_ = std::make_unique<ParamsModule>(*params_, config_.params_seconds > 0);
  // The executor must stay first: route_envelope gives it unclaimed envelopes and
  // send_hello_if_due writes its keys first.
  modules_ = {executor_.get(), logbook_.get(), readiness_.get(), params_module_.get(),
              camera_.get()};

  // The uploader exists only when a log folder, upload key and server are all set; appended last,
  // it is asked to claim envelopes after every other module.
  if (!config_.logs_dir.empty() && !config_.upload_token.empty() && !config_.server.empty()) {
    logs_ = std::make_unique<logs::LogUploader>(
        config_.server, config_.device_id, config_.upload_token, config_.logs_dir,
        config_.logs_since,
        config_.logs_state.empty() ? logs::DEFAULT_STATE_FILE : config_.logs_state, *env_.http,
        *env_.clock, env_.log_sink);
    modules_.push_back(logs_.get());
    log_.info("Flight logs from %s are sent to Orvel after each landing", config_.logs_dir.c_str());
  }

  if (!executor_->allow().empty()) {
    std::string kinds;
    for (const auto& k : executor_->allow()) kinds += (kinds.empty() ? "" : ", ") + k;
    log_.info("Commands allowed on this drone: %s%s", kinds.c_str(),
              command_key_.empty() ? " (NO command key: all will be refused)" : "");
  }
}

Bridge::~Bridge() = default;

void Bridge::run(const RunHooks& hooks) {
  log_.info("Edge bridge %s \u2192 %s", redact_address(config_.autopilot).c_str(),
            utm_->describe().c_str());
  // Starting the stats timer here puts the first stats line STATS_SECONDS after start, not on the
  // first turn.
  last_log_ = env_.clock->monotonic();
  if (hooks.ready) hooks.ready();
  while (!(hooks.stop && hooks.stop())) {
    step();
    maybe_log_stats();
    if (hooks.turned) hooks.turned();
  }
  // Modules first, while the uplink still carries their last answers.
  for (commands::Module* module : modules_) module->stop();
  utm_->close();
}

void Bridge::maybe_log_stats() {
  // With last_log_ at 100.0, the line is logged at the first turn whose clock reads above 130.0;
  // the clock is read again, so the next interval starts then.
  if (env_.clock->monotonic() - last_log_ > STATS_SECONDS) {
    last_log_ = env_.clock->monotonic();
    log_.info("%s", stats_line().c_str());
  }
}

std::string Bridge::stats_line() const {
  std::string vehicles = "[";
  // A separator is added only once an id follows the opening bracket, so {1, 2} prints as "[1, 2]"
  // and an empty set as "[]".
  for (int id : stats_.vehicles) vehicles += (vehicles.size() > 1 ? ", " : "") + std::to_string(id);
  vehicles += "]";
  const MqttUplink* mqtt = std::as_const(*utm_).mqtt();
  const long long uplink_dropped = mqtt ? static_cast<long long>(mqtt->dropped()) : 0;
  const long long params_published = params_->published();
  const std::string commands = executor_->counts_text();
  return strf(
      "vehicles=%s received=%lld forwarded=%lld dropped=%lld uplink_dropped_batches=%lld "
      "params_published=%lld commands=%s",
      vehicles.c_str(), static_cast<long long>(stats_.received),
      static_cast<long long>(stats_.forwarded), static_cast<long long>(stats_.dropped),
      uplink_dropped, params_published, commands.c_str());
}

void Bridge::step() {
  std::optional<m::Message> msg = autopilot_->recv(READ_TIMEOUT_S);
  utm_->tick();
  const double now = env_.clock->monotonic();
  // Modules are ticked even when the read timed out, so their timers advance at least about every
  // READ_TIMEOUT_S without wakes.
  for (commands::Module* module : modules_)
    if (!module->needs_side_channels()) module->tick(now);
  side_tick();
  // Bad or missing messages end the turn after the ticks and are counted nowhere.
  if (!msg || msg->bad()) return;

  stats_.received += 1;
  // What is heard and relayed counts every vehicle type; which one is the autopilot the modules
  // decide for themselves (commands::is_autopilot_heartbeat).
  if (msg->id == m::Heartbeat::ID) {
    const auto hb = msg->as<m::Heartbeat>();
    // Every vehicle heartbeat asks for streams; request_streams limits itself per system id.
    if (hb && is_vehicle_type(hb->type)) {
      stats_.vehicles.insert(msg->sysid);
      request_streams(msg->sysid, msg->compid);
    }
  }
  for (commands::Module* module : modules_)
    if (side_channels_ || !module->needs_side_channels()) module->on_message(*msg);
  if (should_forward(*msg)) {
    utm_->write(msg->frame);
    stats_.forwarded += 1;
  } else {
    stats_.dropped += 1;
  }
}

void Bridge::request_streams(uint8_t sysid, uint8_t compid) {
  const double now = env_.clock->monotonic();
  auto it = last_stream_request_.find(sysid);
  // A system id never asked counts as asked at 0.0, so with stream_request_seconds 30 it is first
  // asked once the monotonic clock passes 30.
  const double last = it == last_stream_request_.end() ? 0.0 : it->second;
  if (now - last < static_cast<double>(config_.stream_request_seconds)) return;
  last_stream_request_[sysid] = now;
  // Five COMMAND_LONG set-interval requests go out in STREAMS_HZ order, param1 holding the message
  // id and param2 the interval in microseconds.
  for (const StreamRate& s : STREAMS_HZ) {
    m::CommandLong cmd;
    cmd.target_system = sysid;
    cmd.target_component = compid;
    cmd.command = m::MAV_CMD_SET_MESSAGE_INTERVAL;
    cmd.confirmation = 0;
    cmd.param1 = static_cast<float>(s.msgid);
    cmd.param2 = static_cast<float>(interval_us(s.rate_hz));
    autopilot_->send(cmd);
  }
}

void Bridge::side_tick() {
  MqttUplink* mqtt = utm_->mqtt();
  // Without MQTT there are no envelopes, no side-channel ticks and no hello.
  if (mqtt == nullptr) return;
  const double now = env_.clock->monotonic();
  // Everything queued now, and whatever arrives while draining, is handled in this turn;
  // except while an envelope waits for the key fetch it asked for: the rest stay queued, in
  // arrival order, as they would behind a loop that stood still, until the fetch is done.
  executor_->resume_waiting();
  while (!executor_->waiting_for_key()) {
    std::optional<std::string> envelope = mqtt->take_command();
    if (!envelope) break;
    route_envelope(*envelope);
  }
  for (commands::Module* module : modules_)
    if (module->needs_side_channels()) module->tick(now);
  send_hello_if_due(now);
}

void Bridge::route_envelope(std::string_view envelope) {
  // Each envelope goes to exactly one module: the first that claims it, else the first module
  // of the list (the executor), which is never asked.
  for (auto it = modules_.begin() + 1; it != modules_.end(); ++it) {
    if ((*it)->handles(envelope)) {
      (*it)->on_envelope(envelope);
      return;
    }
  }
  modules_.front()->on_envelope(envelope);
}

void Bridge::send_hello_if_due(double now) {
  const MqttUplink* mqtt = std::as_const(*utm_).mqtt();
  // A change in the MQTT connection count means a reconnect, which forces a fresh hello.
  const bool reconnected = mqtt->connected_count() != hello_connection_;
  const bool due = reconnected || now - hello_at_ > HELLO_SECONDS ||
                   std::any_of(modules_.begin(), modules_.end(),
                               [](commands::Module* module) { return module->state_changed(); });
  // No hello goes out until the executor has seen the autopilot's system id.
  if (!executor_->state().sysid || !due) return;

  // The executor's keys come first; a key that a later module repeats keeps its place and
  // takes the later value.
  Json hello = Json::object();
  for (commands::Module* module : modules_) {
    const Json keys = module->hello();
    for (const auto& [key, value] : keys.as_object()) hello.set(key, value);
  }
  hello.set("key_id", verifier_->key_id());
  hello.set("version", version_);
  // The timer, the connection count and the modules' hello_sent run only when publishing succeeds,
  // so a failed hello is retried on the next turn.
  if (utm_->publish_side("cmdack", to_json(hello))) {
    hello_at_ = now;
    hello_connection_ = mqtt->connected_count();
    for (commands::Module* module : modules_) module->hello_sent();
  }
}

void Bridge::answer(const Json& message) {
  // The publish result is ignored; an answer that cannot be sent is not retried.
  utm_->publish_side("cmdack", to_json(message));
}

}  // namespace orvel::bridge

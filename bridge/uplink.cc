/*
 * Builds the agent's uplink from the EDGE_UTM address: make_uplink picks an MqttUplink for an mqtt
 * or mqtts scheme and a UdpUplink for anything else. The UDP side writes every frame to one
 * MAVLink connection. Once that connection is older than resolve_seconds, tick asks a detached
 * resolver thread for a replacement and swaps it in on a later tick; the two threads meet only in
 * the shared Resolver record, under its mutex. The MQTT side parses the address, collects frames
 * in a buffer that is published on a timer or at a size limit, and puts envelopes arriving on the
 * client's network thread into a bounded EnvelopeQueue for the main thread to take.
 */
#include "bridge/uplink.h"

#include <pthread.h>

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "mavlink/connection.h"
#include "support/address.h"

namespace orvel::bridge {

namespace {

// These compare byte ranges directly, so the result never depends on the C locale.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only A-Z change; every other byte, including UTF-8 sequences, is copied as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Port text to a number; empty text and 0 both mean the scheme's default.
int parse_port(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  int value = 0;
  for (char c : text) {
    // Each digit is checked before the next one is read, so the value never goes past 655359 and
    // cannot overflow. For "70000", "7000" passes and the fifth digit makes 70000, which throws. A
    // sign or space such as "+1" throws at once because it is not a digit.
    if (!ascii_digit(c) || (value = value * 10 + (c - '0')) > 65535)
      throw FatalConfigError("The port in EDGE_UTM must be a number from 0 to 65535, not '" +
                             std::string(text) + "'");
  }
  // "0" and "000" both give the scheme's default, so port 0 can never be chosen.
  return value == 0 ? fallback : value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(url[0])) return "";
  const auto scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return "";
  return ascii_lower(scheme);
}

MqttUrl parse_mqtt_url(std::string_view url) {
  MqttUrl out;
  out.scheme = url_scheme(url);
  // Without a scheme the whole text is examined; with one, "scheme:" is skipped.
  std::string_view rest = out.scheme.empty() ? url : url.substr(out.scheme.size() + 1);
  if (!rest.starts_with("//")) return out;  // no authority part, so no host either
  rest.remove_prefix(2);
  const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  // The message leaves the address out: it may hold a password.
  if (open != close) throw FatalConfigError("EDGE_UTM has an IPv6 address with unmatched brackets");

  std::string_view hostinfo = netloc;
  // The last '@' splits, so an '@' inside the password stays in userinfo. The username ends at the
  // first ':', and the password is everything after it, colons included. Without a ':' the
  // password stays empty.
  if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    const auto colon = userinfo.find(':');
    out.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
  }
  std::string_view host = hostinfo;
  std::string_view port;
  // For a bracketed host, "[FE80::1]:1884" gives host "fe80::1" and port "1884". When no ']'
  // follows the '[', the host takes all the rest and there is no port.
  if (const auto bracket = hostinfo.find('['); bracket != std::string_view::npos) {
    const std::string_view inside = hostinfo.substr(bracket + 1);
    const auto end = inside.find(']');
    host = inside.substr(0, end);
    const std::string_view tail =
        end == std::string_view::npos ? std::string_view() : inside.substr(end + 1);
    if (const auto colon = tail.find(':'); colon != std::string_view::npos)
      port = tail.substr(colon + 1);
  } else if (const auto colon = hostinfo.find(':'); colon != std::string_view::npos) {
    host = hostinfo.substr(0, colon);
    port = hostinfo.substr(colon + 1);
  }
  out.host = ascii_lower(host);
  // The port is kept as text; the MqttUplink constructor checks it with parse_port.
  out.port = std::string(port);
  return out;
}

// ---------------------------------------------------------------------------------------------
// UDP

UdpUplink::UdpUplink(const BridgeConfig& config, const Clock& clock, LogSink* log_sink,
                     LinkFactory open_link)
    : utm_(config.utm),
      sysid_(static_cast<uint8_t>(config.source_system)),
      resolve_seconds_(static_cast<double>(config.resolve_seconds)),
      clock_(clock),
      log_("bridge", log_sink),
      open_link_(std::move(open_link)) {
  // An empty factory is replaced, so open_link_ is always callable after this point.
  if (!open_link_) {
    open_link_ = [](std::string_view endpoint, int baud, uint8_t sysid, uint8_t compid) {
      return mavlink::open_link(endpoint, baud, sysid, compid);
    };
  }
  // The first connection is made here, on the caller's thread, so a bad endpoint throws out of
  // construction. connected_at_ starts the first re-connection interval.
  conn_ = open();
  connected_at_ = clock_.monotonic();
}

std::unique_ptr<mavlink::Link> UdpUplink::open() const {
  auto link = open_link_(utm_, SERIAL_BAUD, sysid_, COMPONENT_ID);
  // A factory that returns null instead of throwing still ends in LinkError. The redacted address
  // keeps any user information out of the message.
  if (!link) throw mavlink::LinkError("no connection to " + redact_address(utm_));
  return link;
}

// One thread ("orvel-edge-dns"), started at the first re-connection, makes new connections on
// request. It shares only this record with the main thread, under its mutex; the thread holds
// the record too, so an uplink that goes away while a look-up hangs leaves it to finish alone.
struct UdpUplink::Resolver {
  std::function<std::unique_ptr<mavlink::Link>()> open;  // set once, before the thread starts
  std::mutex mutex;
  std::condition_variable wanted_changed;
  bool wanted = false;  // a new connection is asked for
  bool stop = false;    // the uplink is gone
  // The last connection made, or why it failed; taken by the main thread.
  std::unique_ptr<mavlink::Link> made;
  std::optional<std::string> failure;
  // Set by the worker once made or failure holds a result, and cleared by tick when it takes them.
  bool done = false;

  // std::thread copies the shared_ptr into the new thread, so the record lives until run returns,
  // even after the uplink is destroyed.
  static void run(const std::shared_ptr<Resolver>& self) {
    pthread_setname_np(pthread_self(), "orvel-edge-dns");
    for (;;) {
      {
        std::unique_lock lock(self->mutex);
        // The predicate covers spurious wake-ups and a request that was signalled before this wait
        // began. Clearing wanted makes one request lead to one attempt.
        self->wanted_changed.wait(lock, [&] { return self->wanted || self->stop; });
        if (self->stop) return;
        self->wanted = false;
      }
      std::unique_ptr<mavlink::Link> link;
      std::optional<std::string> failure;
      try {
        // The open, with its possibly hanging look-up, runs without the lock, so tick never blocks
        // on it.
        link = self->open();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      std::lock_guard lock(self->mutex);
      if (self->stop) return;  // nobody will take it; the link closes with this scope
      self->made = std::move(link);
      self->failure = std::move(failure);
      self->done = true;
    }
  }
};

// The destructor never joins. A waiting worker returns at once, and a worker busy in open sees
// stop when it finishes and drops its link.
UdpUplink::~UdpUplink() {
  if (!resolver_) return;
  std::lock_guard lock(resolver_->mutex);
  resolver_->stop = true;
  resolver_->wanted_changed.notify_all();
}

std::string UdpUplink::describe() const {
  return redact_address(utm_);
}

void UdpUplink::write(std::span<const uint8_t> frame) {
  try {
    conn_->write(frame);
  } catch (const std::exception& e) {
    // A lost frame is not worth stopping the agent for, nor a log line per frame.
    const double now = clock_.monotonic();
    // A warning is logged at most once per SEND_WARNING_INTERVAL_S. With 30 s, failures at 0, 10
    // and 31 s log at 0 and 31 only.
    if (!send_warned_at_ || now - *send_warned_at_ >= SEND_WARNING_INTERVAL_S) {
      send_warned_at_ = now;
      log_.warning("Could not send to %s (%s)", describe().c_str(), e.what());
    }
  }
}

// tick works in two phases. While a request is pending it only polls for the result, without
// waiting; otherwise it requests a new connection once the current one is old enough.
void UdpUplink::tick() {
  if (resolving_) {
    std::unique_ptr<mavlink::Link> fresh;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(resolver_->mutex);
      if (!resolver_->done) return;  // frames keep going to the current connection
      resolver_->done = false;
      // The result is moved out under the lock; the old link is closed after the lock is released.
      fresh = std::move(resolver_->made);
      failure = std::move(resolver_->failure);
    }
    resolving_ = false;
    if (fresh) {
      try {
        // The old link is closed before it is replaced. Any error from close is ignored.
        conn_->close();
      } catch (const std::exception&) {
        // It is being replaced anyway.
      }
      conn_ = std::move(fresh);
    } else {
      // The last good address is still better than none.
      log_.warning("Could not re-create the uplink to %s (%s); keeping the previous connection",
                   describe().c_str(), failure.value_or("no connection").c_str());
    }
    // Also after a failure, so the next try waits a whole interval.
    connected_at_ = clock_.monotonic();
    return;
  }
  // The comparison is strict. With resolve_seconds_ at 300, a connection made at t=100 gets a
  // request on the first tick after t=400.
  if (clock_.monotonic() - connected_at_ <= resolve_seconds_) return;
  // The record is created lazily, at the first re-connection. Its open captures copies of the
  // factory, address and sysid rather than this, because the thread may outlive the uplink.
  if (!resolver_) {
    resolver_ = std::make_shared<Resolver>();
    resolver_->open = [open_link = open_link_, utm = utm_, sysid = sysid_] {
      auto link = open_link(utm, SERIAL_BAUD, sysid, COMPONENT_ID);
      if (!link) throw mavlink::LinkError("no connection to " + redact_address(utm));
      return link;
    };
    try {
      std::thread(Resolver::run, resolver_).detach();
    } catch (const std::system_error& e) {
      log_.warning("Could not re-create the uplink to %s (%s); keeping the previous connection",
                   describe().c_str(), e.what());
      // If the thread cannot start, the record is dropped and the interval restarts, so a fresh
      // record and thread are tried one interval later.
      resolver_.reset();
      connected_at_ = clock_.monotonic();
      return;
    }
  }
  {
    std::lock_guard lock(resolver_->mutex);
    // resolving_ is set right after, so later ticks poll instead of asking again; only one request
    // is ever outstanding.
    resolver_->wanted = true;
    resolver_->wanted_changed.notify_all();
  }
  resolving_ = true;
}

// ---------------------------------------------------------------------------------------------
// Envelope queue

bool EnvelopeQueue::try_put(std::string envelope) {
  std::lock_guard lock(mutex_);
  // When full, the new envelope is refused rather than an old one evicted, so the oldest pending
  // envelopes are kept.
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(envelope));
  return true;
}

std::optional<std::string> EnvelopeQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  // Items come out first in, first out, and are moved rather than copied.
  std::string item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t EnvelopeQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// ---------------------------------------------------------------------------------------------
// MQTT

MqttUplink::MqttUplink(const BridgeConfig& config, const Clock& clock, LogSink* log_sink,
                       MqttClientFactory make_client, std::function<void()> on_envelope)
    : log_("bridge", log_sink),
      clock_(clock),
      commands_(COMMAND_QUEUE_SIZE),
      on_envelope_(std::move(on_envelope)) {
  // The address is parsed first, so a bracket error is reported before a bad device id.
  const MqttUrl url = parse_mqtt_url(config.utm);
  if (!is_device_id(config.device_id))
    throw FatalConfigError(
        "EDGE_DEVICE_ID (or EDGE_MQTT_USERNAME) must be 1-64 of A-Z a-z 0-9 _ -");

  // For device "d1", telemetry goes to "utm/mavlink/d1" and commands arrive on "utm/cmd/d1".
  topic_ = "utm/mavlink/" + config.device_id;
  device_id_ = config.device_id;
  command_topic_ = "utm/cmd/" + config.device_id;
  // For example, mqtt_batch_ms 500 gives a 0.5 s batch interval.
  batch_seconds_ = static_cast<double>(config.mqtt_batch_ms) / 1000.0;
  // Starting the timer here makes the first batch wait a whole interval.
  flushed_at_ = clock_.monotonic();

  if (url.host.empty())
    throw FatalConfigError(
        "EDGE_UTM names no MQTT broker host; expected mqtt://HOST[:PORT] or "
        "mqtts://HOST[:PORT]");
  host_ = url.host;
  port_ = parse_port(url.port, url.scheme == "mqtts" ? 8883 : 1883);
  scheme_ = url.scheme;

  MqttOptions options;
  options.host = host_;
  options.port = port_;
  options.client_id = "edge-" + device_id_;
  options.clean_session = true;
  // Explicit settings win over the user information in the URL; an empty setting falls back to the
  // URL.
  options.username = !config.mqtt_username.empty() ? config.mqtt_username : url.username;
  options.password = !config.mqtt_password.empty() ? config.mqtt_password : url.password;
  options.tls = scheme_ == "mqtts";
  // The CA file is passed only when TLS is on.
  if (options.tls) options.ca_file = config.mqtt_ca;
  options.keep_alive_s = 30;
  options.min_retry_s = 1;
  options.max_retry_s = 30;

  client_ = make_client ? make_client(options) : std::make_unique<PahoMqttClient>(options);
  if (!client_) throw std::logic_error("the MQTT client factory made no client");
  MqttHandlers handlers;
  handlers.connected = [this](const std::string& cause) { on_connected(cause); };
  handlers.connect_failed = [this](const std::string& reason) { on_connect_failed(reason); };
  handlers.message = [this](std::string payload) { on_message(std::move(payload)); };
  handlers.connection_lost = [this](const std::string& cause) { on_connection_lost(cause); };
  // start comes last, so every field the handlers read is set before the client can call them on
  // its network thread.
  client_->start(std::move(handlers));
}

MqttUplink::~MqttUplink() {
  client_.reset();
}

void MqttUplink::on_connected(const std::string& cause) {
  log_.info("MQTT %s (%s)", "connected", cause.c_str());
  // The count is atomic because other threads read it. It grows before the subscribe, so a failed
  // subscribe still counts as a connection.
  connected_count_.fetch_add(1);
  // The session is clean, so the broker forgot the subscription with the last connection.
  if (!client_->subscribe(command_topic_, COMMAND_QOS))
    log_.warning("Could not subscribe to %s; no commands until the next connection",
                 command_topic_.c_str());
}

void MqttUplink::on_connect_failed(const std::string& reason) {
  log_.info("MQTT %s (%s)", "refused", reason.c_str());
}

void MqttUplink::on_connection_lost(const std::string& cause) {
  log_.warning("MQTT disconnected (%s); reconnecting", cause.c_str());
}

// This runs on the network thread. The size check, the bounded queue and the wake-up keep it
// short, and it never throws.
void MqttUplink::on_message(std::string payload) {
  // No request of the platform comes near this size; a larger payload would only cost memory
  // and parsing time on the main loop.
  if (payload.size() > MAX_ENVELOPE_BYTES) {
    log_.warning("Envelope of %zu bytes dropped (the limit is %zu)", payload.size(),
                 MAX_ENVELOPE_BYTES);
    return;
  }
  // At most COMMAND_QUEUE_SIZE (20) envelopes wait; further ones are dropped until the main thread
  // takes some.
  if (!commands_.try_put(std::move(payload))) {
    log_.warning("Command queue full; command dropped");
    return;
  }
  if (on_envelope_) {
    try {
      on_envelope_();
    } catch (...) {
      // Only a wake-up; the envelope is queued either way.
    }
  }
}

void MqttUplink::write(std::span<const uint8_t> frame) {
  // Frames are concatenated as they arrive, with no separator between them.
  buffer_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (buffer_.size() >= MAX_BATCH_BYTES)
    flush();
  else
    tick();
}

void MqttUplink::tick() {
  if (buffer_.empty()) return;
  // With a 0.5 s interval, frames written 0.2 s after the last flush only go into the buffer. The
  // first write or tick at 0.5 s or later publishes them all.
  if (clock_.monotonic() - flushed_at_ < batch_seconds_) return;
  flush();
}

void MqttUplink::flush() {
  // While disconnected, the batch is not kept for later: it is counted in dropped_ and cleared.
  // The timer restarts either way.
  const bool sent = client_->is_connected() && client_->publish(topic_, buffer_, TELEMETRY_QOS);
  if (!sent) ++dropped_;
  buffer_.clear();
  flushed_at_ = clock_.monotonic();
}

bool MqttUplink::publish_side(std::string_view kind, std::string_view payload) {
  if (!client_->is_connected()) return false;
  // For kind "reply" and device "d1", the topic is "utm/reply/d1".
  return client_->publish("utm/" + std::string(kind) + "/" + device_id_, payload, SIDE_QOS);
}

std::string MqttUplink::describe() const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_) + " " + topic_;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Uplink> make_uplink(const BridgeConfig& config, const Clock& clock,
                                    LogSink* log_sink, std::function<void()> on_envelope,
                                    MqttClientFactory make_client, LinkFactory open_link) {
  // The match is case-insensitive because url_scheme lower-cases. An address with no scheme goes
  // to UdpUplink.
  const std::string scheme = url_scheme(config.utm);
  if (scheme == "mqtt" || scheme == "mqtts")
    return std::make_unique<MqttUplink>(config, clock, log_sink, std::move(make_client),
                                        std::move(on_envelope));
  return std::make_unique<UdpUplink>(config, clock, log_sink, std::move(open_link));
}

}  // namespace orvel::bridge

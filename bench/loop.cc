// The agent's main loop while the platform is slow, end to end with the agent program:
//
//  1. Key fetch: over MQTT, a fake PX4 streams GLOBAL_POSITION_INT at 50 Hz and the platform
//     starts a 5 s velocity command; half a second later an envelope names a rotated key, and
//     the platform's key service takes 10 s to answer the fetch it causes. Measured: the
//     latency of every relayed frame (autopilot send -> platform receipt of its MQTT batch) and
//     the interval of the velocity setpoints at the autopilot. The same run with a key service
//     that answers at once is the reference.
//  2. Name look-ups: over the UDP uplink with EDGE_RESOLVE_SECONDS=0 (a new look-up on every
//     turn), with a preloaded resolver that hangs 10 s on the uplink's host name after the
//     start-up look-up. Measured: the latency of every relayed frame (send -> UDP receipt);
//     the UDP uplink takes no commands, so there are no setpoints. The reference run answers
//     every look-up at once.
//
//   loop_bench <path to orvel-edge-bridge>
//
// Everything shares the machine's cores with the agent; the figures are an upper bound of what
// the agent adds.

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

#include "bench/agent_process.h"
#include "mavlink/frame.h"
#include "mavlink/messages.h"
#include "support/json.h"
#include "tests/commands/signing.h"
#include "tests/testkit/mosquitto.h"

namespace {

namespace m = orvel::mavlink;
namespace tk = orvel::testkit;
using orvel::bench::Agent;
using orvel::bench::free_udp_port;
using orvel::bench::loopback;
using orvel::bench::now_s;
using orvel::bench::percentile;
using orvel::bench::sleep_s;

constexpr const char* DEVICE = "drone-7";
const std::string CMD_TOPIC = "utm/cmd/drone-7";
const std::string TELEMETRY_TOPIC = "utm/mavlink/drone-7";
constexpr double RATE_HZ = 50.0;
constexpr double RUN_S = 8.0;
constexpr double SLOW_S = 10.0;
constexpr uint32_t PX4_AUTO_LOITER = (3u << 24) | (4u << 16);
constexpr const char* SLOW_HOST = "slow.gateway.test";

template <class T>
std::vector<uint8_t> encode(const T& msg, uint8_t seq) {
  uint8_t buf[255] = {};
  const size_t n = msg.encode(buf);
  return m::encode_frame(T::ID, {buf, n}, 1, 1, seq);
}

// The fake PX4: sends heartbeats and numbered positions, acknowledges every COMMAND_LONG and
// timestamps every velocity setpoint.
class Autopilot {
 public:
  explicit Autopilot(int agent_port) : to_(loopback(agent_port)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receiver_ = std::thread([this] { receive(); });
  }
  ~Autopilot() {
    stop_ = true;
    receiver_.join();
    close(fd_);
  }
  Autopilot(const Autopilot&) = delete;
  Autopilot& operator=(const Autopilot&) = delete;

  void send(const std::vector<uint8_t>& frame) {
    sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  void heartbeat() {
    m::Heartbeat hb;
    hb.type = m::MAV_TYPE_QUADROTOR;
    hb.autopilot = m::MAV_AUTOPILOT_PX4;
    hb.base_mode = m::MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
    hb.custom_mode = PX4_AUTO_LOITER;
    send(encode(hb, seq_++));
  }
  void position(uint32_t number) {
    m::GlobalPositionInt p;
    p.time_boot_ms = number;
    p.lat = 473977418;
    p.lon = 85455939;
    send(encode(p, seq_++));
  }
  std::vector<double> setpoints() const {
    std::lock_guard lock(mutex_);
    return setpoint_at_;
  }

 private:
  void receive() {
    uint8_t buf[2048];
    while (!stop_) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const double at = now_s();
      m::Parser parser;
      parser.push({buf, static_cast<size_t>(n)});
      while (auto msg = parser.next()) {
        if (msg->id == m::SetPositionTargetLocalNed::ID) {
          std::lock_guard lock(mutex_);
          setpoint_at_.push_back(at);
        } else if (const auto cmd = msg->as<m::CommandLong>()) {
          m::CommandAck ack;
          ack.command = cmd->command;
          ack.result = m::MAV_RESULT_ACCEPTED;
          send(encode(ack, seq_++));
        }
      }
    }
  }

  int fd_ = -1;
  sockaddr_in to_;
  std::atomic<uint8_t> seq_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> setpoint_at_;
  std::thread receiver_;
};

// The platform's key service on loopback: answers every request with `body` after `delay_s`.
class SlowKeyService {
 public:
  SlowKeyService(std::string body, double delay_s) : body_(std::move(body)), delay_s_(delay_s) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("key service: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowKeyService() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  SlowKeyService(const SlowKeyService&) = delete;
  SlowKeyService& operator=(const SlowKeyService&) = delete;
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      const double until = now_s() + delay_s_;
      while (!stop_ && now_s() < until) sleep_s(0.01);
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!send(c, response.data(), response.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string body_;
  double delay_s_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Timestamps every message of a subscription as it arrives.
class TimedSubscriber {
 public:
  TimedSubscriber(int broker_port, const std::string& topic) : client_(broker_port) {
    client_.subscribe(topic, 0);
    thread_ = std::thread([this] {
      for (size_t k = 0; !stop_; ++k) {
        while (!stop_ && !client_.wait_for([&](const auto& got) { return got.size() > k; },
                                           std::chrono::milliseconds(100))) {
        }
        std::lock_guard lock(mutex_);
        at_.push_back(now_s());
      }
    });
  }
  ~TimedSubscriber() {
    stop_ = true;
    thread_.join();
  }
  TimedSubscriber(const TimedSubscriber&) = delete;
  TimedSubscriber& operator=(const TimedSubscriber&) = delete;

  // Arrival time of every numbered position in the batches received so far.
  std::map<uint32_t, double> positions() const {
    const auto messages = client_.messages();
    std::lock_guard lock(mutex_);
    std::map<uint32_t, double> out;
    for (size_t k = 0; k < messages.size() && k < at_.size(); ++k) {
      m::Parser parser;
      parser.push({reinterpret_cast<const uint8_t*>(messages[k].payload.data()),
                   messages[k].payload.size()});
      while (auto msg = parser.next())
        if (const auto p = msg->as<m::GlobalPositionInt>()) out.emplace(p->time_boot_ms, at_[k]);
    }
    return out;
  }

 private:
  tk::TestMqttClient client_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> at_;
  std::thread thread_;
};

// The platform's UDP telemetry port: arrival time of every numbered position.
class UdpPlatform {
 public:
  UdpPlatform() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("platform: cannot bind");
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const double at = now_s();
        m::Parser parser;
        parser.push({buf, static_cast<size_t>(n)});
        while (auto msg = parser.next())
          if (const auto p = msg->as<m::GlobalPositionInt>()) {
            std::lock_guard lock(mutex_);
            at_.emplace(p->time_boot_ms, at);
          }
      }
    });
  }
  ~UdpPlatform() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  UdpPlatform(const UdpPlatform&) = delete;
  UdpPlatform& operator=(const UdpPlatform&) = delete;
  int port() const { return port_; }
  std::map<uint32_t, double> positions() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<uint32_t, double> at_;
  std::thread thread_;
};

struct Figures {
  size_t sent = 0;
  size_t received = 0;
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  size_t setpoints = 0;
  double setpoint_median_ms = 0, setpoint_max_ms = 0;
};

// Sends heartbeats and numbered positions for RUN_S; `at_second` is called once at 1.0 s and
// once at 1.5 s of the run. Returns the send time of every position.
std::map<uint32_t, double> stream(Autopilot& autopilot, uint32_t base,
                                  const std::function<void(int)>& event) {
  std::map<uint32_t, double> sent;
  const double start = now_s();
  const auto count = static_cast<uint32_t>(RATE_HZ * RUN_S);
  double next_beat = start;
  int events = 0;
  for (uint32_t i = 0; i < count; ++i) {
    sleep_s(start + i / RATE_HZ - now_s());
    const double t = now_s() - start;
    if (now_s() >= next_beat) {
      autopilot.heartbeat();
      next_beat += 1.0;
    }
    if (events == 0 && t >= 1.0) event(events++);
    if (events == 1 && t >= 1.5) event(events++);
    sent[base + i] = now_s();
    autopilot.position(base + i);
  }
  sleep_s(0.5);  // the last batch arrives
  return sent;
}

// `stream_until`: when the setpoint stream should have lasted to (0: no stream expected); a
// stream that stopped early counts the silence up to then as its last gap.
Figures figures(const std::map<uint32_t, double>& sent, const std::map<uint32_t, double>& got,
                std::vector<double> setpoints, double stream_until = 0) {
  Figures f;
  f.sent = sent.size();
  std::vector<double> ms;
  for (const auto& [number, at] : sent)
    if (auto it = got.find(number); it != got.end()) ms.push_back((it->second - at) * 1e3);
  f.received = ms.size();
  if (!ms.empty()) {
    f.median_ms = percentile(ms, 0.5);
    f.p99_ms = percentile(ms, 0.99);
    f.max_ms = *std::max_element(ms.begin(), ms.end());
  }
  f.setpoints = setpoints.size();
  std::vector<double> gaps;
  for (size_t i = 1; i < setpoints.size(); ++i)
    gaps.push_back((setpoints[i] - setpoints[i - 1]) * 1e3);
  if (!setpoints.empty() && stream_until - setpoints.back() > 0.15)
    gaps.push_back((stream_until - setpoints.back()) * 1e3);
  if (!gaps.empty()) {
    f.setpoint_median_ms = percentile(gaps, 0.5);
    f.setpoint_max_ms = *std::max_element(gaps.begin(), gaps.end());
  }
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("  %-34s %5zu/%-5zu %8.2f %8.2f %8.2f", what, f.received, f.sent, f.median_ms,
              f.p99_ms, f.max_ms);
  if (f.setpoints > 0)
    std::printf("   %4zu %8.2f %8.2f\n", f.setpoints, f.setpoint_median_ms, f.setpoint_max_ms);
  else
    std::printf("      -        -        -\n");
  std::fflush(stdout);
}

std::string envelope(const tk::TestSigner& signer, const std::string& kind, const char* kid,
                     const std::string& nonce, orvel::Json args = orvel::Json()) {
  const auto iat = static_cast<int64_t>(std::time(nullptr));
  orvel::Json body = tk::command_body(kind, "edge_bridge:drone-7", nonce, iat);
  if (kid != nullptr) body["kid"] = kid;
  if (!args.is_null()) body["args"] = std::move(args);
  return orvel::to_json(signer.envelope(body));
}

Figures key_fetch_run(const char* agent_path, double delay_s) {
  const tk::TestSigner signer(1);
  const tk::TestSigner rotated(2);
  SlowKeyService keys(orvel::to_json(orvel::Json::object(
                          {{"public_key", rotated.public_key_b64()}, {"key_id", "k2"}})),
                      delay_s);
  tk::MosquittoBroker broker;
  const int ap_port = free_udp_port();
  Agent agent(agent_path, {{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                           {"EDGE_UTM", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                           {"EDGE_DEVICE_ID", DEVICE},
                           {"EDGE_ALLOW_COMMANDS", "velocity"},
                           {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()},
                           {"EDGE_SERVER", "http://127.0.0.1:" + std::to_string(keys.port())},
                           {"EDGE_ALLOW_CHECKS", "off"}});
  if (!agent.wait_for_stderr("MQTT connected", 15.0))
    throw std::runtime_error("the agent did not connect:\n" + agent.stderr_text());
  TimedSubscriber platform(broker.port(), TELEMETRY_TOPIC);
  tk::TestMqttClient commands(broker.port());
  Autopilot autopilot(ap_port);
  for (int i = 0; i < 5; ++i) {
    autopilot.heartbeat();
    sleep_s(0.2);
  }
  double velocity_at = 0;
  const auto sent = stream(autopilot, 1000, [&](int event) {
    if (event == 0) {
      velocity_at = now_s();
      commands.publish(CMD_TOPIC,
                       envelope(signer, "velocity", nullptr, "v1",
                                orvel::Json::object({{"north_ms", 1.0}, {"seconds", 5.0}})),
                       1);
    } else {
      // Names the rotated key: the agent fetches it. Not an allowed kind, so it is refused
      // once verified and the velocity flies on.
      commands.publish(CMD_TOPIC, envelope(rotated, "land", "k2", "r1"), 1);
    }
  });
  if (keys.requests() != 1)
    std::fprintf(stderr, "expected one key fetch, saw %d\n", keys.requests());
  if (std::getenv("LOOP_BENCH_VERBOSE")) std::fprintf(stderr, "%s", agent.stderr_text().c_str());
  // The velocity lasts 5 s; its last setpoints go out a turn before it ends.
  return figures(sent, platform.positions(), autopilot.setpoints(), velocity_at + 4.8);
}

Figures lookup_run(const char* agent_path, double delay_s) {
  UdpPlatform platform;
  const int ap_port = free_udp_port();
  Agent agent(agent_path, {{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                           {"EDGE_UTM", std::string("udpout:") + SLOW_HOST + ":" +
                                            std::to_string(platform.port())},
                           {"EDGE_RESOLVE_SECONDS", "0"},
                           {"LD_PRELOAD", SLOW_RESOLVE_LIBRARY},
                           {"ORVEL_SLOW_HOST", SLOW_HOST},
                           {"ORVEL_SLOW_SECONDS", std::to_string(delay_s)},
                           {"ORVEL_SLOW_AFTER_FIRST", "1"}});
  if (!agent.wait_for_stderr("Edge bridge", 15.0))
    throw std::runtime_error("the agent did not start:\n" + agent.stderr_text());
  Autopilot autopilot(ap_port);
  for (int i = 0; i < 5; ++i) {
    autopilot.heartbeat();
    sleep_s(0.2);
  }
  const auto sent = stream(autopilot, 1000, [](int) {});
  return figures(sent, platform.positions(), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <orvel-edge-bridge>\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    std::printf(
        "main loop under a slow platform, %.0f Hz positions for %.0f s (latency: autopilot send "
        "-> platform receipt):\n"
        "  %-34s %11s %8s %8s %8s   %4s %8s %8s\n",
        RATE_HZ, RUN_S, "run", "relayed", "med ms", "p99 ms", "max ms", "setp", "med ms",
        "max gap");
    print("MQTT, key service answers at once", key_fetch_run(argv[1], 0.0));
    print("MQTT, key service takes 10 s", key_fetch_run(argv[1], SLOW_S));
    print("UDP, look-ups answer at once", lookup_run(argv[1], 0.0));
    print("UDP, look-ups hang 10 s", lookup_run(argv[1], SLOW_S));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loop_bench: %s\n", e.what());
    return 1;
  }
}

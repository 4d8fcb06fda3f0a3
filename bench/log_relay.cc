// Telemetry relay of the agent program while flight logs move, against the same relay idle in
// the same run; and the longest main-loop stall of a "logs.list" over 10,000 files.
//
//  1. The agent runs with a real broker (mosquitto on loopback), a simulated PX4 on UDP and a
//     log endpoint that takes uploads at a few MB/s. Marked GLOBAL_POSITION_INT frames go to
//     the agent at 50 Hz on the same link as the simulator's traffic; the platform side notes
//     when each arrives in a telemetry batch. Median and p99 latency per phase: idle; while a
//     flight-controller log is downloaded (LOG_DATA at 2,000 pieces a second on the same link);
//     while a 40 MB folder file is uploaded.
//  2. In this process, a log module over a folder of 10,000 log files: the longest tick (the one
//     that ends the listing and walks the folder) and the folder walk alone.
//
//   log_relay_bench <orvel-edge-bridge>
//
// The broker, the simulator, the endpoint and the platform client share the two cores with the
// agent, so the figures are an upper bound for the agent alone.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logbook/logbook.h"
#include "mavlink/connection.h"
#include "mavlink/frame.h"
#include "mavlink/messages.h"
#include "sim/simulator.h"
#include "tests/commands/signing.h"
#include "tests/testkit/mosquitto.h"
#include "tests/testkit/process.h"

namespace {

namespace fs = std::filesystem;
namespace m = orvel::mavlink;
namespace tk = orvel::testkit;
using namespace orvel;

constexpr const char* DEVICE = "bench";
constexpr uint32_t MARK = 0x80000000u;  // in time_boot_ms: a frame of ours, numbered below it

// Seconds on the steady clock. Only differences mean anything, and both the Vehicle thread's send
// times and the stamper's receipt times come from this one clock, so they can be subtracted.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy so the caller's samples keep their order, and picks index floor(p·n) clamped to
// n−1. With 200 samples, p = 0.5 gives index 100 and p = 0.99 gives index 198. An empty set gives
// 0, which the report treats as having no idle reference.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Takes uploads over plain HTTP, reading the body at `bytes_per_s`, and answers 201.
class SlowSink {
 public:
  // Binding port 0 on loopback lets the kernel choose a free port, and getsockname reads back
  // which one it chose.
  explicit SlowSink(double bytes_per_s) : rate_(bytes_per_s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ first and then shutting down the listening socket wakes an accept that is
  // blocked. The accept fails, and serve sees stop_ on its next check.
  ~SlowSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // busy is true from accept until the connection is closed, and done counts finished connections.
  // relay_part polls both to tell when an upload starts and when one has ended.
  bool busy() const { return busy_; }
  int done() const { return done_; }

 private:
  // Serves one connection at a time on the thread started by the constructor. A request with no
  // content-length header gets length 0 and is answered at once.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      busy_ = true;
      std::string head;
      char buf[65536];
      size_t length = 0;
      // The header is read one byte at a time, so no body bytes are swallowed with it and the
      // paced count below starts at the first body byte.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, 1, 0);
        if (n <= 0) break;
        head.append(buf, 1);
      }
      // The header is lowercased so the field name matches in any case. 15 is the length of
      // "content-length:", and stoull skips the space after it.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (const auto at = head.find("content-length:"); at != std::string::npos)
        length = std::stoull(head.substr(at + 15));
      size_t got = 0;
      const double start = now_s();
      while (got < length && !stop_) {
        const ssize_t n = ::recv(c, buf, std::min(sizeof buf, length - got), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        // Each recv is followed by a sleep until `got` bytes would have arrived at rate_. At 4e6
        // B/s, 8,000,000 bytes are due 2 s after start, so the 40 MB file takes about 10 s.
        const double due = start + static_cast<double>(got) / rate_;
        if (due > now_s())
          std::this_thread::sleep_for(std::chrono::duration<double>(due - now_s()));
      }
      const char answer[] =
          "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(c);
      busy_ = false;
      ++done_;
    }
  }
  double rate_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<int> done_{0};
  std::thread thread_;
};

// The simulated PX4 and the marked position frames, on one UDP link to the agent.
class Vehicle {
 public:
  // The simulator has no parameters and one log of log_size bytes. Both the simulator and the
  // marked frames send on link_, and only the loop thread uses link_.
  Vehicle(int agent_port, uint32_t log_size) {
    link_ = m::open_link("udpout:127.0.0.1:" + std::to_string(agent_port), 0, 1, 1);
    sim::SimOptions o;
    o.params = 0;
    o.logs = 1;
    o.log_size = log_size;
    sim_ = std::make_unique<sim::Simulator>(o, SystemClock::instance(), *link_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Vehicle() {
    stop_ = true;
    thread_.join();
  }
  // Send time of marked frame `n`.
  double sent_at(uint32_t n) {
    std::lock_guard lock(mutex_);
    return n < sent_.size() ? sent_[n] : -1;
  }

 private:
  // recv waits at most 1 ms, so each 20 ms send slot can be late by about that much. Because
  // `next` advances by a fixed 0.02 s, the average stays at 50 Hz, and after a stall the missed
  // frames go out back to back.
  void loop() {
    double next = now_s();
    while (!stop_) {
      if (auto msg = link_->recv(0.001)) sim_->handle(*msg);
      sim_->tick();
      if (now_s() >= next) {
        next += 0.02;
        m::GlobalPositionInt p;
        {
          std::lock_guard lock(mutex_);
          // The index is the vector's size before push_back. The send time is recorded before the
          // frame leaves, so the stamper can always find it.
          p.time_boot_ms = MARK | static_cast<uint32_t>(sent_.size());
          sent_.push_back(now_s());
        }
        p.lat = 473977418;
        p.lon = 85455939;
        link_->send(p);
      }
    }
  }
  std::unique_ptr<m::Link> link_;
  std::unique_ptr<sim::Simulator> sim_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> sent_;
  std::thread thread_;
};

// kPhases sizes the latency array. kOther collects frames received outside the three measured
// windows and is never printed.
enum Phase { kIdle, kDownload, kUpload, kOther, kPhases };
const char* const PHASE_NAMES[] = {"idle", "fc download", "folder upload", "other"};

// big.ulg is made 40 MB with ftruncate, so it reads as zeros without any data being written.
void relay_part(const std::string& agent_path) {
  char tmpl[] = "/tmp/orvel-logrelay-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  fs::create_directories(work / "logs");
  fs::create_directories(work / "tmp");
  {
    const int fd = ::open((work / "logs" / "big.ulg").c_str(), O_CREAT | O_WRONLY, 0600);
    ::ftruncate(fd, 40'000'000);
    ::close(fd);
  }
  const tk::TestSigner signer;
  tk::MosquittoBroker broker;
  // At 4e6 bytes per second the 40 MB folder upload lasts about 10 s.
  SlowSink sink(4e6);
  const int ap_port = tk::free_port();
  tk::ChildProcess agent({agent_path},
                         {{"EDGE_AUTOPILOT", "udpin:127.0.0.1:" + std::to_string(ap_port)},
                          {"EDGE_UTM", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                          {"EDGE_DEVICE_ID", DEVICE},
                          {"EDGE_COMMAND_PUBLIC_KEY", signer.public_key_b64()},
                          {"EDGE_SERVER", "http://127.0.0.1:" + std::to_string(sink.port())},
                          {"EDGE_UPLOAD_TOKEN", "tok"},
                          {"EDGE_LOGS_DIR", (work / "logs").string()},
                          {"EDGE_LOGS_SINCE", "4000000000"},
                          {"EDGE_LOGS_STATE", (work / "sent.json").string()},
                          {"EDGE_SHARE_LOGS", "on"},
                          {"EDGE_ALLOW_CHECKS", "off"},
                          {"EDGE_MQTT_BATCH_MS", "20"},
                          {"TMPDIR", (work / "tmp").string()}});
  // Both subscriptions are made before the Vehicle starts sending, so no marked frame is published
  // before the platform listens.
  tk::TestMqttClient platform(broker.port());
  platform.subscribe(std::string("utm/mavlink/") + DEVICE, 0);
  platform.subscribe(std::string("utm/cmdack/") + DEVICE, 1);
  Vehicle vehicle(ap_port, 6'000'000);

  // The stamper reads the phase when a batch arrives, so each frame counts toward the phase in
  // which its batch was received, not the phase in which it was sent.
  std::atomic<int> phase{kOther};
  std::atomic<bool> done{false};
  std::mutex lat_mutex;
  std::vector<double> latency[kPhases];
  // wait_for passes every message received so far. `seen` makes each message parse only once, and
  // every frame handled in one call shares the receipt time `at`. Returning `done` ends the wait,
  // and the wait gives up after 10 minutes.
  std::thread stamper([&] {
    size_t seen = 0;
    platform.wait_for(
        [&](const std::vector<tk::ReceivedMessage>& msgs) {
          const double at = now_s();
          for (; seen < msgs.size(); ++seen) {
            if (msgs[seen].topic.rfind("utm/mavlink/", 0) != 0) continue;
            m::Parser parser;
            parser.push({reinterpret_cast<const uint8_t*>(msgs[seen].payload.data()),
                         msgs[seen].payload.size()});
            while (auto msg = parser.next()) {
              const auto p = msg->as<m::GlobalPositionInt>();
              // The simulator's own GLOBAL_POSITION_INT frames lack the mark bit and are skipped.
              if (!p || (p->time_boot_ms & MARK) == 0) continue;
              const double sent = vehicle.sent_at(p->time_boot_ms & ~MARK);
              if (sent < 0) continue;
              std::lock_guard lock(lat_mutex);
              latency[phase.load()].push_back(at - sent);
            }
          }
          return done.load();
        },
        std::chrono::minutes(10));
  });

  int nonce = 0;
  // Each call uses a fresh nonce (n1, n2, …) and the current time as iat, and publishes the signed
  // envelope at QoS 1. It returns "r-" plus the nonce, which stage_of matches against the
  // acknowledgement's "id".
  auto send = [&](const std::string& kind, Json args) {
    const std::string n = "n" + std::to_string(++nonce);
    Json body = tk::command_body(kind, std::string("edge_bridge:") + DEVICE, n,
                                 static_cast<int64_t>(std::time(nullptr)));
    if (!args.is_null()) body.set("args", std::move(args));
    platform.publish(std::string("utm/cmd/") + DEVICE, to_json(signer.envelope(body)), 1);
    return "r-" + n;
  };
  // Scans every acknowledgement received so far, and the last one that matches wins, so the result
  // is the latest stage. It is empty if nothing matched.
  auto stage_of = [&](const std::string& id) {
    std::string stage;
    for (const auto& msg : platform.messages_on(std::string("utm/cmdack/") + DEVICE)) {
      const auto doc = parse_json(msg.payload);
      if (doc && doc->is_object() && doc->find("id") && *doc->find("id") == Json(id))
        stage = doc->at("stage").as_string();
    }
    return stage;
  };
  // Polls every 20 ms, then checks once more after the deadline, so a stage that arrives at the
  // last moment still counts.
  auto wait_stage = [&](const std::string& id, const std::string& stage, double timeout) {
    const double end = now_s() + timeout;
    while (now_s() < end && stage_of(id) != stage)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return stage_of(id) == stage;
  };

  if (!agent.wait_for_stderr("MQTT connected", 20)) std::printf("agent did not connect\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // streams asked, hello sent

  phase = kIdle;
  std::this_thread::sleep_for(std::chrono::seconds(20));
  phase = kOther;

  // Up to three attempts, each waiting 15 s for "listed". The fetch below is sent whatever the
  // outcome.
  bool known = false;
  for (int i = 0; i < 3 && !known; ++i) {
    const std::string list = send("logs.list", Json());
    known = wait_stage(list, "listed", 15);
  }
  // The download phase runs from the "downloading" stage until the fetch's latest stage is
  // anything else.
  const std::string fetch = send("logs.fetch", Json::object({{"entry", "fc:1"}}));
  if (wait_stage(fetch, "downloading", 10)) {
    phase = kDownload;
    while (stage_of(fetch) == "downloading")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phase = kOther;
  } else {
    std::printf("fc fetch did not start: %s\n", stage_of(fetch).c_str());
  }
  // Leaves only when the sink has no connection open and the fc fetch's latest stage is
  // "uploading".
  while (sink.busy() || stage_of(fetch) != "uploading")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // done() is read here so that the next finished connection marks the end of the folder upload
  // phase.
  const int before = sink.done();
  const std::string upload = send("logs.fetch", Json::object({{"entry", "dir:big.ulg"}}));
  if (wait_stage(upload, "uploading", 10)) {
    phase = kUpload;
    while (sink.done() == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phase = kOther;
  } else {
    std::printf("folder fetch did not start: %s\n", stage_of(upload).c_str());
  }
  done = true;
  // One more message, so the stamper looks at `done`.
  platform.publish(std::string("utm/cmdack/") + DEVICE, "{}", 1);
  stamper.join();

  std::printf("relay of marked GLOBAL_POSITION_INT at 50 Hz, batches of 20 ms:\n");
  std::printf("%-14s %8s %12s %12s\n", "phase", "frames", "median ms", "p99 ms");
  // The idle figures are the reference for the ratios, which are printed only when idle frames
  // were seen.
  const double idle_med = percentile(latency[kIdle], 0.5),
               idle_p99 = percentile(latency[kIdle], 0.99);
  for (int p : {kIdle, kDownload, kUpload}) {
    const double med = percentile(latency[p], 0.5), p99 = percentile(latency[p], 0.99);
    std::printf("%-14s %8zu %12.1f %12.1f", PHASE_NAMES[p], latency[p].size(), med * 1000,
                p99 * 1000);
    if (p != kIdle && idle_med > 0)
      std::printf("   median %.2fx, p99 %.2fx idle", med / idle_med, p99 / idle_p99);
    std::printf("\n");
  }
  // The error_code form keeps a cleanup failure from throwing.
  std::error_code ec;
  fs::remove_all(work, ec);
}

// Discards every log line, so the logbook's logging costs nothing during the timed ticks.
class NullSink final : public LogSink {
 public:
  void write(Level, std::string_view, std::string_view) override {}
};

// Drops every MAVLink payload, so no autopilot ever answers and the listing can end only by its
// timer.
class NullSender final : public m::Sender {
 public:
  void send_payload(uint32_t, std::span<const uint8_t>) override {}
};

// Answers every request with a default-constructed response.
class NoHttp final : public HttpClient {
 public:
  HttpResponse get(const std::string&, const Headers&, const HttpOptions&) override { return {}; }
  HttpResponse post(const std::string&, const Headers&, const HttpBody&,
                    const HttpOptions&) override {
    return {};
  }
};

// Creates 100 folders holding 100 empty .ulg files each, 10,000 files in all.
void stall_part() {
  char tmpl[] = "/tmp/orvel-logwalk-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(work / std::to_string(d));
    for (int i = 0; i < 100; ++i) {
      const int fd = ::open((work / std::to_string(d) / (std::to_string(i) + ".ulg")).c_str(),
                            O_CREAT | O_WRONLY, 0600);
      ::close(fd);
    }
  }
  const tk::TestSigner signer;
  // The verifier is given the same signer's public key under key id "k1", so the envelopes built
  // below verify.
  commands::Verifier verifier(signer.public_key_b64(), "k1");
  NullSender mav;
  NoHttp http;
  NullSink sink;
  logbook::LogbookEnv env;
  env.log_sink = &sink;
  // The reply callback sets this to the size of the reply's "logs" array, or 0 if that array is
  // absent. The value printed is the one from the last run.
  size_t listed = 0;
  logbook::Logbook book(
      mav, [&](const Json& a) { listed = a.find("logs") ? a.at("logs").size() : 0; }, verifier,
      DEVICE, "", "", work.string(), true, nullptr, http, env);
  std::vector<double> walks, stalls;
  // Each run first times folder_entries on its own, then sends a signed logs.list and ticks until
  // the listing ends.
  for (int run = 0; run < 5; ++run) {
    double t = now_s();
    const size_t n = book.folder_entries().size();
    walks.push_back(now_s() - t);
    if (n != 10000) std::printf("walk found %zu files\n", n);
    Json body =
        tk::command_body("logs.list", std::string("edge_bridge:") + DEVICE,
                         "s" + std::to_string(run), static_cast<int64_t>(std::time(nullptr)));
    book.on_envelope(to_json(signer.envelope(body)));
    double longest = 0;
    // No autopilot: the listing ends by its timer, at the first tick after 4 s.
    const double start = now_s();
    // The clock handed to tick always runs 4.5 s ahead of real elapsed time. A first tick 1 ms in
    // gets start + 4.501, so the listing's timer has already passed. `longest` keeps the largest
    // real duration of any tick.
    while (book.listing()) {
      t = now_s();
      book.tick(start + (t - start) + 4.5);  // the tick's clock, moved past the listing's end
      longest = std::max(longest, now_s() - t);
    }
    stalls.push_back(longest);
  }
  std::printf("logs.list over 10,000 files (100 folders of 100), 5 runs, %zu entries listed:\n",
              listed);
  std::printf("  folder walk: median %.1f ms, max %.1f ms\n", percentile(walks, 0.5) * 1000,
              *std::max_element(walks.begin(), walks.end()) * 1000);
  std::printf("  longest main-loop tick (walk, sort, reply): median %.1f ms, max %.1f ms\n",
              percentile(stalls, 0.5) * 1000,
              *std::max_element(stalls.begin(), stalls.end()) * 1000);
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace

// The stall part runs first, and stdout is flushed so its figures are out before the relay part
// starts the child processes. A second argument "stall" stops there, but the agent path is still
// required.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: log_relay_bench <orvel-edge-bridge> [stall]\n");
    return 2;
  }
  stall_part();
  std::fflush(stdout);
  if (argc > 2 && std::strcmp(argv[2], "stall") == 0) return 0;
  relay_part(argv[1]);
}

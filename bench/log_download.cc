// Flight-controller log download against the simulator program: time and throughput of the
// log module's download over a real UDP link, with the simulator's loss in both directions,
// against the simulator's paced rate (the link's limit). Runs the module as the agent's loop
// does (read one message waiting at most 0.1 s, then tick), with the upload answered at once.
//
//   log_download_bench <orvel-edge-sim> [--quick]
//
// The default table: the module's rule on a 10 MB and a 1 MB log at 0 %, 1 % and 5 % loss, the
// older fixed-quiet rule (the next gap only after 1.5 s of quiet) on the 1 MB log at 0 % and
// 1 % on the same link settings, and the module's rule on a 100 kB log at the radio rate.
// --quick leaves out the 10 MB log.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "logbook/logbook.h"
#include "mavlink/connection.h"
#include "mavlink/messages.h"
#include "sim/options.h"
#include "sim/simulator.h"
#include "tests/commands/signing.h"

extern char** environ;

namespace {

namespace m = orvel::mavlink;
using namespace orvel;

int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Counts the requests on their way to the link.
class CountingSender final : public m::Sender {
 public:
  explicit CountingSender(m::Sender& to) : to_(to) {}
  void send_payload(uint32_t msgid, std::span<const uint8_t> payload) override {
    if (msgid == m::LogRequestData::ID) ++requests;
    to_.send_payload(msgid, payload);
  }
  int requests = 0;

 private:
  m::Sender& to_;
};

// Takes the upload and keeps the file's bytes for the check.
class KeepingHttp final : public HttpClient {
 public:
  HttpResponse get(const std::string&, const Headers&, const HttpOptions&) override {
    return {404, ""};
  }
  HttpResponse post(const std::string&, const Headers&, const HttpBody& body,
                    const HttpOptions&) override {
    body_ = body.bytes();
    return {201, ""};
  }
  std::string body_;
};

class NullSink final : public LogSink {
 public:
  void write(Level, std::string_view, std::string_view) override {}
};

struct Result {
  bool ok = false;
  double seconds = 0;
  int requests = 0;
};

Result run(const std::string& sim_path, uint32_t size, double loss, bool fixed_quiet,
           const std::string& rate, uint64_t seed) {
  const int port = free_udp_port();
  auto link = m::open_link("udpin:127.0.0.1:" + std::to_string(port), 0, 245,
                           m::MAV_COMP_ID_ONBOARD_COMPUTER);
  const std::vector<std::string> args = {sim_path,
                                         "--autopilot",
                                         "px4",
                                         "--link",
                                         "udpout:127.0.0.1:" + std::to_string(port),
                                         "--params",
                                         "0",
                                         "--logs",
                                         "1",
                                         "--log-size",
                                         std::to_string(size),
                                         "--log-rate",
                                         rate,
                                         "--loss",
                                         std::to_string(loss),
                                         "--seed",
                                         std::to_string(seed)};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, sim_path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);

  testkit::TestSigner signer;
  commands::Verifier verifier(signer.public_key_b64(), "k1");
  CountingSender mav(*link);
  KeepingHttp http;
  NullSink sink;
  logbook::LogbookEnv env;
  env.log_sink = &sink;
  env.fixed_quiet = fixed_quiet;
  std::string last_stage;
  logbook::Logbook book(
      mav, [&](const Json& a) { last_stage = a.at("stage").as_string(); }, verifier, "bench",
      "http://orvel.invalid", "tok", "", true, nullptr, http, env);
  const Clock& clock = SystemClock::instance();
  int nonce = 0;
  auto envelope = [&](std::string_view kind, Json args_json) {
    Json body = testkit::command_body(kind, "edge_bridge:bench", "n" + std::to_string(++nonce),
                                      static_cast<int64_t>(clock.wall()));
    if (!args_json.is_null()) body.set("args", std::move(args_json));
    return to_json(signer.envelope(body));
  };
  auto step = [&] {
    if (auto msg = link->recv(0.1); msg && !msg->bad()) book.on_message(*msg);
    book.tick(clock.monotonic());
  };

  // The first HEARTBEAT, then listings until the log's size is known.
  const double t0 = clock.monotonic();
  while (clock.monotonic() - t0 < 30 && !book.knows_log(1)) {
    for (int i = 0; i < 10; ++i) step();
    if (!book.listing()) book.on_envelope(envelope("logs.list", Json()));
  }
  Result r;
  if (book.knows_log(1)) {
    const double start = clock.monotonic();
    book.on_envelope(envelope("logs.fetch", Json::object({{"entry", "fc:1"}})));
    while (book.downloading()) step();
    r.seconds = clock.monotonic() - start;
    r.requests = mav.requests;
    while (book.uploading()) step();
    const auto stored = sim::make_logs(1, size)[0].data;
    r.ok = last_stage == "uploading" &&
           http.body_.find(std::string(stored.begin(), stored.end())) != std::string::npos;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: log_download_bench <orvel-edge-sim> [--quick]\n");
    return 2;
  }
  const std::string sim_path = argv[1];
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  struct Case {
    const char* rule;
    uint32_t size;
    double loss;
    bool fixed;
    const char* rate = "usb";
  };
  const uint32_t big = 10'000'000;
  std::vector<Case> cases;
  if (!quick) {
    cases = {{"adaptive", big, 0.0, false},
             {"adaptive", big, 0.01, false},
             {"adaptive", big, 0.05, false}};
  }
  cases.insert(cases.end(), {{"adaptive", 1'000'000, 0.0, false},
                             {"adaptive", 1'000'000, 0.01, false},
                             {"adaptive", 1'000'000, 0.05, false},
                             {"fixed 1.5 s", 1'000'000, 0.0, true},
                             {"fixed 1.5 s", 1'000'000, 0.01, true},
                             {"adaptive", 100'000, 0.0, false, "radio"},
                             {"adaptive", 100'000, 0.05, false, "radio"}});
  std::printf("simulator pace: usb %.0f pieces/s = %.0f kB/s, radio %.0f pieces/s = %.1f kB/s\n",
              sim::LOG_RATE_USB, sim::LOG_RATE_USB * sim::LOG_CHUNK / 1000, sim::LOG_RATE_RADIO,
              sim::LOG_RATE_RADIO * sim::LOG_CHUNK / 1000);
  std::printf("%-12s %6s %10s %6s %9s %9s %8s %9s %6s\n", "rule", "link", "bytes", "loss",
              "seconds", "kB/s", "of pace", "requests", "exact");
  std::fflush(stdout);
  std::map<uint32_t, double> lossless;  // adaptive, by size
  for (const Case& c : cases) {
    const Result r = run(sim_path, c.size, c.loss, c.fixed, c.rate, 7);
    const double rate = r.seconds > 0 ? c.size / r.seconds : 0;
    const double paced_bps =
        (std::strcmp(c.rate, "radio") == 0 ? sim::LOG_RATE_RADIO : sim::LOG_RATE_USB) *
        sim::LOG_CHUNK;
    std::printf("%-12s %6s %10u %5.0f%% %9.1f %9.1f %7.0f%% %9d %6s", c.rule, c.rate, c.size,
                c.loss * 100, r.seconds, rate / 1000, 100 * rate / paced_bps, r.requests,
                r.ok ? "yes" : "NO");
    if (!c.fixed) {
      double& base = lossless[c.size];
      if (c.loss == 0) base = r.seconds;
      if (c.loss > 0 && base > 0) std::printf("   %.2fx lossless", r.seconds / base);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The log module with real parts around it: the simulator program on a UDP link with loss both
// ways, the real HTTP client and the local log endpoint. A flight-controller log arrives byte
// for byte, and its temporary file is gone afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "logbook/logbook.h"
#include "mavlink/connection.h"
#include "mavlink/messages.h"
#include "sim/simulator.h"
#include "support/http.h"
#include "tests/commands/signing.h"
#include "tests/logs/files.h"
#include "tests/logs/log_platform.h"
#include "tests/testkit/process.h"
#include "tests/testkit/testkit.h"

namespace orvel::logbook {
namespace {

namespace fs = std::filesystem;
namespace m = orvel::mavlink;

// Gets an unused loopback UDP port by binding to port 0, so the kernel picks one, and reading the
// chosen number back; the socket is closed so the link below can bind the same port.
int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the number written into both link
  // strings.
  return ntohs(a.sin_port);
}

TEST(DownloadIt, FlightControllerLogThroughALossyLinkToTheEndpoint) {
  constexpr uint32_t SIZE = 200'000;
  logs::testing::TempDir work;
  fs::create_directories(work / "platform");
  fs::create_directories(work / "tmp");
  logs::testing::LogPlatform server(work / "platform");
  http_global_init();
  CurlHttpClient http;
  const testkit::TestSigner signer;
  commands::Verifier verifier(signer.public_key_b64(), "k1");
  const int port = free_udp_port();
  // The book's side takes the udpin end of the port and the simulator is given udpout to the same
  // port.
  auto link = m::open_link("udpin:127.0.0.1:" + std::to_string(port), 0, 245,
                           m::MAV_COMP_ID_ONBOARD_COMPUTER);
  // The child starts after the link is open, so the port it sends to is already bound when its
  // first packets go out.
  testkit::ChildProcess sim(
      {testkit::binary_dir() + "/sim/orvel-edge-sim", "--link",
       "udpout:127.0.0.1:" + std::to_string(port), "--params", "0", "--logs", "2", "--log-size",
       std::to_string(SIZE), "--loss", "0.05", "--seed", "11"},
      {});
  testkit::CaptureSink sink;
  LogbookEnv env;
  env.log_sink = &sink;
  env.temp_dir = work / "tmp";
  // Replies can come from the upload worker as well as this thread, so the list is guarded by a
  // mutex, and stage() reads it under the same lock.
  std::mutex mutex;
  std::vector<Json> replies;
  Logbook book(
      *link,
      [&](const Json& a) {
        std::lock_guard lock(mutex);
        replies.push_back(a);
      },
      verifier, "drone-it", server.plain(), "tok", "", true, nullptr, http, env);
  auto stage = [&] {
    std::lock_guard lock(mutex);
    return replies.empty() ? std::string() : replies.back().at("stage").as_string();
  };
  const Clock& clock = SystemClock::instance();
  int nonce = 0;
  // Each envelope takes a fresh nonce (n1, n2, …). The header checked at the end is built from the
  // last one: with two listing rounds the fetch is n3 and the header r-n3.
  auto envelope = [&](std::string_view kind, Json args) {
    Json body = testkit::command_body(kind, "edge_bridge:drone-it", "n" + std::to_string(++nonce),
                                      static_cast<int64_t>(clock.wall()));
    if (!args.is_null()) body.set("args", std::move(args));
    return to_json(signer.envelope(body));
  };
  // Polls the link in 0.1 s receive slices, feeds only well-formed messages and ticks the book on
  // each pass, until done() holds or the time runs out. The final done() makes a timeout return
  // false.
  auto run_until = [&](const std::function<bool()>& done, double seconds) {
    const double end = clock.monotonic() + seconds;
    while (!done() && clock.monotonic() < end) {
      if (auto msg = link->recv(0.1); msg && !msg->bad()) book.on_message(*msg);
      book.tick(clock.monotonic());
    }
    return done();
  };

  // Loss can drop the request or the entries, so the listing is retried up to five times, each
  // round waiting up to 10 s for it to close.
  for (int i = 0; i < 5 && !book.knows_log(1); ++i) {
    book.on_envelope(envelope("logs.list", Json()));
    run_until([&] { return !book.listing(); }, 10);
  }
  ASSERT_TRUE(book.knows_log(1)) << sim.stderr_text();
  book.on_envelope(envelope("logs.fetch", Json::object({{"entry", "fc:1"}})));
  ASSERT_TRUE(book.downloading()) << stage();
  ASSERT_TRUE(run_until([&] { return !book.downloading() && !book.uploading(); }, 60)) << stage();
  // A stored upload sends no reply after uploading, so the last stage stays there.
  EXPECT_EQ(stage(), "uploading");
  ASSERT_TRUE(server.wait_requests(1));
  const auto request = server.requests().at(0);
  ASSERT_TRUE(request.body);
  // The simulator's first log is rebuilt here and must appear whole inside the posted body.
  const auto stored = sim::make_logs(1, SIZE)[0].data;
  EXPECT_NE(request.body->find(std::string(stored.begin(), stored.end())), std::string::npos);
  EXPECT_EQ(request.header("X-Orvel-Request"),
            std::vector<std::string>{"r-n" + std::to_string(nonce)});
  // The download's temporary file must be gone once the upload ends.
  EXPECT_TRUE(fs::is_empty(work / "tmp"));
}

}  // namespace
}  // namespace orvel::logbook

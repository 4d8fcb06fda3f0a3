// Downloads from the simulated autopilot on a fake clock: the simulator's pacing, delay and
// loss in both directions against the module's gap requests.
#include <gtest/gtest.h>

#include <string>

#include "sim/simulator.h"
#include "tests/logbook/logbook_rig.h"

namespace orvel::logbook::testing {
namespace {

// Carries frames from one side to the other at once: the simulator's own delay and loss make
// the link.
class Wire final : public m::Link {
 public:
  Wire(uint8_t sysid, uint8_t compid) : sysid_(sysid), compid_(compid) {}
  std::optional<m::Message> recv(double) override { return std::nullopt; }
  void send_payload(uint32_t msgid, std::span<const uint8_t> payload) override {
    m::Parser parser;
    parser.push(m::encode_frame(msgid, payload, sysid_, compid_, seq_++));
    if (auto msg = parser.next()) deliver(*msg);
  }
  void write(std::span<const uint8_t>) override {}
  void wake() override {}
  void close() override {}
  std::function<void(const m::Message&)> deliver;

 private:
  uint8_t sysid_, compid_;
  uint8_t seq_ = 0;
};

struct Result {
  double seconds = 0;  // fake time from the fetch to the end of the download
  std::string uploaded;
  size_t requests = 0;
};

Result download(double loss, bool fixed_quiet, uint32_t size) {
  LogbookEnv env;
  env.fixed_quiet = fixed_quiet;
  Rig rig(true, "", env);
  sim::SimOptions o;
  o.loss = loss;
  o.seed = 5;
  o.delay_s = 0.02;  // each way from the simulator; the agent's side answers at once
  o.log_size = size;
  o.params = 0;
  Wire to_agent(1, 1);
  sim::Simulator vehicle(o, rig.clock, to_agent);
  size_t requests = 0;
  to_agent.deliver = [&](const m::Message& msg) { rig.feed(msg); };
  // What the module sends reaches the simulator through a recording sender.
  auto pump = [&] {
    for (; requests < rig.mav.sent.size(); ++requests) {
      const auto& [msgid, payload] = rig.mav.sent[requests];
      m::Parser parser;
      parser.push(m::encode_frame(msgid, payload, 245, 191, 0));
      if (auto msg = parser.next()) vehicle.handle(*msg);
    }
  };
  auto step = [&] {
    rig.clock.advance(0.001);
    vehicle.tick();
    pump();
    rig.book->tick(rig.clock.monotonic());
  };
  // The first HEARTBEAT, then a listing for the log's size (asked again if a frame is lost).
  for (int i = 0; i < 100; ++i) step();
  for (int tries = 0; tries < 5 && !rig.book->knows_log(1); ++tries) {
    rig.deliver(rig.envelope("logs.list"));
    for (int i = 0; i < 9000 && rig.book->listing(); ++i) step();
  }
  const double fetched = rig.clock.monotonic();
  rig.fetch("fc:1");
  for (int i = 0; i < 3'000'000 && rig.book->downloading(); ++i) step();
  Result r;
  r.seconds = rig.clock.monotonic() - fetched;
  EXPECT_TRUE(rig.wait_idle());
  const auto posts = rig.http.posts();
  if (!posts.empty()) r.uploaded = posts[0].body;
  r.requests = rig.mav.sent_as<m::LogRequestData>().size();
  const auto& stored = vehicle.logs()[0].data;
  EXPECT_NE(r.uploaded.find(std::string(stored.begin(), stored.end())), std::string::npos)
      << "loss " << loss << (fixed_quiet ? " fixed quiet" : "") << ": " << rig.stages().back();
  return r;
}

TEST(SimDownload, ByteExactUnderLossAndNotMuchSlowerThanTheLinksPace) {
  constexpr uint32_t SIZE = 180'000;  // 2000 pieces: one second at the simulator's usual pace
  const Result clean = download(0.0, false, SIZE);
  EXPECT_EQ(clean.requests, 1u) << "a clean link needs no second request";
  EXPECT_LT(clean.seconds, 1.2);
  const Result lossy = download(0.05, false, SIZE);
  EXPECT_LT(lossy.seconds, 4 * clean.seconds);
  // The older rule waits 1.5 s of quiet for every gap: far slower on the same link.
  const Result fixed = download(0.05, true, SIZE);
  EXPECT_GT(fixed.seconds, 10 * lossy.seconds);
}

}  // namespace
}  // namespace orvel::logbook::testing

/*
 * Starts the simulator and the agent as child processes and gives tests the broker side of one
 * device, plus two loopback TCP helpers. FakePlatform subscribes to the device's answer, telemetry
 * and parameter topics when built, and every query re-reads all messages received so far, so the
 * wait helpers simply poll those queries. LoopbackServer owns a listening socket and one poll
 * thread that calls subclass hooks. KeyServer answers one HTTP request per connection, and TcpGate
 * splices each accepted connection to a target port until the gate closes.
 */
#include "tests/e2e/e2e_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "mavlink/frame.h"
#include "params/param_reader.h"
#include "tests/testkit/testkit.h"

namespace orvel::e2e {

namespace m = orvel::mavlink;

std::unique_ptr<testkit::ChildProcess> start_sim(int agent_port, const SimSettings& s) {
  // The simulator sends with udpout to the agent's udpin port; extra options go last.
  std::vector<std::string> argv{testkit::binary_dir() + "/sim/orvel-edge-sim",
                                "--autopilot",
                                s.autopilot,
                                "--link",
                                "udpout:127.0.0.1:" + std::to_string(agent_port),
                                "--sysid",
                                std::to_string(s.sysid),
                                "--params",
                                std::to_string(s.params),
                                "--loss",
                                std::to_string(s.loss),
                                "--seed",
                                std::to_string(s.seed)};
  argv.insert(argv.end(), s.extra.begin(), s.extra.end());
  return std::make_unique<testkit::ChildProcess>(std::move(argv),
                                                 std::map<std::string, std::string>{});
}

// The agent program is configured only through its environment.
std::unique_ptr<testkit::ChildProcess> start_agent(std::map<std::string, std::string> env) {
  return std::make_unique<testkit::ChildProcess>(
      std::vector<std::string>{testkit::binary_dir() + "/bridge/orvel-edge-bridge"},
      std::move(env));
}

namespace {

// A payload that does not parse, or is not an object, gives nullopt, so callers skip it.
std::optional<Json> answer_of(const testkit::ReceivedMessage& msg) {
  auto doc = parse_json(msg.payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// Only a string member equal to value matches; a missing or numeric member does not.
bool has_text(const Json& doc, std::string_view key, std::string_view value) {
  const Json* member = doc.find(key);
  return member != nullptr && member->is_string() && member->as_string() == value;
}

}  // namespace

FakePlatform::FakePlatform(int broker_port, std::string device_id)
    : client_(broker_port), device_(std::move(device_id)) {
  // Answers and snapshots use QoS 1; telemetry batches use QoS 0.
  client_.subscribe("utm/cmdack/" + device_, 1);
  client_.subscribe("utm/mavlink/" + device_, 0);
  client_.subscribe("utm/params/" + device_, 1);
}

std::vector<Json> FakePlatform::hellos() const {
  std::vector<Json> out;
  for (const auto& msg : client_.messages_on("utm/cmdack/" + device_))
    if (auto doc = answer_of(msg); doc && has_text(*doc, "type", "hello")) out.push_back(*doc);
  return out;
}

std::vector<std::string> FakePlatform::stages(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& msg : client_.messages_on("utm/cmdack/" + device_))
    if (auto doc = answer_of(msg); doc && has_text(*doc, "type", "ack") && has_text(*doc, "id", id))
      out.push_back(doc->at("stage").as_string());
  return out;
}

std::vector<Json> FakePlatform::answers(const std::string& type, const std::string& id) const {
  std::vector<Json> out;
  for (const auto& msg : client_.messages_on("utm/cmdack/" + device_))
    if (auto doc = answer_of(msg); doc && has_text(*doc, "type", type) && has_text(*doc, "id", id))
      out.push_back(std::move(*doc));
  return out;
}

std::string FakePlatform::answers_text(const std::string& id) const {
  std::string out;
  // With an empty id the id test is skipped, so every payload is included, even an unparseable
  // one.
  for (const auto& msg : client_.messages_on("utm/cmdack/" + device_))
    if (auto doc = answer_of(msg); id.empty() || (doc && has_text(*doc, "id", id)))
      out += msg.payload + "\n";
  return out;
}

size_t FakePlatform::batch_count() const {
  // The count so far works as a batch number: passing it to positions_since later skips every
  // earlier batch.
  return client_.messages_on("utm/mavlink/" + device_).size();
}

std::vector<std::pair<uint8_t, m::GlobalPositionInt>> FakePlatform::positions_since(
    size_t first) const {
  std::vector<std::pair<uint8_t, m::GlobalPositionInt>> out;
  const auto batches = client_.messages_on("utm/mavlink/" + device_);
  for (size_t i = first; i < batches.size(); ++i) {
    // A batch holds whole frames back to back.
    m::Parser parser;
    const auto& bytes = batches[i].payload;
    parser.push({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // Messages other than position reports are skipped.
    while (auto msg = parser.next())
      if (auto pos = msg->as<m::GlobalPositionInt>()) out.emplace_back(msg->sysid, *pos);
  }
  return out;
}

bool FakePlatform::wait_position(uint8_t sysid, size_t first) {
  return testkit::wait_until(
      [&] {
        // Reports from any other sysid do not count.
        for (const auto& [from, pos] : positions_since(first))
          if (from == sysid) return true;
        return false;
      },
      WAIT);
}

bool FakePlatform::wait_hello(uint8_t sysid) {
  return testkit::wait_until(
      [&] {
        for (const auto& hello : hellos())
          if (hello.at("sysid") == Json(static_cast<int>(sysid))) return true;
        return false;
      },
      WAIT);
}

std::vector<Json> FakePlatform::snapshots() const {
  std::vector<Json> out;
  for (const auto& msg : client_.messages_on("utm/params/" + device_))
    if (auto doc = params::decode_snapshot(msg.payload)) out.push_back(*doc);
  return out;
}

std::string FakePlatform::send(const testkit::TestSigner& signer, const std::string& kind,
                               Json args, const std::string& kid) {
  // Unique in the whole program: the agent refuses a nonce it has seen, even from an earlier
  // platform connection.
  static std::atomic<int> next_nonce{1};
  // Nonces run "n-1", "n-2" and so on; the returned request id for "n-7" is "r-n-7".
  const std::string nonce = "n-" + std::to_string(next_nonce++);
  Json body = testkit::command_body(kind, "edge_bridge:" + device_, nonce,
                                    static_cast<int64_t>(std::time(nullptr)));
  // Null args leave the member out, as for camera.snap.
  if (!args.is_null()) body.set("args", std::move(args));
  if (!kid.empty()) body.set("kid", kid);
  client_.publish("utm/cmd/" + device_, to_json(signer.envelope(body)), 1);
  return "r-" + nonce;
}

std::vector<std::string> FakePlatform::fly(const testkit::TestSigner& signer,
                                           const std::string& kind, Json args) {
  const std::string id = send(signer, kind, std::move(args));
  // The wait's result is ignored; after 40 s the stages seen so far are returned, so the caller's
  // comparison shows what did arrive.
  testkit::wait_until(
      [&] {
        const auto seen = stages(id);
        return !seen.empty() &&
               (seen.back() == "executed" || seen.back() == "failed" || seen.back() == "rejected");
      },
      std::chrono::seconds(40));
  return stages(id);
}

// ---- loopback servers ----

LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // The socket is closed before throwing, so a failed build keeps no descriptor.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
  halt();
  ::close(listen_fd_);
}

void LoopbackServer::run() {
  thread_ = std::thread([this] {
    // Every hook runs on this thread only. The 20 ms poll timeout means stop_ and on_turn are
    // checked at least that often.
    while (!stop_) {
      on_turn();
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int fd : watched()) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) on_readable(fds[i].fd);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) on_accept(fd);
      }
    }
  });
}

void LoopbackServer::halt() {
  // Joining before subclass members are destroyed keeps the thread from calling hooks on a
  // half-destroyed object.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

KeyServer::KeyServer(std::string body) : body_(std::move(body)) {
  // run() comes last, after body_ is set, so the thread never sees an unbuilt object.
  run();
}

KeyServer::~KeyServer() {
  // Releases any held request first; otherwise the join could wait up to 30 s for it.
  hold(false);
  halt();
}

void KeyServer::set_body(std::string body) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
}

void KeyServer::hold(bool on) {
  std::lock_guard lock(mutex_);
  held_ = on;
  // Wakes a request waiting in on_accept so it re-checks held_.
  released_.notify_all();
}

std::vector<std::string> KeyServer::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void KeyServer::on_accept(int fd) {
  // One request per connection; the agent's requests are small, so the head is read whole.
  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the headers; any body is ignored.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds without data, end of stream or an error ends reading with what has arrived.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string body;
  {
    std::unique_lock lock(mutex_);
    // The request line, such as "GET /x HTTP/1.1", is recorded before the hold, so request_lines
    // also shows held requests.
    lines_.push_back(request.substr(0, request.find("\r\n")));
    // The wait blocks the server thread, so other connections wait as well. The body is read after
    // release, so set_body during a hold changes this answer.
    released_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
    body = body_;
  }
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < response.size()) {
    // MSG_NOSIGNAL makes a closed client return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

TcpGate::TcpGate(int target_port) : target_(target_port) {
  run();
}

TcpGate::~TcpGate() {
  halt();
  // Each spliced pair appears twice as keys, so both ends get closed.
  for (const auto& [fd, peer] : peer_) ::close(fd);
}

void TcpGate::on_accept(int fd) {
  // A closed gate turns the client away at once.
  if (!open_) {
    ::close(fd);
    return;
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(target_));
  // If the target cannot be reached, the client is dropped.
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(fd);
    return;
  }
  // Both directions are stored, so either end finds the other.
  peer_[fd] = upstream;
  peer_[upstream] = fd;
}

std::vector<int> TcpGate::watched() {
  std::vector<int> out;
  for (const auto& [fd, peer] : peer_) out.push_back(fd);
  return out;
}

void TcpGate::on_readable(int fd) {
  const auto it = peer_.find(fd);
  // Both ends are also watched, so one turn can list a descriptor whose peer already cut it.
  if (it == peer_.end()) return;  // already cut along with its peer in this turn
  const int peer = it->second;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // End of stream or a read error cuts both ends.
  if (n <= 0) {
    cut(fd);
    return;
  }
  // Loopback peers read promptly, so a blocking write does not stall the gate for long.
  ssize_t sent = 0;
  while (sent < n) {
    const ssize_t w = ::send(peer, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) {
      cut(fd);
      return;
    }
    sent += w;
  }
}

void TcpGate::on_turn() {
  // Runs every turn, so set_open(false) cuts every pair within about one poll timeout.
  if (open_) return;
  while (!peer_.empty()) cut(peer_.begin()->first);
}

void TcpGate::cut(int fd) {
  const auto it = peer_.find(fd);
  // Cutting an end already removed does nothing.
  if (it == peer_.end()) return;
  const int peer = it->second;
  peer_.erase(fd);
  peer_.erase(peer);
  ::close(fd);
  ::close(peer);
}

}  // namespace orvel::e2e

/*
 * Starts log_platform.py under python3 as a child process, giving it `dir`, and reads one stderr
 * line starting "PORTS " whose JSON names the plain port, the TLS port and the CA file. The URL
 * helpers build addresses from those ports. requests() rereads the numbered records the server
 * leaves under `dir`/requests on every call, and wait_requests polls it. The child is owned
 * through `process_`, and `dir` must stay in place while the server writes there.
 */
#pragma once
// The stand-in log endpoint (log_platform.py) as a child process: its two ports, its test CA
// and the requests it recorded.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "tests/testkit/process.h"
#include "tests/testkit/testkit.h"

namespace orvel::logs::testing {

// One request as recorded in a numbered .json file; requests() fills every field from the keys of
// that file.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t length = 0;
  std::string sha256;
  bool chunked = false;
  std::optional<std::string> body;  // kept for bodies up to 4 MiB

  // Values of the header `name` (case-insensitive), in order.
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    // Names of different lengths are skipped first; the rest are compared byte by byte after
    // tolower, so "content-length" matches "Content-Length".
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        out.push_back(v);
    return out;
  }
};

class LogPlatform {
 public:
  // `dir` must exist; the server's certificates and records go there.
  explicit LogPlatform(const std::filesystem::path& dir) : dir_(dir) {
    process_ = std::make_unique<testkit::ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3",
                                 testkit::test_data("logs/log_platform.py"), dir.string()},
        std::map<std::string, std::string>{});
    // Startup fails with the server's stderr in the message, so a Python error shows in the test
    // log.
    if (!process_->wait_for_stderr("PORTS ", 30))
      throw std::runtime_error("log platform did not start: " + process_->stderr_text());
    const std::string err = process_->stderr_text();
    // The 6 skips the "PORTS " marker, and the JSON object runs to the end of that line.
    const auto start = err.find("PORTS ") + 6;
    const Json ports = parse_json_or_throw(err.substr(start, err.find('\n', start) - start));
    plain_port = static_cast<int>(ports.at("plain").as_int());
    tls_port = static_cast<int>(ports.at("tls").as_int());
    ca_file = ports.at("ca").as_string();
  }

  std::string plain(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(plain_port) + prefix;
  }
  std::string tls(const std::string& prefix = "") const {
    return "https://localhost:" + std::to_string(tls_port) + prefix;
  }

  // Requests completely received so far, in order.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    // Records are numbered from 1 and read until the first missing .json, so a record whose .json
    // is not yet there hides every later one.
    for (int n = 1;; ++n) {
      const auto base = dir_ / "requests" / std::to_string(n);
      std::error_code ec;
      if (!std::filesystem::exists(base.string() + ".json", ec)) break;
      const Json info = parse_json_or_throw(testkit::read_file(base.string() + ".json"));
      Request r;
      r.method = info.at("method").as_string();
      r.path = info.at("path").as_string();
      for (const auto& h : info.at("headers").as_array())
        r.headers.emplace_back(h.at(0).as_string(), h.at(1).as_string());
      r.length = static_cast<std::uint64_t>(info.at("length").as_int());
      r.sha256 = info.at("sha256").as_string();
      r.chunked = info.at("chunked").as_bool();
      // The .body file is read only when it exists, so `body` stays empty for larger bodies.
      if (std::filesystem::exists(base.string() + ".body", ec))
        r.body = testkit::read_file(base.string() + ".body");
      out.push_back(std::move(r));
    }
    return out;
  }

  // Waits up to `timeout_s` until at least `n` requests were received.
  bool wait_requests(std::size_t n, double timeout_s = 20) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // Each 20 ms poll rereads every record, so the cost grows with the number of requests already
    // stored.
    while (requests().size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  int plain_port = 0;
  int tls_port = 0;
  std::string ca_file;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testkit::ChildProcess> process_;
};

}  // namespace orvel::logs::testing

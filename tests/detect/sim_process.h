#pragma once
// The vehicle simulator as a child process, on a pseudo-terminal or sending to a UDP port.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testkit/process.h"
#include "tests/testkit/testkit.h"

namespace orvel::detect::testing {

// A loopback UDP port that was free a moment ago.
inline int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct SimProcess {
  std::unique_ptr<testkit::ChildProcess> process;
  std::string device;  // the pseudo-terminal, for a simulator started on one
};

// The child's standard output goes to a file through a shell, so the "pty: PATH" line can be
// read; exec leaves the simulator itself as the child that is stopped at the end.
inline SimProcess start_sim(const std::string& args, bool pty) {
  SimProcess sim;
  std::string out_file = ::testing::TempDir() + "detect_sim_XXXXXX";
  const int fd = ::mkstemp(out_file.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  const std::string cmd = "exec '" + testkit::binary_dir() + "/sim/orvel-edge-sim' " + args +
                          (pty ? " --pty" : "") + " > '" + out_file + "'";
  sim.process = std::make_unique<testkit::ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", cmd}, std::map<std::string, std::string>{});
  if (pty) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim.device.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(out_file);
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with("pty: ") && !in.eof()) sim.device = line.substr(5);
      if (sim.device.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::unlink(out_file.c_str());
  return sim;
}

}  // namespace orvel::detect::testing

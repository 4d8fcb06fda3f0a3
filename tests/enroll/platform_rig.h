#pragma once
// Runs tests/enroll/platform.py in a temporary folder and reads its ports. The script exits when
// its standard input (our end of a pipe) closes, so it never outlives the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tests/testkit/testkit.h"

namespace orvel::testing {

class EnrollPlatform {
 public:
  EnrollPlatform() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-enroll-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string script = testkit::test_data("enroll/platform.py");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execlp("python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto info = nlohmann::json::parse(line);
    plain = info.at("plain");
    tls = info.at("tls");
    ca_file = info.at("ca");
  }
  EnrollPlatform(const EnrollPlatform&) = delete;
  EnrollPlatform& operator=(const EnrollPlatform&) = delete;
  ~EnrollPlatform() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string http_url(const std::string& prefix) const {
    return "http://127.0.0.1:" + std::to_string(plain) + prefix;
  }
  std::string https_url(const std::string& prefix) const {
    return "https://localhost:" + std::to_string(tls) + prefix;
  }
  // Makes /raw/NAME answer with `body`; returns the address prefix to enroll with.
  std::string raw_answer(const std::string& name, const std::string& body) const {
    std::ofstream(dir + "/" + name, std::ios::binary) << body;
    return http_url("/raw/" + name);
  }
  // The request body that /raw/NAME received.
  std::string raw_request(const std::string& name) const {
    std::ifstream in(dir + "/" + name + ".request", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int plain = 0;
  int tls = 0;
  std::string ca_file;
  std::string dir;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace orvel::testing

#pragma once
// Pieces shared by the benchmarks that run the agent program: time, loopback UDP ports, the
// agent as a child process, CPU time and percentiles.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvel::bench {

using Clock = std::chrono::steady_clock;

inline double now_s() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

inline void sleep_s(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP port on loopback that was free a moment ago (the agent listens on it).
inline int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("free port");
    std::exit(1);
  }
  close(fd);
  return ntohs(a.sin_port);
}

// CPU time of all threads of a process in seconds, from the scheduler's nanosecond counters
// (the 10 ms ticks of /proc/PID/stat are too coarse for a few hundred envelopes).
inline double cpu_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  unsigned long long total_ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total_ns += ns;
  }
  closedir(d);
  return static_cast<double>(total_ns) / 1e9;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The agent as a child process with exactly the given environment and its standard error in a
// file. It is killed if this program dies first, and stopped when the object goes.
class Agent {
 public:
  Agent(const std::string& path, const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/orvel-cmdbench-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    stderr_path_ = tmpl;
    // Everything exec needs is made before fork: the child may only make async-signal-safe
    // calls, other threads may hold locks.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    if (const char* p = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + p);
    std::vector<char*> cenv;
    for (auto& e : env_text) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string prog = path;
    char* argv[] = {prog.data(), nullptr};
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      dup2(fd, STDERR_FILENO);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      execve(argv[0], argv, cenv.data());
      _exit(127);
    }
    close(fd);
    close(devnull);
  }
  ~Agent() {
    kill(pid_, SIGTERM);
    int status = 0;
    const double deadline = now_s() + 5.0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (now_s() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      sleep_s(0.01);
    }
    unlink(stderr_path_.c_str());
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  std::string stderr_text() const { return read_text(stderr_path_); }
  bool running() const {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  bool wait_for_stderr(const std::string& text, double timeout_s) const {
    const double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
      if (stderr_text().find(text) != std::string::npos) return true;
      sleep_s(0.02);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
};

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

}  // namespace orvel::bench

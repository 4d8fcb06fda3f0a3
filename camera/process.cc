#include "camera/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace orvel::camera {

namespace {

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, Fd out, Fd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {
    set_nonblocking(err_.get());
  }

  ~PosixProcess() override {
    // Nothing is left behind: a child still running is killed, every child is reaped.
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  std::optional<std::size_t> read_output(char* buf, std::size_t max, double timeout_s) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout_s, 0.0));
    for (;;) {
      int wait_ms = -1;
      if (timeout_s >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      }
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        fds[1].fd = err_open_ ? err_.get() : -1;
      }
      const int n = ::poll(fds, 2, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents != 0) drain_errors();
      if (fds[0].revents != 0) {
        const ssize_t got = ::read(out_.get(), buf, max);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
      }
    }
  }

  bool exited() override {
    std::lock_guard lock(mutex_);
    return reap_locked(WNOHANG);
  }

  void stop(double grace_s) override {
    {
      std::lock_guard lock(mutex_);
      if (reap_locked(WNOHANG)) return;
      ::kill(pid_, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (reap_locked(WNOHANG)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex_);
    if (reap_locked(WNOHANG)) return;
    ::kill(pid_, SIGKILL);
    reap_locked(0);
  }

  std::string error_text() override {
    drain_errors();
    std::lock_guard lock(mutex_);
    return tail_;
  }

 private:
  // Reaps the child when it has ended (or waits for it with flags 0); true once reaped. The
  // pid is never signalled after that, so a reused pid is never hit.
  bool reap_locked(int flags) {
    if (reaped_) return true;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, flags);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Reads what standard error holds without waiting, keeping the last ERROR_TAIL_BYTES.
  void drain_errors() {
    std::lock_guard lock(mutex_);
    if (!err_open_) return;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(err_.get(), buf, sizeof buf);
      if (got > 0) {
        tail_.append(buf, static_cast<std::size_t>(got));
        if (tail_.size() > 2 * ERROR_TAIL_BYTES) tail_.erase(0, tail_.size() - ERROR_TAIL_BYTES);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (got < 0 && errno != EAGAIN)) err_open_ = false;
      break;
    }
    if (tail_.size() > ERROR_TAIL_BYTES) tail_.erase(0, tail_.size() - ERROR_TAIL_BYTES);
  }

  const pid_t pid_;
  Fd out_;
  Fd err_;
  std::mutex mutex_;
  bool reaped_ = false;
  bool err_open_ = true;
  std::string tail_;
};

}  // namespace

std::shared_ptr<Process> PosixProcessStarter::start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2], err[2], status_pipe[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  Fd err_r(err[0]), err_w(err[1]);
  // Carries the exec error back; closed by a successful exec.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  Fd st_r(status_pipe[0]), st_w(status_pipe[1]);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  Fd null_in(null_fd);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // The child dies with the thread that started it, and with the agent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_in.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    // The agent's own descriptors (the autopilot link, the broker's socket) stay with the
    // agent; older kernels without close_range keep what is not marked close-on-exec.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // Signals blocked or ignored by the agent's threads must not reach ffmpeg that way.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(args[0], args.data());
    const int e = errno;
    [[maybe_unused]] ssize_t w = ::write(st_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  st_w.reset();
  out_w.reset();
  err_w.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(st_r.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), argv[0]);
  }
  return std::make_shared<PosixProcess>(pid, std::move(out_r), std::move(err_r));
}

PosixProcessStarter& PosixProcessStarter::instance() {
  static PosixProcessStarter starter;
  return starter;
}

std::string last_line(const std::string& text) {
  // Bytes that are not UTF-8 do not matter for finding lines; they stay as they are and the
  // JSON writer shows them as replacement characters.
  const char* ws = " \t\r\n\v\f";
  const auto last = text.find_last_not_of(ws);
  if (last == std::string::npos) return "";
  const auto nl = text.find_last_of("\r\n", last);
  std::string line = text.substr(nl == std::string::npos ? 0 : nl + 1,
                                 last - (nl == std::string::npos ? 0 : nl + 1) + 1);
  const auto first = line.find_first_not_of(ws);
  return first == std::string::npos ? "" : line.substr(first);
}

}  // namespace orvel::camera

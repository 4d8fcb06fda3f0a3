/*
 * Runs systemctl as a child process to find out whether the agent's service is active and since
 * when, and to restart it. run_capture spawns a program found on the search path, without a shell,
 * with stdout piped back and stdin and stderr on /dev/null, and waits for it to exit. state()
 * passes the captured output to parse_show; try_restart uses only the exit status. systemd() runs
 * nothing and checks a folder instead.
 */
#include "frontend/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace orvel::frontend {

int run_capture(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  // With O_CLOEXEC on both ends, the child keeps only the copy made onto its stdout. The parent
  // closes its write end after spawning, so read reports end of file once the child exits.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 means end of file; any error other than EINTR also ends the loop. Either way the child is
    // then waited for.
    if (n <= 0) break;
    if (output != nullptr) output->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal yields -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SystemdService::systemd() const {
  // What sd_booted() checks: systemd makes this folder when it runs as the service manager.
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<ServiceState> SystemdService::state() const {
  std::string out;
  const int rc = run_capture({"systemctl", "show", SERVICE_NAME, "--property=ActiveState",
                              "--property=ActiveEnterTimestamp", "--timestamp=unix"},
                             &out);
  if (rc != 0) return std::nullopt;
  return parse_show(out);
}

ServiceState parse_show(const std::string& out) {
  ServiceState s;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // A service that is reloading counts as active too.
    if (line == "ActiveState=active" || line == "ActiveState=reloading") s.active = true;
    if (line.starts_with("ActiveEnterTimestamp=@")) {
      char* tail = nullptr;
      // 22 is the length of "ActiveEnterTimestamp=@". The rest is read as seconds, with any
      // fraction. If nothing parses, active_since stays unset.
      const double t = std::strtod(line.c_str() + 22, &tail);
      if (tail != line.c_str() + 22) s.active_since = t;
    }
  }
  return s;
}

bool SystemdService::try_restart(std::string* error) {
  const int rc = run_capture({"systemctl", "try-restart", SERVICE_NAME}, nullptr);
  if (rc == 0) return true;
  if (error != nullptr)
    *error = rc < 0 ? "cannot run systemctl" : "systemctl exited with status " + std::to_string(rc);
  return false;
}

}  // namespace orvel::frontend

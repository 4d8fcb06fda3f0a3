#pragma once
// Runs the orvel-edge program to its end: arguments, environment and standard input given,
// standard output and error kept.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/testkit/testkit.h"

namespace orvel::frontend::testing {

struct CliResult {
  int status = -1;  // -1: still running when the time ran out (then killed)
  std::string out;
  std::string err;
};

inline std::string orvel_edge() {
  return testkit::binary_dir() + "/frontend/orvel-edge";
}

inline std::string temp_file(const std::string& content) {
  std::string path = ::testing::TempDir() + "cli_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (!content.empty() && ::write(fd, content.data(), content.size()) < 0)
    throw std::runtime_error("write failed");
  ::close(fd);
  return path;
}

inline CliResult run_cli_program(std::vector<std::string> args,
                                 std::map<std::string, std::string> env = {},
                                 const std::string& input = "", double timeout_s = 30,
                                 const std::string& cwd = "") {
  args.insert(args.begin(), orvel_edge());
  for (const char* keep : {"PATH", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
  const std::string in = temp_file(input), out = temp_file(""), err = temp_file("");
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(::open(in.c_str(), O_RDONLY), STDIN_FILENO);
    ::dup2(::open(out.c_str(), O_WRONLY), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY), STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  CliResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = testkit::read_file(out);
  r.err = testkit::read_file(err);
  for (const auto& f : {in, out, err}) ::unlink(f.c_str());
  return r;
}

}  // namespace orvel::frontend::testing

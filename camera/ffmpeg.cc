/*
 * Runs ffmpeg as a child process through a ProcessStarter for two jobs: grabbing one image of a
 * source, and probing whether its encoder list names libwebp. Both read the child's standard
 * output against a deadline on the steady clock, stop the child once done, and bound what they
 * keep in memory. Probe answers live in a process-wide list, most recent first, behind one mutex.
 * A third function walks PATH for an executable ffmpeg.
 */
#include "camera/ffmpeg.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace orvel::camera {

namespace {

using Steady = std::chrono::steady_clock;

template <class TimePoint>
double seconds_left(TimePoint deadline) {
  // Goes negative once the deadline has passed; callers then skip read_output and treat it as a
  // timeout.
  return std::chrono::duration<double>(deadline - Steady::now()).count();
}

}  // namespace

std::string grab_one(const CameraSettings& s, double timeout, const std::string& ffmpeg,
                     ProcessStarter& starter) {
  const auto deadline = Steady::now() + std::chrono::duration<double>(timeout);
  const std::shared_ptr<Process> proc = starter.start(ffmpeg_command(s, 1, ffmpeg));
  // Only the first image is wanted; the buffer is bounded like the capture reader's.
  std::string buffer;
  std::vector<char> chunk(65536);
  // read_output gives nullopt on timeout and 0 at the end of the output.
  for (;;) {
    const double left = seconds_left(deadline);
    const std::optional<std::size_t> n =
        left > 0 ? proc->read_output(chunk.data(), chunk.size(), left) : std::nullopt;
    if (!n) {
      // No grace: the child is killed at once.
      proc->stop(0.0);
      throw std::runtime_error("no frame from " + s.source + " in " + format_g(timeout) + " s");
    }
    if (*n == 0) break;
    buffer.append(chunk.data(), *n);
    // 1600000 is 4 * MAX_BYTES, the capture reader's limit; dropping a partial image this large
    // lets a later whole one still be found.
    if (buffer.size() > 1600000) buffer.clear();
    std::vector<std::string> images = split_frames(buffer);
    if (!images.empty()) {
      // Any further images in the buffer are discarded.
      proc->stop(3.0);
      return std::move(images.front());
    }
  }
  // The output ended without an image: the child is ending; its last words say why.
  proc->stop(3.0);
  const std::string line = last_line(proc->error_text());
  throw std::runtime_error(line.empty() ? "ffmpeg gave no image" : line);
}

namespace {

struct WebpMemory {
  std::mutex mutex;
  std::list<std::pair<std::string, bool>> entries;  // most recently used first
};

WebpMemory& webp_memory() {
  static WebpMemory memory;
  return memory;
}

bool probe_webp(const std::string& ffmpeg, ProcessStarter& starter) {
  try {
    const std::shared_ptr<Process> proc = starter.start({ffmpeg, "-hide_banner", "-encoders"});
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    std::string out;
    std::vector<char> buf(65536);
    for (;;) {
      const double left = seconds_left(deadline);
      const std::optional<std::size_t> n =
          left > 0 ? proc->read_output(buf.data(), buf.size(), left) : std::nullopt;
      if (!n) {
        proc->stop(0.0);
        return false;
      }
      if (*n == 0) break;
      // The list is a few hundred lines; anything far longer is no ffmpeg of ours.
      if (out.size() < (8u << 20)) out.append(buf.data(), *n);
    }
    proc->stop(3.0);
    // The spaces make only the whole encoder name match.
    return out.find(" libwebp ") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool has_webp(const std::string& ffmpeg, ProcessStarter& starter) {
  WebpMemory& memory = webp_memory();
  {
    std::lock_guard lock(memory.mutex);
    for (auto it = memory.entries.begin(); it != memory.entries.end(); ++it) {
      if (it->first == ffmpeg) {
        // splice keeps the iterator valid, so it->second is still the remembered answer.
        memory.entries.splice(memory.entries.begin(), memory.entries, it);
        return it->second;
      }
    }
  }
  // Asked without the lock: the probe may take up to 10 s. Two threads asking at once both
  // probe; the answer is the same.
  const bool answer = probe_webp(ffmpeg, starter);
  std::lock_guard lock(memory.mutex);
  // Another thread may have stored this program while the probe ran; removing it keeps one entry
  // per name.
  auto it = std::find_if(memory.entries.begin(), memory.entries.end(),
                         [&](const auto& e) { return e.first == ffmpeg; });
  if (it != memory.entries.end()) memory.entries.erase(it);
  memory.entries.emplace_front(ffmpeg, answer);
  while (memory.entries.size() > 4) memory.entries.pop_back();
  return answer;
}

std::optional<std::string> ffmpeg_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element means the current directory: "/usr/bin::/bin" tries "/usr/bin/ffmpeg",
    // "./ffmpeg", then "/bin/ffmpeg".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/ffmpeg";
    struct stat st {};
    // stat follows symlinks, so a link to an executable regular file counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace orvel::camera

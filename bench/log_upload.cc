// Upload of a 100 MiB flight log to a local log endpoint (tests/logs/log_platform.py): our
// streamed multipart upload against `curl --data-binary` of the same file to the same server in
// the same run, and how much the resident memory of the uploading process grows meanwhile.
//
//   build/bench/log_upload_bench [runs]

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logs/upload.h"
#include "support/http.h"
#include "tests/logs/files.h"
#include "tests/logs/log_platform.h"

namespace {

using namespace orvel;
using Steady = std::chrono::steady_clock;

// Parses the VmRSS line of /proc/self/status, which is in kB. atol skips the spaces after the
// label. Returns -1 if the line is absent.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 3 runs. A zero, negative or non-numeric argument becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  http_global_init();
  logs::testing::TempDir dir;
  const auto file = dir / "bench.ulg";
  {
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives the same content on every run, and random words keep the body from
    // compressing. 2^17 eight-byte words make 1 MiB, and 100 blocks make 100 MiB.
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < 100; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
  }
  // Both throughputs divide this size, logs::MAX_BYTES in MiB, by their elapsed time.
  const double mib = static_cast<double>(logs::MAX_BYTES) / (1024.0 * 1024.0);
  std::filesystem::create_directories(dir / "web");
  logs::testing::LogPlatform web(dir / "web");
  CurlHttpClient http;
  const std::string curl_cmd = "curl -s -o /dev/null --data-binary @" + file.string() + " " +
                               web.plain() + std::string(logs::UPLOAD_PATH);

  // Warm-up: libraries loaded, connections and page cache as in the steady state.
  logs::upload(http, web.plain(), "bench", "tok", file);
  if (std::system(curl_cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }

  std::printf("100 MiB log upload to a local server, %d runs\n", runs);
  std::printf("%4s %12s %12s %8s %16s\n", "run", "ours MiB/s", "curl MiB/s", "ratio",
              "RSS growth kB");
  std::vector<double> ratios;
  long worst_growth = 0;
  for (int r = 0; r < runs; ++r) {
    double ours = 0, theirs = 0;
    long growth = 0;
    for (int turn = 0; turn < 2; ++turn) {
      // Alternate which goes first, so neither always meets a warmer cache.
      const bool ours_now = (turn == 0) == (r % 2 == 0);
      if (ours_now) {
        const long before = rss_kb();
        std::atomic<bool> done{false};
        std::atomic<long> peak{before};
        // Samples RSS every 2 ms and keeps the maximum. A spike shorter than the interval can be
        // missed, and growth also takes the final sample into account.
        std::thread sampler([&] {
          while (!done.load()) {
            peak.store(std::max(peak.load(), rss_kb()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
        const auto t0 = Steady::now();
        const int status = logs::upload(http, web.plain(), "bench", "tok", file);
        const auto t1 = Steady::now();
        done.store(true);
        sampler.join();
        if (status != 201) {
          std::fprintf(stderr, "upload answered %d\n", status);
          return 1;
        }
        ours = mib / seconds(t0, t1);
        growth = std::max(peak.load(), rss_kb()) - before;
      } else {
        const auto t0 = Steady::now();
        if (std::system(curl_cmd.c_str()) != 0) {
          std::fprintf(stderr, "curl failed\n");
          return 1;
        }
        theirs = mib / seconds(t0, Steady::now());
      }
    }
    // The server must have received every byte of our body.
    const auto requests = web.requests();
    bool whole = false;
    for (const auto& q : requests)
      whole = whole || q.length == logs::MAX_BYTES + std::string("bench.ulg").size() + 176;
    if (!whole) {
      std::fprintf(stderr, "the server did not receive the whole body\n");
      return 1;
    }
    ratios.push_back(ours / theirs);
    worst_growth = std::max(worst_growth, growth);
    std::printf("%4d %12.0f %12.0f %7.0f%% %16ld\n", r + 1, ours, theirs, 100 * ours / theirs,
                growth);
  }
  // After sorting, the element at size/2 is the median. With 3 runs that is index 1; with an even
  // count it is the upper of the two middle values.
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "median ratio %.0f %% of curl (target >= 90 %%); largest RSS growth %ld kB "
      "(target < 2048 kB)\n",
      100 * ratios[ratios.size() / 2], worst_growth);
  return 0;
}

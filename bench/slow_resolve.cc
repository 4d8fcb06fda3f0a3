// A stand-in for a name server that hangs, for the loop benchmark: preloaded into the agent
// (LD_PRELOAD), it makes getaddrinfo of the host named by ORVEL_SLOW_HOST take
// ORVEL_SLOW_SECONDS and then answer 127.0.0.1 (with ORVEL_SLOW_AFTER_FIRST set, the first
// look-up of that name answers at once, as at start-up); every other name goes to the real
// resolver.

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo real_getaddrinfo() {
  static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  const char* slow = std::getenv("ORVEL_SLOW_HOST");
  if (node != nullptr && slow != nullptr && std::strcmp(node, slow) == 0) {
    static std::atomic<int> calls{0};
    const bool first = calls++ == 0;
    const char* seconds = std::getenv("ORVEL_SLOW_SECONDS");
    if (!(first && std::getenv("ORVEL_SLOW_AFTER_FIRST") != nullptr))
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds ? std::atof(seconds) : 0));
    node = "127.0.0.1";
  }
  return real_getaddrinfo()(node, service, hints, res);
}

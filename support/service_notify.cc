#include "support/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace orvel {

ServiceNotifier::ServiceNotifier(const Lookup& lookup, long pid) {
  const auto socket_path = lookup("NOTIFY_SOCKET");
  // An abstract socket is written with a leading "@"; anything else must be an absolute path.
  if (!socket_path || socket_path->size() < 2 ||
      socket_path->size() >= sizeof(sockaddr_un{}.sun_path) ||
      (socket_path->front() != '/' && socket_path->front() != '@'))
    return;
  address_ = *socket_path;
  if (address_.front() == '@') address_.front() = '\0';
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  const auto usec = lookup("WATCHDOG_USEC");
  if (!usec || usec->empty()) return;
  // The variables are for the main process only: a child that inherited them must not feed.
  if (const auto watchdog_pid = lookup("WATCHDOG_PID"); watchdog_pid && !watchdog_pid->empty()) {
    char* end = nullptr;
    errno = 0;
    const long long named = std::strtoll(watchdog_pid->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || named != pid) return;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long us = std::strtoull(usec->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || us == 0 || usec->front() == '-') return;
  interval_s_ = static_cast<double>(us) / 1e6 / FEEDS_PER_PERIOD;
}

void ServiceNotifier::ready() {
  send("READY=1");
}

void ServiceNotifier::alive(double now) {
  if (!interval_s_) return;
  if (fed_at_ && now - *fed_at_ < *interval_s_) return;
  fed_at_ = now;
  send("WATCHDOG=1");
}

void ServiceNotifier::stopping() {
  send("STOPPING=1");
}

void ServiceNotifier::send(const std::string& text) {
  if (!fd_) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // systemd reads the socket promptly; a datagram it cannot take is not worth waiting for.
  (void)::sendto(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), len);
}

}  // namespace orvel

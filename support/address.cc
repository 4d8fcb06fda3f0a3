#include "support/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace orvel {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether the first `bits` bits of `addr` equal those of `net`.
template <std::size_t N>
bool in_net(const std::array<uint8_t, N>& addr, const std::array<uint8_t, N>& net, int bits) {
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((addr[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

struct Net4 {
  V4 net;
  int bits;
};
struct Net6 {
  V6 net;
  int bits;
};

// IANA special-purpose IPv4 blocks that are not globally reachable. The shared address space
// 100.64.0.0/10 is left out on purpose: carrier-grade NAT is not a private network of ours.
bool private_v4(const V4& a) {
  static const Net4 kGlobalExceptions[] = {{{192, 0, 0, 9}, 32}, {{192, 0, 0, 10}, 32}};
  static const Net4 kPrivate[] = {
      {{0, 0, 0, 0}, 8},       {{10, 0, 0, 0}, 8},     {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16},  {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},
      {{192, 0, 2, 0}, 24},    {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15},
      {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{240, 0, 0, 0}, 4},
  };
  for (const auto& n : kGlobalExceptions)
    if (in_net(a, n.net, n.bits)) return false;
  for (const auto& n : kPrivate)
    if (in_net(a, n.net, n.bits)) return true;
  return false;
}

V6 v6(std::initializer_list<uint16_t> groups) {
  V6 out{};
  std::size_t i = 0;
  for (uint16_t g : groups) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return out;
}

bool private_v6(const V6& a) {
  // An IPv4 address written in IPv6 form is judged as that IPv4 address.
  if (in_net(a, v6({0, 0, 0, 0, 0, 0xffff}), 96)) return private_v4({a[12], a[13], a[14], a[15]});
  static const Net6 kGlobalExceptions[] = {
      {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}), 128},
      {v6({0x2001, 1, 0, 0, 0, 0, 0, 2}), 128},
      {v6({0x2001, 3}), 32},
      {v6({0x2001, 4, 0x112}), 48},
      {v6({0x2001, 0x20}), 28},
      {v6({0x2001, 0x30}), 28},
  };
  static const Net6 kPrivate[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128},  // loopback
      {v6({}), 128},                        // unspecified
      {v6({0x64, 0xff9b, 1}), 48},          // local-use IPv4/IPv6 translation
      {v6({0x100}), 64},                    // discard-only
      {v6({0x2001}), 23},                   // IETF protocol assignments
      {v6({0x2001, 0xdb8}), 32},            // documentation
      {v6({0x3fff}), 20},                   // documentation
      {v6({0x5f00}), 16},                   // segment routing
      {v6({0xfc00}), 7},                    // unique local
      {v6({0xfe80}), 10},                   // link-local
  };
  for (const auto& n : kGlobalExceptions)
    if (in_net(a, n.net, n.bits)) return false;
  for (const auto& n : kPrivate)
    if (in_net(a, n.net, n.bits)) return true;
  return false;
}

// The authority of a URL: what follows "://" up to the path, query or fragment.
std::string_view authority_of(std::string_view url, std::size_t* start = nullptr) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::size_t from = sep + 3;
  const std::size_t end = url.find_first_of("/?#", from);
  if (start != nullptr) *start = from;
  return url.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

}  // namespace

bool is_local(std::string_view host_text) {
  std::string host = lower(host_text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  if (host == "localhost" || ends_with(host, ".local")) return true;
  const std::string literal = host.substr(0, host.find('%'));  // an IPv6 zone ("fe80::1%eth0")
  V4 a4{};
  if (::inet_pton(AF_INET, literal.c_str(), a4.data()) == 1) return private_v4(a4);
  V6 a6{};
  if (::inet_pton(AF_INET6, literal.c_str(), a6.data()) == 1) return private_v6(a6);
  return host.find('.') == std::string::npos && host.find(':') == std::string::npos;
}

std::string url_host(std::string_view url) {
  std::string_view authority = authority_of(url);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return lower(authority.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

std::string redact_address(std::string_view address) {
  std::size_t start = 0;
  std::string_view authority = authority_of(address, &start);
  if (authority.empty()) {
    // No "scheme://": a bare "user:secret@host" still hides everything before the host.
    start = 0;
    authority = address.substr(0, address.find_first_of("/?#"));
  }
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + "***" + std::string(address.substr(start + at));
}

}  // namespace orvel

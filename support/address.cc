#include "support/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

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
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

struct Net4 {
  std::array<uint8_t, 4> net;
  int bits;
};
// IPv4 ranges that are not globally reachable (IANA special-purpose registry), loopback
// included; 100.64.0.0/10 (shared address space) deliberately left out.
constexpr std::array<Net4, 13> PRIVATE4 = {{
    {{0, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},
    {{172, 16, 0, 0}, 12},
    {{192, 0, 0, 0}, 24},
    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},
    {{240, 0, 0, 0}, 4},
    {{255, 255, 255, 255}, 32},
}};

bool private4(const std::array<uint8_t, 4>& a) {
  for (const Net4& n : PRIVATE4)
    if (in_net(a, n.net, n.bits)) return true;
  return false;
}

struct Net6 {
  std::array<uint8_t, 16> net;
  int bits;
};
constexpr std::array<Net6, 9> PRIVATE6 = {{
    {{}, 128},                                                     // :: (unspecified)
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},       // ::1 (loopback)
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},                             // 64:ff9b:1::/48
    {{0x01, 0x00}, 64},                                            // 100::/64 (discard)
    {{0x20, 0x01, 0x00, 0x00}, 23},                                // 2001::/23 (IETF protocols)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                                // 2001:db8::/32 (documentation)
    {{0xfc}, 7},                                                   // fc00::/7 (unique local)
    {{0xfe, 0x80}, 10},                                            // fe80::/10 (link local)
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96},  // ::ffff:0:0/96 (mapped)
}};

bool private6(const std::array<uint8_t, 16>& a) {
  for (const Net6& n : PRIVATE6)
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
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return private4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return private6(v6);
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

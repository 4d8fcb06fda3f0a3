#pragma once
// Network addresses as the agent reads and prints them: which hosts are on the local network,
// and addresses with their user information (passwords, tokens) hidden for log lines and
// error messages.

#include <string>
#include <string_view>

namespace orvel {

// Whether `host` is on the local or a private network: "localhost", a name ending in ".local",
// a name without a dot, or a loopback or private (not globally reachable) IPv4 or IPv6
// literal. The shared address space 100.64.0.0/10 is not private. IPv6 literals may be given
// with or without their brackets.
bool is_local(std::string_view host);

// The host of a URL ("scheme://user:pass@host:port/path"), lower-cased, without the brackets
// of an IPv6 literal; "" when the text has no "://".
std::string url_host(std::string_view url);

// `address` with the user information before a "@" (user name and password) replaced by
// "***", so the text can be logged: "mqtt://user:secret@host" gives "mqtt://***@host". Text
// without user information comes back unchanged.
std::string redact_address(std::string_view address);

}  // namespace orvel

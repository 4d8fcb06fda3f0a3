/*
 * Enrolls this machine with a server. check_server turns the operator's address into a base URL
 * and refuses plain http to non-local hosts. redeem posts the code, host name and release version
 * to that base plus ENROLL_PATH, and every failure it meets comes out as EnrollmentError.
 * Addresses in those messages go through redact_url to mask a password. split_url is the small URL
 * parser check_server relies on.
 */
#include "enroll/enroll.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include "support/address.h"
#include "support/version.h"

namespace orvel::enroll {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Url {
  std::string scheme;  // lower case
  std::string netloc;  // as written
  std::string host;    // lower case, without brackets
  std::string path;
};

// Splits an absolute URL; nullopt when it has no scheme, no host or a malformed port.
std::optional<Url> split_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const auto netloc_end = rest.find_first_of("/?#");
  url.netloc = std::string(rest.substr(0, netloc_end));
  if (netloc_end != std::string_view::npos) {
    std::string_view tail = rest.substr(netloc_end);
    // The path ends at a query or fragment, and those are dropped.
    url.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  std::string_view host_port = url.netloc;
  // User info up to the last @ is not part of the host.
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos)
    host_port.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 literal keeps its colons; after the closing bracket only a :port may follow.
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = lower(host_port.substr(1, close - 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = host_port.find(':');
    url.host = lower(host_port.substr(0, colon));
    if (colon != std::string_view::npos) port = host_port.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  // Allowing at most five decimal digits keeps stoi in range; an empty port, as in "host:", is
  // accepted.
  if (port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  // 99999 has five digits but is refused here.
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return url;
}

std::string host_name() {
  char buf[256] = {};
  // One byte is held back so buf stays NUL-terminated even if the name fills it. A failing call
  // gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

bool is_local(std::string_view host) {
  return orvel::is_local(host);  // the agent's one rule, also for its command-key fetch
}

std::string check_server(std::string_view server, bool allow_http) {
  const std::string text = server.find("://") != std::string_view::npos
                               ? std::string(server)
                               : "https://" + std::string(server);
  bool printable = true;
  // Any space, control character or DEL makes the address invalid before parsing starts.
  for (unsigned char c : text) printable = printable && c > 0x20 && c != 0x7f;
  const auto url = printable ? split_url(text) : std::nullopt;
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    throw EnrollmentError("Not a server address: " + std::string(server));
  // Plain http passes only with allow_http or for a host that is_local accepts.
  if (url->scheme == "http" && !allow_http && !is_local(url->host))
    throw EnrollmentError(
        "Enrollment sends a secret: use https:// (or --allow-http on a private test network).");
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return url->scheme + "://" + url->netloc + path;
}

std::string redact_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto start = sep + 3;
  const auto netloc_end = url.find_first_of("/?#", start);
  const std::string_view netloc = url.substr(start, netloc_end - start);
  const auto at = netloc.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = netloc.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(netloc.substr(0, colon)) + ":****" +
         std::string(url.substr(start + at));
}

Json redeem(const std::string& server, const std::string& code, double timeout,
            const RedeemOptions& options) {
  Json body = Json::object();
  body["code"] = code;
  // An empty hostname option means the machine's own host name.
  body["hostname"] = options.hostname.empty() ? host_name() : options.hostname;
  body["agent_version"] = std::string(RELEASE_VERSION);
  const Headers headers = {{"Content-Type", "application/json"},
                           {"User-Agent", "orvel-edge/" + std::string(RELEASE_VERSION)}};
  HttpOptions http_options;
  // The same timeout bounds both connecting and waiting for the answer.
  http_options.connect_timeout_s = timeout;
  http_options.wait_timeout_s = timeout;
  http_options.ca_file = options.ca_file;

  CurlHttpClient curl;
  // An injected client takes precedence; otherwise the local curl client serves this one call.
  HttpClient& http = options.http != nullptr ? *options.http : curl;
  HttpResponse response;
  try {
    // A transport error or an invalid_argument from the request becomes an EnrollmentError that
    // nests the original, with the address redacted.
    response = http.post(server + ENROLL_PATH, headers, HttpBody(to_json(body)), http_options);
  } catch (const HttpError& e) {
    // The transport error stays attached as the cause (std::rethrow_if_nested).
    std::throw_with_nested(EnrollmentError("Cannot reach " + redact_url(server) + ": " + e.what()));
  } catch (const std::invalid_argument& e) {
    std::throw_with_nested(EnrollmentError("Cannot reach " + redact_url(server) + ": " + e.what()));
  }
  // Rate limiting gets its own message before the generic non-2xx handling.
  if (response.status == 429)
    throw EnrollmentError("Too many attempts. Wait a minute and try again.");
  if (response.status < 200 || response.status >= 300) {
    // Redirects are not followed: the code must go to the address the operator gave.
    std::string message = "HTTP " + std::to_string(response.status);
    // The server's error.message replaces the bare status when the body is a JSON object carrying
    // it; otherwise the message is e.g. "HTTP 403".
    if (auto doc = parse_json(response.body); doc && doc->is_object())
      if (const Json* error = doc->find("error"); error && error->is_object())
        if (const Json* text = error->find("message"); text && text->is_string())
          message = text->as_string();
    throw EnrollmentError(message);
  }
  // Any well-formed JSON is returned as it is; only a body that does not parse is refused.
  auto answer = parse_json(response.body);
  if (!answer)
    throw EnrollmentError("The platform's answer is not JSON (HTTP " +
                          std::to_string(response.status) + ")");
  return *answer;
}

}  // namespace orvel::enroll

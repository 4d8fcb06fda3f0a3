#pragma once
// Enrolment: ties a new drone to the platform by redeeming a one-time code. Runs once, from the
// command-line front end, never inside the agent. The code is sent only in the request body and
// never logged.

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/json.h"

namespace orvel::enroll {

inline constexpr const char* ENROLL_PATH = "/api/v1/edge/enroll/";

// A failed enrolment, with a message for the operator.
class EnrollmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `host` (a name or an address literal, lower case, no brackets) is on the local or a
// private network.
bool is_local(std::string_view host);

// The address the operator typed, checked and normalised: "https://" is assumed without a
// scheme, plain http is refused for public hosts unless `allow_http`, trailing "/" of the path,
// the query and the fragment are dropped. Throws EnrollmentError.
std::string check_server(std::string_view server, bool allow_http);

// `url` with the password of its user information, if any, replaced by "****", for messages.
std::string redact_url(std::string_view url);

struct RedeemOptions {
  HttpClient* http = nullptr;  // nullptr: a real client
  std::string ca_file;         // trust only this CA (tests); empty: the system trust store
  std::string hostname;        // empty: this computer's host name
};

// Sends `code` to the platform at `server` (a result of check_server) and returns its JSON
// answer. Throws EnrollmentError for an error status, a transport failure or an answer that is
// not JSON.
Json redeem(const std::string& server, const std::string& code, double timeout = 15,
            const RedeemOptions& options = {});

}  // namespace orvel::enroll

#pragma once

// The enrolment calls of the box: reachability probe, auto-registration,
// polling for the broker connection string, and fetching the bearer token.
// Each builds its own client from the configuration's CoreApiUrl and stores
// nothing but open connections: calls given the same options (or copies of
// them) send through one connection pool, so that the probe of every pass and
// the enrolment calls reuse the core service's kept-alive connection. Writing
// the results into the configuration is the caller's step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "core/client.h"
#include "platform/http/http.h"

namespace pelorix::core {

// Time limit of the reachability probe: 5 seconds for the whole call.
inline constexpr http::Limits kProbeLimits{std::chrono::seconds(5), std::chrono::seconds(5)};

// What tests change; the defaults are those of the running agent.
struct EnrolmentOptions {
  http::Limits call = kCallLimits;    // RegisterPelorix, PollingConnectionString, PelorixToken
  http::Limits probe = kProbeLimits;  // CanPhoneHome
  // How PelorixToken ends the process (status 1). Empty: at once, without
  // running destructors of other threads' objects.
  std::function<void(int status)> exit;
  // Where the connections to the core service are kept between calls; copies
  // of the options share it, and the last copy to go closes the connections.
  std::shared_ptr<http::ConnectionPool> connections = std::make_shared<http::ConnectionPool>();
};

// GET of CoreApiUrl exactly as configured. True when any response arrived,
// whatever its status; false on any error or when none arrived in time. A
// kept-alive connection that fails without an answer is followed by one more
// try on a fresh connection within the same limit, so an idle connection the
// server closed or the network dropped never reads as offline. Logs nothing.
bool CanPhoneHome(const config::Config& config, const EnrolmentOptions& options = {});

struct RegisterResult {
  std::string activationCode;
  std::string deviceIdentifier;
  std::int64_t pelorixId = 0;
  std::optional<Error> error;
};

// POST "/pelorixes" with "{}". A transport error is logged and returned with
// empty results; an answer that does not decode is logged and returned with
// the fields decoded so far. Empty values are returned unchanged.
RegisterResult RegisterPelorix(const config::Config& config, const EnrolmentOptions& options = {});

// POST "/pelorixes/<PelorixId>" with the Identifier. The connection string when
// the answer has one, else the error "no connection string found, continuing
// polling"; transport and decoding errors are returned. Logs nothing.
Expected<std::string> PollingConnectionString(const config::Config& config, const EnrolmentOptions& options = {});

// The same call; answers the token, even when empty. A transport or decoding
// error is logged and ends the process with exit status 1.
std::string PelorixToken(const config::Config& config, const EnrolmentOptions& options = {});

}  // namespace pelorix::core

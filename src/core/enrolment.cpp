/*
 * Carries out the enrolment exchanges with the core service. The probe asks only whether a
 * response arrives, while registration and the token call go through a client made afresh by
 * MakeClient and decode the answer. One token request, FetchToken, serves both the connection
 * string and the bearer token. The response status is not examined, so the body alone decides the
 * outcome. The calls share no state except the connection pool held in the options.
 */
#include "core/enrolment.h"

#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace pelorix::core {
namespace {

Client MakeClient(const config::Config& config, const EnrolmentOptions& options) {
  auto client =
      NewClient(config.CoreApiUrl,
                {WithHTTPClient(std::make_shared<http::CurlDoer>(options.call, std::string(), options.connections))});
  // NewClient fails only through an option's error, and this option has none.
  if (!client) std::abort();
  return *std::move(client);
}

Expected<PelorixTokenResponse> FetchToken(const config::Config& config, const EnrolmentOptions& options) {
  const Client client = MakeClient(config, options);
  auto response = client.PostPelorixesToken(CallContext{}, config.PelorixId,
                                            PostPelorixesTokenJSONRequestBody{.DeviceIdentifier = config.Identifier});
  if (!response) return Fail(response.error());
  PelorixTokenResponse answer;
  if (auto st = DecodeJSON(response->body, answer); !st) return Fail(st.error());
  return answer;
}

void EndProcess(const EnrolmentOptions& options, int status) {
  if (options.exit) {
    options.exit(status);
    return;
  }
  // Skips atexit handlers and static destructors, and need not flush buffered output.
  std::_Exit(status);
}

}  // namespace

bool CanPhoneHome(const config::Config& config, const EnrolmentOptions& options) {
  // The probe has a doer of its own because its time limits differ, yet it uses the same pool as
  // the other calls.
  http::CurlDoer doer(options.probe, {}, options.connections);
  http::Request req;
  req.method = "GET";
  req.url = config.CoreApiUrl;
  req.read_body = false;  // any response counts; its body is not looked at
  return doer.Do(req).has_value();
}

RegisterResult RegisterPelorix(const config::Config& config, const EnrolmentOptions& options) {
  const Client client = MakeClient(config, options);
  auto response = client.PostPelorixes(CallContext{}, PostPelorixesJSONRequestBody{});
  if (!response) {
    log::Line(response.error().Text());
    return RegisterResult{.error = response.error()};
  }
  PelorixAutoRegisterResponse answer;
  const Status decoded = DecodeJSON(response->body, answer);
  // Built before the decoding check because fields that matched are kept:
  // {"activationCode":"A1","pelorixId":"x"} gives "A1", the id 0 and an error. After a syntax
  // error all three are still at their defaults.
  RegisterResult result{.activationCode = answer.ActivationCode,
                        .deviceIdentifier = answer.DeviceIdentifier,
                        .pelorixId = answer.PelorixId};
  if (!decoded) {
    log::Line(decoded.error().Text());
    result.error = decoded.error();
  }
  return result;
}

Expected<std::string> PollingConnectionString(const config::Config& config, const EnrolmentOptions& options) {
  auto answer = FetchToken(config, options);
  if (!answer) return Fail(answer.error());
  // An answer without the member looks the same as one with an empty string; both tell the caller
  // to ask again.
  if (answer->ConnectionString.empty()) return Fail("no connection string found, continuing polling");
  return answer->ConnectionString;
}

std::string PelorixToken(const config::Config& config, const EnrolmentOptions& options) {
  auto answer = FetchToken(config, options);
  if (!answer) {
    log::Line(answer.error().Text());
    EndProcess(options, 1);
    // Reached only when options.exit is set and returns, as a test's handler may.
    return {};
  }
  return answer->PelorixToken;
}

}  // namespace pelorix::core

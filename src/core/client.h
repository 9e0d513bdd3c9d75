#pragma once

// The core service's HTTP client: a Client bound to a base URL, the three
// operations with their request builders, and the bearer-token editor.
//
// The client stops at the HTTP response: any status, 4xx and 5xx included,
// is a response, never an error; only transport failures are. Decoding the
// body (records.h) is the caller's step.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/records.h"
#include "platform/http/http.h"

namespace pelorix::core {

using http::HttpRequestDoer;

// Time limits of the three operations with the default doer: 10 seconds to
// connect (name lookup, TCP and TLS hand-shake), 30 seconds for the whole call
// including the response body.
inline constexpr http::Limits kCallLimits{std::chrono::seconds(10), std::chrono::seconds(30)};

// The call context: an optional stop signal; when stop is requested the call
// is abandoned with the error `... "context canceled"`. The empty context is
// never cancelled.
struct CallContext {
  const StopSignal* cancel = nullptr;
};

// May change a request (typically its header) before it is sent.
using RequestEditorFn = std::function<Status(const CallContext& ctx, http::Request& req)>;

class Client;
using ClientOption = std::function<Status(Client& client)>;

class Client {
 public:
  std::string Server;                           // base URL, ending in "/"
  std::shared_ptr<HttpRequestDoer> Doer;        // what sends the requests
  std::vector<RequestEditorFn> RequestEditors;  // applied to every request, in order

  // POST "/pelorixes": auto-registration.
  Expected<http::Response> PostPelorixes(const CallContext& ctx, const PostPelorixesJSONRequestBody& body,
                                         const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // POST "/pelorixes/<id>": token and connection string.
  Expected<http::Response> PostPelorixesToken(const CallContext& ctx, PelorixId pelorixId,
                                              const PostPelorixesTokenJSONRequestBody& body,
                                              const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // POST "/pelorixes/<id>/peripherals": registers a peripheral (needs the bearer token).
  Expected<http::Response> PostPelorixesPeripherals(const CallContext& ctx, PelorixId pelorixId,
                                                    const PostPelorixesPeripheralsJSONRequestBody& body,
                                                    const std::vector<RequestEditorFn>& reqEditors = {}) const;

  // Runs RequestEditors, then `additionalEditors`; the first error stops the run and is returned.
  Status applyEditors(const CallContext& ctx, http::Request& req,
                      const std::vector<RequestEditorFn>& additionalEditors) const;

 private:
  Expected<http::Response> Send(const CallContext& ctx, Expected<http::Request> req,
                                const std::vector<RequestEditorFn>& reqEditors) const;
};

// Builds a client for `server`: applies `opts` in order (the first error is
// returned), appends "/" to the server when it lacks one, and uses a CurlDoer
// with kCallLimits when no option set a doer.
Expected<Client> NewClient(std::string server, const std::vector<ClientOption>& opts = {});

// Sets the doer.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
// Appends `fn` to the client's RequestEditors.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Sets the header "Authorization: Bearer <token>", replacing any value. Never fails.
RequestEditorFn BearerTokenEditor(std::string token);

// Request builders. The operation path, made relative ("./pelorixes..."), is
// resolved against `server` (RFC 3986): scheme and authority are kept, the
// path up to its last "/" is followed by the operation path, query and
// fragment are dropped. The body gets the header "Content-Type: <contentType>".
Expected<http::Request> NewPostPelorixesRequest(std::string_view server, const PostPelorixesJSONRequestBody& body);
Expected<http::Request> NewPostPelorixesRequestWithBody(std::string_view server, std::string_view contentType,
                                                        std::string body);
Expected<http::Request> NewPostPelorixesTokenRequest(std::string_view server, PelorixId pelorixId,
                                                     const PostPelorixesTokenJSONRequestBody& body);
Expected<http::Request> NewPostPelorixesTokenRequestWithBody(std::string_view server, PelorixId pelorixId,
                                                             std::string_view contentType, std::string body);
Expected<http::Request> NewPostPelorixesPeripheralsRequest(std::string_view server, PelorixId pelorixId,
                                                           const PostPelorixesPeripheralsJSONRequestBody& body);
Expected<http::Request> NewPostPelorixesPeripheralsRequestWithBody(std::string_view server, PelorixId pelorixId,
                                                                   std::string_view contentType, std::string body);

}  // namespace pelorix::core

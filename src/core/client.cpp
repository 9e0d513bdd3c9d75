/*
 * Turns the three core operations into HTTP POST requests and sends them. An operation encodes its
 * record as JSON, a builder resolves the operation path against the base URL, and Send runs the
 * editors over the request before handing it to Doer. Errors travel as values: a URL that does not
 * parse or an editor that refuses ends the call before anything is sent. NewClient prepares the
 * Server and Doer that the operations rely on, with options and editors being plain function
 * objects run in order.
 */
#include "core/client.h"

#include <fmt/format.h>

#include "platform/http/url.h"

namespace pelorix::core {
namespace {

constexpr std::string_view kJSON = "application/json";

Expected<http::Request> BuildPost(std::string_view server, const std::string& operation_path,
                                  std::string_view contentType, std::string body) {
  auto base = http::Url::Parse(server);
  // With the base path "/api/", "/pelorixes/7/peripherals" leads to
  // "/api/pelorixes/7/peripherals"; without the dot, a path starting with "/" would replace
  // "/api/" altogether.
  if (!base) return Fail(base.error());
  // The operation path begins with "/": "." in front makes it relative to the base.
  const http::Url target = base->ResolvePath("." + operation_path);
  http::Request req;
  req.method = "POST";
  req.url = target.String();
  req.body = std::move(body);
  req.header.Set("Content-Type", std::string(contentType));
  return req;
}

}  // namespace

Expected<http::Request> NewPostPelorixesRequestWithBody(std::string_view server, std::string_view contentType,
                                                        std::string body) {
  return BuildPost(server, "/pelorixes", contentType, std::move(body));
}

Expected<http::Request> NewPostPelorixesTokenRequestWithBody(std::string_view server, PelorixId pelorixId,
                                                             std::string_view contentType, std::string body) {
  // The decimal text of the id is already a valid path segment (digits and "-").
  return BuildPost(server, fmt::format("/pelorixes/{}", pelorixId), contentType, std::move(body));
}

Expected<http::Request> NewPostPelorixesPeripheralsRequestWithBody(std::string_view server, PelorixId pelorixId,
                                                                   std::string_view contentType, std::string body) {
  return BuildPost(server, fmt::format("/pelorixes/{}/peripherals", pelorixId), contentType, std::move(body));
}

Expected<http::Request> NewPostPelorixesRequest(std::string_view server, const PostPelorixesJSONRequestBody& body) {
  return NewPostPelorixesRequestWithBody(server, kJSON, EncodeJSON(body));
}

Expected<http::Request> NewPostPelorixesTokenRequest(std::string_view server, PelorixId pelorixId,
                                                     const PostPelorixesTokenJSONRequestBody& body) {
  return NewPostPelorixesTokenRequestWithBody(server, pelorixId, kJSON, EncodeJSON(body));
}

Expected<http::Request> NewPostPelorixesPeripheralsRequest(std::string_view server, PelorixId pelorixId,
                                                           const PostPelorixesPeripheralsJSONRequestBody& body) {
  return NewPostPelorixesPeripheralsRequestWithBody(server, pelorixId, kJSON, EncodeJSON(body));
}

Status Client::applyEditors(const CallContext& ctx, http::Request& req,
                            const std::vector<RequestEditorFn>& additionalEditors) const {
  for (const auto& editor : RequestEditors) {
    if (auto st = editor(ctx, req); !st) return st;
  }
  // These run last, so an editor given for one call can replace a header that a client-wide editor
  // has set.
  for (const auto& editor : additionalEditors) {
    if (auto st = editor(ctx, req); !st) return st;
  }
  return {};
}

Expected<http::Response> Client::Send(const CallContext& ctx, Expected<http::Request> req,
                                      const std::vector<RequestEditorFn>& reqEditors) const {
  // Taking the builder's result unopened lets each operation pass it straight in; a failed build
  // ends here, before any editor runs.
  if (!req) return Fail(req.error());
  // Only the pointer is stored, so the signal must stay alive until Do returns.
  req->cancel = ctx.cancel;
  if (auto st = applyEditors(ctx, *req, reqEditors); !st) return Fail(st.error());
  return Doer->Do(*req);
}

Expected<http::Response> Client::PostPelorixes(const CallContext& ctx, const PostPelorixesJSONRequestBody& body,
                                               const std::vector<RequestEditorFn>& reqEditors) const {
  return Send(ctx, NewPostPelorixesRequest(Server, body), reqEditors);
}

Expected<http::Response> Client::PostPelorixesToken(const CallContext& ctx, PelorixId pelorixId,
                                                    const PostPelorixesTokenJSONRequestBody& body,
                                                    const std::vector<RequestEditorFn>& reqEditors) const {
  return Send(ctx, NewPostPelorixesTokenRequest(Server, pelorixId, body), reqEditors);
}

Expected<http::Response> Client::PostPelorixesPeripherals(const CallContext& ctx, PelorixId pelorixId,
                                                          const PostPelorixesPeripheralsJSONRequestBody& body,
                                                          const std::vector<RequestEditorFn>& reqEditors) const {
  return Send(ctx, NewPostPelorixesPeripheralsRequest(Server, pelorixId, body), reqEditors);
}

Expected<Client> NewClient(std::string server, const std::vector<ClientOption>& opts) {
  // The server text is not parsed here; a malformed URL shows up as an error of the first request
  // built from it.
  Client client;
  client.Server = std::move(server);
  for (const auto& opt : opts) {
    if (auto st = opt(client); !st) return Fail(st.error());
  }
  // Checked after the options, so a Server set by one of them is covered too. Without the final
  // "/", resolving would drop the last path segment: "/api" would lead to "/pelorixes" instead of
  // "/api/pelorixes".
  if (!client.Server.ends_with('/')) client.Server.push_back('/');
  if (!client.Doer) client.Doer = std::make_shared<http::CurlDoer>(kCallLimits);
  return client;
}

// The option copies the pointer on each use, so clients built with the same option share one doer.
// A null doer leaves Doer empty, and NewClient then falls back to its default.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& client) -> Status {
    client.Doer = doer;
    return {};
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& client) -> Status {
    client.RequestEditors.push_back(fn);
    return {};
  };
}

// The token is fixed when the editor is made, so a new token needs a new editor. An empty token
// still sets the header, with nothing after "Bearer ".
RequestEditorFn BearerTokenEditor(std::string token) {
  return [token = std::move(token)](const CallContext&, http::Request& req) -> Status {
    req.header.Set("Authorization", "Bearer " + token);
    return {};
  };
}

}  // namespace pelorix::core

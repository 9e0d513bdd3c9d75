#pragma once

// A small HTTP client interface and its libcurl adapter.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pelorix::http {

// Header fields in the order they were added. Names compare without regard
// to letter case.
class Header {
 public:
  // Replaces every value of `name` with `value`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`.
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;  // sent with its length as Content-Length (for methods other than GET)
  // When set and stop is requested, the call is abandoned with the error "context canceled".
  const StopSignal* cancel = nullptr;
  // False: the call ends as soon as the response's header has arrived; the
  // body is not read (the response then has an empty body).
  bool read_body = true;
};

// A response as received: any status is a response, 4xx and 5xx included.
struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// Sends a request and returns the response, or the transport error (no
// connection, broken connection, TLS failure, time limit, too many redirects,
// cancellation). Errors read `<Method> "<url without userinfo>": <cause>`.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Expected<Response> Do(const Request& request) = 0;
};

// Time limits of one call; zero means none.
struct Limits {
  std::chrono::milliseconds connect{0};  // name lookup, TCP connection and TLS hand-shake
  std::chrono::milliseconds total{0};    // the whole call, reading the response body included
  bool operator==(const Limits&) const = default;
};

// The largest response body taken in. A peer could otherwise make the agent
// hold an answer of any size in memory; the core service's answers are a few
// hundred bytes.
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;

// Keeps one libcurl handle per destination (scheme, host, port and trusted
// certificates), so that calls to one service reuse its kept-alive
// connection, its TLS session and its name lookup: an agent probing the core
// service every few seconds would otherwise open a new TCP connection, and a
// new TLS hand-shake, every time. A handle serves one call at a time; a call
// that finds it busy (another thread is using it) uses a handle of its own
// for that once rather than wait behind the other call.
class ConnectionPool {
 public:
  // Handles kept at most; calls to further destinations get a handle of their own.
  static constexpr std::size_t kMaxDestinations = 8;

  ConnectionPool();
  // Closes the kept connections.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Slot;
  // The slot of `destination`, made on first use; null past kMaxDestinations.
  std::shared_ptr<Slot> SlotFor(const std::string& destination) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
};

// HttpRequestDoer on libcurl. http and https only; https peers are verified
// (certificate chain against the system's trusted certificates, and host
// name). Follows up to 10 redirects to http/https URLs, the way common HTTP
// clients do, except from https to http (the call then fails: what was meant
// to travel encrypted would go in clear text). A body larger than
// kMaxResponseBody fails the call; proxies named by the environment are used. Safe for concurrent
// calls from several threads: every call has its own transfer.
//
// Without a pool every call opens its own connection. With one, calls reuse
// the destination's kept-alive connection. A GET or HEAD whose reused
// connection fails before any answer (reset, closed, write error, or no
// answer within half the total limit: a connection dropped silently on the
// way) is sent once more on a fresh connection, within the same total limit.
// Other methods are not repeated (the first may have been carried out); the
// library itself still repeats any request on a reused connection found dead
// before anything was answered. A call with read_body false reads and drops
// a body of up to kMaxDrainedBody bytes that comes within a quarter second,
// so that its connection stays usable.
class CurlDoer final : public HttpRequestDoer {
 public:
  static constexpr std::size_t kMaxDrainedBody = std::size_t{64} << 10;

  // `ca_file`: a PEM bundle that replaces the system's trusted certificates (tests).
  explicit CurlDoer(Limits limits = {}, std::string ca_file = {}, std::shared_ptr<ConnectionPool> pool = nullptr);
  Expected<Response> Do(const Request& request) override;
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::string ca_file_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace pelorix::http

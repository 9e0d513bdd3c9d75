#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/quote.h"
#include "platform/http/http.h"
#include "platform/http/url.h"

namespace pelorix::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
           const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           return lx == ly;
         });
}

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// "Post", "Get": the method as the first word of an error.
std::string Operation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string ErrnoText(long err) {
  char buf[256];
  std::string text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string LimitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const auto hex = std::string(s.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Removes every secret of the request (URL password, credentials of
// authorization headers) from a text taken from the library.
std::string Scrub(std::string text, const Url& url, const Header& header) {
  std::vector<std::string> secrets;
  if (url.has_userinfo) {
    secrets.push_back(url.userinfo);
    if (const auto colon = url.userinfo.find(':'); colon != std::string::npos) {
      const auto password = url.userinfo.substr(colon + 1);
      secrets.push_back(password);
      secrets.push_back(PercentDecode(password));
    }
  }
  for (const auto& [name, value] : header.Fields()) {
    if (EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") || EqualFold(name, "Cookie")) {
      secrets.push_back(value);
      if (const auto space = value.find(' '); space != std::string::npos) secrets.push_back(value.substr(space + 1));
    }
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool header_done = false;  // the header of the response being received is complete
  bool answered = false;     // a status line arrived
  bool stopped_after_header = false;
  bool too_large = false;  // the body passed kMaxResponseBody
  // read_body false on a kept handle: the body is read and dropped, so that
  // the connection can serve the next call; `final_header` marks the answer.
  bool drain = false;
  bool final_header = false;
  std::size_t drained = 0;
  TimePoint drain_deadline = TimePoint::max();
  bool kept = false;        // a handle of a pool: its connection may come from an earlier call
  bool new_socket = false;  // this attempt opened a connection of its own
  // A reused connection that has not answered by then is given up (`gave_up`).
  TimePoint silent_deadline = TimePoint::max();
  bool gave_up = false;
};

std::string SizeText(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

bool IsFollowedRedirect(int status, const Header& header) {
  return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && header.Has("Location");
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx answer).
    t->answered = true;
    t->response = Response{};
    t->header_done = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->response.status = status;
    }
    return n;
  }
  if (line.empty()) {
    t->header_done = true;
    const int status = t->response.status;
    const bool final = status >= 200 && !IsFollowedRedirect(status, t->response.header);
    if (final && !t->request->read_body) {
      if (t->drain) {
        t->final_header = true;
        return n;
      }
      t->stopped_after_header = true;
      return 0;  // ends the transfer; the caller does not want the body
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.header.Add(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->request->read_body) {
    if (t->drain && n <= CurlDoer::kMaxDrainedBody - t->drained) {
      t->drained += n;
      return n;
    }
    t->stopped_after_header = true;
    return 0;
  }
  // A larger announced length is refused up front (CURLOPT_MAXFILESIZE_LARGE);
  // this catches a body sent without one, or longer than announced.
  if (n > kMaxResponseBody - t->response.body.size()) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->request->cancel != nullptr && t->request->cancel->StopRequested() ? 1 : 0;
}

// Called for every socket the library creates: the attempt did not (only) reuse a connection.
int OnSocket(void* user, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(user)->new_socket = true;
  return CURL_SOCKOPT_OK;
}

// Hosts reached without a proxy: those of no_proxy/NO_PROXY, and always the
// loopback addresses (a local service is never sent through a proxy).
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::optional<std::string> Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

// What one attempt of a call needs besides its handle and limits.
struct Call {
  const Request& request;
  const Url& url;
  const std::string& target;
  curl_slist* header;
  const std::string& ca_file;
  const std::string& no_proxy;
};

// How long a header-only call waits for the body it drops.
constexpr std::chrono::milliseconds kDrainTime{250};

// Runs the transfer of `h` on `multi`, which holds the connections, and gives
// up a reused connection that is still silent at the transfer's
// silent_deadline (the library has no limit for that alone).
CURLcode RunOn(CURLM* multi, CURL* h, Transfer& t) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    int wait_ms = 1000;
    if (t.final_header) {
      // The answer is in; a body that is slow to come is not worth waiting
      // for: the connection is given up instead.
      const auto now = SystemClock().Now();
      if (t.drain_deadline == TimePoint::max()) t.drain_deadline = now + kDrainTime;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.drain_deadline - now);
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms));
    }
    if (t.silent_deadline != TimePoint::max() && !t.answered && !t.new_socket) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.silent_deadline - SystemClock().Now());
      if (left.count() <= 0) {
        t.gave_up = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms));
    }
    // Wakes early for the library's own timers and for any socket activity.
    if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) break;
  }
  // Removing a transfer that has not ended closes its connection.
  curl_multi_remove_handle(multi, h);
  return result;
}

// Sets every option of the call on `h` (a kept handle is first reset: its
// connections, TLS sessions and name lookups stay) and runs it.
// `multi`: where a kept handle's connections live; null for a handle of one call.
CURLcode Perform(CURL* h, CURLM* multi, const Call& c, const Limits& limits, bool fresh, Transfer& transfer,
                 char* errbuf) {
  const Request& request = c.request;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, c.target.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never from https down to http: a redirect must not take the request out of TLS.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, c.url.scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, c.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_file.c_str());
  if (limits.connect.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.header);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  return multi != nullptr ? RunOn(multi, h, transfer) : curl_easy_perform(h);
}

bool Answered(CURLcode code, const Transfer& t) {
  // A header-only call has its answer once the final header is complete,
  // whatever then happens to the body it drops.
  return code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_after_header) || t.final_header;
}

// The failure of a connection that was reused and gave no answer: it may have
// been closed or dropped while idle, which says nothing about the service.
bool ReusedConnectionFailed(CURLcode code, const Transfer& t) {
  if (t.new_socket || t.answered) return false;
  return t.gave_up || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

// The error of a failed attempt, in the words of the call's error texts;
// `limits` are those the texts name.
std::string Cause(CURL* h, CURLcode code, const Transfer& t, const char* errbuf, const Url& url, const Limits& limits) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  char* primary_ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &primary_ip);
  long primary_port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &primary_port);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_off_t tls_time = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_time);

  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  std::string peer = JoinHostPort(url.Hostname(), port);
  if (primary_ip != nullptr && *primary_ip != '\0') {
    peer = JoinHostPort(primary_ip, std::to_string(primary_port));
  } else if (const std::string_view text = errbuf; text.starts_with("Failed to connect to ")) {
    // "Failed to connect to HOST port N after ...": the peer actually tried (a proxy, say).
    const auto host_end = text.find(" port ", 21);
    const auto port_end = host_end == std::string_view::npos ? host_end : text.find(' ', host_end + 6);
    if (port_end != std::string_view::npos) {
      peer = JoinHostPort(text.substr(21, host_end - 21), text.substr(host_end + 6, port_end - host_end - 6));
    }
  }
  const std::string library_text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));

  std::string cause;
  if (t.too_large) code = CURLE_FILESIZE_EXCEEDED;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      cause = os_errno != 0 ? fmt::format("dial tcp {}: connect: {}", peer, ErrnoText(os_errno)) : library_text;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = fmt::format("dial tcp: lookup {}: no such host", url.Hostname());
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // A reused connection has no connect time of its own; it was connected all along.
      const bool reused = t.kept && !t.new_socket && primary_ip != nullptr && *primary_ip != '\0';
      const bool connecting = connect_time == 0 && !reused;
      const auto limit = connecting && limits.connect.count() > 0 ? limits.connect : limits.total;
      if (connecting) {
        cause = fmt::format("dial tcp {}: i/o timeout (limit {})", peer, LimitText(limit));
      } else if (url.scheme == "https" && tls_time == 0 && !reused) {
        cause = fmt::format("TLS handshake timeout (limit {})", LimitText(limit));
      } else if (!t.header_done) {
        cause = fmt::format("timeout awaiting response headers (limit {})", LimitText(limits.total));
      } else {
        cause = fmt::format("timeout reading response body (limit {})", LimitText(limits.total));
      }
      break;
    }
    case CURLE_ABORTED_BY_CALLBACK:
      cause = t.gave_up ? fmt::format("timeout awaiting response headers (limit {})", LimitText(limits.total))
                        : "context canceled";
      break;
    case CURLE_GOT_NOTHING:
      cause = "EOF";
      break;
    case CURLE_PARTIAL_FILE:
      cause = "unexpected EOF";
      break;
    case CURLE_RECV_ERROR:
      cause = os_errno != 0 ? fmt::format("read tcp {}: read: {}", peer, ErrnoText(os_errno)) : library_text;
      break;
    case CURLE_SEND_ERROR:
      cause = os_errno != 0 ? fmt::format("write tcp {}: write: {}", peer, ErrnoText(os_errno)) : library_text;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      cause = "stopped after 10 redirects";
      break;
    case CURLE_FILESIZE_EXCEEDED:
      cause = fmt::format("response body too large (limit {})", SizeText(kMaxResponseBody));
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL's scheme was checked above; only a followed Location gets here.
      cause = url.scheme == "https" ? "refused redirect from https to a URL that is not https" : library_text;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      cause = "tls: " + library_text;
      break;
    default:
      cause = library_text;
      break;
  }
  return cause;
}

}  // namespace

struct ConnectionPool::Slot {
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    MutexLock lock(mu);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Mutex mu;
  CURL* handle GUARDED_BY(mu) = nullptr;
  CURLM* multi GUARDED_BY(mu) = nullptr;  // holds the kept connections and name lookups
};

ConnectionPool::ConnectionPool() = default;
ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool::Slot> ConnectionPool::SlotFor(const std::string& destination) {
  MutexLock lock(mu_);
  if (const auto it = slots_.find(destination); it != slots_.end()) return it->second;
  if (slots_.size() >= kMaxDestinations) return nullptr;
  auto slot = std::make_shared<Slot>();
  slots_.emplace(destination, slot);
  return slot;
}

CurlDoer::CurlDoer(Limits limits, std::string ca_file, std::shared_ptr<ConnectionPool> pool)
    : limits_(limits), ca_file_(std::move(ca_file)), pool_(std::move(pool)) {}

Expected<Response> CurlDoer::Do(const Request& request) {
  auto parsed = Url::Parse(request.url);
  if (!parsed) return Fail(parsed.error());
  const Url& url = *parsed;
  const std::string op = Operation(request.method);
  const auto fail = [&](std::string_view cause) {
    return Fail(fmt::format("{} {}: {}", op, Quote(url.Redacted()), cause));
  };

  if (url.scheme != "http" && url.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", Quote(url.scheme)));
  }
  if (url.Hostname().empty()) return fail("http: no Host in request URL");
  for (const auto& [name, value] : request.header.Fields()) {
    if (!ValidHeaderName(name)) return fail(fmt::format("invalid header field name {}", Quote(name)));
    if (!ValidHeaderValue(value)) return fail(fmt::format("invalid header field value for {}", Quote(name)));
  }
  if (GlobalInit() != CURLE_OK) return fail("the HTTP library could not be initialised");

  curl_slist* raw_list = nullptr;
  bool list_ok = true;
  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(raw_list, line.c_str());
    if (grown == nullptr)
      list_ok = false;
    else
      raw_list = grown;
  };
  for (const auto& [name, value] : request.header.Fields()) {
    // "Name;" is how an empty value is sent.
    append(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  append("Expect:");  // the body goes out at once, no "100 Continue" round trip
  const bool has_body = request.method != "GET" && request.method != "HEAD";
  if (has_body && !request.header.Has("Content-Type")) append("Content-Type:");
  const std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  if (!list_ok) return fail("the HTTP library could not build the request header");

  const std::string target = url.String();
  const std::string no_proxy = NoProxyList();
  const Call call{request, url, target, raw_list, ca_file_, no_proxy};

  // `multi` (a kept handle's, null for a handle of this call alone) holds the
  // connections, which may have been idle since an earlier call.
  const auto run = [&](CURL* h, CURLM* multi) -> Expected<Response> {
    const bool kept = multi != nullptr;
    const bool may_repeat = kept && (request.method == "GET" || request.method == "HEAD") && limits_.total.count() > 0;
    const TimePoint start = SystemClock().Now();
    Transfer first;
    first.request = &request;
    first.kept = kept;
    first.drain = kept && !request.read_body;
    // Half the limit: a silent kept connection must leave a fresh one the time to answer.
    if (may_repeat) first.silent_deadline = start + limits_.total / 2;
    char errbuf[CURL_ERROR_SIZE] = {};
    const CURLcode code = Perform(h, multi, call, limits_, /*fresh=*/false, first, errbuf);
    if (Answered(code, first)) return std::move(first.response);
    const bool cancelled = request.cancel != nullptr && request.cancel->StopRequested();
    const auto remaining =
        limits_.total - std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Now() - start);
    if (!may_repeat || cancelled || !ReusedConnectionFailed(code, first) || remaining.count() <= 0) {
      return fail(Scrub(Cause(h, code, first, errbuf, url, limits_), url, request.header));
    }
    Transfer second;
    second.request = &request;
    second.kept = kept;
    second.drain = first.drain;
    const Limits rest{.connect = limits_.connect.count() > 0 ? std::min(limits_.connect, remaining) : limits_.connect,
                      .total = remaining};
    char errbuf2[CURL_ERROR_SIZE] = {};
    const CURLcode again = Perform(h, multi, call, rest, /*fresh=*/true, second, errbuf2);
    if (Answered(again, second)) return std::move(second.response);
    return fail(Scrub(Cause(h, again, second, errbuf2, url, limits_), url, request.header));
  };

  if (pool_ != nullptr) {
    std::string port = url.Port();
    if (port.empty()) port = url.scheme == "https" ? "443" : "80";
    const auto slot =
        pool_->SlotFor(fmt::format("{}://{} {}", url.scheme, JoinHostPort(url.Hostname(), port), ca_file_));
    if (slot != nullptr && slot->mu.TryLock()) {
      if (slot->handle == nullptr) slot->handle = curl_easy_init();
      if (slot->multi == nullptr) slot->multi = curl_multi_init();
      Expected<Response> result = slot->handle != nullptr && slot->multi != nullptr
                                      ? run(slot->handle, slot->multi)
                                      : fail("the HTTP library could not start a transfer");
      slot->mu.Unlock();
      return result;
    }
  }
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return fail("the HTTP library could not start a transfer");
  return run(handle.get(), nullptr);
}

}  // namespace pelorix::http

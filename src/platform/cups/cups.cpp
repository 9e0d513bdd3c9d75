/*
 * Speaks IPP to the print scheduler over one HTTP connection that Open makes and the Connection
 * owns until it is destroyed. Queue, Submit, Job and Cancel build a request, send it on that
 * connection and copy what they need out of the response before it is freed. A failure passes
 * through RequestError, which words it from the scheduler's answer if there is one and from the
 * connection's error otherwise. Submit yields the job id that Job and Cancel take afterwards.
 */
#include "platform/cups/cups.h"

#include <cups/cups.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pelorix::platform::cups {

struct Connection::Impl {
  http_t* http = nullptr;
  // Kept for the wording of error texts; the limit that takes effect is the one Open sets on
  // `http`.
  std::chrono::milliseconds timeout{0};
  bool answered = false;
  ~Impl() {
    // `http` is still null when Open could not connect and drops the half-built Impl.
    if (http != nullptr) httpClose(http);
  }
};

namespace {

// Why a request got no usable answer. The library's last error is read only
// when an answer came: after a time-out or a broken connection it may still
// hold the text of an earlier call that succeeded ("Success").
Error RequestError(std::string_view what, http_t* http, std::chrono::milliseconds timeout, ipp_t* response) {
  // An answer's own status-message is preferred, since it is more specific; the general text of
  // the status code stands in when that message is missing or empty.
  if (response != nullptr) {
    const ipp_status_t status = ippGetStatusCode(response);
    if (ipp_attribute_t* m = ippFindAttribute(response, "status-message", IPP_TAG_TEXT)) {
      if (const char* text = ippGetString(m, 0, nullptr); text != nullptr && *text != '\0') {
        return Error(fmt::format("{}: {}", what, text));
      }
    }
    return Error(fmt::format("{}: {}", what, ippErrorString(status)));
  }
  const int err = http != nullptr ? httpError(http) : 0;
  // No recorded error (0) is worded as a time-out too, as are EAGAIN and EWOULDBLOCK, which a
  // socket reports when a bounded wait runs out.
  if (err == 0 || err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK) {
    return Error(fmt::format("{}: no answer from the print scheduler within {} ms", what, timeout.count()));
  }
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// The successful statuses 0 to 2 pass, including those that report ignored or conflicting
// attributes. Client errors such as not-found (0x0406) and server errors lie above them.
bool Failed(ipp_t* response) { return response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING; }

std::string PrinterUri(const std::string& queue) {
  std::array<char, HTTP_MAX_URI> uri{};
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr, "localhost",
                   ippPort(), "/printers/%s", queue.c_str());
  return uri.data();
}

std::string JobUri(int job) {
  std::array<char, HTTP_MAX_URI> uri{};
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr, "localhost",
                   ippPort(), "/jobs/%d", job);
  return uri.data();
}

// Copies the values, so the result outlives the response. An attribute that is missing, or present
// with another type than keyword, gives an empty list.
std::vector<std::string> Keywords(ipp_t* response, const char* name) {
  std::vector<std::string> out;
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_KEYWORD);
  const int n = attr != nullptr ? ippGetCount(attr) : 0;
  for (int i = 0; i < n; ++i) {
    const char* s = ippGetString(attr, i, nullptr);
    if (s != nullptr) out.emplace_back(s);
  }
  return out;
}

// The response of a request, owned; an error when there is none or its status
// is an error.
struct Response {
  ipp_t* ipp = nullptr;
  explicit Response(ipp_t* r) : ipp(r) {}
  // Not copyable: two owners would free the same response twice.
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() { ippDelete(ipp); }
};

// Asks the scheduler for `attributes` of the printer or job that `uri` names
// (as its `uri_attribute`); null when no answer came.
template <std::size_t N>
ipp_t* Query(http_t* http, ipp_op_t op, const char* uri_attribute, const std::string& uri,
             const char* const (&attributes)[N]) {
  // ippNewRequest puts in the charset and language, and IPP wants the target URI straight after
  // them, so the URI is added before the other attributes.
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uri_attribute, nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(N), nullptr,
                attributes);
  // cupsDoRequest frees the request whatever the outcome, so only the response needs an owner;
  // callers wrap it in Response at once.
  return cupsDoRequest(http, request, "/");
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it. A moved-from Connection
// has a null impl_, which the request methods dereference, so it may only be assigned to or
// destroyed.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Expected<Connection> Connection::Open(const Server& server, std::chrono::milliseconds timeout) {
  const std::string host = server.host.empty() ? std::string(cupsServer()) : server.host;
  const int port = server.port > 0 ? server.port : ippPort();
  // The library takes an int; a longer timeout is cut to INT_MAX ms (about 24 days) instead of
  // wrapping to a negative number.
  const int msec = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  int cancel = 0;
  impl->http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1, msec, &cancel);
  if (impl->http == nullptr) {
    // Read before any formatting, which could overwrite errno.
    const int err = errno;
    return Fail(fmt::format("connect to the print scheduler at {}:{}: {}", host, port,
                            err == 0 || err == ETIMEDOUT ? fmt::format("no answer within {} ms", timeout.count())
                                                         : std::string(std::strerror(err))));
  }
  // Without a callback a request that meets the timeout fails instead of waiting on.
  httpSetTimeout(impl->http, static_cast<double>(timeout.count()) / 1000.0, nullptr, nullptr);
  return Connection(std::move(impl));
}

Expected<QueueStatus> Connection::Queue(const std::string& queue) {
  static const char* const kAttributes[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs",
                                            "printer-state-message"};
  const Response response(
      Query(impl_->http, IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", PrinterUri(queue), kAttributes));
  // Stored before the status is judged, so a refusal such as an unknown queue still counts as
  // answered.
  impl_->answered = response.ipp != nullptr;
  if (Failed(response.ipp))
    return Fail(RequestError(fmt::format("print queue {}", queue), impl_->http, impl_->timeout, response.ipp));
  // An attribute the scheduler leaves out keeps its default here: idle, not accepting, no reasons,
  // empty message.
  QueueStatus status;
  if (ipp_attribute_t* a = ippFindAttribute(response.ipp, "printer-state", IPP_TAG_ENUM)) {
    // The enum uses IPP's numbers, so 5 becomes kStopped; a number outside 3 to 5 is kept without
    // a name.
    status.state = static_cast<PrinterState>(ippGetInteger(a, 0));
  }
  status.reasons = Keywords(response.ipp, "printer-state-reasons");
  if (ipp_attribute_t* a = ippFindAttribute(response.ipp, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
    status.accepting = ippGetBoolean(a, 0) != 0;
  }
  if (ipp_attribute_t* a = ippFindAttribute(response.ipp, "printer-state-message", IPP_TAG_TEXT)) {
    if (const char* s = ippGetString(a, 0, nullptr)) status.message = s;
  }
  return status;
}

// Works in steps: create the job, open its document, write the data, finish. A failure ends the
// sequence with `error` set, and nothing here cancels a job already created; the caller has its id
// for that.
Connection::Submitted Connection::Submit(const std::string& queue, std::string_view data, const std::string& title) {
  Submitted out;
  // Create-Job is sent here rather than through cupsCreateJob: that looks the
  // queue up first and, for a client allowed to see the device URI (root),
  // addresses the job to the device instead of the queue.
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  {
    const Response response(cupsDoRequest(impl_->http, request, "/"));
    ipp_attribute_t* id = !Failed(response.ipp) ? ippFindAttribute(response.ipp, "job-id", IPP_TAG_INTEGER) : nullptr;
    if (id == nullptr) {
      out.error =
          RequestError(fmt::format("create a job on print queue {}", queue), impl_->http, impl_->timeout, response.ipp);
      return out;
    }
    // Stored before any data is sent, so that the id reaches the caller even when a later step
    // fails.
    out.job = ippGetInteger(id, 0);
  }
  // The final 1 marks this as the job's last document, and CONTINUE means the scheduler is ready
  // for data. There is no response object at this point, hence the null passed to RequestError.
  if (cupsStartDocument(impl_->http, queue.c_str(), out.job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    out.error = RequestError(fmt::format("send job {} to print queue {}", out.job, queue), impl_->http, impl_->timeout,
                             nullptr);
    return out;
  }
  // Written in pieces: the library takes a size_t, the connection's sends are bounded.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  // For 150000 bytes the pieces are 65536, 65536 and 18928. Empty data skips the loop and the
  // document is finished without content.
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    const std::size_t n = std::min(kPiece, data.size() - off);
    if (cupsWriteRequestData(impl_->http, data.data() + off, n) != HTTP_STATUS_CONTINUE) {
      // The error is worded before the document is finished, because that call uses the same
      // connection and could change its last error.
      out.error = RequestError(fmt::format("send job {} to print queue {}", out.job, queue), impl_->http,
                               impl_->timeout, nullptr);
      (void)cupsFinishDocument(impl_->http, queue.c_str());
      return out;
    }
  }
  // The answer's status is the library's only report of it; the connection's
  // own error tells a time-out from a refusal.
  if (const ipp_status_t finished = cupsFinishDocument(impl_->http, queue.c_str());
      finished > IPP_STATUS_OK_CONFLICTING) {
    const std::string what = fmt::format("send job {} to print queue {}", out.job, queue);
    // A connection error or the internal-error status is worded from the connection, as for a
    // missing response; any other status is named by its IPP text.
    out.error = httpError(impl_->http) != 0 || finished == IPP_STATUS_ERROR_INTERNAL
                    ? RequestError(what, impl_->http, impl_->timeout, nullptr)
                    : Error(fmt::format("{}: {}", what, ippErrorString(finished)));
  }
  return out;
}

Expected<JobStatus> Connection::Job(int job) {
  static const char* const kAttributes[] = {"job-state", "job-state-reasons"};
  const Response response(Query(impl_->http, IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", JobUri(job), kAttributes));
  impl_->answered = response.ipp != nullptr;
  if (Failed(response.ipp))
    return Fail(RequestError(fmt::format("print job {}", job), impl_->http, impl_->timeout, response.ipp));
  JobStatus status;
  ipp_attribute_t* a = ippFindAttribute(response.ipp, "job-state", IPP_TAG_ENUM);
  // Unlike Queue, a missing state is an error here: the default kPending would pass for a real
  // answer and could keep a caller waiting.
  if (a == nullptr) return Fail(fmt::format("print job {}: no job-state in the answer", job));
  status.state = static_cast<JobState>(ippGetInteger(a, 0));
  status.reasons = Keywords(response.ipp, "job-state-reasons");
  return status;
}

// Success means that the scheduler accepted the cancel; the job's resulting state has to be asked
// for with Job.
Status Connection::Cancel(int job) {
  ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, JobUri(job).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  const Response response(cupsDoRequest(impl_->http, request, "/jobs/"));
  impl_->answered = response.ipp != nullptr;
  if (Failed(response.ipp))
    return Fail(RequestError(fmt::format("cancel print job {}", job), impl_->http, impl_->timeout, response.ipp));
  return {};
}

// False on a new connection. After a failed Queue, Job or Cancel it tells a refusal, which leaves
// the connection usable, from silence, which does not.
bool Connection::Answered() const { return impl_->answered; }

std::string_view JobStateName(JobState s) {
  switch (s) {
    case JobState::kPending:
      return "pending";
    case JobState::kHeld:
      return "held";
    case JobState::kProcessing:
      return "processing";
    case JobState::kStopped:
      return "stopped";
    case JobState::kCanceled:
      return "canceled";
    case JobState::kAborted:
      return "aborted";
    case JobState::kCompleted:
      return "completed";
  }
  // Reached for a number outside the enum, which Job's cast lets through: a state of 12 gives
  // "unknown". With no default case above, the compiler can warn when a new enumerator is not
  // handled.
  return "unknown";
}

}  // namespace pelorix::platform::cups

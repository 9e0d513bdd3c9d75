#include "agent/status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <system_error>

#include "peripheral/peripheral.h"

namespace pelorix::agent {

std::string EnrolmentStep(const config::Config& config, bool hasBrokerConnection) {
  if (config.Identifier.empty()) return "unregistered";
  if (config.ConnectionString.empty()) return config.ActivationCode.empty() ? "registered" : "awaiting-activation";
  if (config.Token.empty()) return "activated";
  return hasBrokerConnection ? "connected" : "enrolled";
}

std::string WithoutUserinfo(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    // The authority ends at the path, query or fragment, or where the text
    // around the URL goes on.
    std::size_t end = text.find_first_of("/?#\"' \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t userinfo = text.substr(start, end - start).rfind('@');
    out.append(text.substr(at, start - at));
    at = userinfo == std::string_view::npos ? start : start + userinfo + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string UrlPassword(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(authority.substr(colon + 1, at - colon - 1));
}

std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Past each replacement: a secret found inside "***" would never end.
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string SetupRefusal(const std::filesystem::path& dir, const std::string& cupsQueue) {
  // A missing directory (no printer ever refused, or no setup at all) is no refusal.
  std::error_code ec;
  std::vector<std::string> notes;
  const std::string prefix = cupsQueue + "@";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) notes.push_back(std::move(name));
  }
  std::sort(notes.begin(), notes.end());
  for (const std::string& name : notes) {
    std::ifstream in(dir / name);
    std::string line;
    // The setup writes two short lines; a longer one is not its.
    constexpr std::size_t kLongest = 4096;
    while (std::getline(in, line) && line.size() <= kLongest) {
      if (line.starts_with("reason=") && line.size() > 7) return line.substr(7);
    }
  }
  return {};
}

std::string StatusJson(const StatusSnapshot& s) {
  using nlohmann::json;
  json broker = nullptr;
  if (s.broker) {
    broker = {{"up", s.broker->up},
              {"up_since", UtcTime(s.broker->upSince)},
              {"repairs", s.broker->repairs},
              {"request_record_failing",
               s.broker->recordFailing ? json(WithoutUserinfo(*s.broker->recordFailing)) : json(nullptr)}};
  }
  json peripherals = json::array();
  for (const PeripheralStatus& p : s.peripherals) {
    json one = {{"vendor_id", p.vendorId},
                {"product_id", p.productId},
                {"name", p.name},
                {"kind", p.kind},
                {"listed", p.listed},
                {"admitted", p.admitted},
                {"registered", p.registered},
                {"served", p.served.empty() ? json(nullptr) : json(p.served)}};
    if (!p.cupsQueue.empty()) {
      json printer = {{"queue", p.cupsQueue}};
      if (!p.printerStateError.empty()) {
        printer["error"] = WithoutUserinfo(p.printerStateError);
      } else if (!p.printerState.empty()) {
        printer["state"] = p.printerState;
        printer["state_reasons"] = p.printerStateReasons;
      }
      printer["printable"] = p.setupRefusal.empty();
      if (!p.setupRefusal.empty()) printer["not_printable"] = p.setupRefusal;
      one["cups"] = std::move(printer);
    }
    one["last_job"] = p.lastJob.empty() ? json(nullptr) : json{{"outcome", p.lastJob}, {"at", UtcTime(p.lastJobAt)}};
    peripherals.push_back(std::move(one));
  }
  json failures = json::array();
  for (const std::string& line : s.failures) failures.push_back(WithoutUserinfo(line));
  const json reply = {{"version", s.version},
                      {"uptime", s.uptime.count()},
                      {"enrolment", s.enrolment},
                      {"core_reachable", s.coreReachable ? json(*s.coreReachable) : json(nullptr)},
                      {"broker", std::move(broker)},
                      {"queues", s.queues},
                      {"peripherals", std::move(peripherals)},
                      {"recent_failures", std::move(failures)}};
  // Log lines are outside data: invalid UTF-8 is replaced, not thrown on.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

void PeripheralBoard::BeginListing() {
  MutexLock lock(mu_);
  for (auto& [ids, p] : byIds_) p.listed = false;
}

void PeripheralBoard::Seen(const std::string& vendorId, const std::string& productId, const std::string& name,
                           const std::string& kind, bool listed, bool admitted) {
  MutexLock lock(mu_);
  PeripheralStatus& p = byIds_[vendorId + productId];
  p.vendorId = vendorId;
  p.productId = productId;
  if (!name.empty()) p.name = name;
  if (!kind.empty()) p.kind = kind;
  p.listed = p.listed || listed;
  p.admitted = admitted;
  if (p.kind == peripheral::kReceiptPrinter) p.cupsQueue = vendorId + "-" + productId;
}

std::vector<std::string> PeripheralBoard::PrintQueues() const {
  MutexLock lock(mu_);
  std::vector<std::string> queues;
  for (const auto& [ids, p] : byIds_) {
    if (!p.cupsQueue.empty()) queues.push_back(p.cupsQueue);
  }
  return queues;
}

void PeripheralBoard::PrinterState(const std::string& cupsQueue, const Expected<platform::cups::QueueStatus>& state) {
  MutexLock lock(mu_);
  for (auto& [ids, p] : byIds_) {
    if (p.cupsQueue != cupsQueue) continue;
    if (!state) {
      p.printerState.clear();
      p.printerStateReasons.clear();
      p.printerStateError = state.error().Text();
      continue;
    }
    p.printerStateError.clear();
    switch (state->state) {
      case platform::cups::PrinterState::kIdle:
        p.printerState = "idle";
        break;
      case platform::cups::PrinterState::kProcessing:
        p.printerState = "processing";
        break;
      case platform::cups::PrinterState::kStopped:
        p.printerState = "stopped";
        break;
    }
    p.printerStateReasons = state->reasons;
  }
}

void PeripheralBoard::SetupRefusal(const std::string& cupsQueue, const std::string& reason) {
  MutexLock lock(mu_);
  for (auto& [ids, p] : byIds_) {
    if (p.cupsQueue == cupsQueue) p.setupRefusal = reason;
  }
}

void PeripheralBoard::JobDone(const std::string& vendorId, const std::string& productId, const std::string& reply,
                              std::chrono::system_clock::time_point at) {
  MutexLock lock(mu_);
  PeripheralStatus& p = byIds_[vendorId + productId];
  p.vendorId = vendorId;
  p.productId = productId;
  p.lastJob = reply == "OK" ? "OK" : "ERROR";
  p.lastJobAt = at;
}

std::vector<PeripheralStatus> PeripheralBoard::Peripherals() const {
  MutexLock lock(mu_);
  std::vector<PeripheralStatus> all;
  all.reserve(byIds_.size());
  for (const auto& [ids, p] : byIds_) all.push_back(p);
  return all;
}

}  // namespace pelorix::agent

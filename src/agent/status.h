#pragma once

// The box's answer to "status" on its main queue: one JSON object built from
// snapshots of the agent's state, never from a call to the outside made while
// the request waits. What it holds: the version, the uptime, the enrolment step
// reached, the broker link, the queues served, every peripheral seen with its
// print queue's state as read on the last pass and its last job, and the last
// failure lines of the log. Never the token, a password, or a connection string.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "platform/cups/cups.h"

namespace pelorix::agent {

// The broker link as the connection reports it.
struct LinkStatus {
  bool up = false;  // the client connection held now is open
  std::chrono::system_clock::time_point upSince;
  std::uint64_t repairs = 0;
  // Why the request record cannot record starts (requests with a side
  // effect are answered "ERROR" meanwhile); empty while it can.
  std::optional<std::string> recordFailing;
};

// One peripheral as the status reply shows it.
struct PeripheralStatus {
  std::string vendorId;
  std::string productId;
  std::string name;
  std::string kind;       // TypeIndicator: "receipt_printer", "cash_drawer", or empty
  bool listed = false;    // in the USB listing of the last pass
  bool admitted = false;  // the allow-list admits it
  bool registered = false;
  std::string served;     // its queue while a server runs for it; empty otherwise
  std::string cupsQueue;  // receipt printers: the spooler queue
  // The spooler queue's state as read on the last pass ("idle", "processing",
  // "stopped"), with its reasons; or why it could not be read.
  std::string printerState;
  std::vector<std::string> printerStateReasons;
  std::string printerStateError;
  // Why the printer plugged in has no print queue of its own, as the printer
  // setup noted it (another unit of the model holds the queue); empty when
  // nothing is noted.
  std::string setupRefusal;
  std::string lastJob;  // "OK", "ERROR", or empty before the first job
  std::chrono::system_clock::time_point lastJobAt;
};

struct StatusSnapshot {
  std::string version;
  std::chrono::seconds uptime{0};
  std::string enrolment;
  // The last reachability probe of the core service; empty before the first.
  std::optional<bool> coreReachable;
  std::optional<LinkStatus> broker;  // empty: no broker connection yet
  std::vector<std::string> queues;
  std::vector<PeripheralStatus> peripherals;
  std::vector<std::string> failures;
};

// The enrolment step reached, from the configuration and whether a broker
// connection exists: "unregistered" (no box identifier), "registered" (an
// identifier without activation code), "awaiting-activation" (an activation
// code, no connection string yet), "activated" (a connection string, no
// token), "enrolled" (a token, no broker connection), "connected".
std::string EnrolmentStep(const config::Config& config, bool hasBrokerConnection);

// `text` with the user information of every URL in it removed
// ("amqp://user:secret@host/" becomes "amqp://host/").
std::string WithoutUserinfo(std::string_view text);

// The password in the user information of `url`; empty when there is none.
std::string UrlPassword(std::string_view url);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets);

// "YYYY-MM-DDThh:mm:ssZ".
std::string UtcTime(std::chrono::system_clock::time_point t);

// Where the printer setup (pelorix-printer-setup@.service) notes a printer
// that it refused a print queue: one file per printer interface, named
// "<print queue>@<interface>", holding a line "reason=<text>"; removed when
// that printer is unplugged.
inline constexpr char kPrinterSetupDir[] = "/run/pelorix-printers";

// The reason noted in `dir` for a printer of the print queue `cupsQueue`
// (the first such note by name); empty when there is none or it cannot be read.
std::string SetupRefusal(const std::filesystem::path& dir, const std::string& cupsQueue);

// The reply: one JSON object, on one line.
std::string StatusJson(const StatusSnapshot& s);

// The per-peripheral state the agent keeps between passes for the status
// reply; its lock is a leaf (nothing is called while it is held).
class PeripheralBoard {
 public:
  // A pass's USB listing starts: nothing is listed until Seen says so.
  void BeginListing();
  // The peripheral was seen (by the listing when `listed`, else by a hot-plug
  // event or the configuration).
  void Seen(const std::string& vendorId, const std::string& productId, const std::string& name, const std::string& kind,
            bool listed, bool admitted);
  // The spooler queues of the receipt printers seen.
  std::vector<std::string> PrintQueues() const;
  // The state of a spooler queue read on this pass, or why it could not be read.
  void PrinterState(const std::string& cupsQueue, const Expected<platform::cups::QueueStatus>& state);
  // What the printer setup noted for the spooler queue on this pass (empty: nothing).
  void SetupRefusal(const std::string& cupsQueue, const std::string& reason);
  // The reply of a print job of the printer with these ids.
  void JobDone(const std::string& vendorId, const std::string& productId, const std::string& reply,
               std::chrono::system_clock::time_point at);
  // Every peripheral seen, in id order.
  std::vector<PeripheralStatus> Peripherals() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, PeripheralStatus> byIds_ GUARDED_BY(mu_);  // "<vid><pid>"
};

}  // namespace pelorix::agent

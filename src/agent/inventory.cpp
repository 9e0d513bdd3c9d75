// The USB inventory, the serving of configured peripherals, and the path that
// registers and serves one peripheral (shared with the hot-plug task).

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent.h"
#include "agent/listing.h"
#include "base/log.h"
#include "base/quote.h"
#include "peripheral/dispatch.h"
#include "peripheral/platform.h"
#include "peripheral/registration.h"
#include "platform/cups/cups.h"

namespace pelorix::agent {
namespace {

// How long the per-pass read of the print queues' states may wait for the
// scheduler (connect, and each request).
constexpr std::chrono::milliseconds kPrinterStateTimeout{2000};

// The whole content of `path`, or nothing when it cannot be read.
std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::shared_ptr<peripheral::Peripheral> Agent::createPeripheral(std::int64_t pelorixId, std::string vendorId,
                                                                std::string productId) {
  auto p = std::make_shared<peripheral::Peripheral>();
  p->PelorixId = pelorixId;
  p->VendorId = std::move(vendorId);
  p->ProductId = std::move(productId);
  return p;
}

std::vector<std::shared_ptr<peripheral::Peripheral>> Agent::listUSBDevices(const config::Config& config) {
  const peripheral::Platform platform = peripheral::CurrentPlatform();
  std::vector<std::shared_ptr<peripheral::Peripheral>> devices;
  // Only what the listing tool writes on standard output is used.
  const platform::ProcessOptions listing_options = platform.ChildOptions(platform.listing_limit, true);
  auto listing = platform.run({"lsusb"}, listing_options);
  if (!listing || !listing->Success()) return devices;
  for (auto& [vendor, product] : SplitListing(ReduceListing(listing->out))) {
    // A line the reduction left as it was may hold anything; only
    // hexadecimal ids ever reach a command line.
    if (!peripheral::ParseUSBId(vendor) || !peripheral::ParseUSBId(product)) continue;
    auto p = createPeripheral(config.PelorixId, vendor, product);
    // The product string of the device descriptor; empty when the tool
    // cannot be run or prints none.
    auto verbose = platform.run({"lsusb", "-v", "-d", fmt::format("{}:{}", vendor, product)}, listing_options);
    if (verbose && !verbose->timed_out) p->Name = ProductName(verbose->out);
    devices.push_back(std::move(p));
  }
  return devices;
}

bool Agent::isAllowedPeripheral(const peripheral::Peripheral& p) const {
  const std::optional<std::string> list = ReadWhole(options_.dir / kAllowListFile);
  if (!list) return true;
  return list->find(p.GetVidPid()) != std::string::npos;
}

void Agent::recordPeripheral(const peripheral::Peripheral& p) {
  MutexLock lock(state.mu);
  // Another task may have recorded it since this one looked.
  if (p.IsRegistered(state.config)) return;
  // A failed rewrite has been logged; the reload then reads the file back
  // unchanged and a later pass registers the device again.
  if (!writeConfig(peripheral::AddPeripheralToConfig(p, state.config))) loadEnvConfig();
}

void Agent::takeInventory() {
  const auto listed = listUSBDevices(configCopy());
  board_->BeginListing();
  for (const auto& p : listed) {
    if (!isAllowedPeripheral(*p)) {
      board_->Seen(p->VendorId, p->ProductId, p->Name, "", true, false);
      continue;
    }
    if (p->IsHID()) {
      (void)p->SetDeviceHID();
    } else {
      p->SetDeviceLP();
    }
    board_->Seen(p->VendorId, p->ProductId, p->Name, p->TypeIndicator, true, true);
    const config::Config copy = configCopy();
    if (p->IsRegistered(copy) || copy.Token.empty()) continue;
    // A failure is not logged: a later pass tries again.
    if (peripheral::RegisterDevice(*p, copy).error) continue;
    recordPeripheral(*p);
  }
  refreshPrinterStates();
}

void Agent::refreshPrinterStates() {
  // Jobs answered as failed while the scheduler did not answer are cancelled
  // once it does.
  if (auto spooler = peripheral::CurrentPlatform().spooler) spooler->RetryCancels();
  const std::vector<std::string> queues = board_->PrintQueues();
  if (queues.empty()) return;
  for (const std::string& queue : queues) board_->SetupRefusal(queue, SetupRefusal(options_.printerSetupDir, queue));
  // The scheduler the spooler prints through (CUPS_SERVER or the local one).
  auto conn = platform::cups::Connection::Open(platform::cups::Server{}, kPrinterStateTimeout);
  for (const std::string& queue : queues) {
    if (!conn) {
      board_->PrinterState(queue, Fail(conn.error()));
      continue;
    }
    board_->PrinterState(queue, conn->Queue(queue));
  }
}

void Agent::addRegisteredPeripherals() {
  const config::Config copy = configCopy();
  for (const std::string& entry : copy.Peripherals) {
    // An entry is the vendor id (characters 1 to 4) and the product id (5 to 8).
    const std::string vendor = entry.substr(0, 4);
    const std::string product = entry.size() > 4 ? entry.substr(4, 4) : std::string();
    if (entry.size() < 8 || !peripheral::ParseUSBId(vendor) || !peripheral::ParseUSBId(product)) {
      log::Printf("Skipping configured peripheral {}: not a USB vendor id and product id", Quote(entry));
      continue;
    }
    auto p = createPeripheral(copy.PelorixId, vendor, product);
    if (!isAllowedPeripheral(*p)) continue;
    if (p->IsHID()) {
      if (Status classified = p->SetDeviceHID(); !classified) {
        // The device went between the two lookups: the rest waits for the next pass.
        log::Line(classified.error().Text());
        return;
      }
    } else {
      p->SetDeviceLP();
    }
    board_->Seen(p->VendorId, p->ProductId, p->Name, p->TypeIndicator, false, true);
    if (!p->IsConnected()) continue;
    std::shared_ptr<ConnectionHandle> conn;
    {
      MutexLock lock(state.mu);
      conn = state.conn;
    }
    if (conn == nullptr || conn->IsConnectedToMessageQueue(p->GetQueue())) continue;
    registeredPeripheral(std::move(p));
  }
}

void Agent::registeredPeripheral(std::shared_ptr<const peripheral::Peripheral> p) {
  if (!isOnline()) return;
  config::Config copy;
  std::shared_ptr<ConnectionHandle> conn;
  {
    MutexLock lock(state.mu);
    copy = state.config;
    conn = state.conn;
  }
  if (copy.Identifier.empty() || copy.ConnectionString.empty() || conn == nullptr) return;
  board_->Seen(p->VendorId, p->ProductId, p->Name, p->TypeIndicator, false, isAllowedPeripheral(*p));
  if (!p->IsRegistered(copy)) {
    if (auto registered = peripheral::RegisterDevice(*p, copy); registered.error) {
      log::Line(registered.error->Text());
      return;
    }
    recordPeripheral(*p);
  }
  std::string queue = p->GetQueue();
  // The handler of the peripheral's kind; a printer's outcomes go on the board.
  ActionHandler handler = peripheral::ActionHandlerFor(*p);
  std::string refusal = handler.refusal();
  ActionHandler served(
      [handler, p = std::move(p), board = board_, clock = options_.clock](const std::string& request) {
        ActionResult result = handler(request);
        if (p->CanPrint) board->JobDone(p->VendorId, p->ProductId, result.reply, clock->WallNow());
        return result;
      },
      std::move(refusal));
  // Without the kind's side effects the server would take every request for
  // one without: never recorded, never judged too old.
  served.WithSideEffects([handler](const std::string& request) { return handler.SideEffectOf(request); });
  servers_.Start(std::move(conn), std::move(queue), std::move(served));
}

}  // namespace pelorix::agent

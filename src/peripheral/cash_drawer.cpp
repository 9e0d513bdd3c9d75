#include <array>

#include "base/log.h"
#include "peripheral/cash_drawer.h"
#include "peripheral/platform.h"

namespace pelorix::peripheral {
namespace {

constexpr std::uint8_t kOpenReport = 0x01;
constexpr std::uint8_t kClosed = 0x00;
constexpr std::uint8_t kOpen = 0x80;

// Looks the drawer up and opens it; logs and answers like both commands do.
Expected<std::unique_ptr<platform::hid::Device>> OpenDrawer(const Peripheral& p) {
  auto info = p.HIDInfo();
  if (!info) {
    log::Println("Finding HID error: ", info.error());
    return Fail(info.error());
  }
  auto dev = CurrentPlatform().hid->Open(info->path);
  if (!dev) {
    log::Println("Open error: ", dev.error());
    return Fail(dev.error());
  }
  return std::move(*dev);
}

}  // namespace

ActionResult CashDrawer::Open() const {
  auto dev = OpenDrawer(peripheral_);
  if (!dev) return {"", dev.error()};
  const std::array<std::uint8_t, 1> report{kOpenReport};
  auto n = (*dev)->Write(report);
  if (!n) {
    log::Println("Write failed:", n.error());
    return {"", n.error()};  // the device closes when `dev` goes
  }
  log::Printf("Written {} bytes\n", *n);
  return {"OK", std::nullopt};
}

ActionResult CashDrawer::ReadStatus() const {
  auto dev = OpenDrawer(peripheral_);
  if (!dev) return {"", dev.error()};
  std::array<std::uint8_t, 1> status{0x01};
  // The first report is read and superseded by the next one.
  (void)(*dev)->Read(status, kStatusReadWait);
  if (auto second = (*dev)->Read(status, kStatusReadWait); !second) {
    log::Println("Unable to read status: ", second.error());
  }
  dev->reset();
  switch (status[0]) {
    case kClosed:
      return {"closed", std::nullopt};
    case kOpen:
      return {"open", std::nullopt};
    default:
      return {"", Error("unknown status")};
  }
}

}  // namespace pelorix::peripheral

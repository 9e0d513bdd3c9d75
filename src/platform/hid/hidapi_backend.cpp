/*
 * Implements the HID interface on hidapi. The backend lists interfaces as plain copies and opens
 * one by path; the device it returns owns the hidapi handle and closes it on destruction.
 * Enumeration, open and close run under one process-wide lock, and the first two initialise the
 * library beforehand. Writes and reads take no lock, so a long read does not hold up other
 * devices.
 */
#include <hidapi.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "base/clock.h"
#include "base/mutex.h"
#include "platform/hid/hid.h"

namespace pelorix::platform::hid {
namespace {

// hidapi is not thread-safe: enumeration, open and close share one lock.
Mutex& HidLock() {
  // Created on first use and shared by all backends, so a device can lock it on closing without
  // knowing its backend.
  static Mutex mu;
  return mu;
}

// Called with HidLock held. A failed initialisation is not retried here;
// hidapi retries it inside every enumeration and open.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)hid_init(); });
}

// Polling step of a bounded read. hidapi's own timed wait runs on the wall
// clock, so a clock step could stretch it without limit; the bound is kept
// here on the monotonic clock instead.
constexpr std::chrono::milliseconds kReadPoll{5};

const StopSignal& NeverStopped() {
  static const StopSignal never;
  return never;
}

class HidapiDevice final : public Device {
 public:
  // Takes ownership of `dev`, which must not be null; Open checks that before constructing.
  explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
  ~HidapiDevice() override {
    MutexLock lock(HidLock());
    hid_close(dev_);
  }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  Expected<std::size_t> Write(std::span<const std::uint8_t> report) override {
    const int n = hid_write(dev_, report.data(), report.size());
    if (n < 0) return Fail(kUnknownFailure);
    return static_cast<std::size_t>(n);
  }

  Expected<std::size_t> Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    const Clock& clock = SystemClock();
    // Fixed once, so repeated polls cannot extend the wait.
    const TimePoint deadline = clock.Now() + wait;
    for (;;) {
      // A zero timeout takes a queued report or returns at once.
      const int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), 0);
      if (n < 0) return Fail(kUnknownFailure);
      if (n > 0) return static_cast<std::size_t>(n);
      const TimePoint now = clock.Now();
      // Tested after the poll, so a wait of zero still takes a report that is already queued, and
      // one last poll follows the final sleep.
      if (now >= deadline) return std::size_t{0};
      // The sleep is cut to the time left: a wait of 12 ms sleeps about 5, 5 and 2 ms.
      clock.SleepFor(std::min<Duration>(kReadPoll, deadline - now), NeverStopped());
    }
  }

 private:
  hid_device* dev_;
};

class HidapiBackend final : public Backend {
 public:
  std::vector<DeviceInfo> Enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::vector<DeviceInfo> out;
    MutexLock lock(HidLock());
    InitOnce();
    // Null when nothing matches or the enumeration fails; the loop then does not run and the
    // result is empty.
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
      DeviceInfo info;
      // Building a std::string from a null pointer is undefined, hence the fallback.
      info.path = d->path != nullptr ? d->path : "";
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.release_number = d->release_number;
      info.serial_number = WideToUtf8(d->serial_number);
      info.manufacturer = WideToUtf8(d->manufacturer_string);
      info.product = WideToUtf8(d->product_string);
      info.usage_page = d->usage_page;
      info.usage = d->usage;
      info.interface_number = d->interface_number;
      out.push_back(std::move(info));
    }
    // Frees the strings along with the nodes, so it must come after every field has been copied.
    hid_free_enumeration(list);
    return out;
  }

  Expected<std::unique_ptr<Device>> Open(const std::string& path) override {
    MutexLock lock(HidLock());
    InitOnce();
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) return Fail(kOpenFailed);
    return std::unique_ptr<Device>(std::make_unique<HidapiDevice>(dev));
  }
};

}  // namespace

std::shared_ptr<Backend> NewHidapiBackend() { return std::make_shared<HidapiBackend>(); }

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    static_assert(sizeof(wchar_t) == 4, "wide strings are expected to hold code points");
    // wchar_t may be signed; going through its unsigned type turns a negative value into a large
    // one, which the next check rejects.
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*p));
    // Drops what was converted so far as well: the result is the whole text or nothing.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes: U+00E9 becomes C3 A9, its top bits after the lead marker and its low six bits
      // in the second byte.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four bytes: U+1F600 becomes F0 9F 98 80. The range check above keeps the lead byte at F4
      // or below.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace pelorix::platform::hid

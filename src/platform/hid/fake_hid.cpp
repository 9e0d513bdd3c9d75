/*
 * Simulates a HID bus in memory: Attach adds a record with a script, Open hands out a device for
 * it, and that device's reads and writes consume the script and log what was done. The bus and its
 * devices share one State, so a device stays usable after the FakeHid is gone. Every access takes
 * the State's mutex and looks the record up by path again. The query methods return copies of the
 * log.
 */
#include "platform/hid/fake_hid.h"

#include <algorithm>

namespace pelorix::platform::hid {
namespace {

// Holds the path and not a pointer to the record, because a later Attach may reallocate the vector
// of records.
class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<FakeHid::State> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}
  ~FakeDevice() override {
    MutexLock lock(state_->mu);
    // Lets the path be opened again. A detached record is still found, so its count falls as well.
    if (auto* d = state_->Find(path_)) --d->open_handles;
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  Expected<std::size_t> Write(std::span<const std::uint8_t> report) override {
    MutexLock lock(state_->mu);
    auto* d = state_->Find(path_);
    if (d == nullptr || !d->present || d->behaviour.write_fails) return Fail(kUnknownFailure);
    // Reached by successful writes alone; the report is stored whole, with its leading report
    // number.
    d->writes.emplace_back(report.begin(), report.end());
    // A set write_count imitates a short write: 65 bytes with a count of 64 return 64, though all
    // 65 are logged.
    return d->behaviour.write_count.value_or(report.size());
  }

  Expected<std::size_t> Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    MutexLock lock(state_->mu);
    auto* d = state_->Find(path_);
    if (d == nullptr) return Fail(kUnknownFailure);
    // Logged before the outcome is known, so failing reads appear too. The wait is never actually
    // slept.
    d->read_waits.push_back(wait);
    if (d->reads.empty()) {
      if (!d->present) return Fail(kUnknownFailure);
      return std::size_t{0};
    }
    // Moved out first, since pop_front destroys the element.
    FakeHid::ReadStep step = std::move(d->reads.front());
    d->reads.pop_front();
    switch (step.kind) {
      case FakeHid::ReadStep::Kind::kReport: {
        // A 64-byte report read into 8 bytes returns 8; the other 56 are lost, as the step has
        // left the queue.
        const std::size_t n = std::min(buffer.size(), step.bytes.size());
        std::copy_n(step.bytes.begin(), n, buffer.begin());
        return n;
      }
      case FakeHid::ReadStep::Kind::kNothing:
        return std::size_t{0};
      case FakeHid::ReadStep::Kind::kFailure:
        break;
    }
    return Fail(kUnknownFailure);
  }

 private:
  std::shared_ptr<FakeHid::State> state_;
  std::string path_;
};

}  // namespace

// The pointer holds only while the lock is held and until the next Attach. If two records share a
// path, the first attached is found.
FakeHid::Attached* FakeHid::State::Find(const std::string& path) {
  for (auto& d : devices) {
    if (d.info.path == path) return &d;
  }
  return nullptr;
}

FakeHid::FakeHid() : state_(std::make_shared<State>()) {}

void FakeHid::Attach(DeviceInfo info, Behaviour behaviour) {
  MutexLock lock(state_->mu);
  Attached a;
  a.info = std::move(info);
  // Copied before `behaviour` is moved from on the next line. Reads consume this queue and leave
  // the script in `behaviour` as it was.
  a.reads.assign(behaviour.reads.begin(), behaviour.reads.end());
  a.behaviour = std::move(behaviour);
  state_->devices.push_back(std::move(a));
}

void FakeHid::Attach(DeviceInfo info) { Attach(std::move(info), Behaviour{}); }

void FakeHid::Detach(const std::string& path) {
  MutexLock lock(state_->mu);
  // The record stays, so its log can still be queried; an unknown path is ignored.
  if (auto* d = state_->Find(path)) d->present = false;
}

std::vector<DeviceInfo> FakeHid::Enumerate(std::uint16_t vendor_id, std::uint16_t product_id) {
  MutexLock lock(state_->mu);
  ++state_->enumerations;
  std::vector<DeviceInfo> out;
  for (const auto& d : state_->devices) {
    if (!d.present) continue;
    // An id of 0 matches everything: vendor 0x1234 with product 0 lists that vendor's present
    // interfaces.
    if (vendor_id != 0 && d.info.vendor_id != vendor_id) continue;
    if (product_id != 0 && d.info.product_id != product_id) continue;
    out.push_back(d.info);
  }
  return out;
}

Expected<std::unique_ptr<Device>> FakeHid::Open(const std::string& path) {
  MutexLock lock(state_->mu);
  auto* d = state_->Find(path);
  // Like a claimed USB interface, an open device cannot be opened twice.
  if (d == nullptr || !d->present || d->behaviour.open_fails || d->open_handles > 0) return Fail(kOpenFailed);
  // Counted past the checks, so refused opens do not show in Opens.
  ++d->opens;
  ++d->open_handles;
  return std::unique_ptr<Device>(std::make_unique<FakeDevice>(state_, path));
}

int FakeHid::Enumerations() const {
  MutexLock lock(state_->mu);
  return state_->enumerations;
}

int FakeHid::Opens(const std::string& path) const {
  MutexLock lock(state_->mu);
  auto* d = state_->Find(path);
  // An unknown path gives 0, the same as a known one that was not opened.
  return d != nullptr ? d->opens : 0;
}

int FakeHid::OpenHandles(const std::string& path) const {
  MutexLock lock(state_->mu);
  auto* d = state_->Find(path);
  return d != nullptr ? d->open_handles : 0;
}

std::vector<std::vector<std::uint8_t>> FakeHid::Writes(const std::string& path) const {
  MutexLock lock(state_->mu);
  auto* d = state_->Find(path);
  return d != nullptr ? d->writes : std::vector<std::vector<std::uint8_t>>{};
}

std::vector<std::chrono::milliseconds> FakeHid::ReadWaits(const std::string& path) const {
  MutexLock lock(state_->mu);
  auto* d = state_->Find(path);
  return d != nullptr ? d->read_waits : std::vector<std::chrono::milliseconds>{};
}

}  // namespace pelorix::platform::hid

#pragma once

// An in-memory HID bus for tests: attached interfaces with scripted behaviour,
// and a record of what was done to them.

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "platform/hid/hid.h"

namespace pelorix::platform::hid {

class FakeHid final : public Backend {
 public:
  // What one Read() on the device gets.
  struct ReadStep {
    enum class Kind { kReport, kNothing, kFailure };
    Kind kind = Kind::kNothing;
    std::vector<std::uint8_t> bytes;

    static ReadStep Report(std::vector<std::uint8_t> b) { return {Kind::kReport, std::move(b)}; }
    static ReadStep Nothing() { return {Kind::kNothing, {}}; }
    static ReadStep Failure() { return {Kind::kFailure, {}}; }
  };

  struct Behaviour {
    bool open_fails = false;
    bool write_fails = false;
    // Count a successful write reports; the report's size when unset.
    std::optional<std::size_t> write_count;
    // Read() results in order; once used up every read gets nothing.
    std::vector<ReadStep> reads;
  };

  FakeHid();

  // Adds an interface at the end of the enumeration order.
  void Attach(DeviceInfo info, Behaviour behaviour);
  void Attach(DeviceInfo info);
  // Unplugs it: enumerations no longer list it, opens fail, and handles still
  // open fail on every write and read.
  void Detach(const std::string& path);

  std::vector<DeviceInfo> Enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override;
  Expected<std::unique_ptr<Device>> Open(const std::string& path) override;

  // What happened so far.
  int Enumerations() const;
  int Opens(const std::string& path) const;        // successful opens
  int OpenHandles(const std::string& path) const;  // not closed yet
  std::vector<std::vector<std::uint8_t>> Writes(const std::string& path) const;
  std::vector<std::chrono::milliseconds> ReadWaits(const std::string& path) const;

  struct Attached {
    DeviceInfo info;
    Behaviour behaviour;
    bool present = true;
    int opens = 0;
    int open_handles = 0;
    std::deque<ReadStep> reads;
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::chrono::milliseconds> read_waits;
  };
  struct State {
    mutable Mutex mu;
    std::vector<Attached> devices GUARDED_BY(mu);
    int enumerations GUARDED_BY(mu) = 0;
    Attached* Find(const std::string& path) REQUIRES(mu);
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorix::platform::hid

// The agent's broker connection on the self-repairing broker wrappers.

#include <algorithm>
#include <chrono>

#include "agent/agent.h"
#include "base/mutex.h"
#include "broker/broker.h"
#include "peripheral/spooler.h"

namespace pelorix::agent {
namespace {

class BrokerServing final : public Serving {
 public:
  // Adapts the broker layer's serving to the agent's interface; shared ownership keeps it alive
  // for as long as the agent tracks it.
  explicit BrokerServing(std::shared_ptr<broker::Serving> serving) : serving_(std::move(serving)) {}
  bool Ended() const override { return serving_->Ended(); }
  void Wait() override { serving_->Wait(); }

 private:
  const std::shared_ptr<broker::Serving> serving_;
};

class BrokerConnection final : public ConnectionHandle {
 public:
  explicit BrokerConnection(std::shared_ptr<broker::Connection> conn) : conn_(std::move(conn)) {}
  void Close() override { (void)conn_->Close(); }
  bool IsConnectedToMessageQueue(const std::string& queue) override {
    return broker::IsConnectedToMessageQueue(*conn_, queue);
  }
  void Serve(const std::string& queue, ActionHandler action) override { conn_->Serve(queue, action); }
  std::shared_ptr<Serving> StartServing(const std::string& queue, const ActionHandler& action) override {
    // The result is never null, so Servers::Start does not fall back to a thread of its own for
    // this connection.
    return std::make_shared<BrokerServing>(conn_->StartServing(queue, action));
  }
  std::optional<LinkStatus> Link() override {
    const broker::Connection::Link link = conn_->CurrentLink();
    // `up` is asked of the client at this moment, while `upSince` and `repairs` come from the link
    // read just before, so the two can differ briefly around a break.
    LinkStatus status{.up = conn_->Client()->IsOpen(), .upSince = link.upSince, .repairs = link.repairs};
    if (const auto& record = conn_->options().record) {
      if (auto failing = record->Failing()) status.recordFailing = failing->Text();
    }
    return status;
  }

 private:
  const std::shared_ptr<broker::Connection> conn_;
};

}  // namespace

// `env` is used only during the call, not kept by the lambda afterwards. With a print timeout of
// 60 seconds, `in_progress_wait` becomes 90.
Expected<std::shared_ptr<ConnectionHandle>> DialBroker(const std::string& url, const config::Environment& env,
                                                       std::shared_ptr<broker::RequestRecord> record) {
  broker::Options options = broker::Options::FromSettings([&env](const std::string& key) { return env.Get(key); });
  options.record = std::move(record);
  // A print request still printing on a worker of an earlier link is waited
  // for as long as a print may take, and a little more for its reply.
  options.in_progress_wait = peripheral::PrintTimeout(env.Get(peripheral::kPrintTimeoutKey)) + std::chrono::seconds(30);
  auto conn = broker::Connection::Dial(url, options);
  if (!conn) return Fail(conn.error());
  return std::make_shared<BrokerConnection>(std::move(*conn));
}

Dialer BrokerDialer(const config::Environment* env, const std::filesystem::path& record_dir) {
  // Held through a shared pointer because the dialer is a copyable function: its copies then use
  // one record and one lock, rather than each opening the file.
  struct Kept {
    Mutex mu;
    std::shared_ptr<broker::RequestRecord> record GUARDED_BY(mu);
  };
  auto kept = std::make_shared<Kept>();
  // An empty directory must stay an empty path, the mark for "no record"; appending the file name
  // would give a relative path in the working directory.
  const std::filesystem::path file = record_dir.empty() ? record_dir : record_dir / broker::kRequestRecordFile;
  return [env, file, kept](const std::string& url) {
    std::shared_ptr<broker::RequestRecord> record;
    if (!file.empty()) {
      MutexLock lock(kept->mu);
      // Built on the first dial only. The lock makes sure that simultaneous first dials create a
      // single record.
      if (!kept->record) {
        // Entries stay (beyond the count limit) while a copy of their request
        // could still come young enough to act.
        const broker::MaxAges ages =
            broker::MaxAges::FromSettings([env](const std::string& key) { return env->Get(key); });
        // If either age is zero, the record's full maximum age applies; otherwise the larger of
        // the two. Ages of 120 and 30 seconds give 120, while 0 and 30 give
        // `kRequestRecordMaxAge`, not 30.
        const std::chrono::seconds young =
            ages.print.count() == 0 || ages.drawer_open.count() == 0
                ? std::chrono::duration_cast<std::chrono::seconds>(broker::kRequestRecordMaxAge)
                : std::max(ages.print, ages.drawer_open);
        kept->record = std::make_shared<broker::RequestRecord>(file, SystemClock(), broker::kRequestRecordMaxAge,
                                                               broker::kRequestRecordMaxEntries, young);
      }
      record = kept->record;
    }
    // The lock is released by now, so a slow dial does not hold up another. `env` is a raw pointer
    // and must outlive the dialer.
    return DialBroker(url, *env, std::move(record));
  };
}

}  // namespace pelorix::agent

// The agent's broker connection on the self-repairing broker wrappers.

#include "agent/agent.h"
#include "base/mutex.h"
#include "broker/broker.h"

namespace pelorix::agent {
namespace {

class BrokerServing final : public Serving {
 public:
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
    return std::make_shared<BrokerServing>(conn_->StartServing(queue, action));
  }
  std::optional<LinkStatus> Link() override {
    const broker::Connection::Link link = conn_->CurrentLink();
    return LinkStatus{.up = conn_->Client()->IsOpen(), .upSince = link.upSince, .repairs = link.repairs};
  }

 private:
  const std::shared_ptr<broker::Connection> conn_;
};

}  // namespace

Expected<std::shared_ptr<ConnectionHandle>> DialBroker(const std::string& url, const config::Environment& env,
                                                       std::shared_ptr<broker::RequestRecord> record) {
  broker::Options options = broker::Options::FromSettings([&env](const std::string& key) { return env.Get(key); });
  options.record = std::move(record);
  auto conn = broker::Connection::Dial(url, options);
  if (!conn) return Fail(conn.error());
  return std::make_shared<BrokerConnection>(std::move(*conn));
}

Dialer BrokerDialer(const config::Environment* env, const std::filesystem::path& record_dir) {
  struct Kept {
    Mutex mu;
    std::shared_ptr<broker::RequestRecord> record GUARDED_BY(mu);
  };
  auto kept = std::make_shared<Kept>();
  const std::filesystem::path file = record_dir.empty() ? record_dir : record_dir / broker::kRequestRecordFile;
  return [env, file, kept](const std::string& url) {
    std::shared_ptr<broker::RequestRecord> record;
    if (!file.empty()) {
      MutexLock lock(kept->mu);
      if (!kept->record) kept->record = std::make_shared<broker::RequestRecord>(file);
      record = kept->record;
    }
    return DialBroker(url, *env, std::move(record));
  };
}

}  // namespace pelorix::agent

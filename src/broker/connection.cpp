#include <cstdlib>

#include "base/log.h"
#include "broker/broker.h"

namespace pelorix::broker {

using platform::amqp::NotOpenError;
using std::chrono::steady_clock;

Options Options::FromSettings(const Lookup& lookup) {
  Options o;
  if (auto v = lookup("PELORIX_AMQP_DEFAULT_USER")) o.dial.default_user = *v;
  if (auto v = lookup("PELORIX_AMQP_DEFAULT_PASSWORD")) o.dial.default_password = *v;
  return o;
}

// ---------------------------------------------------------------------------
// Connection

Expected<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, const Options& options) {
  auto client = ClientConnection::Dial(url, options.dial);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<Connection> conn(new Connection(url, options, std::move(*client)));
  Connection* raw = conn.get();
  conn->supervisor_ = std::thread([raw] { raw->Supervise(); });
  return conn;
}

Connection::Connection(std::string url, Options options, std::shared_ptr<ClientConnection> client)
    : url_(std::move(url)), options_(std::move(options)), client_(std::move(client)) {
  MutexLock lock(mu_);
  up_since_ = (options_.dial.clock != nullptr ? *options_.dial.clock : SystemClock()).WallNow();
}

Connection::~Connection() {
  (void)Close();
  supervisor_.join();
}

std::shared_ptr<ClientConnection> Connection::Client() const {
  MutexLock lock(mu_);
  return client_;
}

std::uint64_t Connection::Generation() const {
  MutexLock lock(mu_);
  return generation_;
}

Connection::Link Connection::CurrentLink() const {
  MutexLock lock(mu_);
  return Link{up_since_, generation_ - 1};
}

bool Connection::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

Status Connection::Close() {
  std::shared_ptr<ClientConnection> client;
  bool was_closed;
  {
    MutexLock lock(mu_);
    was_closed = closed_;
    closed_ = true;
    client = client_;
  }
  cancel_.Cancel();
  cv_.notify_all();
  if (was_closed) return std::unexpected(NotOpenError());
  return client->Close();
}

bool Connection::PauseUntil(steady_clock::time_point until) {
  MutexLock lock(mu_);
  return !mu_.AwaitUntil(cv_, this, &Connection::ClosedLocked, until);
}

void Connection::Supervise() {
  const Clock& clock = options_.dial.clock != nullptr ? *options_.dial.clock : SystemClock();
  for (;;) {
    std::shared_ptr<ClientConnection> lost = Client();
    const platform::amqp::CloseReason reason = lost->WaitClosed();
    // A normal close is only ever made by Close(). A connection that failed
    // before anybody waited on it still reports its error here.
    if (!reason || IsClosed()) return;
    // One line for the loss and one for the repair, however many dials it takes.
    log::Printf("Broker connection lost: {}", lost->LossCause());
    const TimePoint lost_at = clock.Now();
    lost.reset();
    steady_clock::time_point next = steady_clock::now() + options_.pause;
    for (;;) {
      if (!PauseUntil(next)) return;
      auto fresh = ClientConnection::Dial(url_, options_.dial, &cancel_);
      if (fresh) {
        bool closed;
        {
          MutexLock lock(mu_);
          client_ = *fresh;
          ++generation_;
          up_since_ = clock.WallNow();
          closed = closed_;
        }
        cv_.notify_all();
        if (closed) {
          (void)(*fresh)->Close();
          return;
        }
        log::Printf("Broker connection back after {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - lost_at).count());
        break;
      }
      next = steady_clock::now() + options_.pause;
    }
  }
}

Expected<std::shared_ptr<Channel>> Connection::Channel() {
  auto client = Client()->OpenChannel();
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<broker::Channel> ch(new broker::Channel(shared_from_this(), std::move(*client)));
  broker::Channel* raw = ch.get();
  ch->supervisor_ = std::thread([raw] { raw->Supervise(); });
  return ch;
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ClientChannel> client)
    : conn_(std::move(conn)), client_(std::move(client)) {}

Channel::~Channel() {
  (void)Close();
  supervisor_.join();
  std::vector<std::thread> forwarders;
  {
    MutexLock lock(conn_->mu_);
    forwarders.swap(forwarders_);
  }
  for (std::thread& t : forwarders) t.join();
}

std::shared_ptr<ClientChannel> Channel::Client() const {
  MutexLock lock(conn_->mu_);
  return client_;
}

std::uint64_t Channel::Generation() const {
  MutexLock lock(conn_->mu_);
  return generation_;
}

bool Channel::IsClosed() const { return closed_.load() == 1; }

Status Channel::Close() {
  const int was = closed_.exchange(1);
  std::vector<std::shared_ptr<Deliveries>> streams;
  std::shared_ptr<ClientChannel> client;
  {
    MutexLock lock(conn_->mu_);
    streams = streams_;
    client = client_;
  }
  conn_->cv_.notify_all();
  for (auto& s : streams) s->Discard();
  if (was == 1) return std::unexpected(NotOpenError());
  return client->Close();
}

std::shared_ptr<ClientConnection> Channel::WaitConnection(steady_clock::time_point not_before) {
  MutexLock lock(conn_->mu_);
  if (conn_->mu_.AwaitUntil(conn_->cv_, this, &Channel::ConnectionWaitOver, not_before)) return nullptr;
  // Down: wait for the connection supervisor to put a new one in place.
  conn_->mu_.Await(conn_->cv_, this, &Channel::ConnectionUsable);
  if (ConnectionWaitOver()) return nullptr;
  return conn_->client_;
}

std::shared_ptr<ClientChannel> Channel::WaitChannel(steady_clock::time_point not_before) {
  MutexLock lock(conn_->mu_);
  if (conn_->mu_.AwaitUntil(conn_->cv_, this, &Channel::ChannelWaitOver, not_before)) return nullptr;
  // Down: wait for the channel supervisor to put a new one in place.
  conn_->mu_.Await(conn_->cv_, this, &Channel::ChannelUsable);
  if (ChannelWaitOver()) return nullptr;
  return client_;
}

void Channel::Supervise() {
  for (;;) {
    const platform::amqp::CloseReason reason = Client()->WaitClosed();
    if (!reason || IsClosed()) {
      (void)Close();
      return;
    }
    steady_clock::time_point next = steady_clock::now() + conn_->options_.pause;
    for (;;) {
      std::shared_ptr<ClientConnection> connection = WaitConnection(next);
      if (!connection) {
        (void)Close();
        return;
      }
      auto fresh = connection->OpenChannel();
      if (fresh) {
        std::optional<QosSetting> qos;
        bool confirm = false;
        {
          MutexLock lock(conn_->mu_);
          qos = qos_;
          confirm = confirm_;
        }
        // A reopened channel gets the prefetch limit of the one it replaces
        // before anything can subscribe on it.
        if (qos) {
          Status st =
              (*fresh)->Qos(static_cast<std::uint32_t>(qos->size), static_cast<std::uint16_t>(qos->count), qos->global);
          if (!st) {
            (void)(*fresh)->Close();
            fresh = std::unexpected(st.error());
          }
        }
        // Replies on it must be confirmed before their requests are acknowledged.
        if (Status st = fresh && confirm ? (*fresh)->ConfirmSelect() : Status(); !st) {
          (void)(*fresh)->Close();
          fresh = std::unexpected(st.error());
        }
      }
      if (fresh) {
        {
          MutexLock lock(conn_->mu_);
          client_ = *fresh;
          ++generation_;
        }
        conn_->cv_.notify_all();
        // The store above comes before this test, and Close() sets the flag
        // before it closes what the wrapper holds: one of the two closes it.
        if (IsClosed()) {
          (void)(*fresh)->Close();
          return;
        }
        break;
      }
      next = steady_clock::now() + conn_->options_.pause;
    }
  }
}

Expected<QueueInfo> Channel::QueueDeclare(const std::string& name, const QueueFlags& flags, const Table& args) {
  return Client()->QueueDeclare(name, flags, args);
}

Status Channel::Qos(int prefetchCount, int prefetchSize, bool global) {
  {
    MutexLock lock(conn_->mu_);
    qos_ = QosSetting{prefetchCount, prefetchSize, global};
  }
  return Client()->Qos(static_cast<std::uint32_t>(prefetchSize), static_cast<std::uint16_t>(prefetchCount), global);
}

Status Channel::ConfirmSelect() {
  {
    MutexLock lock(conn_->mu_);
    confirm_ = true;
  }
  return Client()->ConfirmSelect();
}

Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                        const Properties& properties, std::string body) {
  return Client()->Publish(exchange, key, mandatory, immediate, properties, std::move(body));
}

std::shared_ptr<Deliveries> Channel::Consume(const std::string& queue, const std::string& consumer, bool autoAck,
                                             bool exclusive, bool noLocal, bool noWait, const Table& args,
                                             std::uint64_t maxBody) {
  auto out = std::make_shared<Deliveries>();
  ConsumeArgs a{queue, consumer, {autoAck, exclusive, noLocal, noWait, maxBody}, args};
  MutexLock lock(conn_->mu_);
  streams_.push_back(out);
  forwarders_.emplace_back([this, a = std::move(a), out] { Forward(a, out); });
  return out;
}

void Channel::Forward(const ConsumeArgs& a, const std::shared_ptr<Deliveries>& out) {
  steady_clock::time_point next = steady_clock::now();
  for (;;) {
    std::shared_ptr<ClientChannel> ch = WaitChannel(next);
    if (!ch) break;
    auto sub = ch->Consume(a.queue, a.consumer, a.flags, a.args);
    if (!sub) {
      if (a.flags.exclusive && sub.error().Code() == 403) {
        // Somebody else consumes this queue exclusively: this stream ends.
        out->End(sub.error());
        return;
      }
      next = steady_clock::now() + conn_->options_.pause;
      continue;
    }
    out->Install(*sub);
    if (IsClosed()) (*sub)->Discard();
    (*sub)->WaitFinished();
    next = steady_clock::now() + conn_->options_.pause;
  }
  out->End(std::nullopt);
}

// ---------------------------------------------------------------------------
// Deliveries

std::optional<Delivery> Deliveries::Next() {
  for (;;) {
    std::shared_ptr<platform::amqp::Subscription> sub;
    {
      MutexLock lock(mu_);
      mu_.Await(cv_, this, &Deliveries::Ready);
      if (subs_.empty()) return std::nullopt;
      sub = subs_.front();
    }
    if (auto d = sub->Next()) return d;
    MutexLock lock(mu_);
    if (!subs_.empty() && subs_.front() == sub) subs_.pop_front();
  }
}

bool Deliveries::Subscribed() const {
  MutexLock lock(mu_);
  return latest_ != nullptr && latest_->Active();
}

std::optional<Error> Deliveries::EndReason() const {
  MutexLock lock(mu_);
  return reason_;
}

void Deliveries::Install(std::shared_ptr<platform::amqp::Subscription> sub) {
  {
    MutexLock lock(mu_);
    latest_ = sub;
    subs_.push_back(std::move(sub));
  }
  cv_.notify_all();
}

void Deliveries::End(std::optional<Error> reason) {
  {
    MutexLock lock(mu_);
    ended_ = true;
    reason_ = std::move(reason);
  }
  cv_.notify_all();
}

void Deliveries::Discard() {
  std::deque<std::shared_ptr<platform::amqp::Subscription>> subs;
  {
    MutexLock lock(mu_);
    subs = subs_;
  }
  for (auto& s : subs) s->Discard();
}

}  // namespace pelorix::broker

#include <cstdlib>
#include <random>

#include "base/log.h"
#include "broker/broker.h"

namespace pelorix::broker {

using platform::amqp::NotOpenError;
using std::chrono::steady_clock;

QueueType ParseQueueType(const std::optional<std::string>& setting) {
  if (setting == "classic") return QueueType::kClassic;
  if (setting == "quorum") return QueueType::kQuorum;
  return QueueType::kVhostDefault;
}

Options Options::FromSettings(const Lookup& lookup) {
  Options o;
  if (auto v = lookup("PELORIX_AMQP_DEFAULT_USER")) o.dial.default_user = *v;
  if (auto v = lookup("PELORIX_AMQP_DEFAULT_PASSWORD")) o.dial.default_password = *v;
  o.max_ages = MaxAges::FromSettings(lookup);
  o.queue_type = ParseQueueType(lookup(kQueueTypeKey));
  return o;
}

// ---------------------------------------------------------------------------
// Connection

std::vector<std::string> BrokerUrls(const std::string& connection_string) {
  const auto starts_uri = [&](std::size_t at) {
    const std::string_view rest = std::string_view(connection_string).substr(at);
    return rest.starts_with("amqp://") || rest.starts_with("amqps://");
  };
  const auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string> urls;
  std::string current;
  std::size_t i = 0;
  while (i < connection_string.size()) {
    if (separator(connection_string[i])) {
      std::size_t j = i;
      while (j < connection_string.size() && separator(connection_string[j])) ++j;
      // Separators end a URI only where the next one starts (or at the end).
      if (j == connection_string.size() || starts_uri(j)) {
        if (!current.empty()) urls.push_back(std::move(current));
        current.clear();
        i = j;
        continue;
      }
      current.append(connection_string, i, j - i);
      i = j;
      continue;
    }
    current.push_back(connection_string[i++]);
  }
  if (!current.empty()) urls.push_back(std::move(current));
  if (urls.empty()) urls.push_back(connection_string);
  return urls;
}

Expected<std::pair<std::shared_ptr<ClientConnection>, std::size_t>> Connection::DialFirst(
    const std::vector<std::string>& urls, std::size_t first, const Options& options,
    const platform::amqp::CancelToken* cancel) {
  std::optional<Error> last;
  for (std::size_t n = 0; n < urls.size(); ++n) {
    const std::size_t i = (first + n) % urls.size();
    auto client = ClientConnection::Dial(urls[i], options.dial, cancel);
    if (client) return std::make_pair(std::move(*client), i);
    last = client.error();
    if (cancel != nullptr && cancel->Cancelled()) break;
  }
  return std::unexpected(*last);
}

Expected<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, const Options& options) {
  auto dialed = DialFirst(BrokerUrls(url), 0, options, nullptr);
  if (!dialed) return std::unexpected(dialed.error());
  std::shared_ptr<Connection> conn(new Connection(url, options, dialed->first, dialed->second));
  conn->Watch(dialed->first);
  return conn;
}

Connection::Connection(std::string url, Options options, std::shared_ptr<ClientConnection> client,
                       std::size_t url_index)
    : url_(std::move(url)),
      urls_(BrokerUrls(url_)),
      url_index_(url_index),
      options_(std::move(options)),
      clock_(options_.dial.clock != nullptr ? *options_.dial.clock : SystemClock()),
      client_(std::move(client)),
      keeper_(std::make_shared<TimerThread>(clock_)),
      workers_(std::make_shared<Strands>(options_.worker_idle)) {
  MutexLock lock(mu_);
  up_since_ = clock_.WallNow();
}

Connection::~Connection() {
  (void)Close();
  // The workers first: a handler may still use a channel of this connection.
  workers_.reset();
  keeper_.reset();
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
  stop_.RequestStop();
  cancel_.Cancel();
  if (was_closed) return std::unexpected(NotOpenError());
  Status st = client->Close();
  // No repair from now on: the keeper ends here, after the task it runs (a
  // dial cut short by the cancel, or a request that failed with the close).
  // So nothing of this connection runs on once its owner has closed it.
  keeper_->Stop();
  // Every channel wrapper ends too, even while the link is down and no close
  // of a client object would tell them.
  for (auto& ch : LiveChannels()) (void)ch->Close();
  return st;
}

std::vector<std::shared_ptr<Channel>> Connection::LiveChannels() {
  std::vector<std::shared_ptr<broker::Channel>> live;
  MutexLock lock(mu_);
  std::erase_if(channels_, [](const std::weak_ptr<broker::Channel>& w) { return w.expired(); });
  for (const auto& w : channels_) {
    if (auto ch = w.lock()) live.push_back(std::move(ch));
  }
  return live;
}

// The listeners below run on the I/O thread. They never own a wrapper there,
// not even for a moment: dropping the last owner on that thread would close
// the connection from its own I/O thread. They only post to the keeper.
void Connection::Watch(const std::shared_ptr<ClientConnection>& client) {
  std::weak_ptr<Connection> self = weak_from_this();
  std::weak_ptr<ClientConnection> watched = client;
  std::weak_ptr<TimerThread> keeper = keeper_;
  client->OnClosed([keeper, self, watched] {
    if (auto k = keeper.lock()) {
      k->Post([self, watched] {
        auto conn = self.lock();
        auto c = watched.lock();
        if (conn && c) conn->OnLost(c);
      });
    }
  });
}

void Connection::OnLost(const std::shared_ptr<ClientConnection>& lost) {
  const platform::amqp::CloseReason reason = lost->WaitClosed();
  // A normal close is only ever made by Close(), which ends the channel
  // wrappers itself.
  if (!reason || IsClosed()) return;
  // One line for the loss and one for the repair, however many dials it takes.
  log::Printf("Broker connection lost: {}", lost->LossCause());
  lost_at_ = clock_.Now();
  RedialAfterPause();
}

void Connection::RedialAfterPause() {
  std::weak_ptr<Connection> self = weak_from_this();
  // Up to a fifth more than the pause (a second for 5 s), at random: the boxes
  // of a fleet that lost the same node do not all come back to the others in
  // the same second.
  thread_local std::minstd_rand jitter{std::random_device{}()};
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(options_.pause / 5).count();
  const auto spread = std::chrono::milliseconds(
      std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(most, 0))(jitter));
  keeper_->At(AfterPause() + spread, [self] {
    if (auto conn = self.lock()) conn->Redial();
  });
}

void Connection::Redial() {
  if (IsClosed()) return;
  // Round the brokers, starting after the one whose link was lost.
  auto dialed = DialFirst(urls_, (url_index_ + 1) % urls_.size(), options_, &cancel_);
  if (!dialed) {
    RedialAfterPause();
    return;
  }
  // The next round starts after this one, should it fail too.
  url_index_ = dialed->second;
  const std::shared_ptr<ClientConnection> fresh = std::move(dialed->first);
  bool closed;
  {
    MutexLock lock(mu_);
    client_ = fresh;
    ++generation_;
    up_since_ = clock_.WallNow();
    closed = closed_;
  }
  // The store above comes before this test, and Close() sets the flag before
  // it closes what the wrapper holds: one of the two closes it.
  if (closed) {
    (void)fresh->Close();
    return;
  }
  log::Printf("Broker connection back after {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - lost_at_).count());
  Watch(fresh);
  for (auto& ch : LiveChannels()) {
    if (ch->reopen_waits_for_connection_) {
      ch->reopen_waits_for_connection_ = false;
      ch->Reopen();
    }
  }
}

Expected<std::shared_ptr<Channel>> Connection::Channel() {
  auto client = Client()->OpenChannel();
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<broker::Channel> ch(new broker::Channel(shared_from_this(), *client));
  {
    MutexLock lock(mu_);
    channels_.push_back(ch);
  }
  ch->Watch(*client);
  return ch;
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ClientChannel> client)
    : conn_(std::move(conn)), client_(std::move(client)) {}

Channel::~Channel() { (void)Close(); }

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
  for (auto& s : streams) {
    s->Discard();
    s->End(std::nullopt);
  }
  if (was == 1) return std::unexpected(NotOpenError());
  return client->Close();
}

void Channel::Later(std::function<void(Channel&)> task, steady_clock::time_point when) {
  std::weak_ptr<Channel> self = weak_from_this();
  conn_->keeper_->At(when, [self, task = std::move(task)] {
    if (auto ch = self.lock()) task(*ch);
  });
}

void Channel::Watch(const std::shared_ptr<ClientChannel>& client) {
  std::weak_ptr<ClientChannel> watched = client;
  std::weak_ptr<Channel> self = weak_from_this();
  std::weak_ptr<TimerThread> keeper = conn_->keeper_;
  client->OnClosed([keeper, self, watched] {
    if (auto k = keeper.lock()) {
      k->Post([self, watched] {
        auto ch = self.lock();
        auto lost = watched.lock();
        if (ch && lost) ch->OnLost(lost);
      });
    }
  });
}

void Channel::OnLost(const std::shared_ptr<ClientChannel>& lost) {
  if (lost != Client()) return;
  const platform::amqp::CloseReason reason = lost->WaitClosed();
  if (!reason || IsClosed()) {
    (void)Close();
    return;
  }
  Later([](Channel& c) { c.Reopen(); }, conn_->AfterPause());
}

void Channel::Reopen() {
  if (IsClosed()) return;
  std::shared_ptr<ClientConnection> connection = conn_->Client();
  if (!connection->IsOpen()) {
    // The connection's repair reopens it.
    reopen_waits_for_connection_ = true;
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
  if (!fresh) {
    Later([](Channel& c) { c.Reopen(); }, conn_->AfterPause());
    return;
  }
  std::vector<std::shared_ptr<Deliveries>> streams;
  {
    MutexLock lock(conn_->mu_);
    client_ = *fresh;
    ++generation_;
    streams = streams_;
  }
  // The store above comes before this test, and Close() sets the flag
  // before it closes what the wrapper holds: one of the two closes it.
  if (IsClosed()) {
    (void)(*fresh)->Close();
    return;
  }
  Watch(*fresh);
  for (auto& s : streams) Subscribe(s);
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
                                             std::uint64_t maxBody, std::optional<Declaration> declare) {
  std::shared_ptr<Deliveries> out(new Deliveries(Deliveries::ConsumeArgs{
      queue, consumer, {autoAck, exclusive, noLocal, noWait, maxBody}, args, std::move(declare)}));
  {
    MutexLock lock(conn_->mu_);
    streams_.push_back(out);
  }
  if (IsClosed()) {
    out->End(std::nullopt);
    return out;
  }
  Later([out](Channel& c) { c.Subscribe(out); });
  return out;
}

void Channel::Subscribe(const std::shared_ptr<Deliveries>& stream) {
  if (IsClosed()) {
    stream->End(std::nullopt);
    return;
  }
  std::shared_ptr<ClientChannel> ch;
  std::uint64_t generation;
  {
    MutexLock lock(conn_->mu_);
    ch = client_;
    generation = generation_;
  }
  {
    MutexLock lock(stream->mu_);
    if (stream->ended_ || stream->subscribed_on_ == generation) return;
  }
  // A channel that is down is reopened, and that subscribes again.
  if (!ch->IsOpen()) return;
  const Deliveries::ConsumeArgs& a = stream->args_;
  // What is in the queue before the subscription waited while nobody served
  // it. (A queue that is gone fails here as the subscription would, unless
  // the stream declares it.)
  auto waiting = a.declare ? ch->QueueDeclare(a.queue, a.declare->flags, a.declare->args) : ch->PassiveDeclare(a.queue);
  if (!waiting) {
    Later([stream](Channel& c) { c.Subscribe(stream); }, conn_->AfterPause());
    return;
  }
  auto sub = ch->Consume(a.queue, a.consumer, a.flags, a.args);
  if (!sub) {
    if (a.flags.exclusive && sub.error().Code() == 403) {
      // Somebody else consumes this queue exclusively: this stream ends.
      stream->End(sub.error());
      return;
    }
    Later([stream](Channel& c) { c.Subscribe(stream); }, conn_->AfterPause());
    return;
  }
  std::shared_ptr<platform::amqp::Subscription> installed = *sub;
  stream->Install(installed, generation, waiting->messages);
  if (IsClosed()) installed->Discard();
  std::weak_ptr<Deliveries> weak_stream = stream;
  std::weak_ptr<platform::amqp::Subscription> weak_sub = installed;
  std::weak_ptr<Channel> self = weak_from_this();
  std::weak_ptr<TimerThread> keeper = conn_->keeper_;
  installed->SetListener([keeper, self, weak_stream, weak_sub] {
    auto out = weak_stream.lock();
    if (!out) return;
    out->Notify();
    auto s = weak_sub.lock();
    auto k = keeper.lock();
    if (s && k && !s->Active()) {
      k->Post([self, out, s] {
        if (auto wrapper = self.lock()) wrapper->OnSubscriptionEnded(out, s);
      });
    }
  });
}

void Channel::OnSubscriptionEnded(const std::shared_ptr<Deliveries>& stream,
                                  const std::shared_ptr<platform::amqp::Subscription>& sub) {
  if (IsClosed()) return;
  {
    MutexLock lock(stream->mu_);
    if (stream->latest_ != sub) return;
    // Whatever ended it, a new subscription is due.
    stream->subscribed_on_ = 0;
  }
  // Lost with its channel: the reopen subscribes again. Cancelled by the
  // broker on a channel still open: again after the pause.
  if (Client()->IsOpen()) Later([stream](Channel& c) { c.Subscribe(stream); }, conn_->AfterPause());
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

std::optional<Delivery> Deliveries::TryNext(bool& ended) {
  for (;;) {
    std::shared_ptr<platform::amqp::Subscription> sub;
    {
      MutexLock lock(mu_);
      ended = subs_.empty() && ended_;
      if (subs_.empty()) return std::nullopt;
      sub = subs_.front();
    }
    if (auto d = sub->NextUntil(TimePoint::min())) {
      MutexLock lock(mu_);
      for (auto& [s, left] : backlog_) {
        if (s == sub && left > 0) {
          d->backlog = true;
          --left;
        }
      }
      return d;
    }
    if (!sub->Finished()) {
      ended = false;
      return std::nullopt;
    }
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

void Deliveries::SetListener(std::function<void()> listener) {
  {
    MutexLock lock(mu_);
    listener_ = std::move(listener);
  }
  Notify();
}

void Deliveries::Notify() {
  std::function<void()> listener;
  {
    MutexLock lock(mu_);
    listener = listener_;
  }
  if (listener) listener();
}

void Deliveries::Install(std::shared_ptr<platform::amqp::Subscription> sub, std::uint64_t generation,
                         std::uint32_t backlog) {
  {
    MutexLock lock(mu_);
    latest_ = sub;
    std::erase_if(backlog_, [](const auto& b) { return b.first->Finished(); });
    if (backlog > 0) backlog_.emplace_back(sub, backlog);
    subscribed_on_ = generation;
    subs_.push_back(std::move(sub));
  }
  cv_.notify_all();
}

void Deliveries::End(std::optional<Error> reason) {
  {
    MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
  }
  cv_.notify_all();
  Notify();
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

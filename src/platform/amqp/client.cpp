/*
 * Gives callers on other threads a blocking interface to Core, whose state belongs to one I/O
 * thread per connection. Dial starts that thread and waits for the handshake result; after that a
 * method packs its arguments into a command, hands it to the I/O thread and waits on a promise
 * that the Core method, or the broker's answer, settles. Publishes take a further step through
 * WhenUnblocked, which holds them while the broker blocks the connection. The commands carry a
 * plain Core pointer, which stays valid because the I/O thread that runs them owns a reference to
 * the Core.
 */
#include "base/executor.h"
#include "platform/amqp/core.h"

namespace pelorix::platform::amqp {

Error NotOpenError() { return Error::Coded(504, "channel/connection is not open"); }

// Zero means that a side states no interval. With both set the shorter one wins, so 10 and 60 give
// 10; with one set that one is used, so 0 and 60 give 60; two zeros give 0.
int NegotiateHeartbeat(int proposed, int offered) {
  if (proposed > 0 && offered > 0) return std::min(proposed, offered);
  return std::max(proposed, offered);
}

// In AMQP an offer of 0 means no limit, so a limit of our own takes its place. Any other offer is
// kept as it is.
int NegotiateChannelMax(int offered) { return offered == 0 ? 2047 : offered; }

// ---------------------------------------------------------------------------
// ClientConnection

Expected<std::shared_ptr<ClientConnection>> ClientConnection::Dial(const std::string& url, const DialSettings& settings,
                                                                   const CancelToken* cancel) {
  auto uri = ParseURI(url);
  if (!uri) return std::unexpected(uri.error());
  auto core = std::make_shared<Core>(settings);
  std::promise<Status> ready;
  std::future<Status> result = ready.get_future();
  // The thread holds its own reference to the core, so the core outlives the last command even if
  // all handles are gone. `ready` is moved in, and ThreadMain must settle it for the wait below to
  // end.
  std::thread io([core, uri = std::move(*uri), cancel, ready = std::move(ready)]() mutable {
    NameThisThread("amqp-io");
    core->ThreadMain(uri, cancel, std::move(ready));
  });
  Status st = result.get();
  if (!st) {
    // A joinable std::thread must not be destroyed, as that terminates the program, so a failed
    // dial waits here for the thread to run out.
    io.join();
    return std::unexpected(st.error());
  }
  return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(core), std::move(io)));
}

ClientConnection::ClientConnection(std::shared_ptr<Core> core, std::thread io)
    : core_(std::move(core)), io_(std::move(io)) {}

// The join is needed even when the connection was lost long ago, since the thread object is still
// joinable. The destructor blocks until the thread has ended and must not run on the I/O thread,
// which cannot join itself.
ClientConnection::~ClientConnection() {
  if (core_->open_) (void)Close();
  io_.join();
}

Expected<std::shared_ptr<ClientChannel>> ClientConnection::OpenChannel() {
  Core* core = core_.get();
  return core_->Call<std::shared_ptr<ClientChannel>>(
      [core](std::promise<Expected<std::shared_ptr<ClientChannel>>> p) { core->OpenChannel(std::move(p)); });
}

Status ClientConnection::Close() {
  Core* core = core_.get();
  // Bounded by DialSettings::close_timeout instead.
  Status st = core_->Call<void>([core](std::promise<Status> p) { core->CloseConnection(std::move(p)); }, false);
  // The promise is settled just before closed_ is set in Finish. Waiting for closed_ too means
  // that the end of the connection is visible to all once Close returns. A refused close, such as
  // a second one, returns its error without waiting.
  if (st) core_->closed_.Wait();
  return st;
}

// Turns false as soon as a close starts or the connection is lost, which is before WaitClosed
// returns: in between, Finish is still answering the waiting calls.
bool ClientConnection::IsOpen() const { return core_->open_; }
// An empty reason means that this side closed the connection; otherwise it holds the error that
// ended it.
CloseReason ClientConnection::WaitClosed() const { return core_->closed_.Wait(); }
void ClientConnection::OnClosed(std::move_only_function<void()> listener) { core_->closed_.OnSet(std::move(listener)); }
std::optional<CloseReason> ClientConnection::WaitClosedUntil(TimePoint deadline) const {
  return core_->closed_.WaitUntil(deadline);
}
int ClientConnection::ChannelMax() const { return core_->channel_max_; }
int ClientConnection::FrameMax() const { return core_->frame_max_; }
std::chrono::seconds ClientConnection::Heartbeat() const { return std::chrono::seconds(core_->heartbeat_.load()); }
// Channels still opening, or closing and waiting for their close-ok, are counted too, because they
// occupy a number.
std::size_t ClientConnection::ChannelsInUse() const { return core_->channels_in_use_; }
// Counts opens sent to the broker, including those it went on to refuse.
std::uint64_t ClientConnection::ChannelsOpened() const { return core_->channels_opened_; }
std::string ClientConnection::LossCause() const { return core_->LossCause(); }
bool ClientConnection::Blocked() const { return core_->Blocked(); }

// ---------------------------------------------------------------------------
// ClientChannel

ClientChannel::ClientChannel(std::shared_ptr<Core> core, std::shared_ptr<Shared> shared)
    : core_(std::move(core)), shared_(std::move(shared)) {}

ClientChannel::~ClientChannel() {
  if (!shared_->open) return;
  // Nobody can use this incarnation any more: give its number back.
  Core* core = core_.get();
  // Posted without waiting: the last reference can be a delivery's and be dropped on the I/O
  // thread, which would then wait for itself. The command copies shared_, as this object is gone
  // by the time it runs. With a dead connection there is nothing to do, since Finish has ended the
  // channel.
  core_->Post([core, sh = shared_](bool alive) {
    if (alive) core->CloseChannel(sh, std::promise<Status>());
  });
}

std::uint16_t ClientChannel::Number() const { return shared_->number; }
bool ClientChannel::IsOpen() const { return shared_->open; }
CloseReason ClientChannel::WaitClosed() const { return shared_->closed.Wait(); }
void ClientChannel::OnClosed(std::move_only_function<void()> listener) { shared_->closed.OnSet(std::move(listener)); }
std::optional<CloseReason> ClientChannel::WaitClosedUntil(TimePoint deadline) const {
  return shared_->closed.WaitUntil(deadline);
}

Status ClientChannel::Close() {
  // Only a shortcut. The channel can still close before the command runs, so Core::CloseChannel
  // checks again on the I/O thread.
  if (!shared_->open) return std::unexpected(NotOpenError());
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_](std::promise<Status> p) { core->CloseChannel(sh, std::move(p)); });
}

Expected<QueueInfo> ClientChannel::QueueDeclare(const std::string& name, const QueueFlags& flags, const Table& args) {
  Core* core = core_.get();
  // The arguments are copied because this call is bounded: the caller can give up and return while
  // the command is still queued.
  return core_->Call<QueueInfo>([core, sh = shared_, name, flags, args](std::promise<Expected<QueueInfo>> p) {
    core->QueueDeclare(sh, name, flags, args, std::move(p));
  });
}

Expected<std::uint32_t> ClientChannel::QueueDelete(const std::string& name, bool if_unused, bool if_empty) {
  Core* core = core_.get();
  return core_->Call<std::uint32_t>(
      [core, sh = shared_, name, if_unused, if_empty](std::promise<Expected<std::uint32_t>> p) {
        core->QueueDelete(sh, name, if_unused, if_empty, std::move(p));
      });
}

Status ClientChannel::Qos(std::uint32_t prefetch_size, std::uint16_t prefetch_count, bool global) {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_, prefetch_size, prefetch_count, global](std::promise<Status> p) {
    core->Qos(sh, prefetch_size, prefetch_count, global, std::move(p));
  });
}

// Asks for an existing queue without creating one. If there is none, the broker closes the
// channel, so after that error this handle is finished and a new channel is needed.
Expected<QueueInfo> ClientChannel::PassiveDeclare(const std::string& name) {
  QueueFlags flags;
  flags.passive = true;
  return QueueDeclare(name, flags);
}

Expected<std::shared_ptr<Subscription>> ClientChannel::Consume(const std::string& queue,
                                                               const std::string& consumer_tag,
                                                               const ConsumeFlags& flags, const Table& args) {
  Core* core = core_.get();
  return core_->Call<std::shared_ptr<Subscription>>(
      [core, sh = shared_, queue, consumer_tag, flags, args](std::promise<Expected<std::shared_ptr<Subscription>>> p) {
        core->Consume(sh, queue, consumer_tag, flags, args, std::move(p));
      });
}

Status ClientChannel::Publish(const std::string& exchange, const std::string& routing_key, bool mandatory,
                              bool immediate, const Properties& properties, std::string body) {
  // Not bounded: a publish waits as long as the broker blocks the connection.
  return PublishFor(std::nullopt, exchange, routing_key, mandatory, immediate, properties, std::move(body));
}

// Running out of time does not withdraw the message: it may still go out later, so sending it
// again can produce a duplicate.
Status ClientChannel::PublishWithin(std::chrono::milliseconds wait, const std::string& exchange,
                                    const std::string& routing_key, const Properties& properties, std::string body) {
  return PublishFor(wait, exchange, routing_key, false, false, properties, std::move(body));
}

// Success means that the message was written to the connection, not that the broker took it;
// PublishConfirmed waits for that.
Status ClientChannel::PublishFor(std::optional<std::chrono::milliseconds> wait, const std::string& exchange,
                                 const std::string& routing_key, bool mandatory, bool immediate,
                                 const Properties& properties, std::string body) {
  Core* core = core_.get();
  // Copies: the publish may go out after a caller with a wait has given up on it.
  return core_->CallFor<void>(
      [core, sh = shared_, exchange = std::string(exchange), routing_key = std::string(routing_key), mandatory,
       immediate, properties = Properties(properties), body = std::move(body)](std::promise<Status> p) mutable {
        // The strings were captured as fresh non-const copies above, so they can be moved on here
        // instead of being copied a second time. That empties the outer command, which is fine
        // because it runs once.
        core->WhenUnblocked([core, sh, exchange = std::move(exchange), routing_key = std::move(routing_key), mandatory,
                             immediate, properties = std::move(properties), body = std::move(body),
                             p = std::move(p)](bool alive) mutable {
          if (!alive) {
            p.set_value(std::unexpected(NotOpenError()));
            return;
          }
          // The promise is needed in two places, the written callback and the failure branch
          // below. It can be set only once, which holds because Publish does not call the callback
          // when it returns an error.
          auto shared_p = std::make_shared<std::promise<Status>>(std::move(p));
          Status queued = core->Publish(sh, exchange, routing_key, mandatory, immediate, properties, body,
                                        [shared_p](Status st) { shared_p->set_value(std::move(st)); });
          if (!queued) shared_p->set_value(std::move(queued));
        });
      },
      wait);
}

bool ClientChannel::ConnectionBlocked() const { return core_->Blocked(); }

// Has to succeed before PublishConfirmed or PublishAndAckOnConfirm is used on this channel;
// without confirm mode Core::Publish refuses a publish that wants a verdict.
Status ClientChannel::ConfirmSelect() {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_](std::promise<Status> p) { core->ConfirmSelect(sh, std::move(p)); });
}

Status ClientChannel::PublishConfirmed(const std::string& exchange, const std::string& routing_key,
                                       const Properties& properties, std::string body) {
  Core* core = core_.get();
  // Not bounded, as Publish; the references stay valid because this caller
  // waits for the verdict, which comes after the message was encoded.
  return core_->Call<void>(
      [core, sh = shared_, &exchange, &routing_key, &properties, &body](std::promise<Status> p) {
        core->WhenUnblocked(
            [core, sh, &exchange, &routing_key, &properties, &body, p = std::move(p)](bool alive) mutable {
              if (!alive) {
                p.set_value(std::unexpected(NotOpenError()));
                return;
              }
              auto shared_p = std::make_shared<std::promise<Status>>(std::move(p));
              // No written callback is passed: the caller hears only the verdict, which is an
              // error when the broker refuses the message or the channel ends first.
              Status queued = core->Publish(sh, exchange, routing_key, false, false, properties, body, nullptr,
                                            [shared_p](Status st) { shared_p->set_value(std::move(st)); });
              if (!queued) shared_p->set_value(std::move(queued));
            });
      },
      false);
}

// Forwards a message and acknowledges the one it came from only after the broker has confirmed the
// new one. If anything fails in between, the original stays unacknowledged and can be redelivered,
// so a message may be doubled but is not lost. It returns at once; `done` is called later on an
// I/O thread and must not block it.
void ClientChannel::PublishAndAckOnConfirm(const std::string& exchange, const std::string& routing_key,
                                           const Properties& properties, std::string body, const Delivery& delivery,
                                           std::move_only_function<void(Status)> done) {
  Core* core = core_.get();
  // An own reference, so the channel the message came from stays open until the ack, even if the
  // caller drops the delivery.
  std::shared_ptr<ClientChannel> ack_channel = delivery.channel;
  auto run = [core, sh = shared_, exchange, routing_key, properties, body = std::move(body),
              ack_channel = std::move(ack_channel), tag = delivery.delivery_tag,
              done = std::move(done)](bool alive) mutable {
    if (!alive) {
      done(std::unexpected(NotOpenError()));
      return;
    }
    auto confirmed = [core, ack_channel = std::move(ack_channel), tag, done = std::move(done)](Status st) mutable {
      // A failed publish leaves the original unacknowledged. Without a channel on the delivery
      // there is nothing to acknowledge, and the good verdict is passed on as it is.
      if (!st || !ack_channel) {
        done(std::move(st));
        return;
      }
      Core* theirs = ack_channel->core_.get();
      // The verdict arrives on this connection's I/O thread, so a channel of the same connection
      // can be acknowledged directly. Waiting through ClientChannel::Ack would block the very
      // thread that has to run it.
      if (theirs == core) {
        done(core->Ack(ack_channel->shared_, tag, false));
        return;
      }
      // A delivery of another connection: acknowledged on that one's thread.
      theirs->Post([theirs, sh2 = ack_channel->shared_, tag, done = std::move(done)](bool ok) mutable {
        done(ok ? theirs->Ack(sh2, tag, false) : Status(std::unexpected(NotOpenError())));
      });
    };
    // Publish calls neither callback when it fails: `done` is called here then.
    auto shared = std::make_shared<decltype(confirmed)>(std::move(confirmed));
    Status published = core->Publish(sh, exchange, routing_key, false, false, properties, body, nullptr,
                                     [shared](Status st) { (*shared)(std::move(st)); });
    if (!published) (*shared)(std::move(published));
  };
  // Goes through Post because WhenUnblocked touches state of the I/O thread. The connection can
  // end before either step, so `run` is called with false from here or from Finish, and `done`
  // hears about it in both cases.
  core_->Post([core, run = std::move(run)](bool alive) mutable {
    if (!alive) {
      run(false);
      return;
    }
    core->WhenUnblocked(std::move(run));
  });
}

Status ClientChannel::Ack(std::uint64_t delivery_tag, bool multiple) {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_, delivery_tag, multiple](std::promise<Status> p) {
    // The result is known at once, since the broker does not answer an ack: it tells whether the
    // ack was sent, not whether the tag was valid. A bad tag shows up later, when the broker
    // closes the channel.
    p.set_value(core->Ack(sh, delivery_tag, multiple));
  });
}

// As with Ack, success covers only the sending. With requeue false the message does not go back to
// its queue.
Status ClientChannel::Reject(std::uint64_t delivery_tag, bool requeue) {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_, delivery_tag, requeue](std::promise<Status> p) {
    p.set_value(core->Reject(sh, delivery_tag, requeue));
  });
}

}  // namespace pelorix::platform::amqp

// Commands run on the I/O thread, the channel state machine and the frames
// it receives, and the ends of channels and of the connection.

#include "platform/amqp/core.h"

namespace pelorix::platform::amqp {

void Core::OpenChannel(std::promise<Expected<std::shared_ptr<ClientChannel>>> p) {
  if (closing_) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  // Zero stands for "no number left", which works because channel 0 belongs to the connection
  // itself and is never handed out.
  const std::uint16_t n = LowestFreeNumber();
  if (n == 0) {
    p.set_value(std::unexpected(Error::Coded(504, "channel id space exhausted")));
    return;
  }
  ChannelState& cs = channels_[n];
  // A fresh Shared and a new generation for each opening: numbers are reused, and FindOpen
  // compares the Shared pointer, so a handle of an earlier channel with the same number is
  // refused.
  cs.shared = std::make_shared<Shared>(n, ++generation_);
  cs.state = ChState::kOpening;
  channels_in_use_ = channels_.size();
  // The expected answer is queued before the method is sent, as in the other calls here.
  // OnChannelMethod matches answers against the front of this queue, and a failed open reaches the
  // same callback through EndChannelUse.
  cs.pending.push_back(
      {AMQP_CHANNEL_OPEN_OK_METHOD, [this, n, p = std::move(p)](const amqp_method_t*, const Error* e) mutable {
         // The error branch has to return before channels_.at(n): when the broker closes the
         // channel or Finish runs, the entry has already left the table, and at() would throw.
         if (e != nullptr) {
           p.set_value(std::unexpected(*e));
           return;
         }
         ChannelState& c = channels_.at(n);
         c.state = ChState::kOpen;
         c.shared->open = true;
         auto handle = std::shared_ptr<ClientChannel>(new ClientChannel(shared_from_this(), c.shared));
         // The table holds the handle only weakly (CompleteContent locks it), so dropping the last
         // user reference runs ~ClientChannel, which gives the number back.
         c.handle = handle;
         p.set_value(std::move(handle));
       }});
  amqp_channel_open_t m{};
  m.out_of_band = amqp_empty_bytes;
  ++channels_opened_;
  SendMethod(n, AMQP_CHANNEL_OPEN_METHOD, &m);
}

// Starts a close from this side. The entry stays in channels_ as kClosing, and its number stays
// taken, until the broker's close-ok arrives in OnChannelMethod or Finish clears the table. The
// promise is settled there and not here.
void Core::CloseChannel(const std::shared_ptr<Shared>& sh, std::promise<Status> p) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  cs->state = ChState::kClosing;
  cs->close_ok_due = true;
  cs->on_closed = std::move(p);
  // Cleared before EndChannelUse, so a callback that looks at the handle already sees the channel
  // closed. Consumers get an empty reason, because the close was asked for; calls still waiting
  // for an answer get a real error.
  sh->open = false;
  EndChannelUse(*cs, std::nullopt, NotOpenError());
  amqp_channel_close_t m{};
  m.reply_code = kReplySuccess;
  m.reply_text = amqp_empty_bytes;
  SendMethod(sh->number, AMQP_CHANNEL_CLOSE_METHOD, &m);
}

// Only starts the close. From here on closing_ makes FindOpen return null, so commands on channels
// are refused, and frames for channels are ignored. The promise is answered in Finish, once the
// connection has ended by close-ok, by a loss or otherwise. A second call gets the not-open error.
void Core::CloseConnection(std::promise<Status> p) {
  if (closing_) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  closing_ = true;
  open_ = false;
  close_promise_ = std::move(p);
  close_deadline_ = clock_.Now() + settings_.close_timeout;
  amqp_connection_close_t m{};
  m.reply_code = kReplySuccess;
  m.reply_text = Bytes("kthxbai");
  SendMethod(0, AMQP_CONNECTION_CLOSE_METHOD, &m);
}

void Core::QueueDeclare(const std::shared_ptr<Shared>& sh, const std::string& name, const QueueFlags& f,
                        const Table& args, std::promise<Expected<QueueInfo>> p) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  TableBuilder table(args);
  amqp_queue_declare_t m{};
  m.queue = Bytes(name);
  m.passive = f.passive;
  m.durable = f.durable;
  m.exclusive = f.exclusive;
  m.auto_delete = f.auto_delete;
  m.nowait = f.no_wait;
  m.arguments = table.table();
  // Without a declare-ok there is nothing to queue: an entry left in pending would be compared
  // with the answer to the next call and end the connection as an unexpected command. The caller
  // gets its own name back and zero counts.
  if (f.no_wait) {
    p.set_value(QueueInfo{name, 0, 0});
  } else {
    cs->pending.push_back(
        {AMQP_QUEUE_DECLARE_OK_METHOD, [p = std::move(p)](const amqp_method_t* reply, const Error* e) mutable {
           if (e != nullptr) {
             p.set_value(std::unexpected(*e));
             return;
           }
           // The name is taken from the reply, because the broker chooses one when the declared
           // name is empty.
           const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(reply->decoded);
           p.set_value(QueueInfo{String(ok->queue), ok->message_count, ok->consumer_count});
         }});
  }
  SendMethod(sh->number, AMQP_QUEUE_DECLARE_METHOD, &m);
}

// The conditions are checked by the broker. If one does not hold, it closes the channel, and the
// callback gets that close as its error through EndChannelUse; otherwise the result is the message
// count of the delete-ok.
void Core::QueueDelete(const std::shared_ptr<Shared>& sh, const std::string& name, bool if_unused, bool if_empty,
                       std::promise<Expected<std::uint32_t>> p) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  amqp_queue_delete_t m{};
  m.queue = Bytes(name);
  m.if_unused = if_unused;
  m.if_empty = if_empty;
  cs->pending.push_back(
      {AMQP_QUEUE_DELETE_OK_METHOD, [p = std::move(p)](const amqp_method_t* reply, const Error* e) mutable {
         if (e != nullptr) {
           p.set_value(std::unexpected(*e));
           return;
         }
         p.set_value(static_cast<const amqp_queue_delete_ok_t*>(reply->decoded)->message_count);
       }});
  SendMethod(sh->number, AMQP_QUEUE_DELETE_METHOD, &m);
}

void Core::Qos(const std::shared_ptr<Shared>& sh, std::uint32_t size, std::uint16_t count, bool global,
               std::promise<Status> p) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  amqp_basic_qos_t m{};
  m.prefetch_size = size;
  m.prefetch_count = count;
  m.global = global;
  // The qos-ok carries no data, so its arrival at the front of the queue is the whole answer.
  cs->pending.push_back({AMQP_BASIC_QOS_OK_METHOD, [p = std::move(p)](const amqp_method_t*, const Error* e) mutable {
                           if (e != nullptr) {
                             p.set_value(std::unexpected(*e));
                           } else {
                             p.set_value({});
                           }
                         }});
  SendMethod(sh->number, AMQP_BASIC_QOS_METHOD, &m);
}

void Core::Consume(const std::shared_ptr<Shared>& sh, const std::string& queue, const std::string& tag,
                   const ConsumeFlags& f, const Table& args, std::promise<Expected<std::shared_ptr<Subscription>>> p) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  // Deliveries are routed by consumer tag. A tag made up by the broker would only be learnt from
  // the consume-ok, which a no_wait call does not get.
  if (f.no_wait && tag.empty()) {
    p.set_value(std::unexpected(Error("a consumer tag is required without a consume-ok")));
    return;
  }
  TableBuilder table(args);
  amqp_basic_consume_t m{};
  m.queue = Bytes(queue);
  m.consumer_tag = Bytes(tag);
  m.no_local = f.no_local;
  m.no_ack = f.auto_ack;
  m.exclusive = f.exclusive;
  m.nowait = f.no_wait;
  m.arguments = table.table();
  if (f.no_wait) {
    auto sub = std::make_shared<Subscription>(tag, f.max_body);
    // Registered before the method is sent, so the first delivery already finds its subscription.
    cs->consumers[tag] = sub;
    p.set_value(std::move(sub));
  } else {
    const std::uint16_t n = sh->number;
    cs->pending.push_back({AMQP_BASIC_CONSUME_OK_METHOD, [this, n, max_body = f.max_body, p = std::move(p)](
                                                             const amqp_method_t* reply, const Error* e) mutable {
                             if (e != nullptr) {
                               p.set_value(std::unexpected(*e));
                               return;
                             }
                             const auto* ok = static_cast<const amqp_basic_consume_ok_t*>(reply->decoded);
                             auto sub = std::make_shared<Subscription>(String(ok->consumer_tag), max_body);
                             // Keyed by the tag in the reply, which is the broker's own when the
                             // caller gave none. This runs while the consume-ok is being
                             // dispatched, before the next frame is handled, so no delivery can
                             // come in ahead of the entry.
                             channels_.at(n).consumers[sub->ConsumerTag()] = sub;
                             p.set_value(std::move(sub));
                           }});
  }
  SendMethod(sh->number, AMQP_BASIC_CONSUME_METHOD, &m);
}

// Sends one message, directly through the library or, when Buffered(), as encoded frames put in
// the output queue. `written` reports that the bytes went out, `confirmed` the broker's verdict.
// On an error return neither has been taken into use for this message, and the caller must report
// the failure itself.
Status Core::Publish(const std::shared_ptr<Shared>& sh, const std::string& exchange, const std::string& key,
                     bool mandatory, bool immediate, const Properties& props, const std::string& body, Written written,
                     Confirmed confirmed) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) return std::unexpected(NotOpenError());
  if (confirmed && !cs->confirm) return Fail("the channel is not in confirm mode");
  // Every publish on the wire takes a sequence number, awaited or not: the
  // broker numbers them all.
  auto sent = [&] {
    if (!cs->confirm) return;
    // Numbers are taken in sending order, so unconfirmed stays sorted, which OnConfirm relies on.
    // With next_seq at 7, a publish without a callback uses up 7 and stores nothing; the next one
    // with a callback is stored under 8 and matches the broker's ack for 8.
    const std::uint64_t seq = cs->next_seq++;
    if (confirmed) cs->unconfirmed.emplace_back(seq, std::move(confirmed));
  };
  amqp_basic_properties_t p = ToAmqp(props);
  if (!Buffered()) {
    const int r = Sending([&] {
      return amqp_basic_publish(conn_, sh->number, Bytes(exchange), Bytes(key), mandatory ? 1 : 0, immediate ? 1 : 0,
                                &p, Bytes(body));
    });
    // A failed send returns before sent(), so it uses up no sequence number and the count stays in
    // step with the broker's.
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
    sent();
    if (written) written({});
    return {};
  }
  amqp_basic_publish_t m{};
  m.exchange = Bytes(exchange);
  m.routing_key = Bytes(key);
  m.mandatory = mandatory ? 1 : 0;
  m.immediate = immediate ? 1 : 0;
  // Method, header and body are encoded into one string and queued in one step, so no other frame
  // of this channel can land in the middle of the content. An encoding error leaves nothing
  // queued.
  std::string frames;
  int r = EncodeMethod(frames, sh->number, AMQP_BASIC_PUBLISH_METHOD, &m);
  if (r == AMQP_STATUS_OK) r = EncodeContent(frames, sh->number, &p, body);
  if (r == AMQP_STATUS_OK) r = Enqueue(std::move(frames), std::move(written));
  if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
  sent();
  return {};
}

// Confirm mode is switched on when the select is sent, not when the select-ok arrives. The broker
// handles a channel's methods in order and counts from the first publish after the select, so a
// publish sent before the answer must be numbered too.
void Core::ConfirmSelect(const std::shared_ptr<Shared>& sh, std::promise<Status> p) {
  ChannelState* cs = FindOpen(sh);
  if (cs == nullptr) {
    p.set_value(std::unexpected(NotOpenError()));
    return;
  }
  cs->pending.push_back(
      {AMQP_CONFIRM_SELECT_OK_METHOD, [p = std::move(p)](const amqp_method_t*, const Error* e) mutable {
         if (e != nullptr) {
           p.set_value(std::unexpected(*e));
         } else {
           p.set_value({});
         }
       }});
  // A second select changes nothing on the broker: the numbering goes on.
  cs->confirm = true;
  amqp_confirm_select_t m{};
  m.nowait = 0;
  SendMethod(sh->number, AMQP_CONFIRM_SELECT_METHOD, &m);
}

void Core::WhenUnblocked(Command publish) {
  // A non-empty queue also holds a new publish back, even when the block is already lifted.
  // Otherwise a publish made while the queue is being drained would overtake older ones.
  if (blocked_ || !held_.empty()) {
    held_.push_back(std::move(publish));
    return;
  }
  // The argument tells the command whether the connection is still alive; Finish calls the ones
  // left over with false.
  publish(true);
}

// AMQP has no answer to an ack, so nothing goes into pending, and success means only that the send
// was accepted. It must run on the I/O thread of the connection that delivered the message,
// because it reads channels_ without a lock.
Status Core::Ack(const std::shared_ptr<Shared>& sh, std::uint64_t tag, bool multiple) {
  if (FindOpen(sh) == nullptr) return std::unexpected(NotOpenError());
  amqp_basic_ack_t m{};
  m.delivery_tag = tag;
  m.multiple = multiple ? 1 : 0;
  const int r = SendMethodStatus(sh->number, AMQP_BASIC_ACK_METHOD, &m);
  if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
  return {};
}

// Works as Ack does: the status is that of the send, and no answer is awaited.
Status Core::Reject(const std::shared_ptr<Shared>& sh, std::uint64_t tag, bool requeue) {
  if (FindOpen(sh) == nullptr) return std::unexpected(NotOpenError());
  amqp_basic_reject_t m{};
  m.delivery_tag = tag;
  m.requeue = requeue ? 1 : 0;
  const int r = SendMethodStatus(sh->number, AMQP_BASIC_REJECT_METHOD, &m);
  if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
  return {};
}

// Routes one received frame. A content arrives as a method, then a header, then body frames, and
// the three handlers keep its progress in ChannelState::content. A frame type that is not known
// here ends the connection.
void Core::Dispatch(const amqp_frame_t& f) {
  switch (f.frame_type) {
    case AMQP_FRAME_METHOD:
      if (f.channel == 0) {
        OnConnectionMethod(f.payload.method);
      } else {
        OnChannelMethod(f.channel, f.payload.method);
      }
      return;
    case AMQP_FRAME_HEADER:
      OnHeader(f.channel, f);
      return;
    case AMQP_FRAME_BODY:
      OnBody(f.channel, f.payload.body_fragment);
      return;
    case AMQP_FRAME_HEARTBEAT:
      return;
    default:
      Lost(UnexpectedFrame());
  }
}

void Core::OnConnectionMethod(const amqp_method_t& m) {
  switch (m.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* c = static_cast<const amqp_connection_close_t*>(m.decoded);
      Error err = Error::Coded(c->reply_code, String(c->reply_text));
      // The cause is formatted before err is moved into the reason on the next line. When this
      // side was already closing, the broker's close counts as a normal end: no cause and an empty
      // reason.
      if (!closing_) SetLossCause(fmt::format("closed by the broker: {} {}", c->reply_code, err.Message()));
      // The end is recorded before the answer is written. End keeps the first reason, so a write
      // that fails below cannot replace the broker's own.
      End(closing_ ? CloseReason() : CloseReason(std::move(err)));
      // The answer is best effort: the connection ends either way.
      amqp_connection_close_ok_t ok{};
      if (Buffered()) {
        std::string frame;
        if (EncodeMethod(frame, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok) == AMQP_STATUS_OK) {
          out_ += frame;
          FlushOut();
        }
      } else {
        (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      }
      return;
    }
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
      if (closing_) {
        End(std::nullopt);
      } else {
        Lost(UnexpectedCommand());
      }
      return;
    case AMQP_CONNECTION_BLOCKED_METHOD:
      blocked_ = true;
      return;
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      blocked_ = false;
      // Each command leaves the queue before it runs, as it may add to held_ itself. The flags are
      // read again on every turn, because a failed send inside a command can end the connection;
      // what is left then stays in held_ for Finish to call with false.
      while (!held_.empty() && !blocked_ && !ended_) {
        Command c = std::move(held_.front());
        held_.pop_front();
        c(true);
      }
      return;
    default:
      // While a close is under way, only the broker's close or close-ok matters; other connection
      // methods are dropped.
      if (!closing_) Lost(UnexpectedCommand());
  }
}

// The order of the checks matters. A close from the broker is valid in every state and comes
// first, then the closing state swallows the rest, then a half-received content rules out any
// other method. After that come the methods the broker sends unasked, and what remains must answer
// the oldest pending call.
void Core::OnChannelMethod(std::uint16_t n, const amqp_method_t& m) {
  auto it = channels_.find(n);
  if (it == channels_.end() || closing_) return;  // a channel that is gone: stale frame
  ChannelState& cs = it->second;

  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* c = static_cast<const amqp_channel_close_t*>(m.decoded);
    Error err = Error::Coded(c->reply_code, String(c->reply_text));
    amqp_channel_close_ok_t ok{};
    // The close-ok goes out while the number is still taken, so a new open on the same number
    // cannot get ahead of it. If the send fails, the entry stays in the table and Finish ends it.
    if (!SendMethod(n, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) return;
    if (cs.state == ChState::kClosing) return;  // both sides closed; our close-ok is still due
    std::shared_ptr<Shared> shared = cs.shared;
    shared->open = false;
    // The state is moved out and the entry erased before any callback runs, so callbacks find the
    // channel gone and its number free. `shared` is copied first because it is still needed for
    // closed.Set at the end.
    ChannelState gone = std::move(cs);
    Erase(it);
    EndChannelUse(gone, err, err);
    shared->closed.Set(std::move(err));
    return;
  }
  // Pending calls, confirms and consumers were already ended in CloseChannel, so the close-ok only
  // has to free the number and report the close.
  if (cs.state == ChState::kClosing) {
    if (m.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      // The number is free before anybody learns that the close is done.
      std::shared_ptr<Shared> shared = cs.shared;
      std::optional<std::promise<Status>> on_closed = std::move(cs.on_closed);
      Erase(it);
      shared->closed.Set(std::nullopt);
      if (on_closed) on_closed->set_value({});
    }
    return;  // everything else on a closing channel is ignored
  }
  if (cs.content) {
    Lost(UnexpectedFrame());  // a method in the middle of a content
    return;
  }
  switch (m.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(m.decoded);
      Content c;
      c.delivery.consumer_tag = String(d->consumer_tag);
      c.delivery.delivery_tag = d->delivery_tag;
      c.delivery.redelivered = d->redelivered != 0;
      c.delivery.exchange = String(d->exchange);
      c.delivery.routing_key = String(d->routing_key);
      cs.content = std::move(c);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      // A returned message is followed by a header and body like a delivery, so a content must be
      // opened to take in those frames. With deliver false, CompleteContent drops it at the end.
      Content c;
      c.deliver = false;
      cs.content = std::move(c);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      const auto* c = static_cast<const amqp_basic_cancel_t*>(m.decoded);
      const std::string tag = String(c->consumer_tag);
      // The subscription is ended with an empty reason, since the channel itself goes on. An
      // unknown tag is still answered below.
      if (auto s = cs.consumers.find(tag); s != cs.consumers.end()) {
        s->second->End(std::nullopt, false);
        cs.consumers.erase(s);
      }
      if (!c->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = c->consumer_tag;
        SendMethod(n, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      return;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      amqp_channel_flow_ok_t ok{};
      ok.active = static_cast<const amqp_channel_flow_t*>(m.decoded)->active;
      SendMethod(n, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* a = static_cast<const amqp_basic_ack_t*>(m.decoded);
      OnConfirm(cs, a->delivery_tag, a->multiple != 0, true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* a = static_cast<const amqp_basic_nack_t*>(m.decoded);
      OnConfirm(cs, a->delivery_tag, a->multiple != 0, false);
      return;
    }
    default:
      break;
  }
  // Answers on a channel come in the order of the calls. After a declare and then a qos, the queue
  // expects declare-ok and then qos-ok; a qos-ok arriving first means the two sides disagree, and
  // the connection is given up rather than answering the wrong caller.
  if (cs.pending.empty() || cs.pending.front().expect != m.id) {
    Lost(UnexpectedCommand());
    return;
  }
  // Taken off the queue before it is called, so EndChannelUse cannot finish the same call a second
  // time.
  Pending p = std::move(cs.pending.front());
  cs.pending.pop_front();
  p.done(&m, nullptr);
}

void Core::OnHeader(std::uint16_t n, const amqp_frame_t& f) {
  auto it = channels_.find(n);
  if (it == channels_.end() || closing_ || it->second.state == ChState::kClosing) return;
  ChannelState& cs = it->second;
  // A header is valid once, directly after a deliver or a return.
  if (!cs.content || cs.content->have_header) {
    Lost(UnexpectedFrame());
    return;
  }
  cs.content->have_header = true;
  cs.content->size = f.payload.properties.body_size;
  if (cs.content->deliver) {
    Delivery& d = cs.content->delivery;
    d.properties = FromAmqp(*static_cast<const amqp_basic_properties_t*>(f.payload.properties.decoded));
    d.body_size = cs.content->size;
    // Decided on the announced size, before any of the body arrives: a body
    // over the consumer's limit is never assembled.
    const auto sub = cs.consumers.find(d.consumer_tag);
    // Zero means no limit, and it is also used when the consumer is gone. With a limit of 1000, an
    // announced 1000 bytes are kept and 1001 are dropped.
    const std::uint64_t limit = sub == cs.consumers.end() ? 0 : sub->second->MaxBody();
    d.body_dropped = limit != 0 && d.body_size > limit;
    // The announced size is only a promise, so at most 16 MiB is reserved ahead; a larger body
    // grows as its fragments arrive.
    if (!d.body_dropped) d.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(d.body_size, 16u << 20)));
  }
  // An empty message has no body frames. Without completing it here, the content would stay open
  // and the next method would count as an unexpected frame.
  if (cs.content->size == 0) CompleteContent(cs);
}

void Core::OnBody(std::uint16_t n, amqp_bytes_t fragment) {
  auto it = channels_.find(n);
  if (it == channels_.end() || closing_ || it->second.state == ChState::kClosing) return;
  ChannelState& cs = it->second;
  if (!cs.content || !cs.content->have_header) {
    Lost(UnexpectedFrame());
    return;
  }
  Content& c = *cs.content;
  // Fragments of a dropped body are not stored but are still counted below, since the count is
  // what shows where the message ends.
  if (c.deliver && !c.delivery.body_dropped) {
    c.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
  }
  // From the header on, size holds the bytes still to come: 10 announced with fragments of 6 and 4
  // gives 4, then 0. The comparison keeps the unsigned subtraction from wrapping; the full
  // announced size stays in delivery.body_size.
  c.size = fragment.len >= c.size ? 0 : c.size - fragment.len;
  if (c.size == 0) CompleteContent(cs);
}

// The content is moved out and reset first, so the channel is ready for its next method whatever
// happens to this message. A delivery whose body was dropped is still pushed, with body_dropped
// set, so that the consumer can settle it.
void Core::CompleteContent(ChannelState& cs) {
  Content c = std::move(*cs.content);
  cs.content.reset();
  if (!c.deliver) return;
  auto sub = cs.consumers.find(c.delivery.consumer_tag);
  std::shared_ptr<ClientChannel> handle = cs.handle.lock();
  if (sub == cs.consumers.end() || !handle) return;  // nobody to hand it to: the broker redelivers it
  // Each delivery holds a strong reference to its channel, which keeps the channel open for the
  // ack even if the consumer has let go of its own handle.
  c.delivery.channel = std::move(handle);
  sub->second->Push(std::move(c.delivery));
}

void Core::OnConfirm(ChannelState& cs, std::uint64_t seq, bool multiple, bool ok) {
  // Taken out before any is called: a callback sends (the acknowledgement of
  // a request), and a failed send ends the connection under it.
  std::vector<Confirmed> due;
  auto& waiting = cs.unconfirmed;
  // With 3, 5 and 6 waiting, a multiple confirm of 5 takes out 3 and 5 and leaves 6.
  if (multiple) {
    while (!waiting.empty() && waiting.front().first <= seq) {
      due.push_back(std::move(waiting.front().second));
      waiting.pop_front();
    }
  } else {
    auto it = std::lower_bound(waiting.begin(), waiting.end(), seq,
                               [](const auto& w, std::uint64_t s) { return w.first < s; });
    // A number without an entry is normal: it belongs to a publish nobody waits for. With 3, 5 and
    // 6 waiting, a confirm of 4 lands on 5, does not match and is ignored.
    if (it != waiting.end() && it->first == seq) {
      due.push_back(std::move(it->second));
      waiting.erase(it);
    }
  }
  for (Confirmed& c : due) {
    if (ok) {
      c({});
    } else {
      c(Fail("the broker refused the message"));
    }
  }
}

// Finds the state for a handle, or null if the handle can no longer be used: the connection is
// closing or ended, the number is free or now belongs to another Shared, or the channel is still
// opening or already closing. The pointer goes into channels_, so it must not be kept beyond the
// entry's life.
Core::ChannelState* Core::FindOpen(const std::shared_ptr<Shared>& sh) {
  if (closing_ || ended_) return nullptr;
  auto it = channels_.find(sh->number);
  if (it == channels_.end() || it->second.shared != sh || it->second.state != ChState::kOpen) return nullptr;
  return &it->second;
}

// Ends everything that waits on a channel: open calls, unconfirmed publishes, consumers and a
// half-received content. Each list is moved out before its callbacks run, so a callback that comes
// back to this state finds it empty and nothing is called twice. Settling on_closed and
// shared->closed is left to the caller.
void Core::EndChannelUse(ChannelState& cs, const CloseReason& reason, const Error& pending_error) {
  std::deque<Pending> pending;
  pending.swap(cs.pending);
  for (Pending& p : pending) p.done(nullptr, &pending_error);
  // A publish whose verdict never came is not known to have been taken.
  auto unconfirmed = std::move(cs.unconfirmed);
  cs.unconfirmed.clear();
  for (auto& [seq, c] : unconfirmed) c(std::unexpected(pending_error));
  auto consumers = std::move(cs.consumers);
  cs.consumers.clear();
  for (auto& [tag, sub] : consumers) sub->End(reason, true);
  cs.content.reset();
}

std::uint16_t Core::LowestFreeNumber() const {
  // Relies on channels_ being iterated in ascending order: keys 1, 2 and 4 stop the loop at 4 with
  // 3 expected, so 3 is returned. An int is used so that a full range up to 65535 counts to 65536
  // and not back to 0.
  int expected = 1;
  for (const auto& [n, cs] : channels_) {
    if (n != expected) break;
    ++expected;
  }
  if (expected > channel_max_) return 0;
  return static_cast<std::uint16_t>(expected);
}

void Core::Lost(Error reason, std::string cause) {
  if (ended_) return;
  // The cause text is taken before the reason is moved. A loss during a close asked for by this
  // side is reported as a normal end, with no cause.
  if (!closing_) SetLossCause(cause.empty() ? reason.Text() : std::move(cause));
  End(closing_ ? CloseReason() : CloseReason(std::move(reason)));
}

// Only records the end, and the first reason wins. Channels and callbacks are left alone, since
// this can be called from deep inside the handling of one of them; Finish does the actual clearing
// up.
void Core::End(CloseReason reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  open_ = false;
}

// Answers everything still waiting and then frees the library's connection. Each container is
// moved out before its callbacks are called, so a callback cannot change what is being walked.
void Core::Finish() {
  const CloseReason reason = closing_ ? CloseReason() : end_reason_;
  // A caller whose call was cut short needs an error even after a normal close, where the reason
  // is empty.
  const Error pending_error = reason ? *reason : NotOpenError();
  std::deque<Command> rest;
  {
    // The flag and the swap share one lock, so no command can be queued between them and be left
    // unanswered.
    MutexLock lock(mu_);
    dead_ = true;
    rest.swap(commands_);
  }
  auto channels = std::move(channels_);
  channels_.clear();
  channels_in_use_ = 0;
  for (auto& [n, cs] : channels) {
    cs.shared->open = false;
    EndChannelUse(cs, reason, pending_error);
    // A channel close that was waiting for its close-ok counts as done: the channel is gone with
    // the connection.
    if (cs.on_closed) cs.on_closed->set_value({});
    cs.shared->closed.Set(reason);
  }
  channels.clear();
  auto waiters = std::move(out_waiters_);
  out_waiters_.clear();
  for (auto& [at, w] : waiters) w(std::unexpected(pending_error));
  std::deque<Command> held = std::move(held_);
  held_.clear();
  // Held publishes are older than the commands not yet started, so they are called first. False
  // makes each report the not-open error instead of touching conn_.
  for (Command& c : held) c(false);
  for (Command& c : rest) c(false);
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
  if (close_promise_) close_promise_->set_value({});
  // Set last, so whoever wakes from waiting for the connection's end finds the channels, calls and
  // publishes already answered.
  closed_.Set(reason);
}

}  // namespace pelorix::platform::amqp

// Dial: the TCP or TLS connection and the AMQP handshake up to open-ok.

#include "platform/amqp/core.h"

namespace pelorix::platform::amqp {

// Opens the transport, then runs Handshake over it. tls_ is set first because it decides, through
// Buffered(), which way later sends go.
Status Core::Connect(const URI& uri, int cancel_fd) {
  tls_ = uri.Tls();
  conn_ = amqp_new_connection();
  if (conn_ == nullptr) return Fail("out of memory");
  const TimePoint connect_deadline = clock_.Now() + settings_.connect_timeout;
  if (uri.Tls()) {
    amqp_socket_t* s = amqp_ssl_socket_new(conn_);
    if (s == nullptr) return Fail("TLS setup failed");
    amqp_ssl_socket_set_verify_peer(s, 1);
    // The host name is checked by OpenSSL itself (DNS names and IP addresses).
    amqp_ssl_socket_set_verify_hostname(s, 0);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(s));
    // A configured CA file is used instead of the system's roots; the default paths are loaded
    // only when none is set.
    if (!settings_.tls_ca_file.empty()) {
      const int r = amqp_ssl_socket_set_cacert(s, settings_.tls_ca_file.c_str());
      if (r != AMQP_STATUS_OK) return Fail(fmt::format("loading {}: {}", settings_.tls_ca_file, amqp_error_string2(r)));
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Fail("loading the system's trusted roots failed");
    }
    // The expected name goes into the context's parameters, which the TLS session inherits when it
    // is created, so this must come before the socket is opened. IP literals need their own call
    // because they are matched against a certificate's IP entries, not its DNS names.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int ok = IsIpLiteral(uri.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, uri.host.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, uri.host.c_str(), 0);
    if (ok != 1) return Fail("TLS host name setup failed");
    // Despite its name, ms counts microseconds: a timeout of 2500 ms gives 2500000, split into 2 s
    // and 500000 us.
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(settings_.connect_timeout).count();
    timeval tv{static_cast<time_t>(ms / 1000000), static_cast<suseconds_t>(ms % 1000000)};
    const int r = amqp_socket_open_noblock(s, uri.host.c_str(), uri.port, &tv);
    if (r != AMQP_STATUS_OK) return Fail(fmt::format("connect {}: {}", uri.HostPort(), amqp_error_string2(r)));
    const int fd = amqp_get_sockfd(conn_);
    const int one = 1;
    // Keeps small frames from being held back to be merged with later ones. The result is ignored,
    // as a failure costs only latency.
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    auto fd = ConnectTcp(clock_, uri, connect_deadline, cancel_fd);
    if (!fd) return std::unexpected(fd.error());
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    if (s == nullptr) return Fail("out of memory");
    // The library's socket takes over the descriptor here. Releasing it only after the null check
    // leaves it with fd on the early return.
    amqp_tcp_socket_set_sockfd(s, fd->Release());
  }
  return Handshake(uri, cancel_fd);
}

// Returns the next frame that is not a heartbeat. The deadline is absolute, so waiting again after
// a partial frame does not extend it.
Expected<amqp_frame_t> Core::HandshakeFrame(TimePoint deadline, int cancel_fd) {
  for (;;) {
    amqp_frame_t f{};
    timeval tv{0, 0};
    // With a zero timeout this only looks at what can be had now. It must come before WaitFd: the
    // library may already hold a frame from an earlier read, which polling the descriptor would
    // not show.
    const int r = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
    if (r == AMQP_STATUS_OK) {
      if (f.frame_type == AMQP_FRAME_HEARTBEAT) continue;
      return f;
    }
    if (r != AMQP_STATUS_TIMEOUT) return std::unexpected(LibraryError(r));
    const int w = WaitFd(clock_, amqp_get_sockfd(conn_), POLLIN, deadline, cancel_fd);
    if (w < 0) return Fail("dial cancelled");
    if (w == 0) return std::unexpected(LibraryError(AMQP_STATUS_TIMEOUT));
  }
}

void Core::AnswerCloseIfAny(const Expected<amqp_frame_t>& f) {
  if (f && IsMethod(*f, AMQP_CONNECTION_CLOSE_METHOD)) {
    amqp_connection_close_ok_t ok{};
    // The send's result is ignored because the caller is already returning an error.
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
}

Status Core::Handshake(const URI& uri, int cancel_fd) {
  // One deadline covers all three waits: with 10 s in total, a start that takes 7 s leaves 3 s for
  // tune and open-ok.
  const TimePoint deadline = clock_.Now() + settings_.handshake_timeout;
  int r = amqp_send_header(conn_);
  if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));

  // 1. connection.start
  auto start = HandshakeFrame(deadline, cancel_fd);
  if (!start) return std::unexpected(start.error());
  if (start->frame_type == kProtocolHeaderFrame) {
    return std::unexpected(LibraryError(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
  }
  if (!IsMethod(*start, AMQP_CONNECTION_START_METHOD)) return std::unexpected(UnexpectedCommand());
  // Points into the library's buffers, so it must not be used after the release that follows
  // start-ok.
  const auto* s = static_cast<const amqp_connection_start_t*>(start->payload.method.decoded);
  // AMQP 0-9-1 announces itself here as major 0, minor 9.
  if (s->version_major != 0 || s->version_minor != 9) {
    return std::unexpected(LibraryError(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
  }
  bool plain = false;
  {
    const std::string mechanisms = String(s->mechanisms);
    std::size_t pos = 0;
    // Compares whole words, since a substring search would find PLAIN inside AMQPLAIN. For
    // "AMQPLAIN PLAIN" the words are 0 to 8 and 9 to 14; pos then becomes 15 and the loop ends. An
    // empty list makes one pass without a match.
    while (pos <= mechanisms.size()) {
      std::size_t end = mechanisms.find(' ', pos);
      if (end == std::string::npos) end = mechanisms.size();
      if (mechanisms.compare(pos, end - pos, "PLAIN") == 0) plain = true;
      pos = end + 1;
    }
  }
  if (!plain) return std::unexpected(Error::Coded(403, "SASL could not negotiate a shared mechanism"));

  // 2. start-ok with the client properties and the PLAIN response
  const Error refused = Error::Coded(403, "username or password not allowed");
  {
    // The tables hold only pointers to caps, props and the texts, so all of them must live until
    // amqp_send_method has encoded start-ok.
    amqp_table_entry_t caps[2]{};
    caps[0].key = Bytes("connection.blocked");
    caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    caps[0].value.value.boolean = 1;
    caps[1].key = Bytes("consumer_cancel_notify");
    caps[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    caps[1].value.value.boolean = 1;
    amqp_table_entry_t props[4]{};
    props[0].key = Bytes("product");
    props[0].value.kind = AMQP_FIELD_KIND_UTF8;
    props[0].value.value.bytes = Bytes(settings_.product);
    props[1].key = Bytes("version");
    props[1].value.kind = AMQP_FIELD_KIND_UTF8;
    props[1].value.value.bytes = Bytes(settings_.version);
    props[2].key = Bytes("platform");
    props[2].value.kind = AMQP_FIELD_KIND_UTF8;
    props[2].value.value.bytes = Bytes("Linux");
    props[3].key = Bytes("capabilities");
    props[3].value.kind = AMQP_FIELD_KIND_TABLE;
    props[3].value.value.table.num_entries = 2;
    props[3].value.value.table.entries = caps;

    // A user name or password that is present but empty in the URI still wins over the default.
    const std::string& user = uri.username ? *uri.username : settings_.default_user;
    const std::string& password = uri.password ? *uri.password : settings_.default_password;
    std::string response;
    // PLAIN is NUL, user, NUL, password, hence the 2 extra bytes. Reserving the full size up front
    // also keeps the string from reallocating and leaving a copy of the password in freed memory.
    response.reserve(user.size() + password.size() + 2);
    response.push_back('\0');
    response += user;
    response.push_back('\0');
    response += password;

    amqp_connection_start_ok_t so{};
    so.client_properties.num_entries = 4;
    so.client_properties.entries = props;
    so.mechanism = Bytes("PLAIN");
    so.response = Bytes(response);
    so.locale = Bytes("en_US");
    r = amqp_send_method(conn_, 0, AMQP_CONNECTION_START_OK_METHOD, &so);
    // The response holds the password: wipe it before it goes out of scope.
    std::fill(response.begin(), response.end(), '\0');
    if (r != AMQP_STATUS_OK) return std::unexpected(refused);
  }
  amqp_maybe_release_buffers(conn_);

  // 3. tune
  auto tune = HandshakeFrame(deadline, cancel_fd);
  if (!tune || !IsMethod(*tune, AMQP_CONNECTION_TUNE_METHOD)) {
    AnswerCloseIfAny(tune);
    return std::unexpected(refused);
  }
  const auto* t = static_cast<const amqp_connection_tune_t*>(tune->payload.method.decoded);
  const int channel_max = NegotiateChannelMax(t->channel_max);
  // Zero means no limit, and values above 0x7fffffff do not fit an int; both become 131072. An
  // offer of 65536 is kept, while 1000 is raised to the protocol's minimum.
  int frame_max = static_cast<int>(t->frame_max == 0 || t->frame_max > 0x7fffffffu ? 131072u : t->frame_max);
  if (frame_max < AMQP_FRAME_MIN_SIZE) frame_max = AMQP_FRAME_MIN_SIZE;
  const int heartbeat = NegotiateHeartbeat(static_cast<int>(settings_.heartbeat.count()), t->heartbeat);
  // Only a test, nothing is freed. It fails when the library is midway through another inbound
  // frame, though the broker should now be waiting for tune-ok.
  if (!amqp_release_buffers_ok(conn_)) return std::unexpected(UnexpectedFrame());
  // Heartbeats are ours: the library's own handling is switched off.
  r = amqp_tune_connection(conn_, channel_max, frame_max, 0);
  if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
  amqp_connection_tune_ok_t tok{};
  tok.channel_max = static_cast<std::uint16_t>(channel_max);
  tok.frame_max = static_cast<std::uint32_t>(frame_max);
  // The broker is told the real interval even though the library was given 0, so the I/O loop has
  // to keep the heartbeats going.
  tok.heartbeat = static_cast<std::uint16_t>(heartbeat);
  r = amqp_send_method(conn_, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &tok);
  if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));

  // 4. connection.open
  amqp_connection_open_t open{};
  open.virtual_host = Bytes(uri.vhost);
  open.capabilities = amqp_empty_bytes;
  open.insist = 0;
  r = amqp_send_method(conn_, 0, AMQP_CONNECTION_OPEN_METHOD, &open);
  // As with the login, any failure to get open-ok is reported as this error, whatever its cause.
  const Error no_vhost = Error::Coded(403, "no access to this vhost");
  if (r != AMQP_STATUS_OK) return std::unexpected(no_vhost);
  auto opened = HandshakeFrame(deadline, cancel_fd);
  if (!opened || !IsMethod(*opened, AMQP_CONNECTION_OPEN_OK_METHOD)) {
    AnswerCloseIfAny(opened);
    return std::unexpected(no_vhost);
  }
  amqp_maybe_release_buffers(conn_);

  // Stored only after open-ok, so other threads read 0 from these atomics until the handshake has
  // succeeded.
  channel_max_ = channel_max;
  frame_max_ = frame_max;
  heartbeat_ = heartbeat;
  if (heartbeat > 0) {
    // Milliseconds: in whole seconds a 1 s interval gives a gap of zero, and
    // the loop would send a heartbeat on every turn without ever sleeping.
    const std::chrono::milliseconds hb = std::chrono::seconds(heartbeat);
    liveness_ = settings_.liveness.count() > 0 ? settings_.liveness : 3 * hb;
    // One second of margin for long intervals, half the interval for short ones: 10 s gives
    // max(9000, 5000, 250) = 9000 ms, 1 s gives max(0, 500, 250) = 500 ms.
    heartbeat_gap_ = std::max({hb - 1000ms, hb / 2, kMinHeartbeatGap});
  } else {
    // Without heartbeats or a configured period liveness_ is 0, and WatchdogLimit falls back to 30
    // s.
    liveness_ = settings_.liveness.count() > 0 ? settings_.liveness : 0ms;
  }
  // Both start from now, so the first idle times are not measured from the clock's epoch.
  last_rx_ = last_tx_ = clock_.Now();
  return {};
}

}  // namespace pelorix::platform::amqp

#pragma once

// Small pieces of plain rabbitmq-c for the clients that must share no code
// with the agent's own AMQP layer: the cluster tests' requester and the
// benchmarks' requesters and consumers.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace pelorix::testing::raw {

inline std::string String(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }
inline amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
inline bool RpcOk(amqp_connection_state_t c) { return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL; }

inline timeval Timeval(std::chrono::milliseconds d) {
  const auto ms = std::max<std::int64_t>(d.count(), 0);
  return timeval{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Publishes a request on channel 1 through the default exchange, as a
// back-office sends one: persistent, `mandatory`, text/plain, `id` as both
// its message id and its correlation id, replies to `reply_to`. Whether the
// library sent it.
inline bool PublishRequest(amqp_connection_state_t conn, const std::string& queue, const std::string& body,
                           const std::string& id, const std::string& reply_to) {
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
             AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
  p.content_type = amqp_cstring_bytes("text/plain");
  p.delivery_mode = 2;
  p.correlation_id = Bytes(id);
  p.message_id = Bytes(id);
  p.reply_to = Bytes(reply_to);
  return amqp_basic_publish(conn, 1, amqp_empty_bytes, Bytes(queue), 1, 0, &p, Bytes(body)) == AMQP_STATUS_OK;
}

// The header and body frames that follow a basic.deliver or basic.return,
// each waited for at most 5 s: the correlation id, and the body when `body`
// is given. False when a frame did not come or was not the one expected.
inline bool ReadContent(amqp_connection_state_t conn, std::string& correlation_id, std::string* body = nullptr) {
  amqp_frame_t f;
  timeval tv = Timeval(std::chrono::milliseconds(5000));
  if (amqp_simple_wait_frame_noblock(conn, &f, &tv) != AMQP_STATUS_OK || f.frame_type != AMQP_FRAME_HEADER) {
    return false;
  }
  const auto* p = static_cast<const amqp_basic_properties_t*>(f.payload.properties.decoded);
  if ((p->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0) correlation_id = String(p->correlation_id);
  std::uint64_t left = f.payload.properties.body_size;
  while (left > 0) {
    tv = Timeval(std::chrono::milliseconds(5000));
    if (amqp_simple_wait_frame_noblock(conn, &f, &tv) != AMQP_STATUS_OK || f.frame_type != AMQP_FRAME_BODY) {
      return false;
    }
    if (body != nullptr) *body += String(f.payload.body_fragment);
    left -= std::min<std::uint64_t>(left, f.payload.body_fragment.len);
  }
  return true;
}

// A connection to the broker of `url` (amqp://user:password@host:port/vhost;
// a path of "/" or none is the vhost "/"), logged in with the given heartbeat
// (seconds, 0: none); nullptr with `error` saying which step failed.
inline amqp_connection_state_t OpenPlain(const std::string& url, int heartbeat, std::string& error) {
  // amqp_parse_url writes into the string it is given.
  std::string url_buf = url;
  amqp_connection_info info{};
  if (amqp_parse_url(url_buf.data(), &info) != AMQP_STATUS_OK) {
    error = "cannot read the URL";
    return nullptr;
  }
  // The library reads a path of "/" as the empty vhost; the agent reads it as "/".
  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    error = "connect";
    return nullptr;
  }
  if (amqp_login(conn, vhost, 0, 131072, heartbeat, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    error = "login";
    return nullptr;
  }
  return conn;
}

}  // namespace pelorix::testing::raw

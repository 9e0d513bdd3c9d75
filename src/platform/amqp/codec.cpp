/*
 * Converts strings and message properties between the client's model and the AMQP library's
 * structures, and turns library status codes into coded errors. Outbound conversion borrows:
 * ToAmqp's result points into the Properties it was given, so these must stay alive and unchanged
 * until the library has encoded them. Inbound conversion copies, so FromAmqp's result outlives the
 * library's buffers. Whether a property is present travels as a bit in _flags on one side and as a
 * filled optional on the other.
 */
#include "platform/amqp/codec.h"

#include <amqp_framing.h>

namespace pelorix::platform::amqp::internal {

Error LibraryError(int status) {
  switch (status) {
    case AMQP_STATUS_BAD_AMQP_DATA:
      return Error::Coded(501, "frame could not be parsed");
    case AMQP_STATUS_UNKNOWN_CLASS:
    case AMQP_STATUS_UNKNOWN_METHOD:
      return Error::Coded(503, "unexpected command received");
    // Everything else, including timeouts and closed sockets, also gets 501, so only the text
    // tells these cases apart.
    default:
      return Error::Coded(501, amqp_error_string2(status));  // the transport's own text
  }
}
Error UnexpectedCommand() { return Error::Coded(503, "unexpected command received"); }
Error UnexpectedFrame() { return Error::Coded(505, "unexpected frame received"); }

amqp_bytes_t Bytes(std::string_view s) {
  amqp_bytes_t b;
  b.len = s.size();
  // The library's field is a non-const pointer, hence the cast. No terminator is added; the length
  // alone bounds the text.
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string String(amqp_bytes_t b) {
  if (b.len == 0 || b.bytes == nullptr) return {};
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_basic_properties_t ToAmqp(const Properties& p) {
  amqp_basic_properties_t out{};
  amqp_flags_t flags = 0;
  // Tests the optional, not the text: an empty string still sets its flag and goes out as a
  // present field of length 0.
  auto text = [&](const std::optional<std::string>& v, amqp_bytes_t& field, int flag) {
    if (v) {
      field = Bytes(*v);
      flags |= static_cast<amqp_flags_t>(flag);
    }
  };
  text(p.content_type, out.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  text(p.content_encoding, out.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  text(p.correlation_id, out.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  text(p.reply_to, out.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  text(p.expiration, out.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  text(p.message_id, out.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  text(p.type, out.type, AMQP_BASIC_TYPE_FLAG);
  text(p.user_id, out.user_id, AMQP_BASIC_USER_ID_FLAG);
  text(p.app_id, out.app_id, AMQP_BASIC_APP_ID_FLAG);
  if (p.delivery_mode) {
    out.delivery_mode = *p.delivery_mode;
    flags |= static_cast<amqp_flags_t>(AMQP_BASIC_DELIVERY_MODE_FLAG);
  }
  if (p.priority) {
    out.priority = *p.priority;
    flags |= static_cast<amqp_flags_t>(AMQP_BASIC_PRIORITY_FLAG);
  }
  if (p.timestamp) {
    out.timestamp = *p.timestamp;
    flags |= static_cast<amqp_flags_t>(AMQP_BASIC_TIMESTAMP_FLAG);
  }
  out._flags = flags;
  return out;
}

Properties FromAmqp(const amqp_basic_properties_t& p) {
  Properties out;
  // The flag decides, not the field's value, so a priority of 0 that was sent stays distinct from
  // no priority.
  auto has = [&](int flag) { return (p._flags & static_cast<amqp_flags_t>(flag)) != 0; };
  if (has(AMQP_BASIC_CONTENT_TYPE_FLAG)) out.content_type = String(p.content_type);
  if (has(AMQP_BASIC_CONTENT_ENCODING_FLAG)) out.content_encoding = String(p.content_encoding);
  if (has(AMQP_BASIC_DELIVERY_MODE_FLAG)) out.delivery_mode = p.delivery_mode;
  if (has(AMQP_BASIC_PRIORITY_FLAG)) out.priority = p.priority;
  if (has(AMQP_BASIC_CORRELATION_ID_FLAG)) out.correlation_id = String(p.correlation_id);
  if (has(AMQP_BASIC_REPLY_TO_FLAG)) out.reply_to = String(p.reply_to);
  if (has(AMQP_BASIC_EXPIRATION_FLAG)) out.expiration = String(p.expiration);
  if (has(AMQP_BASIC_MESSAGE_ID_FLAG)) out.message_id = String(p.message_id);
  if (has(AMQP_BASIC_TIMESTAMP_FLAG)) out.timestamp = p.timestamp;
  if (has(AMQP_BASIC_TYPE_FLAG)) out.type = String(p.type);
  if (has(AMQP_BASIC_USER_ID_FLAG)) out.user_id = String(p.user_id);
  if (has(AMQP_BASIC_APP_ID_FLAG)) out.app_id = String(p.app_id);
  return out;
}

}  // namespace pelorix::platform::amqp::internal

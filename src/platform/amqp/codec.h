#pragma once

// The codec between the client's message model and the library's structures:
// field tables, basic properties, byte strings, and the errors of the frame
// layer. Internal to the AMQP client.

#include <amqp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/amqp/amqp.h"

namespace pelorix::platform::amqp::internal {

// A failure reported by the library while reading or writing frames.
Error LibraryError(int status);
Error UnexpectedCommand();
Error UnexpectedFrame();

// A view of `s` for the library (which never writes through it).
amqp_bytes_t Bytes(std::string_view s);
std::string String(amqp_bytes_t b);

// Keeps the entries of an amqp_table_t alive while the library encodes it.
class TableBuilder {
 public:
  explicit TableBuilder(const Table& t) {
    entries_.reserve(t.size());
    for (const Field& f : t) {
      amqp_table_entry_t e{};
      e.key = Bytes(f.key);
      if (const bool* b = std::get_if<bool>(&f.value)) {
        e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        e.value.value.boolean = *b ? 1 : 0;
      } else if (const std::int32_t* i = std::get_if<std::int32_t>(&f.value)) {
        e.value.kind = AMQP_FIELD_KIND_I32;
        e.value.value.i32 = *i;
      } else if (const std::int64_t* l = std::get_if<std::int64_t>(&f.value)) {
        e.value.kind = AMQP_FIELD_KIND_I64;
        e.value.value.i64 = *l;
      } else if (const double* d = std::get_if<double>(&f.value)) {
        e.value.kind = AMQP_FIELD_KIND_F64;
        e.value.value.f64 = *d;
      } else {
        e.value.kind = AMQP_FIELD_KIND_UTF8;
        e.value.value.bytes = Bytes(std::get<std::string>(f.value));
      }
      entries_.push_back(e);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;
  amqp_table_t table() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

// Holds the texts that an amqp_basic_properties_t points into.
amqp_basic_properties_t ToAmqp(const Properties& p);
Properties FromAmqp(const amqp_basic_properties_t& p);

}  // namespace pelorix::platform::amqp::internal

// Fuzz target of the request record's file reader: any bytes must read or
// fail cleanly, and what reads must keep the reader's promises: keys once
// each and within the limits, the part before a torn tail reads the same on
// its own, and what the record would write back from it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "broker/request_record.h"

namespace rf = pelorix::broker::record_file;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = rf::Parse(bytes);
  if (!parsed) {
    Check(!parsed.error().Text().empty());
    return 0;
  }
  Check(parsed->valid_bytes <= size);
  Check(parsed->torn_tail == (size > 0 && parsed->valid_bytes < size));
  std::set<std::string> keys;
  std::size_t answered = 0;
  for (const rf::StoredEntry& e : parsed->entries) {
    Check(!e.key.empty() && e.key.size() <= pelorix::broker::kMaxRecordedKey);
    Check(!e.reply || e.reply->size() <= pelorix::broker::kMaxRecordedReply);
    Check(keys.insert(e.key).second);
    answered += e.reply ? 1U : 0U;
  }
  Check(parsed->records >= parsed->entries.size());

  auto head = rf::Parse(bytes.substr(0, parsed->valid_bytes));
  Check(head.has_value() && !head->torn_tail && head->entries == parsed->entries);

  auto back = rf::Parse(rf::Render(parsed->entries));
  Check(back.has_value() && !back->torn_tail && back->entries == parsed->entries);
  Check(back->records == parsed->entries.size() + answered);
  return 0;
}

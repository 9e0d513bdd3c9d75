// Feeds arbitrary bodies to the decoders of the core service's answers.
// Besides memory errors it checks that a decoded record, encoded again as
// JSON, decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/records.h"

namespace {

using namespace pelorix::core;

// One input body goes through the registration, token and peripheral decoders in turn, whatever
// the earlier ones made of it. An accepted registration or peripheral answer goes to the matching
// RoundTrip overload, which rebuilds JSON from the decoded fields, decodes that and compares field
// by field. The token answer isn't encoded again; only its error text is tested. A broken
// expectation ends in Check, which prints the reason and aborts, because the fuzzer reports an
// abort as a crash.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "core_decode_fuzz: %s\n", what);
    std::abort();
  }
}

// Key and text both pass through AppendJSONString instead of being pasted in, since decoded text
// can hold quotes or backslashes that would end the string early. The caller places commas and
// braces.
std::string Member(std::string_view key, const std::string& text) {
  std::string out;
  AppendJSONString(out, key);
  out.push_back(':');
  AppendJSONString(out, text);
  return out;
}

void RoundTrip(const PelorixAutoRegisterResponse& r) {
  const std::string body = "{" + Member("activationCode", r.ActivationCode) + "," +
                           Member("deviceIdentifier", r.DeviceIdentifier) +
                           ",\"pelorixId\":" + std::to_string(r.PelorixId) + "}";
  PelorixAutoRegisterResponse again;
  Check(DecodeJSON(body, again).has_value(), "re-encoded registration answer does not decode");
  Check(again.ActivationCode == r.ActivationCode && again.DeviceIdentifier == r.DeviceIdentifier &&
            again.PelorixId == r.PelorixId,
        "registration answer changed on a round trip");
}

void RoundTrip(const PelorixPeripheralResponse& r) {
  std::string body = "{" + Member("identifier", r.Identifier) + "," + Member("name", r.Name) + "," +
                     Member("status", r.Status) + "," + Member("type", r.Type) +
                     ",\"pelorixPeripheralId\":" + std::to_string(r.PelorixPeripheralId);
  // The key is written only when an error is set, so an absent error stays absent and differs from
  // an empty one in the comparison below.
  if (r.Error) body += "," + Member("error", *r.Error);
  body += "}";
  PelorixPeripheralResponse again;
  Check(DecodeJSON(body, again).has_value(), "re-encoded peripheral answer does not decode");
  Check(again.Error == r.Error && again.PelorixPeripheralId == r.PelorixPeripheralId &&
            again.Identifier == r.Identifier && again.Name == r.Name && again.Status == r.Status &&
            again.Type == r.Type,
        "peripheral answer changed on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The length comes from size, so NUL bytes inside the input reach the decoders and no terminator
  // is needed.
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  PelorixAutoRegisterResponse reg;
  if (DecodeJSON(body, reg)) RoundTrip(reg);

  PelorixTokenResponse token;
  const auto token_status = DecodeJSON(body, token);
  // Success and failure are both acceptable here, but a failure must explain itself. The short
  // circuit keeps error() from being called on a successful result.
  Check(token_status || !token_status.error().Text().empty(), "decoding error without a text");

  PelorixPeripheralResponse peripheral;
  if (DecodeJSON(body, peripheral)) RoundTrip(peripheral);
  return 0;
}

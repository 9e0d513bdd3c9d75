#pragma once

// The JSON records exchanged with the core service, their encoding (request
// bodies) and their decoding (answers).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace pelorix::core {

// The box id assigned by the core service.
using PelorixId = std::int64_t;

// Enumerations are texts. The values the service documents:
using PelorixPeripheralTypeENUM = std::string;
inline constexpr std::string_view kTypeCashDrawer = "CASH_DRAWER";
inline constexpr std::string_view kTypeReceiptPrinter = "RECEIPT_PRINTER";
inline constexpr std::string_view kTypeRegularPrinter = "REGULAR_PRINTER";
inline constexpr std::string_view kTypeBarcodePrinter = "BARCODE_PRINTER";

using PelorixPeripheralStatusENUM = std::string;
inline constexpr std::string_view kStatusAvailable = "AVAILABLE";
inline constexpr std::string_view kStatusUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kStatusError = "ERROR";
inline constexpr std::string_view kStatusDisabled = "DISABLED";

using PelorixPeripheralErrorENUM = std::string;
inline constexpr std::string_view kErrorPaperJam = "PAPERJAM";
inline constexpr std::string_view kErrorBongOutOfPaper = "BONG_OUT_OF_PAPER";
inline constexpr std::string_view kErrorA4OutOfPaper = "A4_OUT_OF_PAPER";
inline constexpr std::string_view kErrorNoReplyFromDevice = "NO_REPLY_FROM_DEVICE";

// Request bodies. Members are sent in the order declared.

// Auto-registration: any JSON object; the agent sends the empty one.
using PostPelorixesJSONRequestBody = std::map<std::string, nlohmann::json>;

struct PostPelorixesTokenJSONRequestBody {
  std::string DeviceIdentifier;  // "deviceIdentifier"
};

struct PostPelorixesPeripheralsJSONRequestBody {
  std::string Identifier;           // "identifier"
  std::optional<std::string> Name;  // "name": left out when absent, sent when present even if empty
  PelorixPeripheralTypeENUM Type;   // "type": sent as it is, not checked against the enumeration
};

// Answers.

struct PelorixAutoRegisterResponse {
  std::string ActivationCode;    // "activationCode"
  std::string DeviceIdentifier;  // "deviceIdentifier"
  std::int64_t PelorixId = 0;    // "pelorixId"
};

struct PelorixTokenResponse {
  std::string ConnectionString;  // "connectionString"
  std::int64_t PelorixId = 0;    // "pelorixId"
  std::string PelorixToken;      // "pelorixToken"
};

struct PelorixPeripheralResponse {
  std::optional<PelorixPeripheralErrorENUM> Error;  // "error": absent unless the service sends it
  std::int64_t PelorixPeripheralId = 0;             // "pelorixPeripheralId"
  std::string Identifier;                           // "identifier"
  std::string Name;                                 // "name"
  PelorixPeripheralStatusENUM Status;               // "status"
  PelorixPeripheralTypeENUM Type;                   // "type"
};

// Compact JSON. Texts are escaped so that the body is valid UTF-8 and safe to
// embed in HTML ("<", ">", "&" as \u escapes); invalid UTF-8 becomes U+FFFD.
std::string EncodeJSON(const PostPelorixesJSONRequestBody& body);
std::string EncodeJSON(const PostPelorixesTokenJSONRequestBody& body);
std::string EncodeJSON(const PostPelorixesPeripheralsJSONRequestBody& body);

// Decodes an answer body into `out`:
//  - only the first JSON value is read; whatever follows it is ignored;
//  - an empty body ("EOF"), a truncated one ("unexpected EOF") or one that is
//    not JSON is an error, and no field is filled;
//  - keys match a field exactly or without regard to letter case; unknown keys
//    are ignored; an absent key or a null leaves the field as it is;
//  - a body that is just null fills nothing and is no error; any other value
//    that is not an object is an error;
//  - a value of the wrong type (a text for an integer, a fraction or a number
//    outside the signed 64-bit range for an integer, a number for a text) is an
//    error, but every other field is still filled; the first such error is
//    returned.
// `out` is not cleared first: pass a fresh record.
Status DecodeJSON(std::string_view body, PelorixAutoRegisterResponse& out);
Status DecodeJSON(std::string_view body, PelorixTokenResponse& out);
Status DecodeJSON(std::string_view body, PelorixPeripheralResponse& out);

// Appends `text` as a JSON string (the escaping of EncodeJSON).
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace pelorix::core

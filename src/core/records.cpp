/*
 * Writes request records as JSON text and reads response records from it. Decoding runs in two
 * stages: Collect feeds the body to a SAX parser whose Collector notes the top-level members, then
 * Apply copies them into the record through a table of Field entries pointing at its members.
 * Splitting it this way keeps a record untouched by a body with a syntax error, while a member of
 * the wrong type costs only its own field. Encoding builds the text by hand, with AppendJSONString
 * quoting the strings. Both directions rest on Utf8SequenceLength, so that stray bytes are
 * replaced rather than refused.
 */
#include "core/records.h"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <variant>
#include <vector>

namespace pelorix::core {
namespace {

using json = nlohmann::json;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, char32_t* rune) {
  // The first byte is read without a length check, so `s` must not be empty; the callers loop only
  // while bytes remain.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  // Tests for a continuation byte at `i`, and answers false past the end, so a sequence cut short
  // counts as invalid. The bounds can be narrowed for the second byte.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80. For C2
  // A0 the result is (0x02 << 6) | 0x20 = 0xA0.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *rune = static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F));
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form of a value under U+0800; after ED
    // one above 9F would give a surrogate, as ED A0 80 is U+D800.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      *rune = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
      return 3;
    }
    return 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 90 80 80 is U+10000, the smallest value that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the largest allowed.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      *rune = static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                    (byte(3) & 0x3F));
      return 4;
    }
  }
  return 0;
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, the way
// JSON texts with stray bytes are commonly read.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t rune = 0;
    const std::size_t n = Utf8SequenceLength(s, &rune);
    if (n == 0) {
      // Only one byte is dropped per replacement, so the cut-off sequence E2 82 turns into two
      // U+FFFD and the scan picks up again at the next valid character.
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t rune = 0;
    const std::size_t n = Utf8SequenceLength(s, &rune);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character quoted for an error text: 'x', '\'', '\x01', and a byte above
// 0x7f as the Latin-1 character it would be.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  if (c >= 0xA0) {
    // Spells the Latin-1 character as two UTF-8 bytes: 0xE9 becomes C3 A9.
    std::string utf8{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    return "'" + utf8 + "'";
  }
  switch (c) {
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  if (c < 0x80) return fmt::format(R"('\x{:02x}')", c);
  return fmt::format(R"('\u{:04x}')", c);
}

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

// One member of the top-level object, in the order it appeared.
struct Member {
  std::string key;
  Kind kind = Kind::kNull;
  std::string text;         // a string's value, or a number's literal
  bool fits_int64 = false;  // a number that is an integer within the signed 64-bit range
  std::int64_t integer = 0;
};

// Collects the first JSON value's shape and its top-level members. Nothing
// is applied to a record until the whole value has been read without a
// syntax error.
class Collector final : public nlohmann::json_sax<json> {
 public:
  // Empty until the first value begins; after a successful parse it is set.
  std::optional<Kind> top;
  std::vector<Member> members;
  std::size_t error_position = 0;
  std::string error_text;

  bool null() override { return Value(Member{.kind = Kind::kNull}); }
  bool boolean(bool) override { return Value(Member{.kind = Kind::kBool}); }
  bool number_integer(number_integer_t v) override {
    return Value(Member{.kind = Kind::kNumber, .text = std::to_string(v), .fits_int64 = true, .integer = v});
  }
  bool number_unsigned(number_unsigned_t v) override {
    // A number above 9223372036854775807 keeps its digits in `text` for the error message, but is
    // marked as not fitting, with `integer` left at 0.
    const bool fits = v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
    return Value(Member{.kind = Kind::kNumber,
                        .text = std::to_string(v),
                        .fits_int64 = fits,
                        .integer = fits ? static_cast<std::int64_t>(v) : 0});
  }
  // Numbers with a fraction or an exponent arrive here, so 1.0 and 1e3 never count as fitting an
  // integer field, even though their values are whole. The literal is kept as written.
  bool number_float(number_float_t, const string_t& literal) override {
    return Value(Member{.kind = Kind::kNumber, .text = literal});
  }
  bool string(string_t& v) override { return Value(Member{.kind = Kind::kString, .text = std::move(v)}); }
  // JSON text has no binary values; the override exists because the base class demands it.
  bool binary(binary_t&) override { return Value(Member{.kind = Kind::kString}); }
  bool start_object(std::size_t) override { return Open(Kind::kObject); }
  bool start_array(std::size_t) override { return Open(Kind::kArray); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept for Collect, which tells a cut-off body from a wrong one by the position. Returning
    // false ends the parse.
    error_position = position;
    error_text = e.what();
    return false;
  }

 private:
  // Notes a scalar. For {"a":1,"b":{"c":2}} the members are "a", a number, and "b", an object; "c"
  // lies at depth 2 and is dropped. For a top-level array only `top` is set.
  bool Value(Member m) {
    if (depth_ == 0) {
      top = m.kind;
    } else if (depth_ == 1 && top == Kind::kObject) {
      m.key = std::move(key_);
      members.push_back(std::move(m));
    }
    return true;
  }
  // The object or array is noted before the depth rises, so it is judged by the level it stands
  // in, not the one it opens.
  bool Open(Kind kind) {
    if (depth_ == 0) {
      top = kind;
    } else if (depth_ == 1 && top == Kind::kObject) {
      members.push_back(Member{.key = std::move(key_), .kind = kind});
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // Number of objects and arrays now open; 1 means directly inside the top-level one.
  int depth_ = 0;
  // The latest top-level key, held until its value arrives and takes it.
  std::string key_;
};

// Reads the first JSON value of `body`.
Expected<Collector> Collect(std::string_view body) {
  std::size_t first = 0;
  while (first < body.size() && IsJSONSpace(body[first])) ++first;
  // An empty or blank body gives "EOF", whereas a value that breaks off gives "unexpected EOF"
  // below.
  if (first == body.size()) return Fail("EOF");
  const auto c = static_cast<unsigned char>(body[first]);
  // These are the characters a JSON value can begin with. Checking first gives the error its own
  // wording, and also refuses a UTF-8 byte-order mark, reported as 'ï', which the parser would
  // skip.
  if (std::string_view("{[\"-0123456789tfn").find(static_cast<char>(c)) == std::string_view::npos) {
    return Fail(fmt::format("invalid character {} looking for beginning of value", QuoteChar(c)));
  }

  std::string repaired;
  std::string_view input = body;
  // The parser rejects strings with invalid UTF-8, so they are repaired beforehand. `input` then
  // views `repaired`, which has to live until parsing ends; the collected members own their text.
  if (!IsValidUtf8(body)) {
    repaired = ValidUtf8(body);
    input = repaired;
  }
  Collector collector;
  bool ok = false;
  try {
    // Not strict means reading stops after the first value, so text following it is not an error.
    ok = json::sax_parse(input, &collector, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!ok) {
    // The parser counts its attempt to read past the end as a character: for the five bytes {"a":
    // the position is 6, which marks a body that was cut short.
    if (collector.error_position > input.size()) return Fail("unexpected EOF");
    std::string text = collector.error_text;
    // "[json.exception.parse_error.101] parse error at line 1, column 8: ..." without the tag.
    if (text.starts_with("[json.exception.")) {
      if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return Fail(text);
  }
  return collector;
}

// Field names compared without regard to case: ASCII letters upper-cased, and
// the two non-ASCII letters whose case folding reaches an ASCII letter
// (U+017F long s, U+212A Kelvin sign) mapped to it.
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('S');
      // Steps over the second byte, the loop itself over the first; the three-byte case below
      // advances by two for the same reason.
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('K');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Ties a JSON key to a member of the caller's record. The pointer type held in `target` decides
// which JSON kinds are accepted, and the record must outlive the entry.
struct Field {
  std::string_view name;       // JSON key
  std::string_view type_name;  // as error texts show it
  std::variant<std::string*, std::int64_t*, std::optional<std::string>*> target;
};

Status Apply(std::string_view body, std::string_view record, std::span<const Field> fields) {
  auto collected = Collect(body);
  if (!collected) return Fail(collected.error());
  const Collector& c = *collected;
  // A bare null counts as success and leaves the record as it was.
  if (c.top == Kind::kNull) return {};
  if (c.top != Kind::kObject) {
    return Fail(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(*c.top), record));
  }

  std::optional<Error> first_error;
  // Members are applied in document order, so the later of two equal keys wins:
  // {"pelorixId":1,"pelorixId":2} ends with 2. A later null leaves a plain field at the earlier
  // value.
  for (const Member& m : c.members) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == m.key) field = &f;
    }
    // The comparison without case is a fallback for keys with no exact match, so "PelorixID" still
    // reaches "pelorixId".
    if (field == nullptr) {
      const std::string folded = FoldKey(m.key);
      for (const Field& f : fields) {
        if (FoldKey(f.name) == folded) field = &f;
      }
    }
    // Unknown keys are ignored, so extra members in an answer do no harm to decoding.
    if (field == nullptr) continue;

    std::optional<std::string> mismatch;  // the JSON value as the error names it
    if (m.kind == Kind::kNull) {
      // Leaves the field as it is; an optional field becomes absent.
      if (auto* opt = std::get_if<std::optional<std::string>*>(&field->target)) (*opt)->reset();
    } else if (auto* text = std::get_if<std::string*>(&field->target)) {
      if (m.kind == Kind::kString) {
        **text = m.text;
      } else {
        mismatch = std::string(KindName(m.kind));
      }
    } else if (auto* opt = std::get_if<std::optional<std::string>*>(&field->target)) {
      if (m.kind == Kind::kString) {
        **opt = m.text;
      } else {
        mismatch = std::string(KindName(m.kind));
      }
    } else if (auto* integer = std::get_if<std::int64_t*>(&field->target)) {
      if (m.kind == Kind::kNumber && m.fits_int64) {
        **integer = m.integer;
      } else if (m.kind == Kind::kNumber) {
        // For 1.5 the error reads "json: cannot unmarshal number 1.5 into field
        // PelorixTokenResponse.pelorixId of type int64".
        mismatch = "number " + m.text;
      } else {
        mismatch = std::string(KindName(m.kind));
      }
    }
    // Only the first mismatch is reported, but the loop goes on, so matching members after it are
    // still stored. RegisterPelorix depends on this when it returns partial results.
    if (mismatch && !first_error) {
      first_error = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", *mismatch, record,
                                      field->name, field->type_name));
    }
  }
  if (first_error) return Fail(*first_error);
  return {};
}

}  // namespace

// Appends `s` to `out` as a quoted JSON string, leaving what `out` already holds in place. Valid
// characters beyond ASCII are copied unescaped, apart from two line separators.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = Utf8SequenceLength(s, &rune);
    if (n == 0) {
      // Same rule as in ValidUtf8, one replacement per stray byte, but written as an escape.
      out += "\\ufffd";
      s.remove_prefix(1);
    } else {
      // JSON allows both separators in a string, but older JavaScript treats them as line ends,
      // which would break a string literal.
      if (rune == 0x2028 || rune == 0x2029) {
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out += s.substr(0, n);
      }
      s.remove_prefix(n);
    }
  }
  out.push_back('"');
}

// An empty body gives "{}", which is what RegisterPelorix sends.
std::string EncodeJSON(const PostPelorixesJSONRequestBody& body) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : body) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, key);
    out.push_back(':');
    // Compact output with non-ASCII text left as it is. The replace handler puts U+FFFD in place
    // of invalid UTF-8, where the default would throw. Values follow the library's escaping, not
    // that of AppendJSONString.
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out.push_back('}');
  return out;
}

std::string EncodeJSON(const PostPelorixesTokenJSONRequestBody& body) {
  std::string out = R"({"deviceIdentifier":)";
  AppendJSONString(out, body.DeviceIdentifier);
  out.push_back('}');
  return out;
}

std::string EncodeJSON(const PostPelorixesPeripheralsJSONRequestBody& body) {
  std::string out = R"({"identifier":)";
  AppendJSONString(out, body.Identifier);
  // An absent name leaves the member out, while an empty one is sent as "".
  if (body.Name) {
    out += R"(,"name":)";
    AppendJSONString(out, *body.Name);
  }
  out += R"(,"type":)";
  AppendJSONString(out, body.Type);
  out.push_back('}');
  return out;
}

Status DecodeJSON(std::string_view body, PelorixAutoRegisterResponse& out) {
  // The table points into `out`, so decoding writes there directly, and a member absent from the
  // body keeps the value `out` came with.
  const Field fields[] = {
      {"activationCode", "string", &out.ActivationCode},
      {"deviceIdentifier", "string", &out.DeviceIdentifier},
      {"pelorixId", "int64", &out.PelorixId},
  };
  return Apply(body, "PelorixAutoRegisterResponse", fields);
}

Status DecodeJSON(std::string_view body, PelorixTokenResponse& out) {
  const Field fields[] = {
      {"connectionString", "string", &out.ConnectionString},
      {"pelorixId", "int64", &out.PelorixId},
      {"pelorixToken", "string", &out.PelorixToken},
  };
  return Apply(body, "PelorixTokenResponse", fields);
}

Status DecodeJSON(std::string_view body, PelorixPeripheralResponse& out) {
  // The ENUM names serve only the error texts: these fields take any string, with no check against
  // a list of known values.
  const Field fields[] = {
      {"error", "PelorixPeripheralErrorENUM", &out.Error},
      {"pelorixPeripheralId", "int64", &out.PelorixPeripheralId},
      {"identifier", "string", &out.Identifier},
      {"name", "string", &out.Name},
      {"status", "PelorixPeripheralStatusENUM", &out.Status},
      {"type", "PelorixPeripheralTypeENUM", &out.Type},
  };
  return Apply(body, "PelorixPeripheralResponse", fields);
}

}  // namespace pelorix::core

/*
 * Pins down the exact JSON text of the request bodies and what the answer bodies decode to. The
 * decode tests walk local tables: a body goes through DecodeJSON into a fresh record, then the
 * error text and, for the record's own table, its fields are compared with the expected ones. Two
 * small helpers, Tie and ErrorText, turn a record and a status into values that gtest can compare.
 * A decode that reports an error can still have filled fields, so the tables check both results
 * side by side. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "core/records.h"

namespace pelorix::core {
namespace {

// The tuple holds references, so a record can be compared field by field without an operator== of
// its own. A field missing from the list would go unchecked in the tests below, so a new record
// field has to be added here too.
auto Tie(const PelorixAutoRegisterResponse& r) { return std::tie(r.ActivationCode, r.DeviceIdentifier, r.PelorixId); }
auto Tie(const PelorixTokenResponse& r) { return std::tie(r.ConnectionString, r.PelorixId, r.PelorixToken); }
// Error is optional and is compared as such: an absent error and a present but empty one are
// different results.
auto Tie(const PelorixPeripheralResponse& r) {
  return std::tie(r.Error, r.PelorixPeripheralId, r.Identifier, r.Name, r.Status, r.Type);
}

// Success maps to the empty string, so one EXPECT_EQ checks both that decoding succeeded or failed
// and which message it gave.
std::string ErrorText(const Status& st) { return st ? std::string() : st.error().Text(); }

TEST(CoreRecords, RequestBodiesAreCompactWithMembersInOrder) {
  EXPECT_EQ(EncodeJSON(PostPelorixesJSONRequestBody{}), "{}");
  // Given as b then a, written as a then b: this free-form body comes out sorted by key, whatever
  // order the caller used.
  EXPECT_EQ(EncodeJSON(PostPelorixesJSONRequestBody{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  EXPECT_EQ(EncodeJSON(PostPelorixesTokenJSONRequestBody{"dev-1"}), R"({"deviceIdentifier":"dev-1"})");
  EXPECT_EQ(EncodeJSON(PostPelorixesPeripheralsJSONRequestBody{"42-0fe6-811e", "TM-T20", "RECEIPT_PRINTER"}),
            R"({"identifier":"42-0fe6-811e","name":"TM-T20","type":"RECEIPT_PRINTER"})");
  // An empty name is still a name and is written as "". The next case passes std::nullopt instead,
  // and there the key vanishes from the body rather than appearing as null.
  EXPECT_EQ(EncodeJSON(PostPelorixesPeripheralsJSONRequestBody{"42-0dd4-023b", "", "CASH_DRAWER"}),
            R"({"identifier":"42-0dd4-023b","name":"","type":"CASH_DRAWER"})");
  EXPECT_EQ(EncodeJSON(PostPelorixesPeripheralsJSONRequestBody{"42-0dd4-023b", std::nullopt, "unknown_type"}),
            R"({"identifier":"42-0dd4-023b","type":"unknown_type"})");
}

TEST(CoreRecords, TextsAreEscapedIntoValidJson) {
  struct Case {
    std::string in, want;
  };
  // Raw literals hold the backslashes exactly as they must appear in the output. The
  // control-character case needs an explicit length of 3, because its first byte is a NUL that
  // would otherwise end the string. The literal "a\xff" is split before "b" because b is a hex
  // digit and would be read as part of the escape. A slash stays as it is, while <, >, & and the
  // separators U+2028 and U+2029 are escaped although JSON does not demand it. Other valid UTF-8
  // passes through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xc3\xa6\xe2\x82\xac\xf0\x9f\x96\xa8", "\"\xc3\xa6\xe2\x82\xac\xf0\x9f\x96\xa8\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Stray bytes, overlong forms and surrogates become U+FFFD, byte by byte.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Starts empty for each case because AppendJSONString adds to the string it is given; the
    // surrounding quotes are part of what it adds.
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // A peripheral name with stray bytes still gives a body the service can read.
  EXPECT_EQ(EncodeJSON(PostPelorixesPeripheralsJSONRequestBody{"1-a-b", "Caf\xe9", "RECEIPT_PRINTER"}),
            R"({"identifier":"1-a-b","name":"Caf\ufffd","type":"RECEIPT_PRINTER"})");
}

// Syntax: what every record type shares. Nothing is filled on these errors.
TEST(CoreRecords, BodiesThatAreNotOneJsonValueFail) {
  struct Case {
    std::string body, want;
  };
  // The message depends on where reading stops: no value at all gives "EOF", a wrong first
  // character is named, a value cut short gives "unexpected EOF", and a fault inside gives a
  // position. That column is the last character of the offending token: in the final case the
  // brace is 1, the key 2 to 17, the blank 18 and "AB12" 19 to 24, hence column 24. A bad first
  // byte is shown as the code point of the same number, so byte EF appears as U+00EF, which is C3
  // AF in UTF-8.
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"<html><body><h1>500 Internal Server Error</h1></body></html>",
       "invalid character '<' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"'x'", R"(invalid character '\'' looking for beginning of value)"},
      {std::string("\x01{}"), R"(invalid character '\x01' looking for beginning of value)"},
      {R"({"activationCode":"AB12","deviceIdentifier":"dev-)", "unexpected EOF"},
      {R"({"activationCode":"AB12")", "unexpected EOF"},
      {"[1, 2", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {R"({"activationCode":"AB12",})",
       "parse error at line 1, column 26: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {R"({"activationCode" "AB12"})",
       "parse error at line 1, column 24: syntax error while parsing object separator - unexpected string literal; "
       "expected ':'"},
  };
  for (const auto& c : cases) {
    PelorixAutoRegisterResponse reg;
    // The wanted text names no record type, so the same string must come back for all three
    // records.
    EXPECT_EQ(ErrorText(DecodeJSON(c.body, reg)), c.want) << c.body;
    // Comparing with a default record proves that nothing was stored early: in the bodies cut off
    // after "AB12", the activation code had already been read in full. The temporary record lives
    // until the comparison is done, so the references in its tuple stay valid.
    EXPECT_EQ(Tie(reg), Tie(PelorixAutoRegisterResponse{})) << c.body;
    PelorixTokenResponse token;
    EXPECT_EQ(ErrorText(DecodeJSON(c.body, token)), c.want) << c.body;
    PelorixPeripheralResponse peripheral;
    EXPECT_EQ(ErrorText(DecodeJSON(c.body, peripheral)), c.want) << c.body;
  }
}

TEST(CoreRecords, AutoRegisterAnswers) {
  struct Case {
    std::string body;
    // Holds for failing rows too: it lists what must have been filled in spite of the error.
    PelorixAutoRegisterResponse want;
    std::string error;
  };
  // Unknown members are skipped whole, so the pelorixId of 7 nested in "extra" does not replace
  // the outer 42. Key matching forgives case but not spelling: activation_code matches nothing. A
  // null leaves a plain field as it was, which is why 1 followed by null stays 1. Integers are
  // judged by how they are written: 42.0 and 1e2 are refused although their values are whole, and
  // 9223372036854775808, one above the maximum, leaves the field at 0. The message quotes the
  // number for an integer field but not for a text field.
  const Case cases[] = {
      {R"({"activationCode":"AB12","deviceIdentifier":"dev-1","pelorixId":42})", {"AB12", "dev-1", 42}, ""},
      {R"({"pelorixId":42,"extra":{"pelorixId":7,"deep":[{"activationCode":"no"}]},"more":[1,"2"],"flag":true,)"
       R"("activationCode":"AB12","deviceIdentifier":"dev-1"})",
       {"AB12", "dev-1", 42},
       ""},
      {R"({"activationCode":"AB12"})", {"AB12", "", 0}, ""},
      {R"({})", {}, ""},
      {"null", {}, ""},
      {"  null  trailing", {}, ""},
      {R"({"activationCode":null,"deviceIdentifier":null,"pelorixId":null})", {}, ""},
      // Only the first value counts.
      {R"({"activationCode":"AB12"} {"activationCode":"XX"} <html>)", {"AB12", "", 0}, ""},
      {R"({"activationCode":"AB12"}})", {"AB12", "", 0}, ""},
      // Keys: exact, else without regard to case; the last one wins.
      {R"({"ACTIVATIONCODE":"AB12","DeviceIdentifier":"dev-1","PeLoRiXiD":42})", {"AB12", "dev-1", 42}, ""},
      {R"({"pelorixId":1,"PELORIXID":2})", {"", "", 2}, ""},
      {R"({"pelorixId":1,"pelorixId":null})", {"", "", 1}, ""},
      {R"({"activation_code":"AB12","pelorix_id":3})", {}, ""},
      // Escapes and stray bytes in texts.
      {R"({"activationCode":"\u00e6\n\"\\"})", {"\xc3\xa6\n\"\\", "", 0}, ""},
      {"{\"activationCode\":\"A\xff"
       "B\"}",
       {"A\xef\xbf\xbd"
        "B",
        "", 0},
       ""},
      // Integers: the full signed 64-bit range, nothing else.
      {R"({"pelorixId":-9223372036854775808})", {"", "", INT64_MIN}, ""},
      {R"({"pelorixId":9223372036854775807})", {"", "", INT64_MAX}, ""},
      {R"({"pelorixId":-0})", {}, ""},
      // Wrong types: an error, and the other fields are still filled.
      {R"({"activationCode":"AB12","deviceIdentifier":"dev-1","pelorixId":"42"})",
       {"AB12", "dev-1", 0},
       "json: cannot unmarshal string into field PelorixAutoRegisterResponse.pelorixId of type int64"},
      {R"({"pelorixId":4.5,"activationCode":"AB12"})",
       {"AB12", "", 0},
       "json: cannot unmarshal number 4.5 into field PelorixAutoRegisterResponse.pelorixId of type int64"},
      {R"({"pelorixId":42.0})",
       {},
       "json: cannot unmarshal number 42.0 into field PelorixAutoRegisterResponse.pelorixId of type int64"},
      {R"({"pelorixId":1e2})",
       {},
       "json: cannot unmarshal number 1e2 into field PelorixAutoRegisterResponse.pelorixId of type int64"},
      {R"({"pelorixId":9223372036854775808})",
       {},
       "json: cannot unmarshal number 9223372036854775808 into field PelorixAutoRegisterResponse.pelorixId of type "
       "int64"},
      {R"({"pelorixId":-9223372036854775809,"deviceIdentifier":"dev-1"})",
       {"", "dev-1", 0},
       "json: cannot unmarshal number -9223372036854775809 into field PelorixAutoRegisterResponse.pelorixId of "
       "type int64"},
      {R"({"pelorixId":123456789012345678901234567890})",
       {},
       "json: cannot unmarshal number 123456789012345678901234567890 into field "
       "PelorixAutoRegisterResponse.pelorixId of type int64"},
      {R"({"activationCode":1234,"pelorixId":42})",
       {"", "", 42},
       "json: cannot unmarshal number into field PelorixAutoRegisterResponse.activationCode of type string"},
      {R"({"pelorixId":true})",
       {},
       "json: cannot unmarshal bool into field PelorixAutoRegisterResponse.pelorixId of type int64"},
      {R"({"deviceIdentifier":{"id":"dev-1"},"pelorixId":42})",
       {"", "", 42},
       "json: cannot unmarshal object into field PelorixAutoRegisterResponse.deviceIdentifier of type string"},
      {R"({"deviceIdentifier":["dev-1"],"activationCode":"AB12"})",
       {"AB12", "", 0},
       "json: cannot unmarshal array into field PelorixAutoRegisterResponse.deviceIdentifier of type string"},
      // Several wrong types: the first is reported, all correct fields are filled.
      {R"({"activationCode":1,"deviceIdentifier":"dev-1","pelorixId":"x"})",
       {"", "dev-1", 0},
       "json: cannot unmarshal number into field PelorixAutoRegisterResponse.activationCode of type string"},
      // A value that is not an object.
      {R"([{"activationCode":"AB12"}])",
       {},
       "json: cannot unmarshal array into value of type PelorixAutoRegisterResponse"},
      {R"("AB12")", {}, "json: cannot unmarshal string into value of type PelorixAutoRegisterResponse"},
      {"42", {}, "json: cannot unmarshal number into value of type PelorixAutoRegisterResponse"},
      {"false", {}, "json: cannot unmarshal bool into value of type PelorixAutoRegisterResponse"},
  };
  for (const auto& c : cases) {
    PelorixAutoRegisterResponse got;
    // Streaming the body makes a failure show which row it came from.
    EXPECT_EQ(ErrorText(DecodeJSON(c.body, got)), c.error) << c.body;
    EXPECT_EQ(Tie(got), Tie(c.want)) << c.body;
  }
}

TEST(CoreRecords, TokenAnswers) {
  struct Case {
    std::string body;
    PelorixTokenResponse want;
    std::string error;
  };
  // The record has no member for "error", so a pending answer decodes without an error to the same
  // empty record as null does. Code that needs the reason for a refusal cannot get it from this
  // record. An array is refused even when empty, unlike null.
  const Case cases[] = {
      {R"({"connectionString":"amqps://u:p@broker:5671/","pelorixId":42,"pelorixToken":"tok"})",
       {"amqps://u:p@broker:5671/", 42, "tok"},
       ""},
      // The answer of a box not attached yet: no field of the record.
      {R"({"error":"authorization_pending"})", {}, ""},
      {R"({"error":"slow_down","connectionString":null})", {}, ""},
      {R"({"connectionString":"amqp://b/","pelorixToken":""})", {"amqp://b/", 0, ""}, ""},
      {R"({"CONNECTIONSTRING":"amqp://b/","PelorixToken":"tok","pelorixid":7})", {"amqp://b/", 7, "tok"}, ""},
      {R"({"connectionString":"amqp://b/","pelorixToken":12345})",
       {"amqp://b/", 0, ""},
       "json: cannot unmarshal number into field PelorixTokenResponse.pelorixToken of type string"},
      {R"({"connectionString":["amqp://b/"],"pelorixToken":"tok"})",
       {"", 0, "tok"},
       "json: cannot unmarshal array into field PelorixTokenResponse.connectionString of type string"},
      {R"({"pelorixId":"42","pelorixToken":"tok"})",
       {"", 0, "tok"},
       "json: cannot unmarshal string into field PelorixTokenResponse.pelorixId of type int64"},
      {"null", {}, ""},
      {"[]", {}, "json: cannot unmarshal array into value of type PelorixTokenResponse"},
  };
  for (const auto& c : cases) {
    PelorixTokenResponse got;
    EXPECT_EQ(ErrorText(DecodeJSON(c.body, got)), c.error) << c.body;
    EXPECT_EQ(Tie(got), Tie(c.want)) << c.body;
  }
}

TEST(CoreRecords, PeripheralAnswers) {
  struct Case {
    std::string body;
    PelorixPeripheralResponse want;
    std::string error;
  };
  // The error member keeps three states apart: absent or null gives std::nullopt, "" gives a
  // present empty text, and other texts are kept as they are. A later null therefore clears it,
  // whereas in a plain field such as pelorixId a null changes nothing. Type errors for status and
  // error name the enumeration type, yet any text is accepted for them. In the folding case the
  // second key folds to "key", which no field has, so its number is skipped without an error.
  const Case cases[] = {
      {R"({"pelorixPeripheralId":9,"identifier":"42-0fe6-811e","name":"TM-T20","status":"AVAILABLE",)"
       R"("type":"RECEIPT_PRINTER"})",
       {std::nullopt, 9, "42-0fe6-811e", "TM-T20", "AVAILABLE", "RECEIPT_PRINTER"},
       ""},
      {R"({"error":"PAPERJAM","pelorixPeripheralId":9})", {"PAPERJAM", 9, "", "", "", ""}, ""},
      {R"({"error":""})", {"", 0, "", "", "", ""}, ""},
      {R"({"error":null,"status":"ERROR"})", {std::nullopt, 0, "", "", "ERROR", ""}, ""},
      // A null makes the optional member absent again.
      {R"({"error":"PAPERJAM","error":null})", {}, ""},
      // Values outside the documented enumerations are kept as they are.
      {R"({"status":"ON_FIRE","type":"unknown_type"})", {std::nullopt, 0, "", "", "ON_FIRE", "unknown_type"}, ""},
      // U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters.
      {"{\"\xc5\xbftatu\xc5\xbf\":\"DISABLED\",\"\xe2\x84\xaa"
       "EY\":1}",
       {std::nullopt, 0, "", "", "DISABLED", ""},
       ""},
      {R"({"status":3,"type":"CASH_DRAWER","name":"Drawer"})",
       {std::nullopt, 0, "", "Drawer", "", "CASH_DRAWER"},
       "json: cannot unmarshal number into field PelorixPeripheralResponse.status of type "
       "PelorixPeripheralStatusENUM"},
      {R"({"error":5,"pelorixPeripheralId":9})",
       {std::nullopt, 9, "", "", "", ""},
       "json: cannot unmarshal number into field PelorixPeripheralResponse.error of type "
       "PelorixPeripheralErrorENUM"},
      {R"({"pelorixPeripheralId":"9","identifier":"1-a-b"})",
       {std::nullopt, 0, "1-a-b", "", "", ""},
       "json: cannot unmarshal string into field PelorixPeripheralResponse.pelorixPeripheralId of type int64"},
      {"17", {}, "json: cannot unmarshal number into value of type PelorixPeripheralResponse"},
  };
  for (const auto& c : cases) {
    PelorixPeripheralResponse got;
    EXPECT_EQ(ErrorText(DecodeJSON(c.body, got)), c.error) << c.body;
    EXPECT_EQ(Tie(got), Tie(c.want)) << c.body;
  }
}

TEST(CoreRecords, DeeplyNestedValuesDoNotExhaustTheStack) {
  // The 200000 nested arrays sit under the unknown key x, so they must be both checked and
  // skipped. A parser that recursed once per level would need 200000 stack frames here and could
  // crash the test program instead of failing an assertion.
  const std::string deep =
      R"({"activationCode":"AB12","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  PelorixAutoRegisterResponse got;
  EXPECT_TRUE(DecodeJSON(deep, got).has_value());
  // The field read before the nested value must survive the skipping.
  EXPECT_EQ(got.ActivationCode, "AB12");
}

}  // namespace
}  // namespace pelorix::core

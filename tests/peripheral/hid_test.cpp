// The HID layer's own parts: wide strings to UTF-8 and the real adapter's
// error texts.

#include <gtest/gtest.h>

#include "platform/hid/hid.h"

namespace pelorix::platform::hid {
namespace {

// Feeds WideToUtf8 from a table that pairs wide input with the exact UTF-8 bytes expected, then
// asks the real hidapi adapter to open a path that names no device. One invalid code point empties
// the whole result, so the valid "ok" before 0xD800 is dropped too. A null pointer gives the same
// empty string.
TEST(WideToUtf8, EncodesCodePointsAndRejectsInvalidOnes) {
  struct Case {
    std::wstring in;
    std::string out;
  };
  // 0x7F takes one byte, 0x80 two and 0x800 three, hence the row of neighbouring values.
  const std::vector<Case> cases = {
      {L"", ""},
      {L"Cash Drawer", "Cash Drawer"},
      {L"Kasseskuffe \u00e6\u00f8\u00e5", "Kasseskuffe \xc3\xa6\xc3\xb8\xc3\xa5"},
      {L"\u20ac", "\xe2\x82\xac"},
      {L"\U0001F4B0", "\xf0\x9f\x92\xb0"},
      {L"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {std::wstring(L"ok") + static_cast<wchar_t>(0xD800), ""},
      {std::wstring(L"ok") + static_cast<wchar_t>(0xDFFF) + L"x", ""},
      {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\xf4\x8f\xbf\xbf"},
      {std::wstring(L"ok") + static_cast<wchar_t>(0x110000), ""},
      {std::wstring(1, static_cast<wchar_t>(-1)), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToUtf8(c.in.c_str()), c.out);
  }
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

TEST(HidapiBackend, OpenOfAPathThatIsNoDeviceFails) {
  auto hid = NewHidapiBackend();
  auto dev = hid->Open("9-9.9.9:9.9");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Text(), "hidapi: failed to open device");
  // Nothing on this bus carries these ids.
  EXPECT_TRUE(hid->Enumerate(0xfffe, 0xfffe).empty());
}

}  // namespace
}  // namespace pelorix::platform::hid

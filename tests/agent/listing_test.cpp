// The reduction of the USB listing is checked against the very programs whose
// pipeline it replaces: every input goes through GNU sed (and grep) as well,
// in the C locale, and both results must agree byte for byte.

#include <gtest/gtest.h>

#include <random>

#include "agent/listing.h"
#include "platform/process/process.h"
#include "temp_dir.h"

namespace pelorix::agent {
namespace {

using testing::TempDir;

const char kListingSed[] = R"(s/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g)";
const char kNameSed[] = "s/.*[0-9] //";

std::string Run(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.capture_stdout = true;
  auto r = platform::RunProcess(argv, o);
  EXPECT_TRUE(r.has_value());
  return r ? r->out : std::string();
}

// `sed -e EXPR` on `input`, in the C locale (byte semantics).
std::string Sed(const std::string& expr, const std::string& input) {
  TempDir dir;
  const auto in = dir.Write("in", input);
  return Run({"env", "LC_ALL=C", "sed", "-e", expr, in.string()});
}

// `grep iProduct | sed 's/.*[0-9] //'`, then white space trimmed at both ends.
std::string GrepSedTrim(const std::string& input) {
  TempDir dir;
  const auto in = dir.Write("in", input);
  const auto grepped = dir.Write("grepped", Run({"env", "LC_ALL=C", "grep", "-a", "iProduct", in.string()}));
  std::string out = Run({"env", "LC_ALL=C", "sed", "-e", kNameSed, grepped.string()});
  const char* ws = " \t\n\v\f\r";
  const auto b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(ws) - b + 1);
}

const std::vector<std::string> kListings = {
    "",
    "\n",
    "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n"
    "Bus 001 Device 003: ID 0fe6:811e ICS Advent Parallel Adapter\n"
    "Bus 001 Device 004: ID 0dd4:023b Custom Engineering SPA\n"
    "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n",
    "Bus 001 Device 003: ID 0fe6:811e",  // no final line feed
    "Bus 001 Device 003: ID 0fe6:811e ID 04b8:0e15 two ids\n",
    "ID 12:34ID 56:78\n",
    "ID aa:bbID cc\n",
    "ID 0FE6:811E upper case\n",  // no match: the line stays, with three colons
    "no id here: one colon\n",
    "no id here\n",
    "a:b\n",
    "ID 0fe6:811e\r\n",
    "ID :811e\nID 0fe6:\nID 0fe6 811e\nIDs 0fe6:811e\n",
    "xID 1:2\n",
    "ID 12:3456 trailing text\nID 12:34zz\n",
    "::\n:\n\n\nID 1:2:3\n",
    "Bus 001 Device 005: ID 0fe6:811e \xc3\xa9 caf\xc3\xa9\n",
    std::string("ID 0fe6:811e\0nul\n", 17),
};

TEST(Listing, ReductionAgreesWithSed) {
  for (const std::string& input : kListings) {
    EXPECT_EQ(ReduceListing(input), Sed(kListingSed, input)) << input;
  }
}

// Lines made of the characters that matter to the expression, at random.
TEST(Listing, ReductionAgreesWithSedOnRandomLines) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "ID ID ID :::0af9 xg\t";
  std::string input;
  for (int line = 0; line < 3000; ++line) {
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) input += alphabet[rng() % alphabet.size()];
    input += '\n';
  }
  const std::string ours = ReduceListing(input);
  const std::string sed = Sed(kListingSed, input);
  if (ours != sed) {
    // Show the first line that differs.
    std::size_t at = 0;
    while (at < ours.size() && at < sed.size() && ours[at] == sed[at]) ++at;
    const std::size_t start = input.rfind('\n', at) == std::string::npos ? 0 : input.rfind('\n', at);
    ADD_FAILURE() << "differs near: " << input.substr(start, 40);
  }
}

TEST(Listing, SplitKeepsPiecesOfExactlyOneColon) {
  using Ids = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"", {}},
      {"0fe6:811e\n", {{"0fe6", "811e"}}},
      {"0fe6:811e", {{"0fe6", "811e"}}},
      {"0fe6:811e\n0fe6:811e\n", {{"0fe6", "811e"}, {"0fe6", "811e"}}},
      {"1d6b:0002\n\n0dd4:023b\n", {{"1d6b", "0002"}, {"0dd4", "023b"}}},
      {"a:b:c\n", {}},
      {"no colon\n", {}},
      {"no id here: one colon\n", {{"no id here", " one colon"}}},
      {":\n", {{"", ""}}},
      {"0fe6:811e\r\n", {{"0fe6", "811e\r"}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitListing(in), want) << in;
}

TEST(Listing, ProductNameAgreesWithGrepAndSed) {
  const std::vector<std::string> inputs = {
      "",
      "Device Descriptor:\n  iManufacturer           1 Seiko Epson Corp.\n  iProduct                2 TM-T20II\n"
      "  iSerial                 3 ABC123\n",
      "  iProduct                2 Printer 80 mm\n",  // the last "digit blank" wins
      "  iProduct                0 \n",
      "  iProduct                2 \xc3\x89tiquette\n",
      "  iProduct 2 A\n  iProduct 2 B\n",  // two identical devices
      "  iProduct                2 TM-T20II",
      "iProductX 12 name  \t\n",
      "  iManufacturer           1 no product line\n",
      "2 iProduct\n",
  };
  for (const std::string& in : inputs) EXPECT_EQ(ProductName(in), GrepSedTrim(in)) << in;
  EXPECT_EQ(ProductName("  iProduct                2 TM-T20II\n"), "TM-T20II");
  EXPECT_EQ(ProductName("  iProduct                2 Printer 80 mm\n"), "mm");
}

}  // namespace
}  // namespace pelorix::agent

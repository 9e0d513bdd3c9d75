#pragma once

// Reading the USB listing tool's output. The listing is run without a shell
// (`lsusb`, then `lsusb -v -d VID:PID` per device) and reduced here exactly as
// these pipelines would reduce it:
//
//   lsusb | sed -e 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g'
//   lsusb -v -d VID:PID | grep iProduct | sed 's/.*[0-9] //'
//
// (byte semantics: every byte but a line feed is an ordinary character).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::agent {

// The first pipeline's sed: every line that holds "ID " followed by lower-case
// hexadecimal digits, ":" and lower-case hexadecimal digits becomes the two
// digit runs of the LAST such place on the line, joined by ":"; every other
// line passes unchanged. Line feeds stay where they were.
std::string ReduceListing(std::string_view output);

// The reduced output cut at every line feed, and each piece at every ":"; only
// pieces of exactly two parts are kept, as (vendor id, product id), in order.
// The empty piece after a final line feed, and any line without exactly one
// colon, are dropped.
std::vector<std::pair<std::string, std::string>> SplitListing(std::string_view reduced);

// The second pipeline's grep and sed, then leading and trailing white space
// removed: the lines holding "iProduct", each without everything up to and
// including its last digit that is followed by a blank.
std::string ProductName(std::string_view verboseOutput);

}  // namespace pelorix::agent

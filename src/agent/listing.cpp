#include "agent/listing.h"

namespace pelorix::agent {
namespace {

bool IsListingHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The run of listing hex digits starting at `at`: its end.
std::size_t HexRunEnd(std::string_view s, std::size_t at) {
  while (at < s.size() && IsListingHex(s[at])) ++at;
  return at;
}

// sed 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g' on one line. The leading `.*`
// takes as much as it can, so the match is the last place on the line where
// the whole pattern fits; within it each digit run is as long as it can be.
std::string ReduceLine(std::string_view line) {
  for (std::size_t i = line.size(); i-- > 0;) {
    if (line.substr(i, 3) != "ID ") continue;
    const std::size_t first = i + 3;
    const std::size_t colon = HexRunEnd(line, first);
    if (colon == first || colon >= line.size() || line[colon] != ':') continue;
    const std::size_t second = colon + 1;
    const std::size_t end = HexRunEnd(line, second);
    if (end == second) continue;
    return std::string(line.substr(first, end - first));
  }
  return std::string(line);
}

// sed 's/.*[0-9] //' on one line: everything up to and including the last digit
// that is followed by a blank goes.
std::string StripThroughLastNumber(std::string_view line) {
  for (std::size_t i = line.size(); i-- > 1;) {
    if (line[i] == ' ' && line[i - 1] >= '0' && line[i - 1] <= '9') return std::string(line.substr(i + 1));
  }
  return std::string(line);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Calls `f(line, hadLineFeed)` for every line of `text` as sed reads them: a
// last piece without a line feed is a line, an empty one after a final line
// feed is not.
template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      f(text, false);
      return;
    }
    f(text.substr(0, nl), true);
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string ReduceListing(std::string_view output) {
  std::string out;
  ForEachLine(output, [&](std::string_view line, bool lf) {
    out += ReduceLine(line);
    if (lf) out += '\n';
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> SplitListing(std::string_view reduced) {
  std::vector<std::pair<std::string, std::string>> ids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = reduced.find('\n', start);
    const std::string_view piece = reduced.substr(start, nl == std::string_view::npos ? nl : nl - start);
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
      ids.emplace_back(std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return ids;
}

std::string ProductName(std::string_view verboseOutput) {
  std::string out;
  ForEachLine(verboseOutput, [&](std::string_view line, bool) {
    if (line.find("iProduct") == std::string_view::npos) return;
    out += StripThroughLastNumber(line);
    out += '\n';  // grep ends every line it prints with a line feed
  });
  std::size_t b = 0;
  std::size_t e = out.size();
  while (b < e && IsSpace(out[b])) ++b;
  while (e > b && IsSpace(out[e - 1])) --e;
  return out.substr(b, e - b);
}

}  // namespace pelorix::agent

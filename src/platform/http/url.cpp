/*
 * Splits URL text into parts, checks them, and writes them back as text. Parse peels the parts off
 * in a fixed order (fragment, scheme, query, authority, path), each step working on what the one
 * before left over. The parts stay percent-encoded as received; String encodes only characters
 * that may not stand in a path, query or fragment. Checks return an error reason or nullopt, and
 * Parse puts that reason behind the URL as RedactUrl gives it, because at that point there is no
 * parsed Url to redact.
 */
#include "platform/http/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"

namespace pelorix::http {
namespace {

// Only kHost changes what CheckEscapes does; the other values are treated alike.
enum class Part { kPath, kHost, kUserinfo, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that IsHex accepts; CheckEscapes tests that first.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters a host may hold besides letters, digits and percent escapes.
bool HostCharAllowed(unsigned char c) {
  // Bytes from 0x80 up pass, so a host may hold raw UTF-8. '%' is not in the list because
  // CheckEscapes handles it before asking here.
  if (IsAlnum(c) || c >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// '@' is allowed because Parse splits at the last one, and '%' because CheckEscapes looks at the
// escapes afterwards.
bool UserinfoCharAllowed(unsigned char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the percent escapes of `s` (and, for a host, its characters).
std::optional<std::string> CheckEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      const bool valid = i + 2 < s.size() && IsHex(static_cast<unsigned char>(s[i + 1])) &&
                         IsHex(static_cast<unsigned char>(s[i + 2]));
      // In a host only escapes of non-ASCII bytes (and "%25" of a zone) may appear.
      const bool host_ok = part != Part::kHost || s.substr(i, 3) == "%25" ||
                           (valid && HexValue(static_cast<unsigned char>(s[i + 1])) >= 8);
      // In a host, "%C3" passes (first digit 12, so the byte is 0x80 or above) while "%41" is
      // refused. A cut-off escape such as "%4" at the end is quoted as far as it goes.
      if (!valid || !host_ok) return fmt::format("invalid URL escape {}", Quote(s.substr(i, 3)));
      i += 2;
      continue;
    }
    if (part == Part::kHost && !HostCharAllowed(c)) {
      return fmt::format("invalid character {} in host name", Quote(std::string(1, static_cast<char>(c))));
    }
  }
  return std::nullopt;
}

// `port` includes its colon. A bare ":" passes, as all_of is true for no characters.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> CheckHost(std::string_view host) {
  // An IPv6 address has colons of its own, so the port is looked for only after the ']':
  // "[::1]:8080" gives ":8080".
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    const auto port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", Quote(port));
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", Quote(port));
  }
  return CheckEscapes(host, Part::kHost);
}

// Keeps what may stand in a path, query or fragment; percent-encodes the rest.
std::string EscapeText(std::string_view s, bool allow_question_mark) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is kept so that existing escapes are not encoded twice: "%20" stays, a space becomes
    // "%20". In a path '?' becomes "%3F", since it would otherwise start a query.
    const bool keep = IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/%[]").find(ch) != std::string_view::npos ||
                      (allow_question_mark && c == '?');
    if (keep) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Expected<Url> Url::Parse(std::string_view raw) {
  const auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("parse {}: {}", Quote(RedactUrl(raw)), reason));
  };
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return fail("invalid control character in URL");
  }

  Url url;
  std::string_view rest = raw;
  // The fragment goes first, so a '?', ':' or '/' inside it is not taken for a delimiter.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto e = CheckEscapes(url.fragment, Part::kFragment)) return fail(*e);
  }

  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
      rest = rest.substr(i + 1);
    }
    break;
  }

  // "/a?" has a query that is present but empty; has_query lets String write the '?' back.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.has_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // An opaque URL ("mailto:x"): kept as it is, nothing more to check.
      url.path = std::string(rest);
      return url;
    }
    const auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.has_authority = true;
    // The last '@' separates, so "u@x@h" has the userinfo "u@x" and the host "h".
    const auto at = authority.rfind('@');
    const auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto e = CheckHost(host)) return fail(*e);
    url.host = std::string(host);
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      if (!std::all_of(userinfo.begin(), userinfo.end(),
                       [](char c) { return UserinfoCharAllowed(static_cast<unsigned char>(c)); })) {
        return fail("invalid userinfo");
      }
      if (auto e = CheckEscapes(userinfo, Part::kUserinfo)) return fail(*e);
      url.has_userinfo = true;
      url.userinfo = std::string(userinfo);
    }
  }

  if (auto e = CheckEscapes(rest, Part::kPath)) return fail(*e);
  url.path = std::string(rest);
  return url;
}

// Each pass shortens `in`, moving whole segments to `out`. "/a/b/../c" builds "/a/b", drops "/b"
// at "/../", then adds "/c" to give "/a/c". A ".." at the root has nothing to drop, so "/../x"
// gives "/x".
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading '/' stays with its segment.
      const auto next = in.find('/', 1);
      const auto segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// The whole reference is taken as a path: a '?' in it does not start a query, and a leading "//"
// does not change the host. The base's query and fragment are not carried over.
Url Url::ResolvePath(std::string_view reference) const {
  Url target;
  target.scheme = scheme;
  target.has_authority = has_authority;
  target.has_userinfo = has_userinfo;
  target.userinfo = userinfo;
  target.host = host;
  if (reference.starts_with("/")) {
    target.path = RemoveDotSegments(reference);
    return target;
  }
  std::string merged;
  if (has_authority && path.empty()) {
    merged = "/" + std::string(reference);
  } else {
    // The reference replaces what follows the last '/': "/a/b" with "c" gives "/a/c".
    const auto slash = path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(reference);
  }
  target.path = RemoveDotSegments(merged);
  return target;
}

// The has_ flags, not emptiness, decide which delimiters are written. Userinfo and host go out as
// stored, without encoding.
std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += host;
  }
  out += EscapeText(path, false);
  if (has_query) out += "?" + EscapeText(query, true);
  if (has_fragment) out += "#" + EscapeText(fragment, true);
  return out;
}

std::string Url::Redacted() const {
  Url copy = *this;
  copy.has_userinfo = false;
  copy.userinfo.clear();
  return copy.String();
}

std::string Url::Hostname() const {
  if (host.starts_with("[")) {
    const auto close = host.rfind(']');
    // For "[::1]:80" the ']' is at 4, so three characters from 1 give "::1".
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

std::string Url::Port() const {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return {};
  // In "[::1]" the last colon belongs to the address, not to a port.
  if (host.starts_with("[") && host.rfind(']') > colon) return {};
  return host.substr(colon + 1);
}

std::string RedactUrl(std::string_view raw) {
  std::size_t start = 0;
  const auto slashes = raw.find("//");
  // A "//" after a '/', '?' or '#' is not the start of an authority. Then, or with no "//" at all,
  // the search begins at 0, so "u:p@h/x" becomes "h/x".
  if (slashes != std::string_view::npos && raw.substr(0, slashes).find_first_of("/?#") == std::string_view::npos) {
    start = slashes + 2;
  }
  const auto end = std::min(raw.find_first_of("/?#", start), raw.size());
  const auto at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out += raw.substr(start + at + 1);
  return out;
}

}  // namespace pelorix::http

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include "platform/amqp/amqp.h"

namespace pelorix::platform::amqp {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the password lies in a connection string, so that no error text shows
// a piece of it. Normally between the first ':' and the last '@' of the
// authority (the part after "//" up to the first '/', '?' or '#'). When the
// authority has a ':' but no '@' and an '@' comes later, the password most
// likely holds an unescaped '/', '?' or '#' that cut the authority short: the
// region then reaches up to that last '@' and the string is refused.
class SecretRegion {
 public:
  explicit SecretRegion(std::string_view text) : text_(text) {
    const std::size_t slashes = text.find("//");
    if (slashes == std::string_view::npos) return;
    const std::size_t start = slashes + 2;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t colon = authority.find(':');
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (colon == std::string_view::npos || colon > at) return;
      begin_ = start + colon + 1;
      end_ = start + at;
      return;
    }
    const std::size_t later_at = text.rfind('@');
    if (colon == std::string_view::npos || later_at == std::string_view::npos || later_at < end) return;
    begin_ = start + colon + 1;
    end_ = later_at;
    cut_short_ = true;
  }
  // True when `piece` (a view into the text) overlaps the region.
  bool Covers(std::string_view piece) const {
    if (begin_ >= end_) return false;
    const auto first = static_cast<std::size_t>(piece.data() - text_.data());
    return first < end_ && first + piece.size() > begin_;
  }
  bool CutShort() const { return cut_short_; }

 private:
  std::string_view text_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool cut_short_ = false;
};

// Words only: no digit or sign that could be mistaken for a piece of the password.
constexpr std::string_view kPasswordEscapes = "percent-encode slashes, question marks and number signs in the password";

// %XX escapes; an escape that is not two hex digits is an error. `s` is a view
// into the text `secret` was made from.
Expected<std::string> Unescape(std::string_view s, const SecretRegion& secret) {
  const auto bad_escape = [&](std::string_view escape) {
    if (secret.Covers(escape)) return Fail("invalid URL escape in the password");
    return Fail(fmt::format("invalid URL escape \"{}\"", escape));
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return bad_escape(s.substr(i, 3));
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return bad_escape(s.substr(i, 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string URI::HostPort() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Expected<URI> ParseURI(std::string_view text) {
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) return Fail("URI must not contain whitespace");
  }
  static constexpr std::string_view kSchemeError = "AMQP scheme must be either 'amqp://' or 'amqps://'";
  const SecretRegion secret(text);
  // A port text that is really a piece of a password cut at an unescaped '/', '?' or '#'.
  const auto bad_port = [&](std::string_view shown, std::string_view piece) {
    if (secret.Covers(piece)) {
      return Fail(fmt::format("invalid port after host: {}", kPasswordEscapes));
    }
    return Fail(fmt::format("invalid port \"{}\" after host", shown));
  };

  URI uri;
  if (secret.CutShort()) return Fail(fmt::format("malformed user information: {}", kPasswordEscapes));
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(std::string(kSchemeError));
  uri.scheme = Lower(text.substr(0, colon));
  if (uri.scheme == "amqp") {
    uri.port = 5672;
  } else if (uri.scheme == "amqps") {
    uri.port = 5671;
  } else {
    return Fail(std::string(kSchemeError));
  }
  std::string_view rest = text.substr(colon + 1);
  // Fragment and query carry nothing for the connection.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));

  std::string_view authority;
  std::string_view path;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) path = rest.substr(slash);
  } else {
    path = rest;
  }

  std::string_view hostport = authority;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const std::size_t sep = userinfo.find(':');
    auto user = Unescape(userinfo.substr(0, sep), secret);
    if (!user) return std::unexpected(user.error());
    uri.username = *user;
    if (sep != std::string_view::npos) {
      auto password = Unescape(userinfo.substr(sep + 1), secret);
      if (!password) return std::unexpected(password.error());
      uri.password = *password;
    }
  }

  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_port(after, after);
      port = after.substr(1);
    }
  } else {
    const std::size_t pc = hostport.rfind(':');
    if (pc != std::string_view::npos) {
      host = hostport.substr(0, pc);
      port = hostport.substr(pc + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return bad_port(fmt::format(":{}", port), port);
  }
  if (!port.empty()) {
    std::int64_t value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > INT32_MAX) {
        if (secret.Covers(port)) return bad_port({}, port);
        return Fail(fmt::format("parsing port \"{}\": value out of range", port));
      }
    }
    uri.port = static_cast<int>(value);
  }
  auto unhost = Unescape(host, secret);
  if (!unhost) return std::unexpected(unhost.error());
  uri.host = unhost->empty() ? "localhost" : *unhost;

  auto unpath = Unescape(path, secret);
  if (!unpath) return std::unexpected(unpath.error());
  if (unpath->empty() || *unpath == "/") {
    uri.vhost = "/";
  } else if (unpath->front() == '/') {
    uri.vhost = unpath->substr(1);
  } else {
    uri.vhost = *unpath;
  }
  return uri;
}

}  // namespace pelorix::platform::amqp

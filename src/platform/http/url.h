#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorix::http {

// A URL split into its parts (RFC 3986), keeping the escaped text of each
// part as it was written. Parsing follows the lenient rules of common HTTP
// clients: a reference without scheme or authority is accepted, only control
// characters, bad percent escapes, bad host characters and bad ports fail.
struct Url {
  std::string scheme;  // lower case; empty when the text has none
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;  // escaped "user[:password]", without the "@"
  std::string host;      // "name", "1.2.3.4" or "[v6]", with ":port" when given
  std::string path;      // escaped
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // Errors read `parse "<url without userinfo>": <reason>`.
  static Expected<Url> Parse(std::string_view raw);

  // Resolves a path-only reference (no scheme, authority, query or fragment),
  // such as "./pelorixes/42", against this URL (RFC 3986, 5.2): scheme and
  // authority are kept, the path is merged and its dot segments removed, and
  // query and fragment are dropped.
  Url ResolvePath(std::string_view reference) const;

  // The URL as text; bytes that may not appear in a path are percent-encoded.
  std::string String() const;
  // String() without the userinfo: the form used in every error and log line.
  std::string Redacted() const;

  // The host name without port and brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
};

// The text of `raw` with any userinfo ("user:password@") of its authority
// removed, also when the text does not parse as a URL.
std::string RedactUrl(std::string_view raw);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

}  // namespace pelorix::http

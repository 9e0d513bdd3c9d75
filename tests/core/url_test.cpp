#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace pelorix::http {
namespace {

TEST(CoreUrl, ResolvesOperationPathsAgainstBase) {
  struct Case {
    std::string base;
    std::string reference;
    std::string want;
  };
  const Case cases[] = {
      {"http://core.example/api/", "./pelorixes", "http://core.example/api/pelorixes"},
      {"http://core.example/", "./pelorixes/42", "http://core.example/pelorixes/42"},
      {"http://core.example", "./pelorixes", "http://core.example/pelorixes"},
      {"http://core.example/api", "./pelorixes", "http://core.example/pelorixes"},
      {"http://core.example/api/v1/", "./pelorixes/-3/peripherals",
       "http://core.example/api/v1/pelorixes/-3/peripherals"},
      // Query and fragment of the base are not carried over.
      {"http://core.example/api/?key=1", "./pelorixes", "http://core.example/api/pelorixes"},
      {"http://core.example/api/#top", "./pelorixes", "http://core.example/api/pelorixes"},
      {"http://core.example/api?key=1/", "./pelorixes", "http://core.example/pelorixes"},
      // Dot segments of the base are removed.
      {"http://core.example/a/b/../c/./", "./pelorixes", "http://core.example/a/c/pelorixes"},
      {"http://core.example/../", "./pelorixes", "http://core.example/pelorixes"},
      // Scheme is lower-cased; authority, userinfo and port stay as written.
      {"HTTPS://user:pw@Core.Example:8443/x/", "./pelorixes", "https://user:pw@Core.Example:8443/x/pelorixes"},
      {"http://[::1]:8080/", "./pelorixes", "http://[::1]:8080/pelorixes"},
      // Escapes are kept; bytes that may not appear in a path are escaped.
      {"http://core.example/a%2Fb/", "./pelorixes", "http://core.example/a%2Fb/pelorixes"},
      {"http://core.example/a b/\xc3\xa6/", "./pelorixes", "http://core.example/a%20b/%C3%A6/pelorixes"},
      // An absolute path reference replaces the base path.
      {"http://core.example/api/", "/pelorixes", "http://core.example/pelorixes"},
      // No scheme: a relative base still resolves (the request fails later).
      {"core.example/api/", "./pelorixes", "core.example/api/pelorixes"},
  };
  for (const auto& c : cases) {
    auto base = Url::Parse(c.base);
    ASSERT_TRUE(base.has_value()) << c.base << ": " << base.error().Text();
    EXPECT_EQ(base->ResolvePath(c.reference).String(), c.want) << c.base;
  }
}

TEST(CoreUrl, ParseErrorsNameTheUrlWithoutUserinfo) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"http://core.example\n/", R"(parse "http://core.example\n/": invalid control character in URL)"},
      {"http://core.example/\x7f", R"(parse "http://core.example/\x7f": invalid control character in URL)"},
      {":8080/api", R"(parse ":8080/api": missing protocol scheme)"},
      {"http://core.example:80a/", R"(parse "http://core.example:80a/": invalid port ":80a" after host)"},
      {"http://core example/", R"(parse "http://core example/": invalid character " " in host name)"},
      {"http://core.example/%zz", R"(parse "http://core.example/%zz": invalid URL escape "%zz")"},
      {"http://core.example/%4", R"(parse "http://core.example/%4": invalid URL escape "%4")"},
      {"http://core.example/#%g1", R"(parse "http://core.example/#%g1": invalid URL escape "%g1")"},
      {"127.0.0.1:8080/api", R"(parse "127.0.0.1:8080/api": first path segment in URL cannot contain colon)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://u^ser:pw@core.example/", R"(parse "http://core.example/": invalid userinfo)"},
      {"http://user:s3cret@core example/", R"(parse "http://core example/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    auto url = Url::Parse(c.raw);
    ASSERT_FALSE(url.has_value()) << c.raw;
    EXPECT_EQ(url.error().Text(), c.want);
  }
}

TEST(CoreUrl, AcceptsWhatLenientClientsAccept) {
  for (const std::string raw : {"", "/", "core.example", "mailto:box@example", "http://core.example:/",
                                "http://user@core.example/", "http://core.example/?", "http://ex%C3%A6mple/"}) {
    EXPECT_TRUE(Url::Parse(raw).has_value()) << raw;
  }
}

TEST(CoreUrl, HostnameAndPort) {
  struct Case {
    std::string raw, hostname, port;
  };
  const Case cases[] = {
      {"http://core.example/", "core.example", ""},
      {"http://u:p@core.example:8080/", "core.example", "8080"},
      {"http://[::1]:9/", "::1", "9"},
      {"http://[::1]/", "::1", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::Parse(c.raw);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(url->Port(), c.port) << c.raw;
  }
}

TEST(CoreUrl, RedactionRemovesUserinfoOnly) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"http://user:s3cret@core.example/api/", "http://core.example/api/"},
      {"https://user@core.example", "https://core.example"},
      {"http://a@b:c@core.example/x@y", "http://core.example/x@y"},
      {"http://core.example/path@at?q=@#@", "http://core.example/path@at?q=@#@"},
      {"user:s3cret@core.example/api", "core.example/api"},
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.raw), c.want) << c.raw;
  auto url = Url::Parse("http://user:s3cret@core.example/api/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Redacted(), "http://core.example/api/");
  EXPECT_EQ(url->String(), "http://user:s3cret@core.example/api/");
}

TEST(CoreUrl, RemoveDotSegments) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/../x", "/x"}, {"/a/..", "/"}, {"/a/.", "/a/"},
      {"./pelorixes", "pelorixes"}, {"/a/b/..c/.d", "/a/b/..c/.d"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveDotSegments(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorix::http

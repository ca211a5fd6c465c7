// URLs as the checks read them, the https check against one host, and
// form encoding.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/util/url.h"

namespace corvandel::util {
namespace {

TEST(Url, ReadsThePartsABrowserWouldReach) {
  auto url = parse_url(" HTTPS://User:Secret@API.GitHub.com:8443/a/./b/../c?x=1&y#top ");
  ASSERT_TRUE(url) << url.error().full_message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Secret");
  EXPECT_EQ(url->host, "api.github.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "top");

  auto bare = parse_url("https://github.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->password, std::nullopt);
  EXPECT_EQ(parse_url("https://u:@github.com/")->password, std::nullopt);

  EXPECT_EQ(parse_url("/repos/a/b").error().full_message(), "relative URL without a base");
  EXPECT_EQ(parse_url("https://").error().full_message(), "empty host");
  EXPECT_EQ(parse_url("https://github.com:99999/").error().full_message(), "invalid port number");
}

TEST(Url, HttpsOnOneHostWithoutCredentialsPortOrFragment) {
  struct Case {
    const char* url;
    QueryRule query;
    bool accepted;
  } cases[] = {
      {"https://github.com/acme/tools/issues/1", QueryRule::Refused, true},
      {"https://GITHUB.COM/acme", QueryRule::Refused, true},
      {"https://github.com/acme?x=1", QueryRule::Refused, false},
      {"https://github.com/acme?x=1", QueryRule::Allowed, true},
      {"http://github.com/acme", QueryRule::Allowed, false},
      {"https://github.com:443/acme", QueryRule::Allowed, false},
      {"https://u@github.com/acme", QueryRule::Allowed, false},
      {"https://:p@github.com/acme", QueryRule::Allowed, false},
      {"https://github.com/acme#x", QueryRule::Allowed, false},
      {"https://github.com.evil.test/acme", QueryRule::Allowed, false},
      {"https://evil.test\\@github.com/acme", QueryRule::Allowed, false},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_https_on(*url, "github.com", c.query), c.accepted) << c.url;
  }
}

TEST(Url, HostsAreReadAsABrowserConnectsToThem) {
  struct Case {
    const char* url;
    const char* host_or_error;
  } cases[] = {
      {"http://EXAMPLE.com/", "example.com"},
      {"http://ex%41mple.com/", "example.com"},
      {"ht\ntp://exa\tmple.com\r/", "example.com"},
      {"https://b\xC3\xBC" "cher.de/", "xn--bcher-kva.de"},
      {"https://\xC3\x89XAMPLE.com/", "xn--xample-9ua.com"},
      {"https://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com/",
       "example.com"},                                  // full-width letters
      {"https://fa\xC3\x9F.de/", "xn--fa-hia.de"},  // non-transitional: ß is kept
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://[0:0::1]:8080/", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://ex%2Fample.com/", "invalid domain character"},
      {"http://ex%ample.com/", "invalid domain character"},
      {"http://\xFF.com/", "invalid international domain name"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://example.0x1/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    EXPECT_EQ(url ? url->host : url.error().full_message(), c.host_or_error) << c.url;
  }
}

TEST(Url, OriginOmitsTheDefaultPortAndExistsOnlyForWebSchemes) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://example.com:443/a?b#c", "https://example.com"},
      {"HTTPS://Example.COM:8443/x?q=1", "https://example.com:8443"},
      {"http://[::1]:80/", "http://[::1]"},
      {"http://b\xC3\xBC" "cher.de:8080", "http://xn--bcher-kva.de:8080"},
      {"ws://relay:443/", "ws://relay:443"},
      {"ftp://files.example/pub", "ftp://files.example"},
      {"file:///etc/hosts", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().full_message();
    EXPECT_EQ(origin(*url), c.origin) << c.url;
  }
  EXPECT_EQ(parse_url("https://github.com:443/")->port, 443) << "the port stays as written";
}

TEST(Url, FormEncodingKeepsOnlyTheSafeBytes) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"azAZ09*-._", "azAZ09*-._"},
      {"good first issue", "good+first+issue"},
      {"ui,good first issue", "ui%2Cgood+first+issue"},
      {"2025-01-02T03:04:04Z", "2025-01-02T03%3A04%3A04Z"},
      {"a+b&c=d/~%", "a%2Bb%26c%3Dd%2F%7E%25"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(c.text), c.encoded) << c.text;
  EXPECT_EQ(form_query({{"since", "a:b"}, {"labels", "x y"}}), "since=a%3Ab&labels=x+y");
}

}  // namespace
}  // namespace corvandel::util

/*
 * Checks which hosts a direct pairing link may name and the exact text of such a link. The host
 * filter is tried on its own first, then through direct_pair_link, which refuses the same kinds of
 * host before it looks at port or token. The last test ties lan_ip to that filter, since its
 * loopback fallback must be turned down.
 */
#include "core/remote/pairing/pairing.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvandel::pairing {
namespace {

TEST(PrivatePairHost, AcceptsOnlyPrivateAndVpnLiterals) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"10.1.2.3", true},          {"100.100.1.1", true},  {"100.64.0.1", true},     {"172.31.0.9", true},
      {"172.16.0.1", true},        {"192.168.0.4", true},  {"fd12:3456::1", true},   {"fc00::1", true},
      {"100.128.0.1", false},      {"100.63.0.1", false},  {"172.32.0.1", false},    {"172.15.0.1", false},
      {"127.0.0.1", false},        {"0.0.0.0", false},     {"169.254.1.1", false},   {"8.8.8.8", false},
      {"224.0.0.1", false},        {"fe80::1", false},     {"::1", false},           {"::", false},
      {"ff02::1", false},          {"::ffff:192.168.0.4", false}, {"[fd12::1]", false}, {"fd12::1%eth0", false},
      {"192.168.0.4:80", false},   {"localhost", false},   {"router.lan", false},    {"", false},
      {" 10.1.2.3", false},        {"010.1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(private_pair_host(c.host), c.allowed) << c.host;
  // The whole text is the address: nothing may follow it.
  const std::string trailing[] = {std::string("10.1.2.3\0", 9), std::string("10.1.2.3\0.evil", 14),
                                 std::string("10.1.2.3 "), std::string("fd12::1\0", 8)};
  // The explicit lengths keep the NUL in the string: eight address characters plus the NUL make 9.
  // A check that handed c_str() to a C parser would stop at the NUL and accept the host.
  for (const std::string& host : trailing) {
    EXPECT_FALSE(private_pair_host(host)) << host.size();
  }
}

TEST(DirectPairLink, FormEncodesTheFixedKeysInOrder) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* token;
    const char* label;
    const char* link;
  };
  // Form encoding turns a space into +, a colon into %3A and U+2019 into its three UTF-8 bytes,
  // %E2%80%99. An empty label still keeps its key.
  const Case cases[] = {
      {"192.168.1.20", 4173, "abc-_DEF", "Corvandel on Linux",
       "corvandel://pair?v=2&transport=direct&host=192.168.1.20&port=4173&token=abc-_DEF&label=Corvandel+on+Linux"},
      {"fd12:3456::1", 65535, "t", "this computer\u2019s",
       "corvandel://pair?v=2&transport=direct&host=fd12%3A3456%3A%3A1&port=65535&token=t&label=this+computer%E2%80%99s"},
      {"10.0.0.1", 1, "x", "", "corvandel://pair?v=2&transport=direct&host=10.0.0.1&port=1&token=x&label="},
  };
  for (const Case& c : cases) {
    auto link = direct_pair_link(c.host, c.port, c.token, c.label);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, c.link);
  }
}

TEST(DirectPairLink, RefusalsInOrder) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* token;
    const char* message;
  };
  // The first row is wrong in host, port and token at once, so its message shows that the host is
  // checked first; the third shows port before token.
  const Case cases[] = {
      {"127.0.0.1", 0, "", "choose a private LAN or VPN IP address"},
      {"example.com", 4173, "t", "choose a private LAN or VPN IP address"},
      {"10.0.0.1", 0, "", "choose a port between 1 and 65535"},
      {"10.0.0.1", 4173, "", "pairing token is empty"},
  };
  for (const Case& c : cases) {
    auto link = direct_pair_link(c.host, c.port, c.token, "Corvandel on Linux");
    ASSERT_FALSE(link) << c.host;
    EXPECT_EQ(link.error().message(), c.message);
  }
}

TEST(LanIp, GivesADottedDecimalAddress) {
  // With or without a route: the fallback is loopback, which no link accepts.
  const std::string ip = lan_ip();
  EXPECT_FALSE(ip.empty());
  EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
  if (ip == "127.0.0.1") {
    EXPECT_FALSE(private_pair_host(ip));
  }
}

}  // namespace
}  // namespace corvandel::pairing

/*
 * Tests the search for local servers from single connection attempts up to the desktop command.
 * Real sockets on loopback addresses stand in for the servers, with ports the kernel assigns, so
 * no fixed port has to be free. A bound socket that does not listen serves as a port known to be
 * closed. The sockets of a test must stay alive while their ports are probed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "src/dev_servers/dev_servers.h"
#include "src/dev_servers/dev_servers_internal.h"
#include "tests/src/shell/shell_fixture.h"

namespace corvandel::dev_servers {
namespace {

using nlohmann::json;
using Ports = std::vector<std::uint16_t>;

// A TCP socket on a loopback address with a port the kernel chose; it
// listens unless told not to, so an unlistened one keeps its port closed.
class Socket {
 public:
  // The zeroed address has port 0, which asks the kernel for a free one. The backlog matters only
  // for a listening socket; the handshake test passes 0 to get a queue that fills quickly.
  static Socket v4(const char* address, bool listening, int backlog = 16) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    return Socket(AF_INET, reinterpret_cast<sockaddr*>(&local), sizeof local, listening, backlog);
  }
  static Socket v6_only_loopback() {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    return Socket(AF_INET6, reinterpret_cast<sockaddr*>(&local), sizeof local, true, 16);
  }

  // The port is set as the constructor's last step, so 0 means that an earlier step failed.
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  Socket(int family, sockaddr* local, socklen_t size, bool listening, int backlog)
      : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // A failed bind or listen returns with the port still 0; tests look at ok() before they rely
    // on the socket.
    if (::bind(fd_.get(), local, size) != 0) return;
    if (listening && ::listen(fd_.get(), backlog) != 0) return;
    // sockaddr_storage is large enough for either family, and getsockname fills in the port the
    // kernel chose.
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }

  // The descriptor has to stay open as long as the port is used, or the kernel could give the port
  // to another program.
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// An error is reported as a test failure and then becomes an empty list, so callers can compare
// ports directly.
Ports probe(const Ports& ports) {
  auto open = open_ports(ports);
  EXPECT_TRUE(open) << open.error().full_message();
  return open ? *open : Ports{};
}

TEST(OpenPorts, AnswersEachListeningPortOnceInRequestOrder) {
  Socket first = Socket::v4("127.0.0.1", true);
  Socket second = Socket::v4("127.0.0.1", true);
  Socket closed = Socket::v4("127.0.0.1", false);
  ASSERT_TRUE(first.ok() && second.ok() && closed.ok());
  const std::uint16_t a = first.port(), b = second.port(), c = closed.port();

  struct Case {
    const char* name;
    Ports request;
    Ports open;
  };
  // For {0, a, a, b, c} the zero, the second a and the closed c drop out, leaving {a, b}. For {c,
  // b, a, b} the first b decides its place, giving {b, a}.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"zero and repeats skipped", {0, a, a, b, c}, {a, b}},
      {"request order kept", {c, b, a, b}, {b, a}},
      {"only closed", {c, 0}, {}},
  };
  for (const Case& test : cases) EXPECT_EQ(probe(test.request), test.open) << test.name;
}

TEST(OpenPorts, LooksAtTheFirst64DistinctPortsOnly) {
  std::vector<Socket> closed;
  // All these sockets are held at once, so the kernel cannot hand out the same port twice and the
  // request has kMaxPorts distinct closed ports.
  for (std::size_t i = 0; i < kMaxPorts; ++i) closed.push_back(Socket::v4("127.0.0.1", false));
  Socket listening = Socket::v4("127.0.0.1", true);
  ASSERT_TRUE(listening.ok());
  Ports request;
  for (const Socket& socket : closed) {
    ASSERT_TRUE(socket.ok());
    request.push_back(socket.port());
  }
  request.push_back(listening.port());
  EXPECT_EQ(probe(request), Ports{}) << "the 65th port is not probed";

  // Without one closed port, 63 closed ones and the listening one remain. The repeat makes 65
  // entries again but only 64 distinct ports, so the listening port is now within the limit.
  request.erase(request.begin() + 1);
  request.insert(request.begin() + 5, request.front());  // a repeat does not use up a place
  EXPECT_EQ(probe(request), Ports{listening.port()}) << "the 64th distinct port is probed";
}

TEST(Accepts, LoopbackOfEitherFamilyOnly) {
  Socket v6 = Socket::v6_only_loopback();
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(accepts(v6.port())) << "a server on ::1 alone";

  Socket elsewhere = Socket::v4("127.0.0.2", true);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(accepts(elsewhere.port())) << "a server on another address";
}

TEST(Accepts, GivesUpOnAServerThatNeverCompletesTheHandshake) {
  // A listener whose queue is full drops further connection attempts
  // instead of refusing them.
  Socket full = Socket::v4("127.0.0.1", true, 0);
  ASSERT_TRUE(full.ok());
  std::vector<util::UniqueFd> queued;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(full.port());
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The sockets are non-blocking, so connect returns at once even when its handshake hangs. The
  // four attempts fill the queue, and accepts must then give up by itself.
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
  EXPECT_FALSE(accepts(full.port()));
}

TEST(DevServersProbe, ReadsThePortListOrRefusesIt) {
  Socket listening = Socket::v4("127.0.0.1", true);
  ASSERT_TRUE(listening.ok());
  shell::CommandTable table;
  register_dev_servers_probe(table);
  shell::testing::Harness harness(std::move(table));

  const std::string refused = "invalid args `ports` for command `dev_servers_probe`: ";
  struct Case {
    const char* name;
    json args;
    json answer;  // the result, or the start of the error
    bool ok;
  };
  // Empty lists are written as json::array() because empty braces would make a null, which is the
  // separate "null" case.
  const std::vector<Case> cases = {
      {"ports", {{"ports", {0, listening.port()}}}, {listening.port()}, true},
      {"empty list", {{"ports", json::array()}}, json::array(), true},
      {"missing", json::object(), refused + "missing required key", false},
      {"null", {{"ports", nullptr}}, refused + "missing required key", false},
      {"above 65535", {{"ports", {70000}}}, refused, false},
      {"negative", {{"ports", {-1}}}, refused, false},
      {"text", {{"ports", {"3000"}}}, refused, false},
      {"not a list", {{"ports", 3000}}, refused, false},
  };
  for (const Case& test : cases) {
    json answer = harness.call("dev_servers_probe", test.args);
    ASSERT_EQ(answer["ok"], test.ok) << test.name << ": " << answer.dump();
    if (test.ok) {
      EXPECT_EQ(answer["result"], test.answer) << test.name;
    } else {
      // rfind from position 0 is a test for a prefix. Cases that give only `refused` accept
      // whatever reason follows it.
      EXPECT_EQ(answer["error"].get<std::string>().rfind(test.answer.get<std::string>(), 0), 0u)
          << test.name << ": " << answer["error"];
    }
  }
}

}  // namespace
}  // namespace corvandel::dev_servers

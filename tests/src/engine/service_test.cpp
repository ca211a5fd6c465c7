// EngineService with real processes: a fake CLI sidecar (a script named by
// an absolute CORVANDEL_CLI that records its arguments and environment and
// then serves health through engine_peer, or exits, or hangs), and another
// user's program on the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/engine.h"
#include "src/engine_mcp/mcp.h"
#include "src/engine_wire/owner.h"
#include "src/engine_wire/wire.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace corvandel::engine {
namespace {

namespace fs = std::filesystem;
using Outcome = tl::expected<void, std::string>;
using corvandel::testing::free_port;
using corvandel::testing::ScopedEnv;

constexpr uid_t kNobody = 65534;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A script standing in for `corvandel`, given to the service through
// CORVANDEL_CLI for as long as it lives. `then` is what it does once it has
// recorded its process id, arguments and environment.
class FakeSidecar {
 public:
  explicit FakeSidecar(const std::string& then) : cli_("CORVANDEL_CLI", script().string()) {
    corvandel::testing::write_script(script(), "echo $$ >> " + quoted(dir_ / "starts") + "\nprintf '%s\\n' \"$@\" > " +
                                        quoted(dir_ / "argv") + "\nenv > " + quoted(dir_ / "env") + "\n" + then + "\n");
  }
  static std::string serves_health() { return std::string("exec '") + CORVANDEL_ENGINE_PEER + "' \"$CORVANDEL_API_PORT\""; }

  fs::path script() const { return dir_ / "corvandel"; }
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    for (const std::string& line : lines_of(dir_ / "starts")) pids.push_back(std::stoi(line));
    return pids;
  }
  std::vector<std::string> argv() const { return lines_of(dir_ / "argv"); }
  std::vector<std::string> env() const { return lines_of(dir_ / "env"); }

 private:
  corvandel::testing::TempDir dir_;
  ScopedEnv cli_;
};

// "ok", or the failure's sentence.
std::string said(const Outcome& outcome) { return outcome ? "ok" : outcome.error(); }

TEST(EngineService, StartsTheSidecarWithApiAndItsPortAndKillsItAtShutdown) {
  FakeSidecar sidecar(FakeSidecar::serves_health());
  ScopedEnv mark("CORVANDEL_TEST_MARK", "inherited");
  const std::uint16_t port = free_port();
  EngineService service;
  ASSERT_EQ(said(service.ensure(port)), "ok");
  // Healthy now: no second start.
  ASSERT_EQ(said(service.ensure(port)), "ok");
  ASSERT_EQ(sidecar.starts().size(), 1u);
  EXPECT_EQ(sidecar.argv(), std::vector<std::string>{"api"});
  std::vector<std::string> env = sidecar.env();
  EXPECT_NE(std::find(env.begin(), env.end(), "CORVANDEL_API_PORT=" + std::to_string(port)), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CORVANDEL_TEST_MARK=inherited"), env.end());

  pid_t engine = sidecar.starts().front();
  ASSERT_TRUE(corvandel::testing::process_alive(engine));
  service.shutdown();
  EXPECT_FALSE(corvandel::testing::process_alive(engine));
  EXPECT_EQ(probe(port), Probe::Closed);
}

TEST(EngineService, TwoCallersAtOnceStartOneEngine) {
  FakeSidecar sidecar(FakeSidecar::serves_health());
  const std::uint16_t port = free_port();
  EngineService service;
  Outcome first, second;
  std::thread other([&] { second = service.ensure(port); });
  first = service.ensure(port);
  other.join();
  EXPECT_EQ(said(first), "ok");
  EXPECT_EQ(said(second), "ok");
  EXPECT_EQ(sidecar.starts().size(), 1u);
}

TEST(EngineService, ASidecarThatEndsWithoutServingCouldNotStart) {
  FakeSidecar sidecar("exit 3");
  EngineService service;
  EXPECT_EQ(said(service.ensure(free_port())), kCouldNotStart);
  EXPECT_EQ(sidecar.starts().size(), 1u);
}

// The engine's last line on why it stopped (a full disk, its file named)
// is the answer, with no retry offered that could not help.
TEST(EngineService, ASidecarThatSaysWhyItStoppedIsQuoted) {
  FakeSidecar sidecar(
      "echo 'starting' >&2\necho 'corvandel api: cannot write /h/api.token: No space left on device' >&2\nexit 1");
  EngineService service;
  EXPECT_EQ(said(service.ensure(free_port())),
            "Corvandel could not start on this computer: corvandel api: cannot write /h/api.token: No space left on "
            "device");
  service.shutdown();
}

// This test program is no installed one: it is told where it looked and
// how to name the engine, not to reinstall.
TEST(EngineService, ASidecarPathThatIsNotAnAbsoluteFileIsMissingAndNamed) {
  corvandel::testing::TempDir dir;
  for (const std::string& cli : {std::string("corvandel"), (dir / "absent").string(), dir.path().string()}) {
    ScopedEnv variable("CORVANDEL_CLI", cli);
    EngineService service;
    EXPECT_EQ(said(service.ensure(free_port())),
              "Corvandel's engine is not at " + cli +
                  ". Build corvandel beside this program, or set CORVANDEL_CLI to the engine's absolute path.")
        << cli;
  }
}

TEST(EngineService, ShutdownEndsAWaitForHealthAndKillsTheChild) {
  FakeSidecar sidecar("exec sleep 100000");
  EngineService service;
  Outcome waited = Outcome();
  std::thread caller([&] { waited = service.ensure(free_port()); });
  corvandel::testing::wait_until([&] { return !sidecar.starts().empty(); });
  service.shutdown();
  caller.join();
  EXPECT_EQ(said(waited), kCouldNotStart);
  EXPECT_FALSE(corvandel::testing::process_alive(sidecar.starts().front()));
  // Nothing is started after shutdown.
  EXPECT_EQ(said(service.ensure(free_port())), kCouldNotStart);
  EXPECT_EQ(sidecar.starts().size(), 1u);
}

// The engine this process started, on a machine too slow for it to answer
// within the limit that another program on the port gets, is waited for
// until it answers; one that never does is named, with its process.
TEST(EngineService, ItsOwnEngineIsWaitedForUntilItAnswersAndNamedWhenItNeverDoes) {
  corvandel::testing::TempDir dir;
  const fs::path ready = dir / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  FakeSidecar starting(std::string("exec '") + CORVANDEL_ENGINE_PEER + "' \"$CORVANDEL_API_PORT\" " + quoted(ready));
  const std::uint16_t port = free_port();
  EngineService service(StartLimits{.others = std::chrono::milliseconds(0), .own = std::chrono::hours(1)});
  // Opens once the engine has turned a probe away.
  std::thread opener([&] { std::ofstream(ready) << "ready\n"; });
  EXPECT_EQ(said(service.ensure(port)), "ok");
  service.shutdown();
  // A writer still waiting for an engine that never read is let go.
  util::UniqueFd reader(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  opener.join();

  FakeSidecar silent("exec sleep 100000");
  EngineService limited(StartLimits{.others = std::chrono::milliseconds(0), .own = std::chrono::milliseconds(0)});
  const std::string answer = said(limited.ensure(port));
  corvandel::testing::wait_until([&] { return !silent.starts().empty(); });
  const pid_t engine = silent.starts().front();
  EXPECT_EQ(answer, "Corvandel's engine (process " + std::to_string(engine) + ") has not answered on port " +
                        std::to_string(port) +
                        " in the 0 s since it started. Try again; if it still does not answer, end it.");
  limited.shutdown();
  EXPECT_FALSE(corvandel::testing::process_alive(engine));
}

// An engine that is stopped keeps its port and the connections the kernel
// takes for it, but answers none: neither another program's, nor one to
// start beside it.
TEST(EngineService, AStoppedEngineIsSaidNotToAnswer) {
  FakeSidecar sidecar(FakeSidecar::serves_health());
  const std::uint16_t port = free_port();
  EngineService first;
  ASSERT_EQ(said(first.ensure(port)), "ok");
  const pid_t engine = sidecar.starts().front();
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{engine};

  EXPECT_EQ(probe(port), Probe::Silent);
  EngineService second;
  EXPECT_EQ(said(second.ensure(port)), "Corvandel's engine on port " + std::to_string(port) +
                                           " does not answer (it may be stopped), so Corvandel cannot start. End "
                                           "it, then try again.");
  EXPECT_EQ(sidecar.starts().size(), 1u);
}

// --- another user's program on the port --------------------------------------

util::UniqueFd raw_connection(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(EngineOwner, TheKernelNamesThisUserAsOwnerOfItsOwnListener) {
  // A listener that never accepts: the far end is a connection still
  // waiting in its queue (accepted ones are checked by every exchange).
  util::UniqueFd listener = corvandel::testing::listen_loopback();
  const std::uint16_t port = corvandel::testing::port_of(listener.get());
  util::UniqueFd connection = raw_connection(port);
  std::optional<wire::Ends> ends = wire::connection_ends(connection.get(), port);
  ASSERT_TRUE(ends);
  EXPECT_EQ(wire::far_owner_by_diag(*ends), wire::Owner(::geteuid()));
  EXPECT_EQ(wire::far_owner_by_proc(*ends), wire::Owner(::geteuid()));
  EXPECT_TRUE(wire::far_end_is_ours(connection.get(), port));
}

TEST(EngineOwner, TheProcTableIsReadFromTheFarEndsSide) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 12 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 13 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:1F90 0100007F:C3D4 06 00000000:00000000 03:00001000 00000000     0        0 0 3 0\n";
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  auto owner = [&](std::uint16_t near_port) {
    return wire::far_owner_in_table(table, wire::Ends{loopback, 0x1F90, loopback, near_port});
  };
  EXPECT_EQ(owner(0xA1B2), wire::Owner(1000));
  EXPECT_EQ(owner(0xC3D4), std::optional<wire::Owner>(wire::Owner()));  // TIME_WAIT names nobody
  EXPECT_EQ(owner(0x0001), std::nullopt);
}

// Runs engine_peer as user nobody; null (with the reason) when this
// machine cannot.
std::unique_ptr<corvandel::testing::PeerProcess> foreign_peer(std::uint16_t port, std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "running a peer as user nobody needs root";
    return nullptr;
  }
  if (!fs::exists("/usr/bin/setpriv")) {
    why_not = "setpriv (util-linux) is not installed";
    return nullptr;
  }
  util::Command command("/usr/bin/setpriv");
  command.args({"--reuid=nobody", "--regid=nogroup", "--clear-groups", CORVANDEL_ENGINE_PEER, std::to_string(port)});
  auto peer = std::make_unique<corvandel::testing::PeerProcess>(command);
  if (peer->next_line() != "listening") {
    why_not = "engine_peer did not run as nobody (its build folder must be readable by others)";
    return nullptr;
  }
  return peer;
}

TEST(EngineOwner, AnotherUsersListenerIsAnsweredButGetsNothingAndNoEngineStarts) {
  const std::uint16_t port = free_port();
  std::string why_not;
  std::unique_ptr<corvandel::testing::PeerProcess> peer = foreign_peer(port, why_not);
  if (!peer) GTEST_SKIP() << why_not;
  FakeSidecar sidecar(FakeSidecar::serves_health());
  {
    util::UniqueFd connection = raw_connection(port);
    std::optional<wire::Ends> ends = wire::connection_ends(connection.get(), port);
    ASSERT_TRUE(ends);
    EXPECT_EQ(wire::far_owner_by_diag(*ends), wire::Owner(kNobody));
    EXPECT_EQ(wire::far_owner_by_proc(*ends), wire::Owner(kNobody));
  }

  // The peer answers health as a healthy engine would, to whoever asks.
  EXPECT_EQ(probe(port), Probe::Answered);
  EngineService service;
  EXPECT_EQ(said(service.ensure(port)), ("Another program is using port " + std::to_string(port) +
                                          ", so Corvandel cannot start. Close it, then try again."));
  EXPECT_TRUE(sidecar.starts().empty());
  auto unreachable = tl::unexpected<std::string>(wire::kUnreachable);
  EXPECT_EQ(wire::call(port, "GET", "/v0/projects", "tok_secret", std::nullopt, wire::Wait{std::chrono::seconds(30)}),
            unreachable);
  EXPECT_EQ(mcp::relay_mcp(port, {"cvjt_abcdefgh", "{}", {}, {}}), unreachable);

  // A last request of our own marks the end of the peer's report.
  {
    util::UniqueFd marker = raw_connection(port);
    const std::string request = "MARK\r\n\r\n";
    ASSERT_EQ(::send(marker.get(), request.data(), request.size(), MSG_NOSIGNAL), 8);
    char reply[256];
    while (::recv(marker.get(), reply, sizeof(reply), 0) > 0) {
    }
  }
  std::size_t connections = 0;
  for (std::optional<std::string> line = peer->next_line(); line != "received 8"; line = peer->next_line()) {
    ASSERT_TRUE(line) << "the peer ended";
    EXPECT_EQ(*line, "received 0");
    ++connections;
  }
  EXPECT_GE(connections, 5u);
}

}  // namespace
}  // namespace corvandel::engine

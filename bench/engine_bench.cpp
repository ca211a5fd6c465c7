// engine_request's body in this process (token, owner check, connect,
// exchange, parse) for GET /v0/projects against a small loopback engine,
// next to a bare socket exchange of the same bytes with the same server;
// then the owner check alone with 10,000 idle loopback connections open.
// With CORVANDEL_CLI naming the real sidecar, `<sidecar> api` serves
// instead of the in-bench server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "bench/bench_support.h"
#include "core/base/util/env.h"
#include "core/base/util/owned_thread.h"
#include "core/work/v0/store.h"
#include "src/engine/engine.h"
#include "src/engine_wire/owner.h"
#include "src/engine_wire/wire.h"

namespace {

using namespace corvandel::bench;
namespace util = corvandel::util;
namespace engine = corvandel::engine;
namespace wire = corvandel::engine::wire;

constexpr int kExchanges = 3000;
constexpr int kWarmUp = 200;
constexpr int kIdleConnections = 10000;
constexpr std::string_view kPath = "/v0/projects";
constexpr double kGoalRatio = 1.5;

util::UniqueFd listen_loopback() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

util::UniqueFd connect_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error(fmt::format("connect failed: {}", std::strerror(errno)));
  }
  return fd;
}

// Answers every request with the same small project list and closes, as
// the engine does (Connection: close).
class FixedEngine {
 public:
  FixedEngine() : listener_(listen_loopback()), port_(port_of(listener_.get())) {
    thread_ = check(util::OwnedThread::start("fixed-engine", [this](std::stop_token stop) { serve(stop); }));
  }
  ~FixedEngine() { thread_.stop_and_join(); }
  std::uint16_t port() const { return port_; }

 private:
  void serve(std::stop_token stop) {
    std::stop_callback wake(stop, [this] { ::shutdown(listener_.get(), SHUT_RDWR); });
    static const std::string body = R"({"projects":[{"id":"p1","name":"Demo","path":"/home/u/demo"}]})";
    static const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    char buffer[4096];
    while (!stop.stop_requested()) {
      util::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(connection.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      if (!request.empty()) ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  util::UniqueFd listener_;
  std::uint16_t port_;
  util::OwnedThread thread_;
};

// `<CORVANDEL_CLI> api` on a free port with a home of its own, killed at
// the end.
class RealEngine {
 public:
  RealEngine(const std::string& cli, const fs::path& home) {
    port_ = port_of(listen_loopback().get());
    util::Command command(cli);
    command.arg("api")
        .env("CORVANDEL_API_PORT", std::to_string(port_))
        .env("CORVANDEL_HOME", home.string())
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    child_ = check(util::spawn(command));
    while (engine::probe(port_) != engine::Probe::Healthy) {
      if (auto exited = child_.try_wait(); !exited || *exited) throw std::runtime_error("the sidecar ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RealEngine() {
    (void)child_.kill();
    (void)child_.wait();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  util::Child child_;
};

struct Server {
  TempRoot home;
  std::unique_ptr<FixedEngine> fixed;
  std::unique_ptr<RealEngine> real;
  std::string name;

  Server() {
    // engine_request looks for the token in CORVANDEL_HOME at every call.
    ::setenv("CORVANDEL_HOME", home.path.c_str(), 1);
    std::optional<std::string> cli = util::env_var("CORVANDEL_CLI", util::EmptyVar::IsUnset);
    std::error_code error;
    if (cli && fs::is_regular_file(*cli, error)) {
      real = std::make_unique<RealEngine>(*cli, home.path);
      name = "corvandel api (" + *cli + ")";
    } else {
      std::ofstream(home.path / "api.token") << "tok_bench_0123456789\n";
      fixed = std::make_unique<FixedEngine>();
      name = "in-bench fixed reply";
    }
  }
  std::uint16_t port() const { return real ? real->port() : fixed->port(); }
};

Server& server() {
  static Server running;
  return running;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// engine_request's blocking part, as the command runs it.
double engine_request_us(std::uint16_t port) {
  auto start = Clock::now();
  auto token = engine::read_token_from(corvandel::v0::store::Store::token_path());
  if (!token) throw std::runtime_error(token.error());
  auto reply = wire::call(port, "GET", kPath, *token, std::nullopt, wire::Wait{std::chrono::seconds(30)});
  if (!reply || reply->status != 200) throw std::runtime_error("the engine did not answer 200");
  benchmark::DoNotOptimize(reply->body);
  return micros_since(start);
}

// The same bytes over a plain connection: connect, one send, read to the
// end, close, nothing parsed or checked; with `owner_check`, the check
// alone between connect and send. The close is timed as engine_request's
// is: on loopback it carries the last of the exchange (the FIN and its
// answer), some 10 us here.
double bare_exchange_us(std::uint16_t port, const std::string& request, bool owner_check) {
  auto start = Clock::now();
  util::UniqueFd fd = connect_loopback(port);
  if (owner_check && !wire::far_end_is_ours(fd.get(), port)) throw std::runtime_error("the server is not ours");
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send failed");
  }
  char buffer[65536];
  std::size_t received = 0;
  for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) received += static_cast<std::size_t>(got);
  benchmark::DoNotOptimize(received);
  fd.reset();
  return micros_since(start);
}

// Alternating them keeps a busy machine's drift out of their ratio. The
// third figure, the bare exchange with only the owner check added, shows
// what checking before anything is sent costs by itself: the server,
// having accepted, waits for the request and must be woken for it.
void BM_EngineRequestAgainstBareExchange(benchmark::State& state) {
  const std::uint16_t port = server().port();
  // In use the token file was written when the engine started, long
  // before: a file changed within the last second is read at every call.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto token = engine::read_token_from(corvandel::v0::store::Store::token_path());
  if (!token) throw std::runtime_error(token.error());
  const std::string request = wire::request_bytes("GET", kPath, port, *token, std::nullopt);
  std::vector<double> bridge, bare, checked;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp + kExchanges; ++i) {
      double ours = engine_request_us(port);
      double plain = bare_exchange_us(port, request, false);
      double plain_checked = bare_exchange_us(port, request, true);
      if (i < kWarmUp) continue;
      bridge.push_back(ours);
      bare.push_back(plain);
      checked.push_back(plain_checked);
    }
  }
  record(state, "request_median_us", median(bridge));
  record(state, "request_p99_us", percentile(bridge, 0.99));
  record(state, "bare_median_us", median(bare));
  record(state, "bare_p99_us", percentile(bare, 0.99));
  record(state, "bare_checked_median_us", median(checked));
}

// 10,000 idle connections: the client ends here, the accepted ends in a
// child process, so that neither needs more than the usual 20,000
// descriptors. The child only accepts and waits (nothing but system calls
// after fork) until it is killed.
struct IdleConnections {
  util::UniqueFd listener = listen_loopback();
  std::vector<util::UniqueFd> clients;
  pid_t holder = -1;

  explicit IdleConnections(int count) {
    const std::uint16_t port = port_of(listener.get());
    holder = ::fork();
    if (holder < 0) throw std::runtime_error("fork failed");
    if (holder == 0) {
      for (int accepted = 0; accepted < count;) {
        if (::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) >= 0) ++accepted;
      }
      for (;;) ::pause();
    }
    listener.reset();
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) clients.push_back(connect_loopback(port));
  }
  ~IdleConnections() {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
};

void BM_OwnerCheckWithIdleConnections(benchmark::State& state) {
  IdleConnections idle(kIdleConnections);
  util::UniqueFd probe = connect_loopback(server().port());
  std::vector<double> diag, proc;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      auto start = Clock::now();
      if (!wire::far_end_is_ours(probe.get(), server().port())) throw std::runtime_error("the bench's own server is not ours");
      diag.push_back(micros_since(start));
    }
    auto ends = wire::connection_ends(probe.get(), server().port());
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(wire::far_owner_by_proc(*ends));
      proc.push_back(micros_since(start));
    }
  }
  record(state, "owner_check_median_us", median(diag));
  record(state, "owner_check_p99_us", percentile(diag, 0.99));
  record(state, "proc_fallback_median_us", median(proc));
}

void print_row(const char* label, const std::string& name, const char* goal) {
  auto found = figures().find(name);
  if (found == figures().end()) return;
  std::fprintf(stderr, "%-52s %12.1f  %s\n", label, found->second, goal);
}

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::fprintf(stderr, "\nengine: %s; load average (1 min) now %.2f\n", server().name.c_str(), load_average());
  std::fprintf(stderr, "%-52s %12s  %s\n", "figure", "value", "goal");
  print_row("engine_request body, median (us)", "request_median_us", "");
  print_row("engine_request body, p99 (us)", "request_p99_us", "");
  print_row("bare exchange of the same bytes, median (us)", "bare_median_us", "");
  print_row("bare exchange of the same bytes, p99 (us)", "bare_p99_us", "");
  print_row("bare exchange, owner check before the send, median (us)", "bare_checked_median_us", "");
  auto ours = figures().find("request_median_us");
  auto bare = figures().find("bare_median_us");
  if (ours != figures().end() && bare != figures().end() && bare->second > 0) {
    const double ratio = ours->second / bare->second;
    std::fprintf(stderr, "%-52s %11.2fx  <= 1.5x\n", "median ratio", ratio);
  }
  print_row("owner check, 10,000 idle connections, median (us)", "owner_check_median_us", "reported");
  print_row("owner check, 10,000 idle connections, p99 (us)", "owner_check_p99_us", "reported");
  print_row("/proc/net/tcp fallback alone, same, median (us)", "proc_fallback_median_us", "reported");
  if (ours != figures().end() && bare != figures().end()) {
    result_at_most("engine_request, median (anchor: bare exchange)", ours->second, bare->second, "us", kGoalRatio);
    // The check runs before every request, whose whole cost is held to
    // 1.5x the exchange: it may take at most half an exchange.
    for (const auto& [figure, name] :
         {std::pair{"engine owner check, 10,000 idle connections, median (anchor: bare exchange)", "owner_check_median_us"},
          std::pair{"engine owner check by /proc/net/tcp, same, median (anchor: bare exchange)", "proc_fallback_median_us"}}) {
      if (auto found = figures().find(name); found != figures().end()) {
        result_at_most(figure, found->second, bare->second, "us", 0.5);
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_EngineRequestAgainstBareExchange)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerCheckWithIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);

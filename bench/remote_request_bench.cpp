// A mutating remote request (stop, each with a new request id) through the
// real OpenSSH client to a throw-away sshd on 127.0.0.1, against the
// identical ssh command run directly with the same input. The request's
// own work around ssh: validating, the host store's claim (a synchronous
// commit) and clearing, the private request file, and reading the reply.
//
// The sshd has its own host key, listens on a free port and lets in one
// client key; the far "helper" is a shell script at an absolute path that
// answers a valid reply. ssh finds the `Host` alias, its key and the known
// host in ~/.ssh, which it takes from the password database, not from HOME:
// so the benchmark runs in a mount namespace of its own where a private
// home is bound over the user's. That needs root; otherwise it skips.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "core/base/util/fd.h"
#include "core/base/util/uuid.h"
#include "core/remote/exchange/exchange.h"
#include "core/remote/hosts/hosts.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kRuns = 15;
constexpr const char* kHostId = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kSession = "c0000000-0000-4000-8000-000000000001";
constexpr const char* kAlias = "benchbox";

// Reads the request line and answers it without starting another program.
constexpr const char* kHelper = R"(#!/bin/sh
IFS= read -r line
id=${line#'{"id":"'}
id=${id%%'"'*}
printf '{"id":"%s","result":null,"error":null,"uncertain":false}\n' "$id"
)";

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void run_quietly(util::Command command) {
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Null).stderr_mode(util::Stdio::Null);
  auto child = check(util::spawn(command));
  if (util::exit_code(check(child.wait())) != 0) throw std::runtime_error(command.program() + " failed");
}

void keygen(const fs::path& key) {
  run_quietly(std::move(util::Command("ssh-keygen").args({"-q", "-t", "ed25519", "-N", "", "-f", key.string()})));
}

std::uint16_t free_port() {
  util::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string os_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Binds `home` over the user's home folder for this process and its
// children only. Fails (nothing changed) without the right to do so.
std::optional<std::string> private_home(const fs::path& home) {
  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr) return "no password entry for this user";
  if (::unshare(CLONE_NEWNS) != 0) return os_error("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_error("mount --make-rprivate /");
  if (::mount(home.c_str(), user->pw_dir, nullptr, MS_BIND, nullptr) != 0) return os_error("mount --bind home");
  return std::nullopt;
}

struct Sshd {
  TempRoot root;
  std::uint16_t port = free_port();
  util::Child server;
  remote::hosts::RemoteHost host;
  std::string ssh;

  // Empty when everything runs; else why it cannot.
  std::string start() {
    const fs::path& dir = root.path;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".ssh");
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(home / ".ssh", fs::perms::owner_all);
    if (auto refused = private_home(home)) return *refused;
    // The privilege separation folder that the package's service would make.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");

    keygen(dir / "host_key");
    keygen(dir / "client_key");
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    write_text(dir / "sshd_config",
               fmt::format("ListenAddress 127.0.0.1\nPort {}\nHostKey {}\nAuthorizedKeysFile {}\nStrictModes no\n"
                           "UsePAM no\nPidFile {}\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n",
                           port, (dir / "host_key").string(), (dir / "authorized_keys").string(),
                           (dir / "sshd.pid").string()),
               0600);
    const std::string host_key = read_text(dir / "host_key.pub");
    write_text(home / ".ssh" / "known_hosts",
               fmt::format("[127.0.0.1]:{} {}", port, host_key.substr(0, host_key.rfind(' '))) + "\n", 0600);
    write_text(home / ".ssh" / "config",
               fmt::format("Host {}\n  HostName 127.0.0.1\n  Port {}\n  User {}\n  IdentityFile {}\n"
                           "  IdentitiesOnly yes\n  GSSAPIAuthentication no\n",
                           kAlias, port, ::getpwuid(::geteuid())->pw_name, (dir / "client_key").string()),
               0600);
    write_text(dir / "helper", kHelper, 0755);

    util::UniqueFd log = check(util::open_fd((dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    util::Command sshd("/usr/sbin/sshd");
    sshd.args({"-D", "-e", "-f", (dir / "sshd_config").string()});
    sshd.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Null).stderr_fd(log.get());
    server = check(util::spawn(sshd));
    while (!accepts(port)) {
      if (check(server.try_wait())) return "sshd ended: " + read_text(dir / "sshd.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ::setenv("CORVANDEL_HOME", (dir / "corvandel").c_str(), 1);
    host = {kHostId, "Bench box", kAlias, (dir / "helper").string(), "/srv/bench"};
    check(remote::hosts::save_host(host));
    auto found = util::discover_binary("ssh", {"/usr/bin/ssh"});
    if (!found) return "SSH is not installed";
    ssh = found->path.string();
    return {};
  }

  ~Sshd() {
    if (server.id() > 0) {
      (void)server.kill();
      (void)server.wait();
    }
  }
};

remote::control::RemoteRequest stop_request() {
  return {util::new_uuid_v4(), "/srv/bench", remote::control::Stop{kSession}};
}

void request(const Sshd& sshd) {
  const remote::control::RemoteRequest sent = stop_request();
  const remote::control::RemoteReply reply = check(remote::request(sshd.host, sent));
  if (reply.id != sent.id || reply.uncertain) throw std::runtime_error("unexpected reply");
}

// The same ssh command, fed the same bytes from a file, its output read to
// the end.
void direct(const Sshd& sshd, const fs::path& input) {
  util::Command command = remote::ssh_command(sshd.ssh, sshd.host);
  util::UniqueFd in = check(util::open_fd(input.c_str(), O_RDONLY));
  command.stdin_fd(in.get()).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  auto child = check(util::spawn(command));
  in.reset();
  const std::string out = check(util::read_all(child.stdout_pipe().get()));
  const std::string err = check(util::read_all(child.stderr_pipe().get()));
  if (util::exit_code(check(child.wait())) != 0 || out.find("\"uncertain\":false") == std::string::npos) {
    throw std::runtime_error("ssh failed: " + err);
  }
}

void BM_RemoteRequestAgainstItsSshCommand(benchmark::State& state) {
  Sshd sshd;
  if (std::string refused = sshd.start(); !refused.empty()) {
    state.SkipWithError(("cannot run the throw-away sshd: " + refused).c_str());
    result_skipped("remote_request (stop), median (anchor: the same ssh command)", "<= 1.2x",
                   "cannot run the throw-away sshd: " + refused);
    for (auto _ : state) {
    }
    return;
  }
  const fs::path input = sshd.root.path / "input";
  write_text(input, check(stop_request().wire_form()) + "\n", 0600);
  request(sshd);  // checks the whole path once before anything is timed
  if (!check(remote::hosts::pending_requests()).empty()) throw std::runtime_error("a receipt was left");
  compare_with_bare(state, {"remote_request (stop)", "remote_request_ms", "the same ssh command", 1.2}, kRuns,
                    [&] { direct(sshd, input); }, [&] { request(sshd); });
}

}  // namespace

BENCHMARK(BM_RemoteRequestAgainstItsSshCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

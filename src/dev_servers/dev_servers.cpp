/*
 * Finds which of the requested ports have a listener on the loopback addresses. The list is first
 * reduced to distinct ports, then each gets a thread that tries IPv4 and, if that fails, IPv6,
 * using non-blocking connects with a time limit. All threads are joined before the answers are
 * collected by index, which keeps the result in request order.
 */
#include "src/dev_servers/dev_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/util/fd.h"
#include "src/dev_servers/dev_servers_internal.h"
#include "src/shell/command_args.h"

namespace corvandel::dev_servers {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a pending connect to finish. The time left is worked out anew on each pass, so signals
// cannot extend the limit: interrupted after 100 ms of 250, the next poll waits at most 150.
bool wait_connected(int fd) {
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also makes the socket ready, so readiness alone proves nothing;
    // SO_ERROR holds the real outcome.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

// Connects and closes at once, sending nothing.
bool connects(const sockaddr* address, socklen_t size) {
  util::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), address, size) == 0) return true;
  // EINPROGRESS means the attempt is still under way; any other error is final.
  return errno == EINPROGRESS && wait_connected(fd.get());
}

bool accepts_v4(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connects(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool accepts_v6(std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  return connects(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The limit counts ports kept, not entries read, so zeros and repeats use up no place: {3000, 0,
// 3000, 5173} gives {3000, 5173}.
std::vector<std::uint16_t> ports_to_probe(const std::vector<std::uint16_t>& requested) {
  std::vector<std::uint16_t> taken;
  for (std::uint16_t port : requested) {
    if (taken.size() == kMaxPorts) break;
    if (port == 0 || std::find(taken.begin(), taken.end(), port) != taken.end()) continue;
    taken.push_back(port);
  }
  return taken;
}

struct Probe {
  std::thread thread;
  std::future<bool> answer;
};

// Must run before the probes are destroyed, since destroying a joinable std::thread ends the
// process.
void join_all(std::vector<Probe>& probes) {
  for (Probe& probe : probes) probe.thread.join();
}

}  // namespace

// IPv6 is tried only after IPv4 fails, so one port can take both time limits, about 500 ms.
bool accepts(std::uint16_t port) { return accepts_v4(port) || accepts_v6(port); }

Result<std::vector<std::uint16_t>> open_ports(const std::vector<std::uint16_t>& ports) {
  const std::vector<std::uint16_t> taken = ports_to_probe(ports);
  std::vector<Probe> probes;
  probes.reserve(taken.size());
  for (std::uint16_t port : taken) {
    std::packaged_task<bool()> task([port] { return accepts(port); });
    std::future<bool> answer = task.get_future();
    try {
      probes.push_back(Probe{std::thread(std::move(task)), std::move(answer)});
    } catch (const std::system_error& e) {
      // The threads already started are still joinable and have to be joined before the vector
      // goes away.
      join_all(probes);
      return fail("could not start a port probe thread: " + std::string(e.what()));
    }
  }
  join_all(probes);
  std::vector<std::uint16_t> open;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // A probe that failed by throwing counts as closed.
    try {
      // get() rethrows what the probe threw, because packaged_task stores the exception in the
      // future.
      if (probes[i].answer.get()) open.push_back(taken[i]);
    } catch (...) {
    }
  }
  return open;
}

void register_dev_servers_probe(shell::CommandTable& table) {
  shell::add_async(table, "dev_servers_probe",
                   shell::params(shell::app(), shell::arg<std::vector<std::uint16_t>>("ports")),
                   [](shell::App& app, std::vector<std::uint16_t> ports) {
                     return app.runtime().run_blocking([&] { return open_ports(ports); });
                   });
}

}  // namespace corvandel::dev_servers

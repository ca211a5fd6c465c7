/*
 * Runs a small HTTP server in the test's own process, starts peers as child programs, and hands
 * out ports for them. A LoopbackEngine binds its listener, learns the port and only then starts
 * its thread. That thread takes one connection at a time through reading, recording, answering and
 * closing. Test threads share only the request list with it, under mutex_, and changed_ wakes
 * those waiting for more requests. Failures to set up a socket, thread or child throw
 * std::runtime_error.
 */
#include "tests/support/loopback_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <stdexcept>

#include "core/base/util/text.h"

namespace corvandel::testing {
namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The Content-Length the head declares, 0 without one.
std::size_t declared_length(std::string_view head) {
  std::string lower = util::ascii_lower(head);
  // The leading line break ties the match to the start of a header line, so the same words inside
  // another header's name or value don't count. The pattern is 17 characters long, and stoul skips
  // the blank after the colon and stops at the next line break.
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(lower.substr(at + 17));
}

std::string read_request(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    std::size_t head_end = bytes.find("\r\n\r\n");
    // Needs the head, its four closing bytes and the declared body. With head_end at 40 and a
    // Content-Length of 5, reading goes on until 49 bytes are there.
    if (head_end != std::string::npos &&
        bytes.size() >= head_end + 4 + declared_length(std::string_view(bytes).substr(0, head_end))) {
      return bytes;
    }
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    // End of input or a receive error ends the request early with whatever has arrived, which may
    // be nothing.
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
    // test process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the client went away: what it read is its business
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

PeerProcess::PeerProcess(util::Command command) {
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped);
  auto child = util::spawn(command);
  if (!child) throw std::runtime_error(child.error().full_message());
  child_ = std::move(*child);
}

PeerProcess::~PeerProcess() {
  (void)child_.kill();
  (void)child_.wait();
}

// Serves lines out of pending_ before reading again, since one read may bring several lines or
// only part of one. Blocks while the child is silent.
std::optional<std::string> PeerProcess::next_line() {
  for (;;) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char buffer[4096];
    ssize_t got = ::read(child_.stdout_pipe().get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string http_reply(int status, std::string_view body, std::string_view extra_headers) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!body.empty()) reply += "Content-Type: application/json\r\n";
  reply.append(extra_headers);
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply.append(body);
  return reply;
}

util::UniqueFd listen_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.get(), 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return fd;
}

// The way to learn which port the system picked after a bind to port 0.
std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

namespace {

// The system's range for ports bound to 0.
std::pair<int, int> ephemeral_range() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  // If the file can't be opened, both extractions leave their variables alone and the defaults
  // above stand.
  file >> low >> high;
  return {low, high};
}

// An abstract socket of this process named after `port`: the system frees
// it when the process ends, and no other process can hold it meanwhile.
util::UniqueFd claim(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "corvandel-test-port-" + std::to_string(port);
  // The name starts at the second byte: the zero byte before it is what makes the address
  // abstract, so no file appears.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Abstract names are compared over the whole given length, so it stops at the last character and
  // leaves out the padding.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
  return fd;
}

// Tries a real listener on the port; the temporary closes at once, leaving the port to the caller.
bool bindable(std::uint16_t port) {
  try {
    (void)listen_loopback(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

// Handed to programs that bind it a moment later, so it comes from below the
// range ports bound to 0 come from: no test's own listener can take it in
// between. Parallel tests are kept from handing out the same one by a claim
// held for the rest of this process.
std::uint16_t free_port() {
  static std::mutex mutex;
  static std::vector<util::UniqueFd> claims;
  const auto [low, high] = ephemeral_range();
  const bool below = low > 12000;
  // With a range of 32768 to 60999 the candidates are 10000 to 32767, 22768 of them. If the range
  // starts at 12000 or lower, they come from above its end instead.
  const int first = below ? 10000 : high + 1;
  const int count = below ? low - first : 65536 - first;
  std::lock_guard lock(mutex);
  // The process id spreads parallel tests over different starting points, and the number of claims
  // moves each further call on. The lock is already held because claims is read here.
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + claims.size() * 104729u) %
                                     static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
    util::UniqueFd claimed = claim(port);
    // The claim comes first, so two tests never probe the same port at once. A port that some
    // other program occupies fails the second check, and its claim is dropped with claimed.
    if (!claimed || !bindable(port)) continue;
    claims.push_back(std::move(claimed));
    return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

std::string health_or(const std::string& request, const std::string& other) {
  // The blank after the path keeps longer paths such as /v0/healthz from matching.
  return request.starts_with("GET /v0/health ") ? kHealthy : other;
}

LoopbackEngine::LoopbackEngine(Answer answer) : listener_(listen_loopback()), answer_(std::move(answer)) {
  port_ = port_of(listener_.get());
  // Started last, because serve uses the listener, the answer and the mutex from its first moment.
  auto started = util::OwnedThread::start("loopback-engine", [this](std::stop_token stop) { serve(stop); });
  if (!started) throw std::runtime_error("cannot start the loopback engine");
  thread_ = std::move(*started);
}

// Joins before the members that serve uses are destroyed.
LoopbackEngine::~LoopbackEngine() { thread_.stop_and_join(); }

void LoopbackEngine::serve(std::stop_token stop) {
  // Shutting the listener down wakes a waiting accept.
  std::stop_callback wake(stop, [this] { ::shutdown(listener_.get(), SHUT_RDWR); });
  while (!stop.stop_requested()) {
    util::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The listener's shutdown ends up here too, as a failed accept.
      return;
    }
    std::string request = read_request(connection.get());
    // Recorded before the reply, so a caller that has its answer always
    // finds its request here.
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    // A client that closed without sending is recorded as an empty request but gets no answer.
    // answer_ runs without the lock, so it may itself call requests().
    if (!request.empty()) send_all(connection.get(), answer_(request));
    connection.reset();
  }
}

std::vector<std::string> LoopbackEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> LoopbackEngine::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // There is no time limit: a count that is never reached blocks the caller forever. The predicate
  // also covers requests that arrived before the call.
  changed_.wait(lock, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<std::string> LoopbackEngine::requests_starting(std::string_view line) const {
  std::vector<std::string> found;
  // requests() returns a copy, so moving strings out of it leaves the recorded list whole.
  for (std::string& request : requests()) {
    if (request.starts_with(line)) found.push_back(std::move(request));
  }
  return found;
}

}  // namespace corvandel::testing

/*
 * Answers HTTP requests on a background thread, one connection at a time. The loop polls the
 * listener, accepts a client, reads its request head, looks the path up and closes the connection
 * after the reply. The table of bodies is shared with the test's thread under a mutex, while the
 * stop flag and the request count are atomic. The port is known before the thread starts, so
 * addresses can be built as soon as the constructor returns.
 */
#include "tests/src/updater/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvandel::updater::testing {
namespace {

// The zeroed address leaves the port at 0, for which the kernel picks a free one; getsockname then
// reads back which.
util::UniqueFd bound_socket(std::uint16_t& port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Stops at the blank line, at 64 KiB or when the client sends no more, and may therefore return an
// incomplete head.
std::string read_request_head(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

void send_all(int client, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a client that hung up early into an error return; otherwise SIGPIPE could
    // end the whole test program.
    ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

LoopbackServer::LoopbackServer() {
  listener_ = bound_socket(port_);
  if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("cannot listen on loopback");
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
}

void LoopbackServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[path] = std::move(body);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::run() {
  while (!stop_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_ again without a client, which bounds how long
    // the destructor's join waits on an idle server.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) answer(client.get());
  }
}

void LoopbackServer::answer(int client) {
  // Counted before the reply, so a client that has its answer is already in the count.
  ++requests_;
  std::string head = read_request_head(client);
  // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, giving "/a". With an empty head
  // npos + 1 wraps to 0, the path is empty and the table decides.
  std::size_t start = head.find(' ') + 1;
  std::string path = head.substr(start, head.find(' ', start) - start);
  std::string status = "200 OK", body;
  {
    std::lock_guard lock(mutex_);
    auto found = bodies_.find(path);
    if (found == bodies_.end()) {
      status = "404 Not Found";
    } else {
      body = found->second;
    }
  }
  send_all(client, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  bound_socket(port);  // bound, never listening, closed on return
  return port;
}

}  // namespace corvandel::updater::testing

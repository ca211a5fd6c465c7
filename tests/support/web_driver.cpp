/*
 * Makes one JSON request over a new loopback TCP connection, reads until the peer closes it, then
 * splits the answer into status and parsed body.
 */
#include "tests/support/web_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/base/util/fd.h"

namespace corvandel::testing {

std::optional<DriverReply> driver_request(int port, const std::string& method, const std::string& path,
                                          const std::optional<nlohmann::json>& body) {
  util::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  std::string payload = body ? body->dump() : "";
  // "Connection: close" asks the server to hang up after answering, which is what ends the recv
  // loop below.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\n\r\n" + payload;
  // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE; a partial send counts
  // as failure too.
  if (::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string response;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(socket_fd.get(), buffer, sizeof buffer, 0)) > 0;) response.append(buffer, got);
  std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos || response.size() < 12) return std::nullopt;
  DriverReply reply;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, giving 200.
  reply.status = std::stoi(response.substr(9, 3));
  // With exceptions off, an empty or malformed body becomes a discarded value and the status is
  // still returned.
  reply.body = nlohmann::json::parse(response.substr(head_end + 4), nullptr, false);
  return reply;
}

}  // namespace corvandel::testing

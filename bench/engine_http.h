// Plain HTTP/1.1 to the local engine (`corvandel api`) on 127.0.0.1, one
// request per connection as its callers send them, for the benchmarks that
// time its routes.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "core/base/util/fd.h"
#include "core/base/util/text.h"

namespace corvandel::bench {

#ifdef CORVANDEL_SIDECAR_BINARY
// The engine's program: `corvandel` of this build folder, or the one
// CORVANDEL_SIDECAR_BINARY names.
inline std::string sidecar_binary() {
  if (const char* named = std::getenv("CORVANDEL_SIDECAR_BINARY")) return named;
  return CORVANDEL_SIDECAR_BINARY;
}
#endif

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // names in lower case
  std::string body;

  nlohmann::json body_json() const { return nlohmann::json::parse(body); }
  // The match is exact, so `name` must be given in lower case, as the parser stores it. The first
  // of several equal headers wins, and an absent header gives the same "" as an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "";
  }
};

// Takes the whole answer, read up to the close of the connection. Throws when the head has no
// closing blank line.
inline HttpAnswer parse_http_answer(const std::string& raw) {
  HttpAnswer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) throw std::runtime_error("the engine sent no whole answer");
  // In "HTTP/1.1 200 OK" the version and its space fill offsets 0 to 8, so the code is the three
  // characters from 9; the length test above, 9 + 3 = 12, keeps them in range.
  answer.status = std::stoi(raw.substr(9, 3));
  std::string_view head(raw.data(), head_end);
  // Each turn first drops the line before it, so the status line is never taken for a header.
  // `head` ends before the blank line: the last header has no line end, the inner find gives npos
  // and substr takes the rest.
  for (std::size_t line_end = head.find("\r\n"); line_end != std::string_view::npos; line_end = head.find("\r\n")) {
    head.remove_prefix(line_end + 2);
    std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    answer.headers.emplace_back(util::ascii_lower(line.substr(0, colon)),
                                std::string(util::trim(line.substr(colon + 1))));
  }
  // The body is all that follows the four bytes of the blank line. Content-Length is not compared
  // with it, and a chunked body would keep its chunk sizes.
  answer.body = raw.substr(head_end + 4);
  return answer;
}

// "Connection: close" asks the engine to close after answering, which lets the read at the end
// finish.
inline HttpAnswer http_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                const HeaderList& headers, std::string_view body = {}) {
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port);
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  request += body;
  util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the engine");
  }
  check(util::write_all(socket.get(), request.data(), request.size()));
  return parse_http_answer(check(util::read_all(socket.get())));
}

inline HeaderList bearer_of(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The zeroed address asks for port 0, for which the kernel picks a free port that getsockname then
// reads back. The socket closes on return, leaving the port for the engine to bind.
inline std::uint16_t unused_port() {
  util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(address.sin_port);
}

}  // namespace corvandel::bench

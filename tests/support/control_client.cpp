/*
 * Talks to a Unix stream socket as a blocking client, one JSON object per line. hello() and call()
 * each write a line through send_raw() and take the next line from read_line() as its answer; ids
 * are not compared, so calls go one at a time. A failed connection leaves fd_ at -1, which makes
 * sending do nothing and reading report the end.
 */
#include "tests/support/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/test_support.h"

namespace corvandel::testing {

ControlClient::ControlClient(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed address supplies: where
  // sun_path has 108 bytes, 107 is the longest path accepted.
  if (socket.native().size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

void ControlClient::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process. The call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ControlClient::read_line() {
  while (true) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = fd_ >= 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ControlClient::closed_by_server() { return !read_line().has_value(); }

std::string ControlClient::hello(const std::string& token, std::uint32_t version) {
  send_raw(nlohmann::json{{"kind", "hello"}, {"token", token}, {"version", version}}.dump() + "\n");
  return read_line().value_or("");
}

nlohmann::json ControlClient::call(std::uint64_t id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json request{{"kind", "call"}, {"id", id}, {"method", method}};
  // Null parameters leave the key out of the request rather than sending it as null.
  if (!params.is_null()) request["params"] = params;
  send_raw(request.dump() + "\n");
  std::optional<std::string> line = read_line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

std::string control_token(const std::filesystem::path& home) { return read_file(home / "control.token"); }

}  // namespace corvandel::testing

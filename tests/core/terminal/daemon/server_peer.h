// A raw client of the daemon socket for tests: writes lines as given and
// reads the daemon's frames as JSON, so that tests see the protocol exactly
// as it travels. Reads wait for what they wait for: a test that gets
// nothing is ended by the test runner's time-out, not by a guess here.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/fd.h"

namespace corvandel::testing {

// Sends `text` in one sendmsg with `fds` passed along (SCM_RIGHTS).
inline bool send_with_descriptors(int socket, const std::string& text, const std::vector<int>& fds) {
  iovec bytes{const_cast<char*>(text.data()), text.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A "createPrepared" request for `/bin/sh -c script` in `cwd`, spelled as
// it travels, so that a test also checks the wire form it sends.
inline nlohmann::json shell_script_request(const std::filesystem::path& cwd, const std::string& script,
                                           int cols = 80, int rows = 24) {
  return nlohmann::json{{"type", "createPrepared"},
                        {"spec",
                         {{"target", {{"kind", "shell"}}},
                          {"cwd", cwd.string()},
                          {"cols", cols},
                          {"rows", rows},
                          {"fresh", true},
                          {"afterPid", nullptr}}},
                        {"launch",
                         {{"argv", {"/bin/sh", "-c", script}},
                          {"defaultProg", false},
                          {"env", nlohmann::json::array()},
                          {"resumed", false},
                          {"provider", nullptr},
                          {"initialPrompt", nullptr}}}};
}

class DaemonPeer {
 public:
  // None when nothing accepts at the path.
  static std::optional<DaemonPeer> connect(const std::filesystem::path& socket) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return DaemonPeer(std::move(fd));
  }

  // Connects and says hello; none unless the daemon answered "ok".
  static std::optional<DaemonPeer> hello(const std::filesystem::path& socket, const std::string& token) {
    auto peer = connect(socket);
    if (!peer) return std::nullopt;
    peer->send({{"type", "hello"}, {"token", token}, {"version", 2}});
    auto reply = peer->next();
    if (!reply || *reply != nlohmann::json{{"type", "ok"}}) return std::nullopt;
    return peer;
  }

  int fd() const { return fd_.get(); }

  // Writes the bytes as they are; false when the socket refused them.
  bool write_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const nlohmann::json& message) { return write_raw(message.dump() + "\n"); }
  // One message with descriptors passed along.
  bool send(const nlohmann::json& message, const std::vector<int>& fds) {
    return send_with_descriptors(fd_.get(), message.dump() + "\n", fds);
  }

  // The next line without its line feed; none at the end of the stream.
  std::optional<std::string> next_line() {
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      fill();
    }
  }
  std::optional<nlohmann::json> next() {
    auto line = next_line();
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  }

  // Whether the daemon closed the stream without sending anything more.
  bool closed_silently() {
    while (!eof_) fill();
    return buffer_.empty();
  }

  // No more reading: the daemon's writes to this connection fail from now
  // on.
  void stop_reading() { ::shutdown(fd_.get(), SHUT_RD); }

 private:
  explicit DaemonPeer(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // Waits for bytes and reads what is there.
  void fill() {
    pollfd waiting{fd_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, -1) <= 0) return;
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  util::UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

// The bytes an "output" message carries.
inline std::string decoded(const nlohmann::json& output) {
  auto bytes = util::base64_decode(output.at("data").get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

// Live output of an attach stream until `text` has shown, counting what
// the stream had shown already: a program is running once it said so.
inline std::string output_until(DaemonPeer& peer, const std::string& text, std::string shown = "") {
  while (shown.find(text) == std::string::npos) {
    auto message = peer.next();
    if (!message || message->at("type") != "output") {
      ADD_FAILURE() << "the stream ended before " << text << ": " << (message ? message->dump() : "end");
      break;
    }
    shown += decoded(*message);
  }
  return shown;
}

// What a stream shows after a request that is answered "ok" and ends the
// session: its output and the ending. The reply and the stream share one
// writer, so the "ok" may come before or after the ending; reading on past
// the ending until the "ok" keeps it from being taken for the next reply.
struct AnsweredEnding {
  std::string output;
  nlohmann::json ending;
  bool answered = false;
};
inline AnsweredEnding output_until_answered_and_ended(DaemonPeer& peer) {
  AnsweredEnding seen;
  while (!seen.answered || seen.ending.is_null()) {
    auto message = peer.next();
    if (!message) {
      ADD_FAILURE() << "the stream ended before the answer and the ending";
      break;
    }
    const auto type = message->value("type", "");
    if (type == "output") {
      seen.output += decoded(*message);
    } else if (type == "ok" && !seen.answered) {
      seen.answered = true;
    } else {
      seen.ending = *message;
    }
  }
  return seen;
}

}  // namespace corvandel::testing

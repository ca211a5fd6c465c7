// A scripted stand-in for the terminal daemon's socket: it listens where
// the real daemon would, publishes a token and hands every connection to
// the test's script, which reads requests and writes replies frame by frame.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/util/fd.h"
#include "core/terminal/daemon/daemon_files.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/requests.h"
#include "core/terminal/daemon/responses.h"

namespace corvandel::daemon::testing {

inline constexpr const char* kFakeToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A listening Unix socket at `path`; the file stays when it is closed.
inline util::UniqueFd listen_at(const std::filesystem::path& path) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return util::UniqueFd();
  }
  return fd;
}

class FakeConnection {
 public:
  explicit FakeConnection(util::UniqueFd fd)
      : fd_(fd.get()), owner_(std::move(fd)), reader_(util::UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0))) {}

  int fd() const { return fd_; }

  // One raw frame, line feed included; none at the end of the stream or
  // on a read failure.
  std::optional<std::string> read_line() {
    auto bytes = protocol::read_frame_bytes(reader_);
    if (!bytes || !*bytes) return std::nullopt;
    return **bytes;
  }
  std::optional<protocol::Request> read() {
    auto line = read_line();
    if (!line) return std::nullopt;
    auto request = protocol::Request::decode(*line);
    if (!request) return std::nullopt;
    return std::move(*request);
  }
  bool send(const protocol::Response& response) { return protocol::write_frame(fd_, response).has_value(); }
  bool send_raw(const std::string& bytes) { return util::write_all(fd_, bytes.data(), bytes.size()).has_value(); }

  // Reads the hello and answers "ok" when it carries the fake token and
  // this protocol's version.
  bool accept_hello() {
    auto hello = read();
    const auto* fields = hello ? hello->get<protocol::Request::Hello>() : nullptr;
    if (fields == nullptr || fields->token != kFakeToken || fields->version != protocol::PROTOCOL_VERSION) {
      return false;
    }
    return send(protocol::Response::Ok{});
  }

  // Stops every read and write of the connection.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  util::UniqueFd owner_;
  protocol::FrameReader reader_;
};

// Serves each connection on a thread of its own with `script`; the
// connection's index (from 0) tells the script which one it has. The
// connection ends when the script returns.
class FakeDaemon {
 public:
  using Script = std::function<void(FakeConnection&, int index)>;

  FakeDaemon(const DaemonPaths& paths, Script script) : script_(std::move(script)) {
    (void)paths.prepare();
    (void)paths::write_private(paths.token, kFakeToken);
    listener_ = listen_at(paths.socket);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  ~FakeDaemon() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) connection.shut();
    }
    for (auto& worker : workers_) worker.join();
  }

  bool listening() const { return listener_.valid(); }
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR) continue;
        return;
      }
      int index = accepted_++;
      std::lock_guard lock(mutex_);
      FakeConnection& connection = connections_.emplace_back(util::UniqueFd(fd));
      workers_.emplace_back([this, &connection, index] {
        script_(connection, index);
        connection.shut();  // the script's end is the connection's end
      });
    }
  }

  Script script_;
  util::UniqueFd listener_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::list<FakeConnection> connections_;  // stable addresses for the workers
  std::list<std::thread> workers_;
};

}  // namespace corvandel::daemon::testing

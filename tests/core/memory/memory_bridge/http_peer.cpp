#include "http_peer.h"

#include <pthread.h>
#include <signal.h>

#include "tests/support/test_support.h"

namespace corvandel::testing {

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
  auto record = [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      std::string path = request.path;
      if (!request.params.empty()) {
        std::string query;
        for (const auto& [name, value] : request.params) query += (query.empty() ? "" : "&") + name + "=" + value;
        path += "?" + query;
      }
      requests_.push_back({request.method, path, request.body, request.headers});
    }
    handler_(request, response);
  };
  server_.Get(".*", record);
  server_.Post(".*", record);
  server_.Delete(".*", record);
  server_.set_keep_alive_timeout(1);
  // As real servers do: no wait for an acknowledgement between the reply head
  // and its body.
  server_.set_tcp_nodelay(true);
  port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] {
    // The server's threads start from this one and keep its mask: a reply
    // written to a client that hung up fails instead of ending the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_.listen_after_bind();
  });
  // stop() is lost on a server that has not started its loop yet.
  corvandel::testing::wait_until([this] { return server_.is_running(); });
}

HttpPeer::~HttpPeer() {
  release();
  server_.stop();
  thread_.join();
}

std::string HttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpPeer::hold() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_; });
}

void HttpPeer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

}  // namespace corvandel::testing

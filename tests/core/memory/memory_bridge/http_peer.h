// A loopback HTTP peer for the memory stores' tests: cpp-httplib on
// 127.0.0.1, recording every request, answering through the test's handler.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvandel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query as sent
  std::string body;
  httplib::Headers headers;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class HttpPeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpPeer(Handler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/mcp") const;
  std::vector<RecordedRequest> requests() const;

  // For a handler that stalls: waits until release() (or the end of the
  // peer), so that a stalled reply outlasts the client's own limit.
  void hold();
  void release();

 private:
  httplib::Server server_;
  Handler handler_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
};

}  // namespace corvandel::testing

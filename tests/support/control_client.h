// A client of the desktop's control socket for tests, written from the
// protocol as a client sees it (one compact JSON object per line: a hello
// with the token of "control.token" and version 1, then calls), sharing no
// code with the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

class ControlClient {
 public:
  // Connects to the socket; connected() tells whether it worked.
  explicit ControlClient(const std::filesystem::path& socket);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Writes the bytes as they are.
  void send_raw(const std::string& bytes);
  // The next line without its line feed; none once the server closed.
  std::optional<std::string> read_line();
  // True when the server closes the connection before another line.
  bool closed_by_server();

  // Sends {"kind":"hello",…} and returns the answer line (empty when the
  // connection closed instead).
  std::string hello(const std::string& token, std::uint32_t version = 1);
  // Sends one call and returns its parsed answer (null when the
  // connection closed instead).
  nlohmann::json call(std::uint64_t id, const std::string& method, const nlohmann::json& params = nullptr);

 private:
  int fd_ = -1;
  std::string pending_;
};

// The token file's text, as a client reads it.
std::string control_token(const std::filesystem::path& home);

}  // namespace corvandel::testing

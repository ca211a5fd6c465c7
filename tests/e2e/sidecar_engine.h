// The real `corvandel api` on a free loopback port with private home
// folders, and the plain HTTP/1.1 a test speaks to it: what the engine's
// whole-process tests share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/project_id.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace corvandel::testing::sidecar_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;

  json body_json() const { return body.empty() ? json() : json::parse(body); }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

inline Answer parse_answer(const std::string& raw) {
  Answer answer;
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::string_view head(raw.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  answer.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    answer.headers.emplace_back(util::ascii_lower(line.substr(0, colon)),
                                std::string(util::trim(line.substr(colon + 1))));
  }
  answer.body = raw.substr(head_end + 4);
  return answer;
}

// A new connection to the engine, or an invalid descriptor.
inline util::UniqueFd connect_engine(std::uint16_t port) {
  util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

// The head of a request as the desktop writes it, without Content-Length.
inline std::string request_head(std::uint16_t port, std::string_view method, std::string_view path,
                                const Headers& headers) {
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

// A whole request as the desktop sends it.
inline std::string request_text(std::uint16_t port, std::string_view method, std::string_view path,
                                const Headers& headers = {}, const std::optional<std::string>& body = std::nullopt) {
  return request_head(port, method, path, headers) + "Content-Length: " + std::to_string(body ? body->size() : 0) +
         "\r\n\r\n" + body.value_or("");
}

// The headers of an MCP message: the join token, and the session once
// there is one.
inline Headers mcp_headers(const std::string& join_token, const std::optional<std::string>& session = std::nullopt) {
  Headers headers = {{"Authorization", "Bearer " + join_token},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  if (session) headers.emplace_back("Mcp-Session-Id", *session);
  return headers;
}

// One request on a new connection, as the desktop sends them; the answer
// is read until the engine closes the connection.
inline Answer exchange(std::uint16_t port, std::string_view method, std::string_view path,
                       const Headers& headers = {}, const std::optional<std::string>& body = std::nullopt) {
  const std::string request = request_text(port, method, path, headers, body);
  util::UniqueFd socket = connect_engine(port);
  if (!socket) return {};
  if (!util::write_all(socket.get(), request.data(), request.size())) return {};
  auto raw = util::read_all(socket.get());
  return raw ? parse_answer(*raw) : Answer{};
}

inline Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The body every error answer carries.
inline void expect_error_shape(const Answer& answer, std::string_view code, std::string_view context) {
  json body = answer.body_json();
  ASSERT_TRUE(body.is_object() && body.contains("error")) << context << ": " << answer.body;
  const json& error = body["error"];
  EXPECT_EQ(error.size(), 3u) << context;
  EXPECT_EQ(error.value("code", ""), code) << context << ": " << answer.body;
  EXPECT_TRUE(error["message"].is_string() && !error["message"].get<std::string>().empty()) << context;
  EXPECT_TRUE(error["retry_safe"].is_boolean()) << context;
}

// A started `corvandel`, stopped and reaped when it goes.
class Program {
 public:
  Program(std::vector<std::string> args, const Headers& env, const std::optional<fs::path>& folder = std::nullopt) {
    util::Command command(CORVANDEL_SIDECAR_BINARY);
    command.args(args).stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Null).stderr_mode(util::Stdio::Piped);
    for (const auto& [name, value] : env) command.env(name, value);
    if (folder) command.current_dir(*folder);
    auto child = util::spawn(command);
    EXPECT_TRUE(child) << child.error().full_message();
    if (child) child_ = std::move(*child);
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return child_.id(); }
  bool exited() {
    auto status = child_.try_wait();
    return !status || status->has_value();
  }
  // Its standard error to the end, then its exit code.
  std::pair<std::string, int> finish() {
    auto err = util::read_all(child_.stderr_pipe().get());
    auto status = child_.wait();
    return {err ? *err : "", status ? util::exit_code(*status) : -1};
  }
  // Ends a program that serves until it is stopped; what it wrote to its
  // standard error.
  std::string stop() {
    if (child_.status() || child_.id() <= 0) return "";
    (void)child_.kill();  // it may have ended on its own meanwhile
    return finish().first;
  }

 private:
  util::Child child_;
};

// An engine serving one recent project, with its token read.
class SidecarEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(tmp / "user");
    project = fs::canonical(project);
    ASSERT_TRUE(recent::RecentStore(tmp / "data/dev.corvandel.terminal/recent-projects.json").record(project));
    project_id = v0::project_id(project);
    engine.emplace(std::vector<std::string>{"api"}, environment(), engine_folder);
    // The engine writes its token once its port is bound.
    wait_until([&] { return fs::exists(token_path) || engine->exited(); });
    ASSERT_TRUE(fs::exists(token_path)) << engine->finish().first;
    token = util::trim(read_file(token_path));
  }

  Headers environment() const {
    Headers env = {{"CORVANDEL_HOME", home.string()},
                   {"HOME", (tmp / "user").string()},
                   {"XDG_DATA_HOME", (tmp / "data").string()},
                   {"CORVANDEL_API_PORT", std::to_string(port)}};
    env.insert(env.end(), extra_environment.begin(), extra_environment.end());
    return env;
  }
  Answer get(std::string_view path) { return exchange(port, "GET", path, bearer(token)); }
  Answer post(std::string_view path, const std::string& body, const Headers& headers) {
    return exchange(port, "POST", path, headers, body);
  }
  std::string issue_join_token() {
    Answer issued = post("/v0/join-tokens", json{{"project_id", project_id}}.dump(), bearer(token));
    EXPECT_EQ(issued.status, 200) << issued.body;
    return issued.body_json().value("token", "");
  }
  Answer mcp(const std::string& join_token, const json& message, const std::optional<std::string>& session = {}) {
    return post("/v0/mcp", message.dump(), mcp_headers(join_token, session));
  }
  // A join token's session: its MCP Session-Id.
  std::string open_session(const std::string& join_token) {
    Answer opened = mcp(join_token, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    return opened.header("mcp-session-id").value_or("");
  }

  // Set by a test's constructor: more of the engine's environment, and
  // the folder it runs in.
  Headers extra_environment;
  std::optional<fs::path> engine_folder;
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path token_path = home / "api.token";
  fs::path project = tmp / "projects/alpha";
  std::string project_id;
  std::uint16_t port = free_port();
  std::optional<Program> engine;
  std::string token;
};

}  // namespace corvandel::testing::sidecar_e2e

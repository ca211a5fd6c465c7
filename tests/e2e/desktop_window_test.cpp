// The real window, end to end: corvandel-desktop started by WebKitWebDriver
// under a virtual display (xvfb-run), with a private home and XDG folders.
// The page calls a command and gets its answer; the app log starts with its
// start line; the project is among the recent projects; a screenshot of the
// window lands in the build folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct HttpReply {
  int status = 0;
  json body;
};

// One HTTP/1.1 exchange with the driver on the loopback address.
std::optional<HttpReply> http(int port, const std::string& method, const std::string& path,
                              const std::optional<json>& body = std::nullopt) {
  util::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  std::string payload = body ? body->dump() : "";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\n\r\n" + payload;
  if (::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string response;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(socket_fd.get(), buffer, sizeof buffer, 0)) > 0;) response.append(buffer, got);
  std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos || response.size() < 12) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(response.substr(9, 3));
  reply.body = json::parse(response.substr(head_end + 4), nullptr, false);
  return reply;
}

int free_port() {
  util::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Gone, or a zombie its parent has not reaped yet.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Seconds since the process started, from the kernel's start time.
double seconds_since_start(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  double started = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream uptime("/proc/uptime");
  double now = 0;
  uptime >> now;
  return now - started;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

template <class Check>
bool wait_until(Check check, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

TEST(DesktopWindow, PageAnswersLogStartsRecentHoldsProjectScreenshotTaken) {
  corvandel::testing::TempDir temp;
  for (const char* folder : {"home", "data", "state", "cache", "config", "runtime", "project"}) {
    fs::create_directories(temp / folder);
  }
  fs::permissions(temp / "runtime", fs::perms::owner_all);
  fs::path project = util::canonical_path(temp / "project");
  int port = free_port();

  // The driver starts the program with its own environment.
  util::Command driver("WebKitWebDriver");
  driver.arg("--port=" + std::to_string(port));
  driver.env("HOME", (temp / "home").string())
      .env("CORVANDEL_HOME", (temp / "home" / ".corvandel").string())
      .env("XDG_DATA_HOME", (temp / "data").string())
      .env("XDG_STATE_HOME", (temp / "state").string())
      .env("XDG_CACHE_HOME", (temp / "cache").string())
      .env("XDG_CONFIG_HOME", (temp / "config").string())
      .env("XDG_RUNTIME_DIR", (temp / "runtime").string())
      .env("NO_AT_BRIDGE", "1")
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null);
  auto started_driver = util::spawn(driver);
  ASSERT_TRUE(started_driver) << started_driver.error().full_message();
  util::Child driver_process = std::move(*started_driver);
  struct StopDriver {
    util::Child& child;
    ~StopDriver() {
      ::kill(child.id(), SIGTERM);
      (void)child.wait();
    }
  } stop_driver{driver_process};
  ASSERT_TRUE(wait_until([&] { return http(port, "GET", "/status").has_value(); }, std::chrono::seconds(10)));

  json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", CORVANDEL_DESKTOP_BINARY},
                             {"args", {"--project", project.string(), "--automation"}}}}}}}}};
  auto session = http(port, "POST", "/session", capabilities);
  ASSERT_TRUE(session && session->status == 200) << (session ? session->body.dump() : "no reply");
  std::string id = session->body["value"]["sessionId"];
  std::vector<pid_t> apps = children_of(driver_process.id());
  ASSERT_EQ(apps.size(), 1u);
  pid_t app = apps.front();

  auto url = http(port, "GET", "/session/" + id + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->body["value"], "corvandel-app://localhost/index.html");

  json call = {{"script",
                "const done = arguments[arguments.length - 1];"
                "window.__corvandel.invoke('preview_token').then("
                "  (token) => done({ token, loaded: performance.timing.domContentLoadedEventEnd }),"
                "  (error) => done({ error: String(error) }));"},
               {"args", json::array()}};
  auto answer = http(port, "POST", "/session/" + id + "/execute/async", call);
  double answered_after = seconds_since_start(app);
  double now_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body.dump() : "no reply");
  ASSERT_TRUE(answer->body["value"].contains("token")) << answer->body.dump();
  EXPECT_EQ(answer->body["value"]["token"].get<std::string>().size(), 32u);
  // The page's own first calls go out while it loads, before the driver's.
  double loaded_after = answered_after - (now_ms - answer->body["value"]["loaded"].get<double>()) / 1000;
  std::cout << "after process start: page loaded " << loaded_after << " s, driver's command answered "
            << answered_after << " s\n";

  auto screenshot = http(port, "GET", "/session/" + id + "/screenshot");
  ASSERT_TRUE(screenshot && screenshot->body["value"].is_string());
  auto png = util::base64_decode(screenshot->body["value"].get<std::string>());
  ASSERT_TRUE(png);
  std::ofstream(fs::path(CORVANDEL_E2E_OUTPUT_DIR) / "desktop-window.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

  // Quit through the page, after the script has answered.
  json quit = {{"script", "setTimeout(() => window.__corvandel.invoke('quit_app'), 50); return true;"},
               {"args", json::array()}};
  http(port, "POST", "/session/" + id + "/execute/sync", quit);
  EXPECT_TRUE(wait_until([&] { return has_ended(app); }, std::chrono::seconds(10)));
  http(port, "DELETE", "/session/" + id);

  fs::path log = temp / "state" / "dev.corvandel.terminal" / "logs" / "corvandel.log";
  std::string start_line = first_line(log);
  std::size_t blank = start_line.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(start_line.substr(blank + 1), "corvandel 0.10.2 started, log at " + log.string());

  json recent = json::parse(corvandel::testing::read_file(temp / "data" / "dev.corvandel.terminal" /
                                                           "recent-projects.json"));
  ASSERT_EQ(recent["projects"].size(), 1u);
  EXPECT_EQ(recent["projects"][0]["path"], project.string());
}

}  // namespace

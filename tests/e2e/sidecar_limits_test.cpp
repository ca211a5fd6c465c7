// The local engine under callers that misbehave: another user holding the
// engine's token, oversized heads and bodies, callers without a token,
// connections that send slowly or not at all, more connections than it
// serves at once, a damaged join-token store, and agents whose calls wait
// for a person. Each test shows that a well-behaved caller is still
// answered while the misbehaving connections are open.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/time.h"
#include "tests/e2e/approval_desk.h"
#include "tests/e2e/sidecar_engine.h"
#include "tests/support/endless_files.h"
#include "tests/support/test_support.h"

namespace corvandel::testing::sidecar_e2e {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// How many connections the engine serves at once.
constexpr int kEngineConnections = 384;
// The head and request times of tests that must never see them pass.
const std::pair<std::string, std::string> kNoHeadTimeLimit{"CORVANDEL_API_HEAD_MS", "3600000"};
const std::pair<std::string, std::string> kNoRequestTimeLimit{"CORVANDEL_API_REQUEST_MS", "3600000"};

// One connection a test writes byte by byte.
class Caller {
 public:
  explicit Caller(std::uint16_t port) : socket_(connect_engine(port)) { EXPECT_TRUE(socket_.valid()); }

  // False once the engine has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      sent_ += static_cast<std::size_t>(sent);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // What the engine sent until it closed the connection, a reset included.
  std::string everything() {
    std::string raw;
    char buffer[16384];
    while (true) {
      ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(got));
    }
    return raw;
  }
  Answer answer() { return parse_answer(everything()); }
  // Nothing came from the engine and it has not closed its end.
  bool quiet_and_open() const {
    pollfd ready{socket_.get(), POLLIN | POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) == 0;
  }
  std::size_t sent() const { return sent_; }
  void close() { socket_.reset(); }

 private:
  util::UniqueFd socket_;
  std::size_t sent_ = 0;
};

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Sends `total` bytes of body in chunks of 64 KiB, then the last chunk;
// stops when the engine closes the connection.
void send_chunked_body(Caller& caller, std::size_t total) {
  const std::string piece = chunk(std::string(64 * 1024, 'a'));
  for (std::size_t sent = 0; sent < total; sent += 64 * 1024) {
    if (!caller.send(piece)) return;
  }
  caller.send("0\r\n\r\n");
}

// Connections waiting in the listening socket's queue: the engine has not
// taken them.
std::optional<int> waiting_connections(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "0A") continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

class EngineLimits : public SidecarEngine {
 protected:
  EngineLimits() { extra_environment = {kNoHeadTimeLimit, kNoRequestTimeLimit}; }

  // The well-behaved callers: the window's health check and a request
  // with the engine's token.
  void expect_served() {
    EXPECT_EQ(exchange(port, "GET", "/v0/health").status, 200);
    EXPECT_EQ(get("/v0/projects").status, 200);
  }
  std::string head(std::string_view method, std::string_view path, const Headers& headers = {}) {
    return request_head(port, method, path, headers);
  }
};

TEST_F(EngineLimits, TheCallerIsCheckedBeforeTheBodyIsReadAndNoBodyExceeds256KiB) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string join_token_form = "cvjt_" + std::string(43, 'A');
  for (const auto& [path, headers] : std::vector<std::pair<std::string, Headers>>{
           {"/v0/join-tokens", {}},
           {"/v0/join-tokens", bearer("wrong")},
           {"/v0/mcp", bearer(join_token_form)},
       }) {
    // Sent before any byte of the body: nothing but the head is needed.
    Caller caller(port);
    ASSERT_TRUE(caller.send(head("POST", path, headers) + chunked));
    Answer refused = caller.answer();
    EXPECT_EQ(refused.status, 401) << path << ": " << refused.body;
    expect_error_shape(refused, "unauthorized", path);

    Caller declared(port);
    ASSERT_TRUE(declared.send(head("POST", path, headers) + "Content-Length: 209715200\r\n\r\n"));
    EXPECT_EQ(declared.answer().status, 401) << path;
  }

  Caller unauthenticated(port);
  ASSERT_TRUE(unauthenticated.send(head("POST", "/v0/projects") + chunked));
  send_chunked_body(unauthenticated, 64 * kMiB);
  EXPECT_LT(unauthenticated.sent(), 32 * kMiB) << "the engine read on after refusing the caller";
  EXPECT_EQ(unauthenticated.answer().status, 401);

  // Half the limit in, the others are served meanwhile.
  Caller authenticated(port);
  ASSERT_TRUE(authenticated.send(head("POST", "/v0/join-tokens", bearer(token)) + chunked +
                                 chunk(std::string(128 * 1024, 'a'))));
  expect_served();
  EXPECT_TRUE(authenticated.quiet_and_open());
  send_chunked_body(authenticated, 64 * kMiB);
  EXPECT_LT(authenticated.sent(), 32 * kMiB) << "the engine read on past the body limit";
  Answer too_large = authenticated.answer();
  EXPECT_EQ(too_large.status, 413) << too_large.body;
  expect_error_shape(too_large, "invalid", "a chunked body over the limit");

  Caller declared(port);
  ASSERT_TRUE(declared.send(head("POST", "/v0/join-tokens", bearer(token)) + "Content-Length: 262145\r\n\r\n"));
  EXPECT_EQ(declared.answer().status, 413);

  const std::string at_limit = json{{"project_id", project_id}}.dump() + std::string(256 * 1024, ' ');
  Caller chunked_at_limit(port);
  ASSERT_TRUE(chunked_at_limit.send(head("POST", "/v0/join-tokens", bearer(token)) + chunked +
                                    chunk(at_limit.substr(0, 256 * 1024)) + "0\r\n\r\n"));
  EXPECT_EQ(chunked_at_limit.answer().status, 200) << "a body of 256 KiB is read whole";
  expect_served();
}

TEST_F(EngineLimits, AHeadOverTheLimitIsAnswered431AndOneWithinItIsServed) {
  auto lines = [](int count, std::size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += fmt::format("X-Padding-{}: {}\r\n", i, std::string(size, 'p'));
    return text;
  };
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"one header of 8 KiB", lines(1, 8 * 1024), 200},
           {"56 headers, 23 KiB in all", lines(56, 400), 200},
           {"three headers of 8 KiB", lines(3, 8 * 1024), 431},
           {"65 headers", lines(63, 1), 431},
           {"64 MiB of headers", lines(8 * 1024, 8 * 1024), 431},
       }) {
    Caller caller(port);
    caller.send(head("GET", "/v0/health") + c.headers + "\r\n");  // the engine may close before the end
    EXPECT_LT(caller.sent(), 32 * kMiB) << c.name << ": the engine read on past the head limit";
    EXPECT_EQ(caller.answer().status, c.status) << c.name;
  }

  // Part of a large head in, the others are served meanwhile.
  Caller growing(port);
  ASSERT_TRUE(growing.send(head("GET", "/v0/health") + lines(2, 8 * 1024)));
  expect_served();
  EXPECT_TRUE(growing.quiet_and_open());
  growing.send(lines(8, 8 * 1024) + "\r\n");
  EXPECT_EQ(growing.answer().status, 431);
}

// The one answer the engine wrote before it closed the connection: a
// second head, even inside the first one's body, is a fault.
Answer only_answer(Caller& caller, const std::string& context) {
  const std::string raw = caller.everything();
  std::size_t heads = 0;
  for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) ++heads;
  EXPECT_EQ(heads, 1u) << context << ": " << raw;
  return parse_answer(raw);
}

TEST_F(EngineLimits, ARequestLineUpTo8KiBIsServedWhateverItsQueryAndALongerOneIsAnswered414) {
  auto arguments = [](int count, std::string_view form) {
    std::string query;
    for (int i = 0; i < count; ++i) query += (i == 0 ? "" : "&") + fmt::format(fmt::runtime(form), i);
    return query;
  };
  // "GET ", the target and " HTTP/1.1": 8 KiB in all.
  const std::string longest = "/v0/health?" + std::string(8 * 1024 - 13 - 11, '&');
  std::string padding;  // the head then holds 24 KiB at most, in 64 headers
  for (int i = 0; i < 60; ++i) padding += fmt::format("X-Padding-{}: {}\r\n", i, std::string(250, 'p'));
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"700 arguments, 6.9 KB", "/v0/health?" + arguments(700, "p{0}=v{0}"), "", 200},
           {"2,000 arguments", "/v0/health?" + arguments(2000, "a=1"), "", 200},
           {"8 KiB of empty arguments in a 24 KiB head", longest, padding, 200},
           {"a line of 8 KiB and a byte", longest + "&", "", 414},
           {"a line of 1 MiB", "/v0/health?" + std::string(1024 * 1024, 'a'), "", 414},
       }) {
    Caller caller(port);
    caller.send(head("GET", c.target) + c.headers + "\r\n");  // the engine may close before the end
    Answer answer = only_answer(caller, c.name);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status != 200) expect_error_shape(answer, "invalid", c.name);
  }
  expect_served();
}

TEST_F(EngineLimits, AHeadWhoseFramingOrTextIsUnclearIsAnswered400Once) {
  struct Case {
    std::string name;
    std::string headers;
  };
  std::vector<Case> cases;
  for (const std::string value : {"+40", "-1", "abc", "1e3", "2, 2", "18446744073709551616", "2 ", ""}) {
    cases.push_back({"Content-Length: " + value, "Content-Length: " + value + "\r\n"});
  }
  cases.push_back({"two Content-Length values", "Content-Length: 2\r\nContent-Length: 5\r\n"});
  cases.push_back({"a folded header", "X-Folded: a\r\n b\r\nContent-Length: 2\r\n"});
  cases.push_back({"a line without a colon", "Not a header\r\nContent-Length: 2\r\n"});
  cases.push_back({"a NUL in a header", std::string("X-Nul: a") + '\0' + "b\r\nContent-Length: 2\r\n"});
  for (const Case& c : cases) {
    for (const Headers& headers : {Headers{}, bearer(token)}) {
      const std::string context = c.name + (headers.empty() ? "" : ", with the token");
      Caller caller(port);
      ASSERT_TRUE(caller.send(head("POST", "/v0/join-tokens", headers) + c.headers + "\r\n{}"));
      Answer answer = only_answer(caller, context);
      EXPECT_EQ(answer.status, 400) << context << ": " << answer.body;
      expect_error_shape(answer, "invalid", context);
    }
  }
  expect_served();
}

// The library decodes the path and keeps it as a C string, where a NUL
// would end it: "/v0/projects%00x" would be served as the projects.
TEST_F(EngineLimits, ANulInThePathIsAnswered400) {
  for (const std::string& path : {std::string("/v0/projects%00x"), std::string("/v0/tasks/a%00b"),
                                   "/v0/projects/" + project_id + "%00/tasks", std::string("/v0/tasks/a\0b", 13)}) {
    Answer answer = get(path);
    EXPECT_EQ(answer.status, 400) << util::debug_quoted(path) << ": " << answer.body;
    expect_error_shape(answer, "invalid", path);
  }
  EXPECT_EQ(get("/v0/projects%2500x").status, 404) << "a %25 is a percent sign, not the start of a NUL";
}

TEST_F(EngineLimits, SlowConnectionsHoldNothingThatServesOthers) {
  // Each sends a header line now and then, as a slow caller would, for
  // ten seconds or until the others have been served.
  std::vector<std::unique_ptr<Caller>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Caller>(port));
    ASSERT_TRUE(slow.back()->send(head("GET", "/v0/projects")));
  }
  auto trickle = util::OwnedThread::start("slow callers", [&](std::stop_token stop) {
    for (int line = 0; line < 40 && !util::sleep_unless_stopped(stop, std::chrono::milliseconds(250)); ++line) {
      for (auto& caller : slow) caller->send(fmt::format("X-Line: {}\r\n", line));
    }
  });
  ASSERT_TRUE(trickle);
  expect_served();
  trickle->stop_and_join();

  for (auto& caller : slow) {
    EXPECT_TRUE(caller->quiet_and_open());
    ASSERT_TRUE(caller->send("\r\n"));
    Answer answer = caller->answer();
    EXPECT_EQ(answer.status, 401) << "a slow caller without a token is still refused in full";
    expect_error_shape(answer, "unauthorized", "slow caller");
  }
}

TEST_F(EngineLimits, ConnectionsBeyondTheLimitWaitUntilOthersClose) {
  // Requests of the owner whose bodies are still to come: each holds its
  // place until its request time.
  std::vector<std::unique_ptr<Caller>> idle;
  for (int i = 0; i < kEngineConnections + 4; ++i) {
    idle.push_back(std::make_unique<Caller>(port));
    ASSERT_TRUE(idle.back()->send(head("POST", "/v0/join-tokens", bearer(token)) + "Content-Length: 40\r\n\r\n"));
  }
  // The engine takes as many as it serves; the others wait in the queue.
  wait_until([&] { return waiting_connections(port) == 4; });

  Caller waiting(port);
  ASSERT_TRUE(waiting.send(head("GET", "/v0/health") + "\r\n"));
  wait_until([&] { return waiting_connections(port) == 5; });
  for (int i = 0; i < 5; ++i) idle[i]->close();
  EXPECT_EQ(waiting.answer().status, 200);
  for (std::size_t i = 5; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->quiet_and_open()) << i;
}

TEST_F(EngineLimits, ConnectionsThatSendNoHeadLeavePlacesForTheOwnersRequests) {
  // More than the engine serves at once, some silent, some part of a head.
  std::vector<std::unique_ptr<Caller>> strangers;
  for (int i = 0; i < kEngineConnections + 72; ++i) {
    strangers.push_back(std::make_unique<Caller>(port));
    if (i % 2 == 1) {
      ASSERT_TRUE(strangers.back()->send(head("GET", "/v0/projects")));
    }
  }
  expect_served();
  // To make room the oldest were closed; the newest wait on.
  EXPECT_EQ(strangers.front()->answer().status, 408);
  EXPECT_TRUE(strangers.back()->quiet_and_open());
}

// Runs `talk` with the engine's port in a child process of another user
// (an unused uid), and hands back what the child wrote to its pipe; null
// with the reason when this machine cannot.
std::optional<std::string> as_another_user(std::uint16_t port, void (*talk)(int socket, int out, const std::string&),
                                           const std::string& request, std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "running a caller as another user needs root";
    return std::nullopt;
  }
  uid_t stranger = 2102;
  while (::getpwuid(stranger) != nullptr) ++stranger;
  auto pipe = util::make_pipe();
  if (!pipe) {
    why_not = pipe.error().full_message();
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    pipe->read.reset();
    const gid_t group = static_cast<gid_t>(stranger);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(stranger, stranger, stranger) != 0) {
      ::_exit(3);
    }
    util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    talk(socket.get(), pipe->write.get(), request);
    ::_exit(0);
  }
  pipe->write.reset();
  auto said = util::read_all(pipe->read.get());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's caller failed: " << status;
  return said.value_or("");
}

// Sends the request and passes on all the engine answers until it closes.
void ask_and_read(int socket, int out, const std::string& request) {
  if (!util::write_all(socket, request.data(), request.size())) return;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) {
    (void)util::write_all(out, buffer, static_cast<std::size_t>(got));
  }
}

// Sends the request and closes at once, before the engine can have taken
// the connection: the socket left behind belongs to no process.
void ask_and_leave(int socket, int, const std::string& request) {
  (void)util::write_all(socket, request.data(), request.size());
}

TEST_F(EngineLimits, AnotherUserHoldingTheTokenIsClosedUnread) {
  const std::string issue = head("POST", "/v0/join-tokens", bearer(token)) + "Content-Length: " +
                            std::to_string(json{{"project_id", project_id}}.dump().size()) + "\r\n\r\n" +
                            json{{"project_id", project_id}}.dump();
  const std::string projects = head("GET", "/v0/projects", bearer(token)) + "\r\n";
  std::string why_not;
  std::optional<std::string> answered = as_another_user(port, ask_and_read, projects, why_not);
  if (!answered) GTEST_SKIP() << why_not;
  EXPECT_EQ(*answered, "") << "the engine answered another user";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(as_another_user(port, ask_and_leave, issue, why_not));

  // The owner's own request, taken after all of theirs, is the only one served.
  EXPECT_EQ(get("/v0/projects").status, 200);
  issue_join_token();
  json stored = json::parse(read_file(home / "engine/join-tokens.json"));
  EXPECT_EQ(stored["tokens"].size(), 1u) << stored;
}

class EngineHeadTime : public SidecarEngine {
 protected:
  EngineHeadTime() { extra_environment = {{"CORVANDEL_API_HEAD_MS", "300"}, kNoRequestTimeLimit}; }
};

TEST_F(EngineHeadTime, AConnectionWithoutAWholeHeadInTimeIsAnswered408AndClosed) {
  for (const std::string& bytes : {std::string(), request_head(port, "GET", "/v0/projects", bearer(token))}) {
    Caller caller(port);
    ASSERT_TRUE(caller.send(bytes));
    Answer answer = caller.answer();  // to the end: the engine closes it
    EXPECT_EQ(answer.status, 408) << bytes;
    expect_error_shape(answer, "limit", bytes);
  }
  // An open route takes no token: its whole request is due with the head.
  Caller health(port);
  ASSERT_TRUE(health.send(request_head(port, "GET", "/v0/health", {}) + "Content-Length: 10\r\n\r\n"));
  EXPECT_EQ(health.answer().status, 408);
}

class EngineRequestTime : public SidecarEngine {
 protected:
  EngineRequestTime() { extra_environment.emplace_back("CORVANDEL_API_REQUEST_MS", "300"); }
};

TEST_F(EngineRequestTime, ARequestNotReceivedInTimeIsAnswered408AndClosed) {
  const std::string part_of_head = request_head(port, "GET", "/v0/projects", {});
  const std::string part_of_body =
      request_head(port, "POST", "/v0/join-tokens", bearer(token)) + "Content-Length: 40\r\n\r\n{\"project";
  const std::string part_of_chunks =
      request_head(port, "POST", "/v0/join-tokens", bearer(token)) + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{");
  for (const std::string& bytes : {std::string(), part_of_head, part_of_body, part_of_chunks}) {
    // The clock then sleeps until the answered request's time is up, which
    // comes before the late one's.
    EXPECT_EQ(exchange(port, "GET", "/v0/health").status, 200);
    Caller caller(port);
    ASSERT_TRUE(caller.send(bytes));
    Answer answer = caller.answer();  // to the end: the engine closes it
    EXPECT_EQ(answer.status, 408) << bytes;
    expect_error_shape(answer, "limit", bytes);
  }
}

// A damaged store is set aside, kept byte for byte, and the tokens start
// again: the ones it held are refused like any unknown token.
TEST_F(EngineLimits, AnUnauthenticatedCallerLearnsNothingOfADamagedJoinTokenStore) {
  const std::string join_token = issue_join_token();
  const json initialize = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  ASSERT_EQ(mcp(join_token, initialize).status, 200);
  const fs::path store = home / "engine/join-tokens.json";
  const std::string damaged = "{\"tokens\":[";
  write_file(store, damaged, 0600);

  const std::string refused = R"({"error":{"code":"unauthorized","message":"Sign in required","retry_safe":false}})";
  for (const std::string& presented : {join_token, "cvjt_" + std::string(43, 'B')}) {
    Answer answer = mcp(presented, initialize);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, refused);
  }
  const std::string fresh = issue_join_token();
  EXPECT_EQ(mcp(fresh, initialize).status, 200);
  EXPECT_EQ(mcp(join_token, initialize).status, 401);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    if (entry.path().filename().string().starts_with("join-tokens.json.corrupt-")) {
      kept.push_back(read_file(entry.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
  expect_served();
  const std::string log = engine->stop();
  EXPECT_NE(log.find(store.string() + " could not be read"), std::string::npos) << log;
  EXPECT_NE(log.find("it was set aside as " + store.string() + ".corrupt-"), std::string::npos) << log;
}

// A FIFO in the join-token store's place is refused at once, not waited
// on: the engine answers every caller, the token the FIFO would give is
// refused, and issuing one says which file cannot be read.
TEST_F(EngineLimits, AFifoAsTheJoinTokenStoreHoldsUpNoCaller) {
  const fs::path store = home / "engine/join-tokens.json";
  const std::string presented = "cvjt_" + std::string(43, 'F');
  const std::string expires = util::format_rfc3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1),
      util::FractionDigits::None);
  const json held = {
      {"tokens", {{{"sha256", util::sha256_hex(presented)}, {"project_id", project_id}, {"expires_at", expires}}}}};
  WaitingFifo fifo(store, held.dump());
  const json initialize = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  EXPECT_EQ(mcp(presented, initialize).status, 401);
  Answer issued = post("/v0/join-tokens", json{{"project_id", project_id}}.dump(), bearer(token));
  EXPECT_EQ(issued.status, 500) << issued.body;
  EXPECT_EQ(issued.body_json()["error"].value("message", ""),
            "could not read " + store.string() + ": is not a regular file");
  expect_served();
  EXPECT_TRUE(fs::is_fifo(store)) << "left as the user put it";
}

TEST_F(EngineLimits, LiveJoinTokensAreCappedPerProjectAndAChangedStoreIsReadAgain) {
  constexpr int kLivePerProject = 32;
  std::vector<std::string> issued;
  for (int i = 0; i < kLivePerProject + 1; ++i) issued.push_back(issue_join_token());
  const json initialize = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  EXPECT_EQ(mcp(issued.front(), initialize).status, 401) << "the oldest token gave way to the newest";
  for (std::size_t i = 1; i < issued.size(); ++i) EXPECT_EQ(mcp(issued[i], initialize).status, 200) << i;

  // Another engine on this home (or the user) replaced the store.
  const std::string written_elsewhere = "cvjt_" + std::string(43, 'W');
  const std::string expires = util::format_rfc3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1),
      util::FractionDigits::None);
  const json store = {{"tokens",
                       {{{"sha256", util::sha256_hex(written_elsewhere)},
                         {"project_id", project_id},
                         {"expires_at", expires}}}}};
  write_file(home / "engine/join-tokens.json.new", store.dump(), 0600);
  fs::rename(home / "engine/join-tokens.json.new", home / "engine/join-tokens.json");
  EXPECT_EQ(mcp(written_elsewhere, initialize).status, 200);
  EXPECT_EQ(mcp(issued.back(), initialize).status, 401);
}


// Agents joined to the project whose request_approval waits in the
// desktop's queue until the user decides.
class EngineWaitingCalls : public EngineLimits {
 protected:
  struct Agent {
    std::string token;
    std::string session;
  };
  Agent join() {
    std::string joined = issue_join_token();
    return {joined, open_session(joined)};
  }
  static json approval_call() {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "request_approval"}, {"arguments", {{"tool_name", "Bash"}}}}}};
  }
  // A request_approval on a connection of its own, its answer to come.
  std::unique_ptr<Caller> ask_approval(const Agent& agent) {
    auto caller = std::make_unique<Caller>(port);
    EXPECT_TRUE(caller->send(request_text(port, "POST", "/v0/mcp", mcp_headers(agent.token, agent.session),
                                          approval_call().dump())));
    return caller;
  }
  // The text item of a tools/call answer, and whether it is an error.
  static std::pair<std::string, bool> tool_text(const Answer& answer) {
    const json result = answer.body_json()["result"];
    return {result["content"][0].value("text", ""), result.value("isError", false)};
  }

  ApprovalDesk desk{home};
};

TEST_F(EngineWaitingCalls, MoreWaitingCallsThanWorkersLeaveTheOwnerThePhoneAndOtherAgentsServed) {
  constexpr std::size_t kMoreThanWorkers = 6;
  const Agent asking = join();
  std::vector<std::unique_ptr<Caller>> waiting;
  for (std::size_t i = 0; i < kMoreThanWorkers; ++i) waiting.push_back(ask_approval(asking));
  const auto pending = desk.wait_for_pending(kMoreThanWorkers);

  expect_served();
  const Agent other = join();
  const json listing = {
      {"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "list_projects"}}}};
  EXPECT_EQ(tool_text(mcp(other.token, listing, other.session)),
            std::make_pair(std::string(R"({"projects":[]})"), false));

  // The paired phone's decisions reach the desktop and end each wait.
  for (const auto& request : pending) {
    Answer decided = post("/v0/approvals/" + request.id, json{{"decision", "allow"}}.dump(), bearer(token));
    EXPECT_EQ(decided.status, 200) << decided.body;
  }
  std::set<std::string> answered;
  for (auto& caller : waiting) {
    const auto [text, is_error] = tool_text(caller->answer());
    EXPECT_FALSE(is_error) << text;
    const json decision = json::parse(text);
    EXPECT_EQ(decision["decision"], "allow") << text;
    answered.insert(decision.value("request_id", ""));
  }
  EXPECT_EQ(answered.size(), kMoreThanWorkers) << "each call has its own decision";
}

TEST_F(EngineWaitingCalls, WaitingCallsAreBoundedPerJoinTokenAndInAllAndACallerThatGoesWithdrawsItsOwn) {
  constexpr std::size_t kPerJoinToken = 16;
  constexpr std::size_t kInAll = 64;
  std::vector<Agent> agents;
  std::vector<std::unique_ptr<Caller>> waiting;
  for (std::size_t i = 0; i < kInAll / kPerJoinToken; ++i) {
    agents.push_back(join());
    for (std::size_t call = 0; call < kPerJoinToken; ++call) waiting.push_back(ask_approval(agents.back()));
  }
  desk.wait_for_pending(kInAll);

  struct Refused {
    Agent agent;
    std::string message;
  };
  for (const Refused& c : std::vector<Refused>{
           {agents.front(), "16 approvals already wait for this join token, the most one join token may have; decide "
                            "or let some expire first"},
           {join(), "64 approvals already wait through the engine, the most it keeps; decide or let some expire first"},
       }) {
    EXPECT_EQ(tool_text(mcp(c.agent.token, approval_call(), c.agent.session)), std::make_pair(c.message, true));
  }
  expect_served();

  // Its question leaves the desktop's queue, and its place is free again.
  waiting.front()->close();
  desk.wait_for_pending(kInAll - 1);
  waiting.push_back(ask_approval(agents.front()));
  desk.wait_for_pending(kInAll);
}

}  // namespace
}  // namespace corvandel::testing::sidecar_e2e

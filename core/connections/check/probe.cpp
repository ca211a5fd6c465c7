/*
 * Starts a server command, speaks MCP with it over its standard streams and returns the names of
 * the tools it lists. `probe` spawns the process and hands it to `Owned`, whose destructor stops
 * it however the check ends. `converse` then repeats one pass: send, receive, split into lines,
 * handle, until the listing is complete, the deadline passes, a step fails or the server exits.
 * `Exchange` holds the protocol state and does not touch the pipes; its queue carries outgoing
 * messages to `send`, and `Streams` keeps the bytes still under way.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/connections/check/check.h"

namespace corvandel::connections::check {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bounded = process_group::bounded;

constexpr auto kPass = 10ms;
constexpr auto kStopGrace = 150ms;
constexpr size_t kOutputLimit = 4 * 1024 * 1024;
constexpr size_t kPendingLimit = 1024 * 1024;
constexpr size_t kQueueLimit = 65'536;
constexpr size_t kMaxTools = 1000;
// The first page needs no cursor, so at most ten pages are asked for, with ids 2 to 11.
constexpr size_t kMaxCursors = 9;
constexpr size_t kMaxCursorBytes = 4096;

// The running server. Dropping it stops the server gently, then its whole
// group for certain, and reaps it.
class Owned {
 public:
  // The server leads its own group: its group id is its process id.
  Owned(util::Child child, int32_t group_id) : group_(std::move(child), group_id, false) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Stops in three stages: closing standard input and waiting up to 150 ms, then SIGTERM and the
  // same wait again, then SIGKILL when the group is released. Destruction can therefore block for
  // about 300 ms when the server does not react.
  ~Owned() {
    util::Child& child = group_.child();
    child.stdin_pipe().reset();
    if (exits_within_grace()) return;
    (void)process_group::signal(group_.group_id(), SIGTERM);
    (void)exits_within_grace();
    // The group's release sends SIGKILL to the group, kills and reaps.
  }

  util::Child& child() { return group_.child(); }

 private:
  // Once the server has gone, nothing else of its group may stay.
  bool exits_within_grace() {
    const auto until = Clock::now() + kStopGrace;
    while (true) {
      auto status = group_.child().try_wait();
      // A failed wait is treated like an exit: the group gets SIGKILL and the waiting ends.
      if (!status || *status) {
        (void)process_group::signal(group_.group_id(), SIGKILL);
        return true;
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(kPass);
    }
  }

  process_group::OwnedGroup group_;
};

// Messages are separated by newlines. An unindented dump escapes newlines inside strings, so each
// message stays on one line.
std::string line_of(const Json& message) { return message.dump() + "\n"; }

Json request(int64_t id, const char* method, Json params) {
  Json out = Json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = std::move(params);
  return out;
}

Json initialize() {
  Json params = Json::object();
  params["capabilities"] = Json::object();
  params["clientInfo"] = {{"name", "corvandel"}, {"version", "0.5.0"}};
  params["protocolVersion"] = "2025-11-25";
  return request(1, "initialize", std::move(params));
}

// The client side of one check's MCP exchange: what to send next, which
// response is awaited, and the tools collected so far.
class Exchange {
 public:
  Exchange() {
    queue_.push_back(line_of(initialize()));
    awaited_ = 1;
  }

  std::deque<std::string>& queue() { return queue_; }
  bool finished() const { return finished_; }
  // True once nothing waits to be sent or answered, which is how a server without tools ends with
  // an empty list. Bytes already moved to `Streams::unsent` are not seen here, so callers test
  // those too.
  bool idle() const { return queue_.empty() && !awaited_; }
  std::vector<std::string> take_tools() { return std::move(tools_); }

  // Takes one line without its newline. A string `method` marks a request or notification from the
  // server, which leaves the awaited id alone; the rest must be the awaited response. While id 1
  // is awaited, a "ping" request that also has id 1 is answered, and the response to id 1 is still
  // due.
  Result<void> handle(std::string_view line) {
    auto parsed = util::parse_strict(line);
    if (line.empty() || !parsed) return fail("MCP server returned invalid JSON");
    const Json& message = *parsed;
    if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") {
      return fail("MCP server returned an invalid JSON-RPC message");
    }
    if (auto method = message.find("method"); method != message.end() && method->is_string()) {
      answer_server_request(message, *method);
      return {};
    }
    return take_response(message);
  }

 private:
  void answer_server_request(const Json& message, const Json& method) {
    auto id = message.find("id");
    if (id == message.end()) return;  // a notification
    Json answer = Json::object();
    if (method == "ping") {
      answer["id"] = *id;
      answer["jsonrpc"] = "2.0";
      answer["result"] = Json::object();
    } else {
      answer["error"] = {{"code", -32601},
                         {"message", "Connection checks do not support tool calls, sampling or interactive requests"}};
      answer["id"] = *id;
      answer["jsonrpc"] = "2.0";
    }
    queue_.push_back(line_of(answer));
  }

  // `awaited_` is tested before it is dereferenced: once a server without tools is initialized
  // nothing is awaited, and any response fails. An id of "1" or 1.0 does not match 1 either. A
  // missing result becomes null, which both takers refuse.
  Result<void> take_response(const Json& message) {
    auto id = message.find("id");
    // The awaited id is positive, so a negative one never matches.
    const bool expected = id != message.end() && id->is_number_integer() && awaited_ &&
                          (id->is_number_unsigned() ? id->get<uint64_t>() == static_cast<uint64_t>(*awaited_)
                                                    : id->get<int64_t>() == *awaited_);
    if (!expected) return fail("MCP server returned an unexpected response ID");
    if (message.contains("error")) {
      return fail("MCP server rejected initialization or tool discovery. Review its native configuration and authentication.");
    }
    const Json result = message.value("result", Json());
    if (*awaited_ == 1) return take_initialize(result);
    return take_listing(result);
  }

  Result<void> take_initialize(const Json& result) {
    static const std::set<std::string> kVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    const Json version = result.is_object() ? result.value("protocolVersion", Json()) : Json();
    if (!version.is_string() || !kVersions.contains(version.get<std::string>())) {
      return fail("MCP server selected an unsupported protocol version");
    }
    const Json capabilities = result.value("capabilities", Json());
    const Json info = result.value("serverInfo", Json());
    const bool complete = capabilities.is_object() && info.is_object() &&
                          info.value("name", Json()).is_string() && info.value("version", Json()).is_string();
    if (!complete) return fail("MCP initialization response is incomplete");
    // Queued ahead of the listing request, since the protocol wants this notification before
    // normal operation begins.
    queue_.push_back(line_of(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    auto tools = capabilities.find("tools");
    if (tools == capabilities.end()) {
      awaited_.reset();
      return {};
    }
    if (!tools->is_object()) return fail("MCP tool capability is invalid");
    queue_.push_back(line_of(request(2, "tools/list", Json::object())));
    awaited_ = 2;
    return {};
  }

  Result<void> take_listing(const Json& result) {
    const Json tools = result.is_object() ? result.value("tools", Json()) : Json();
    if (!tools.is_array()) return fail("MCP tool discovery response is invalid");
    for (const Json& tool : tools) TRY(take_tool(tool));
    const Json cursor = result.value("nextCursor", Json());
    if (cursor.is_null()) {
      finished_ = true;
      return {};
    }
    if (!cursor.is_string() || cursor.get_ref<const std::string&>().empty() ||
        cursor.get_ref<const std::string&>().size() > kMaxCursorBytes) {
      return fail("MCP discovery returned an invalid cursor");
    }
    // A repeated cursor would lead round in a circle; the insert both tests for that and remembers
    // the new one.
    if (cursors_.size() >= kMaxCursors || !cursors_.insert(cursor.get<std::string>()).second) {
      return fail("MCP discovery pagination exceeded its limit or repeated a cursor");
    }
    awaited_ = *awaited_ + 1;
    queue_.push_back(line_of(request(*awaited_, "tools/list", Json{{"cursor", cursor}})));
    return {};
  }

  // `seen_` spans the pages, so a name repeated on a later page fails too. The count is tested
  // after adding: the 1,000th tool passes and the next one fails.
  Result<void> take_tool(const Json& tool) {
    const Json name = tool.is_object() ? tool.value("name", Json()) : Json();
    if (!name.is_string()) return fail("MCP tool is missing its name");
    if (!valid_name(name.get_ref<const std::string&>())) return fail("MCP tool name is invalid");
    if (!tool.value("inputSchema", Json()).is_object()) return fail("MCP tool input schema is invalid");
    if (!seen_.insert(name.get<std::string>()).second) return fail("MCP returned duplicate tool names");
    tools_.push_back(name.get<std::string>());
    if (tools_.size() > kMaxTools) return fail("MCP discovery exceeded 1,000 tools");
    return {};
  }

  std::deque<std::string> queue_;
  std::optional<int64_t> awaited_;
  std::vector<std::string> tools_;
  std::set<std::string> seen_;
  std::set<std::string> cursors_;
  bool finished_ = false;
};

// `input` refers to the pipe inside the child, so this must not outlive the `Owned` server.
// `unsent` keeps what a full pipe did not accept.
struct Streams {
  util::UniqueFd& input;
  bounded::OutputStream out;
  bounded::OutputStream err;
  std::string unsent;
  size_t read_total = 0;
};

Result<void> send(Streams& streams, std::deque<std::string>& queue) {
  while (!queue.empty()) {
    streams.unsent += queue.front();
    queue.pop_front();
    // Each message ends in a newline, so `unsent` is not empty and the subtraction cannot wrap.
    // 65,536 bytes pass and 65,537 fail.
    if (streams.unsent.size() - 1 >= kQueueLimit) return fail("MCP request queue exceeded its limit");
  }
  while (!streams.unsent.empty()) {
    const ssize_t n = ::write(streams.input.get(), streams.unsent.data(), streams.unsent.size());
    if (n > 0) {
      streams.unsent.erase(0, static_cast<size_t>(n));
    } else if (n == 0) {
      return fail("MCP server closed its input before completing the check");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // A full pipe or an interrupted call is no failure: the rest stays in `unsent` for the next
      // pass.
      break;
    } else {
      return fail("MCP input stream failed");
    }
  }
  return {};
}

// A pass reads at most 16 × 8 KiB per stream, so the buffers stay bounded
// while the limits are counted exactly.
Result<void> receive(Streams& streams) {
  // A partial line may remain from an earlier pass, so only the growth is counted.
  const size_t before = streams.out.bytes.size();
  if (!bounded::read_turn(streams.out, bounded::kNoLimit)) return fail("MCP output stream failed");
  streams.read_total += streams.out.bytes.size() - before;
  if (streams.read_total > kOutputLimit) return fail("MCP server output exceeded the 4 MiB check limit");
  if (streams.out.bytes.size() > kPendingLimit) return fail("MCP response exceeded the 1 MiB check limit");
  if (!bounded::read_turn(streams.err, bounded::kNoLimit)) return fail("MCP output stream failed");
  // Diagnostics are counted, then dropped: reading them keeps the server from blocking on a full
  // pipe, and emptying the buffer makes its size the new bytes each time.
  streams.read_total += streams.err.bytes.size();
  streams.err.bytes.clear();
  if (streams.read_total > kOutputLimit) return fail("MCP server output exceeded the 4 MiB check limit");
  return {};
}

// Handles the complete lines and keeps the rest: "a\nb\nc" passes on a and b and leaves c to be
// continued. The erase waits for the end of the loop, because the views given to `handle` point
// into the buffer. Lines after the one that finishes the exchange are not looked at.
Result<void> take_lines(Streams& streams, Exchange& exchange) {
  std::string& input = streams.out.bytes;
  size_t start = 0;
  for (size_t end; !exchange.finished() && (end = input.find('\n', start)) != std::string::npos; start = end + 1) {
    TRY(exchange.handle(std::string_view(input).substr(start, end - start)));
  }
  input.erase(0, start);
  return {};
}

// The server has exited: everything it wrote is in the pipe now, so the
// exchange ends with what the pipe holds. A process it left behind may keep
// the pipe open; its end of file is not awaited.
Result<std::vector<std::string>> after_exit(Streams& streams, Exchange& exchange) {
  while (true) {
    const size_t before = streams.read_total;
    TRY(receive(streams));
    TRY(take_lines(streams, exchange));
    if (exchange.finished()) return exchange.take_tools();
    if (exchange.idle() && streams.unsent.empty()) return exchange.take_tools();
    // Reading is capped per turn, so the loop goes on while bytes arrive; end of file or a turn
    // with nothing new ends it.
    if (streams.out.eof || streams.read_total == before) break;
  }
  return fail("MCP server exited before completing the check");
}

// Success is tested before the exit, so a server that gives its last answer and quits at once
// still passes. The deadline is looked at once per pass, which is why no step may block for long.
Result<std::vector<std::string>> converse(Owned& server, Streams& streams, const Expired& expired) {
  Exchange exchange;
  const auto start = Clock::now();
  while (true) {
    if (expired(Clock::now() - start)) {
      return fail("MCP check timed out. The server process was stopped after the check's deadline.");
    }
    TRY(send(streams, exchange.queue()));
    TRY(receive(streams));
    TRY(take_lines(streams, exchange));
    if (exchange.finished()) return exchange.take_tools();
    if (exchange.idle() && streams.unsent.empty()) return exchange.take_tools();
    if (TRY(server.child().try_wait())) return after_exit(streams, exchange);
    bounded::wait_for_activity(streams.out, streams.err, -1, kPass);
  }
}

}  // namespace

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 256 && !util::has_control_character(name);
}

// Expires at the limit itself, so a limit of zero ends the check before anything is sent.
Expired after(std::chrono::milliseconds limit) {
  return [limit](Clock::duration elapsed) { return elapsed >= limit; };
}

Result<std::vector<std::string>> probe(const util::Command& command, const Expired& expired) {
  util::Command piped = command;
  piped.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  // Zero makes the child lead a new group whose id is its process id, as `Owned` needs.
  piped.process_group(0);
  auto child = util::spawn(piped);
  if (!child) {
    return fail("Could not start the configured MCP server. Check its command and environment in the provider.");
  }
  const auto group_id = static_cast<int32_t>(child->id());
  // Taken over before the checks below, so that each early return also stops the server.
  Owned server(std::move(*child), group_id);
  util::Child& started = server.child();
  constexpr const char* kConfiguring = "Could not configure MCP streams";
  if (!started.stdout_pipe()) return fail("MCP output is unavailable");
  if (!started.stderr_pipe()) return fail("MCP diagnostics are unavailable");
  if (!started.stdin_pipe()) return fail("MCP input is unavailable");
  auto out = bounded::take_output(started.stdout_pipe(), "MCP output is unavailable", kConfiguring);
  if (!out) return fail(kConfiguring);
  auto err = bounded::take_output(started.stderr_pipe(), "MCP diagnostics are unavailable", kConfiguring);
  if (!err) return fail(kConfiguring);
  // With a blocking pipe, `send` could hang on a server that reads nothing, and the deadline would
  // not be looked at again.
  if (!util::set_nonblocking(started.stdin_pipe().get())) return fail(kConfiguring);
  // A server that closes its input must fail the write, not end this program.
  util::PipeSignalHeld held;
  // Declared after `server`, so destroyed before it, while the pipe that `input` refers to still
  // exists.
  Streams streams{started.stdin_pipe(), std::move(*out), std::move(*err)};
  return converse(server, streams, expired);
}

}  // namespace corvandel::connections::check

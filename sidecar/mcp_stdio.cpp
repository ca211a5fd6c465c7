#include "sidecar/mcp_stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/lines.h"
#include "core/base/util/owned_thread.h"
#include "core/terminal/daemon/frames.h"
#include "sidecar/mcp_messages.h"

namespace corvandel::sidecar::mcp_stdio {

namespace {

namespace messages = mcp_messages;
using nlohmann::json;
using nlohmann::ordered_json;

// What the control socket carries in one frame: a longer message could not
// reach the desktop anyway.
constexpr std::size_t kMaxMessage = daemon::protocol::MAX_FRAME;

// Standard output, one whole line at a time, from the reading loop and the
// waiting calls' threads.
class Output {
 public:
  // False once a write has failed: the client has gone.
  bool write(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    if (!failed_) failed_ = !util::write_all(STDOUT_FILENO, text.data(), text.size()).has_value();
    return !failed_;
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;
};

// The calls that wait for a person, each on a thread of its own. One that
// is cancelled is not answered, as MCP asks; dropping this cancels the
// calls still waiting and waits for their threads.
class WaitingCalls {
 public:
  WaitingCalls(const Tools& tools, Output& out) : tools_(tools), out_(out) {}
  WaitingCalls(const WaitingCalls&) = delete;
  WaitingCalls& operator=(const WaitingCalls&) = delete;
  ~WaitingCalls() {
    {
      std::lock_guard lock(mutex_);
      for (Call& call : calls_) call.cancel.request_stop();
    }
    threads_.stop_and_join();
  }

  // Starts the call; the answer that refuses it when as many wait as may.
  std::optional<std::string> start(const json& id, const json& params) {
    std::lock_guard lock(mutex_);
    if (calls_.size() >= kMostWaiting) {
      return tools_.refuse(id, std::to_string(kMostWaiting) +
                                   " approvals already wait for this agent, the most one agent may have; decide or "
                                   "let some expire first");
    }
    auto call = calls_.insert(calls_.end(), Call{util::to_compact(id), std::stop_source()});
    auto started = threads_.start("mcp waiting", [this, call, id, params] { answer(call, id, params); });
    if (started) return std::nullopt;
    calls_.erase(call);
    return tools_.refuse(id, started.error().full_message());
  }

  // Cancels the waiting calls of this request id, if any.
  void cancel(const json& id) {
    const std::string key = util::to_compact(id);
    std::lock_guard lock(mutex_);
    for (Call& call : calls_) {
      if (call.id == key) call.cancel.request_stop();
    }
  }

 private:
  struct Call {
    std::string id;  // compact, as the client wrote it
    std::stop_source cancel;
  };
  using Calls = std::list<Call>;

  void answer(Calls::iterator call, const json& id, const json& params) {
    std::string text = tools_.call(id, params, call->cancel.get_token());
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      cancelled = call->cancel.stop_requested();
      calls_.erase(call);
    }
    if (!cancelled) out_.write(std::move(text));
  }

  const Tools& tools_;
  Output& out_;
  std::mutex mutex_;
  Calls calls_;
  util::ThreadGroup threads_;  // declared last: stopped and joined first
};

// The answer to a message that is no tools/call, or none for
// notifications and answers.
std::optional<ordered_json> answer_message(const Tools& tools, const json& message) {
  const messages::Kind kind = messages::kind_of(message);
  if (kind == messages::Kind::Invalid) return messages::error(nullptr, messages::kInvalidRequest, "Invalid Request");
  if (kind != messages::Kind::Request) return std::nullopt;
  const json& id = message["id"];
  const std::string& method = message["method"].get_ref<const std::string&>();
  if (method == "initialize") return messages::result(id, messages::initialize_result(message));
  if (method == "ping") return messages::result(id, ordered_json::object());
  if (method == "tools/list") return messages::result(id, {{"tools", tools.list()}});
  return messages::error(id, messages::kMethodNotFound, "Method not found");
}

// The compact text of the answer to one line, or none for notifications,
// answers and calls that wait (they answer later). A call's answer comes as
// text: a tool's result is passed on without being read into a value.
std::optional<std::string> answer_line(const Tools& tools, WaitingCalls& waiting, std::string_view line) {
  auto message = util::parse_strict(line);
  if (!message) return util::to_compact(messages::error(nullptr, messages::kParseError, "Parse error"));
  const messages::Kind kind = messages::kind_of(*message);
  const json params = kind == messages::Kind::Invalid ? json() : message->value("params", json());
  if (kind == messages::Kind::Request && (*message)["method"] == "tools/call") {
    if (tools.waits(params)) return waiting.start((*message)["id"], params);
    return tools.call((*message)["id"], params, std::stop_token());
  }
  if (kind == messages::Kind::Notification && (*message)["method"] == "notifications/cancelled" &&
      params.is_object() && params.contains("requestId")) {
    waiting.cancel(params["requestId"]);
    return std::nullopt;
  }
  auto answer = answer_message(tools, *message);
  if (!answer) return std::nullopt;
  return util::to_compact(*answer);
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

int serve(const Tools& tools) {
  util::UniqueFd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!input) return 1;
  // A line's limit leaves room for its line feed within one frame.
  util::LineReader reader(std::move(input), kMaxMessage - 1);
  Output out;
  // Dropped before the server returns: what still waits is withdrawn.
  WaitingCalls waiting(tools, out);
  while (true) {
    auto line = reader.next();
    if (!line) {
      std::cerr << "corvandel mcp: " << line.error().full_message() << std::endl;
      return 1;
    }
    if (!*line) return 0;
    if ((*line)->cut) {
      // The rest of the line is passed over; the message is answered as
      // unreadable and the server goes on.
      const std::string limit = std::to_string(kMaxMessage);
      std::cerr << "corvandel mcp: dropped a message larger than " << limit << " bytes" << std::endl;
      if (!out.write(util::to_compact(messages::error(
              nullptr, messages::kInvalidRequest, "Invalid Request: a message may have at most " + limit + " bytes")))) {
        return 1;
      }
      continue;
    }
    if (is_blank((*line)->text)) continue;
    if (auto answer = answer_line(tools, waiting, (*line)->text); answer && !out.write(std::move(*answer))) return 1;
  }
}

}  // namespace corvandel::sidecar::mcp_stdio

#include "sidecar/mcp_stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/lines.h"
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

// The compact text of the answer to one line, or none for notifications
// and answers. A call's answer comes as text: a tool's result is passed on
// without being read into a value.
std::optional<std::string> answer_line(const Tools& tools, std::string_view line) {
  auto message = util::parse_strict(line);
  if (!message) return util::to_compact(messages::error(nullptr, messages::kParseError, "Parse error"));
  if (messages::kind_of(*message) == messages::Kind::Request && (*message)["method"] == "tools/call") {
    return tools.call((*message)["id"], message->value("params", json()));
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
  auto write_answer = [](std::string text) {
    text.push_back('\n');
    return util::write_all(STDOUT_FILENO, text.data(), text.size()).has_value();
  };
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
      if (!write_answer(util::to_compact(messages::error(
              nullptr, messages::kInvalidRequest, "Invalid Request: a message may have at most " + limit + " bytes")))) {
        return 1;
      }
      continue;
    }
    if (is_blank((*line)->text)) continue;
    if (auto answer = answer_line(tools, (*line)->text); answer && !write_answer(std::move(*answer))) return 1;
  }
}

}  // namespace corvandel::sidecar::mcp_stdio

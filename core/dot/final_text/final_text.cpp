#include "core/dot/final_text/final_text.h"

#include <array>
#include <iterator>

#include "core/dot/agent_output/agent_output.h"

namespace corvandel::dot::final_text {
namespace {

using agent_output::member;
using agent_output::non_empty_text;
using nlohmann::json;

// Visits the lines that parse from the last one back until `yield` gives
// an answer.
template <class Yield>
std::optional<std::string> last_answer(std::string_view output, Yield&& yield) {
  auto lines = agent_output::lines(output);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto value = agent_output::parse(*line);
    if (!value) continue;
    if (auto answer = yield(*value)) return answer;
  }
  return std::nullopt;
}

// Whatever the rules could not read: plain text is the answer, text that
// looks like JSON is not.
std::optional<std::string> fallback(std::string_view output) {
  std::string_view text = agent_output::trim(output);
  if (text.empty() || text.front() == '{' || text.front() == '[') return std::nullopt;
  return std::string(text);
}

// One JSON document (print mode) or a stream whose "result" event closes
// the run.
std::optional<std::string> claude(std::string_view output) {
  std::optional<json> document = agent_output::parse(agent_output::trim(output));
  if (!document) {
    auto lines = agent_output::lines(output);
    for (auto line = lines.rbegin(); line != lines.rend() && !document; ++line) {
      auto value = agent_output::parse(*line);
      if (value && member(&*value, "result") != nullptr) document = std::move(value);
    }
  }
  if (document) {
    if (auto answer = non_empty_text(member(&*document, "result"))) return answer;
  }
  return fallback(output);
}

// The last agent message of the exec event stream ("item.completed"), or
// of the older stream's "msg" events.
std::optional<std::string> codex_line(const json& line) {
  const json* type = member(&line, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  if (*type == "item.completed") {
    const json* item = member(&line, "item");
    const json* item_type = member(item, "type");
    if (item_type == nullptr || !item_type->is_string()) return std::nullopt;
    if (*item_type == "agent_message") return non_empty_text(member(item, "text"));
  }
  const json* msg = member(&line, "msg");
  const json* msg_type = member(msg, "type");
  if (msg_type == nullptr || *msg_type != "agent_message") return std::nullopt;
  return non_empty_text(member(msg, "message"));
}

// OpenCode and Kilo print "text" events, the text inside their "part".
std::optional<std::string> text_event(const json& line) {
  const json* type = member(&line, "type");
  if (type == nullptr || *type != "text") return std::nullopt;
  const json* part = member(&line, "part");
  const json* text = member(part, "text");
  return non_empty_text(text != nullptr ? text : member(&line, "text"));
}

// Other tools: one document, or the last line that is JSON at all.
std::optional<std::string> generic(std::string_view output) {
  std::optional<json> document = agent_output::parse(agent_output::trim(output));
  if (!document) {
    auto lines = agent_output::lines(output);
    for (auto line = lines.rbegin(); line != lines.rend() && !document; ++line) {
      document = agent_output::parse(*line);
    }
  }
  if (document) {
    for (const char* key : {"result", "content", "text", "message"}) {
      if (auto answer = non_empty_text(member(&*document, key))) return answer;
    }
  }
  return fallback(output);
}

}  // namespace

std::optional<std::string> final_text(model::AgentName agent, std::string_view output) {
  switch (agent) {
    case model::AgentName::Claude: return claude(output);
    case model::AgentName::Codex: {
      if (auto answer = last_answer(output, codex_line)) return answer;
      return fallback(output);
    }
    case model::AgentName::OpenCode:
    case model::AgentName::Kilo: {
      if (auto answer = last_answer(output, text_event)) return answer;
      return fallback(output);
    }
    default: return generic(output);
  }
}

std::optional<std::string> trimmed(std::string_view text) {
  std::string_view kept = agent_output::trim(text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

}  // namespace corvandel::dot::final_text

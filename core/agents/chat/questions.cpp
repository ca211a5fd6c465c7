/*
 * Recognises a question in a line of agent output and writes the line that answers it. parse tries
 * three shapes in turn: a method ending in "requestUserInput", a question type at the top level,
 * and a user input request inside "item". It keeps the ids in a CliQuestion, from which pending_id
 * and reply_line later work without seeing the line again.
 */
#include "core/agents/chat/questions.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::chat::questions {

namespace {

using nlohmann::json;

// The returned pointer reaches into the parsed value and dies with it; the callers copy the text
// into a CliQuestion before parse returns.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The first of the two members that is a string (an empty one counts).
const std::string* first_string(const json& object, const char* first, const char* second) {
  if (const std::string* text = string_member(object, first)) return text;
  return string_member(object, second);
}

// The question's text must be there and not empty, but it is only tested: CliQuestion carries ids
// alone.
std::optional<CliQuestion> plain(const std::string* id, const std::string* text) {
  if (id == nullptr || text == nullptr || id->empty() || text->empty()) return std::nullopt;
  return CliQuestion{*id, util::to_compact(json(*id)), std::nullopt};
}

std::optional<CliQuestion> rpc_request(const json& line) {
  const json* questions = nullptr;
  if (auto params = line.find("params"); params != line.end() && params->is_object()) {
    if (auto found = params->find("questions"); found != params->end()) questions = &*found;
  }
  if (questions == nullptr || !questions->is_array() || questions->empty()) return std::nullopt;
  const json& first = questions->front();
  const std::string* question_id = string_member(first, "id");
  const std::string* text = first_string(first, "question", "prompt");
  if (question_id == nullptr || text == nullptr || question_id->empty() || text->empty()) return std::nullopt;
  auto id = line.find("id");
  // A request without an id of its own is answered under the question's.
  if (id == line.end() || !(id->is_string() || id->is_number())) {
    return CliQuestion{*question_id, util::to_compact(json(*question_id)), *question_id};
  }
  // The plain text and the reply form differ for strings: the id "7" gives 7 here and "7" with its
  // quotes for the reply, while the number 7 gives 7 in both.
  std::string request_id = id->is_string() ? id->get<std::string>() : id->dump();
  return CliQuestion{std::move(request_id), id->dump(), *question_id};
}

bool asks_for_input(const json& line) {
  const std::string* method = string_member(line, "method");
  // Matching the end accepts any prefix before the word, so a method with a path in front is
  // recognised too.
  constexpr std::string_view kSuffix = "requestUserInput";
  return method != nullptr && method->size() >= kSuffix.size() && method->ends_with(kSuffix);
}

// Only lines that can hold a question are parsed: the words every form
// needs, or an escape that could spell them.
bool may_be_question(std::string_view line) {
  return line.find("question") != std::string_view::npos || line.find("requestUserInput") != std::string_view::npos ||
         line.find("user_input") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

}  // namespace

std::optional<CliQuestion> parse(std::string_view line) {
  if (!may_be_question(line)) return std::nullopt;
  // The false turns off exceptions: a malformed line yields a discarded value, tested next,
  // instead of a throw.
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  // A matching method settles the shape. If rpc_request finds no usable question, the other shapes
  // are not tried.
  if (asks_for_input(value)) return rpc_request(value);
  if (const std::string* type = string_member(value, "type"); type && (*type == "cli_question" || *type == "question")) {
    return plain(string_member(value, "id"), first_string(value, "prompt", "question"));
  }
  if (auto item = value.find("item"); item != value.end() && item->is_object()) {
    const std::string* type = string_member(*item, "type");
    if (type && (*type == "request_user_input" || *type == "user_input")) {
      const std::string* id = string_member(*item, "id");
      // The outer id steps in only when the item's id is missing or not a string. An empty item id
      // is kept, and plain then refuses it.
      if (id == nullptr) id = string_member(value, "id");
      return plain(id, first_string(*item, "question", "prompt"));
    }
  }
  return std::nullopt;
}

// Run "r1" and request "7" give "r1:7:0".
std::string pending_id(std::string_view run_id, const CliQuestion& question) {
  // Only the first question of a request waits: its index is 0.
  return std::string(run_id) + ":" + question.request_id + ":0";
}

std::string reply_line(const CliQuestion& question, const std::string& answer) {
  // Written by hand: the id goes out exactly as it came in.
  if (!question.rpc_question_id) {
    return "{\"answer\":" + util::to_compact(json(answer)) + ",\"id\":" + question.reply_id_json + "}";
  }
  // With id 7, question "q" and answer "yes" this gives
  // {"id":7,"result":{"answers":{"q":{"answers":["yes"]}}}}. The id is already JSON and must not
  // be quoted again; the other two texts are escaped here.
  return "{\"id\":" + question.reply_id_json + ",\"result\":{\"answers\":{" +
         util::to_compact(json(*question.rpc_question_id)) + ":{\"answers\":[" + util::to_compact(json(answer)) +
         "]}}}}";
}

}  // namespace corvandel::chat::questions

// Questions that an agent asks the user as one JSON line on its output, and
// the reply line that answers one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvandel::chat::questions {

struct CliQuestion {
  // The request's id as text: the JSON-RPC request's own id (a number in
  // its JSON form), else the question's id.
  std::string request_id;
  // How the reply names the request: that id as compact JSON, exactly as
  // the line had it, so that a numeric id is answered as the same number.
  std::string reply_id_json;
  // Set for a JSON-RPC request for user input: the id of the question
  // inside it, which the reply's answers are keyed by.
  std::optional<std::string> rpc_question_id;

  bool operator==(const CliQuestion&) const = default;
};

// A recognised question of the line, or none.
std::optional<CliQuestion> parse(std::string_view line);

// The id a question waits under: unique per run, so that two runs asking
// with the same id never answer each other's question.
std::string pending_id(std::string_view run_id, const CliQuestion& question);

// The compact JSON reply, members in key order, without a line feed:
// {"answer":…,"id":…} or {"id":…,"result":{"answers":{<qid>:{"answers":[…]}}}}.
std::string reply_line(const CliQuestion& question, const std::string& answer);

}  // namespace corvandel::chat::questions

/*
 * Builds the command line of one headless Claude turn and reads the turn's output into signals.
 * invocation() checks the caller's id and model, fixes the session id, limits the tools through
 * allowed_tools() and hands the prompt over on standard input. Afterwards parse() finds the result
 * object in the output and takes the outcome, texts, status, session and model from it. The driver
 * keeps no state between these calls, and output without a usable result gives default signals
 * instead of a failure.
 */
#include "core/agents/provider_driver/claude.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/agents/provider_driver/shared.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::provider_driver {

namespace {

using nlohmann::json;

// These head the allowed list for every request, even one that allows no commands.
constexpr std::array<std::string_view, 5> kFileTools = {"Read", "Glob", "Grep", "Edit", "Write"};

// Characters that cannot change how Claude reads a Bash(...) rule.
bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@_./:%+=-").find(c) != std::string_view::npos;
}

// An empty command would give "Bash()", and an empty argument would disappear between the spaces
// of the joined rule. One unsuitable character rejects the whole command, including a space inside
// an argument, because the joined text could no longer show where words end.
bool plain_command(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  return std::all_of(command.begin(), command.end(), [](const std::string& arg) {
    return !arg.empty() && std::all_of(arg.begin(), arg.end(), plain_char);
  });
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<json> result_object(std::string_view output) {
  // Takes an object spread over several lines, whatever its "type". The line search below is
  // stricter and skips objects of other types, such as progress events.
  if (auto whole = detail::json_object(util::trim_unicode(output))) return whole;
  size_t end = output.size();
  while (true) {
    // Searches backwards for the newline before the current line. For "x\n{}\n" the first pass
    // sees the empty tail, the second "{}", the third "x". When the output starts with a newline,
    // end reaches 0, and the guard keeps end - 1 from wrapping to a huge position.
    const size_t feed = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    const size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    auto object = detail::json_object(util::trim_unicode(output.substr(start, end - start)));
    if (object) {
      auto type = object->find("type");
      if (type != object->end() && type->is_string() && *type == "result") return object;
    }
    // No newline before this line means it was the first, so nothing is left to try.
    if (feed == std::string_view::npos) return std::nullopt;
    end = feed;
  }
}

bool is_string_starting(const json& object, const char* key, std::string_view prefix) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>().starts_with(prefix);
}

// Makes a readable last-resort message: "error_max_turns" becomes "error max turns". A missing or
// non-string subtype gives an empty string.
std::string subtype_words(const json& object) {
  auto found = object.find("subtype");
  if (found == object.end() || !found->is_string()) return "";
  std::string words = found->get<std::string>();
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

std::optional<std::uint16_t> api_status(const json& object) {
  auto found = object.find("api_error_status");
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // The library stores integers as signed or unsigned, and each must be read as its own kind
  // before the range check. 429 passes; 70000, -1 and the fraction form 429.0 give no status, so
  // the narrowing cast never cuts a value.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value < 65536) return static_cast<std::uint16_t>(value);
    return std::nullopt;
  }
  const auto value = found->get<std::int64_t>();
  if (value >= 0 && value < 65536) return static_cast<std::uint16_t>(value);
  return std::nullopt;
}

// Malformed, missing or negative counts become 0, so one odd entry cannot spoil the comparison in
// reported_model.
std::uint64_t output_tokens(const json& usage) {
  if (!usage.is_object()) return 0;
  auto found = usage.find("outputTokens");
  if (found == usage.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<Invocation> ClaudeDriver::invocation(const DriverRequest& request) const {
  // Both checks come before anything is built, since these values become arguments of the command;
  // a failure returns without making a session id.
  if (request.resume_session_id) TRY(detail::check_session_id(*request.resume_session_id));
  if (request.model) TRY(detail::check_model(*request.model));
  Invocation out;
  out.argv = {"-p", "--output-format", "json"};
  if (request.resume_session_id) {
    out.argv.insert(out.argv.end(), {"--resume", *request.resume_session_id});
    out.session_id = *request.resume_session_id;
  } else {
    std::string id = util::new_uuid_v4();
    // The list takes a copy of the id, so it can be moved into session_id afterwards.
    out.argv.insert(out.argv.end(), {"--session-id", id});
    out.session_id = std::move(id);
  }
  // In dontAsk mode a tool outside the allowed list is denied instead of prompting, which matters
  // because nobody is there to answer. Only user-level settings are loaded, not those of the
  // project folder, and strict MCP mode without a given configuration leaves out servers
  // configured elsewhere.
  out.argv.insert(out.argv.end(), {"--permission-mode", "dontAsk", "--allowedTools",
                                   claude::allowed_tools(request.allowed_commands), "--setting-sources", "user",
                                   "--strict-mcp-config"});
  if (request.model) out.argv.insert(out.argv.end(), {"--model", *request.model});
  // Passing the prompt on standard input keeps it clear of argument length limits and of being
  // read as an option when it starts with a dash.
  out.stdin = request.prompt;
  return out;
}

Result<std::vector<std::string>> ClaudeDriver::configured_args(const std::filesystem::path&,
                                                               const std::filesystem::path&,
                                                               const std::atomic<bool>&) const {
  return std::vector<std::string>{};
}

StructuredSignals ClaudeDriver::parse(std::string_view output) const { return claude::parse(output); }

// Names the options that invocation() can put on the command line, from both the new and the
// resumed branch. Change the two together.
std::vector<HelpRequirement> ClaudeDriver::required_help() const {
  return {{{"--help"},
           {{"-p", {}},
            {"--output-format", "json"},
            {"--permission-mode", "dontAsk"},
            {"--session-id", {}},
            {"--resume", {}},
            {"--allowedTools", {}},
            {"--setting-sources", {}},
            {"--strict-mcp-config", {}},
            {"--model", {}}}}};
}

namespace claude {

std::string allowed_tools(const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::string> entries(kFileTools.begin(), kFileTools.end());
  for (const auto& command : commands) {
    // {"git", "status"} adds "Bash(git status)" after the file tools, while {"sh", "-c", "a && b"}
    // is dropped without an error, so a caller cannot tell from the result alone why a command is
    // absent. Commas are refused within words, so they only separate entries.
    if (plain_command(command)) entries.push_back("Bash(" + joined(command, " ") + ")");
  }
  return joined(entries, ",");
}

StructuredSignals parse(std::string_view output) {
  StructuredSignals signals;
  auto object = result_object(output);
  if (!object) return signals;
  const json& result = *object;

  auto is_error_flag = result.find("is_error");
  // The type is tested first because get<bool> throws on anything else.
  const bool flagged_boolean = is_error_flag != result.end() && is_error_flag->is_boolean();
  const bool flagged_error = flagged_boolean && is_error_flag->get<bool>();
  // Any one of three signs makes an error: a true flag, a subtype starting with "error", or type
  // "error". So a false is_error does not outweigh an error subtype. The contains test is needed
  // because indexing a const object with a missing key is undefined.
  const bool is_error = flagged_error || is_string_starting(result, "subtype", "error") ||
                        (result.contains("type") && result["type"] == "error");
  if (is_error) {
    signals.succeeded = false;
    // The message comes from the first source that has one: the "result" text, then the "message"
    // inside "error", then the subtype in words. If all are missing, the error is set to an empty
    // string.
    signals.error = detail::trimmed_text(result, "result");
    if (!signals.error && result.contains("error")) signals.error = detail::trimmed_text(result["error"], "message");
    if (!signals.error) signals.error = subtype_words(result);
  } else {
    // Success is claimed only when is_error was really a boolean; without it the field keeps its
    // default, though the final text is still taken.
    if (flagged_boolean) signals.succeeded = true;
    signals.final_text = detail::trimmed_text(result, "result");
  }
  // Read for failed and successful turns alike.
  signals.api_error_status = api_status(result);
  signals.session_id = detail::trimmed_text(result, "session_id");
  signals.model = reported_model(result);
  return signals;
}

std::optional<std::string> reported_model(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  auto usage = result.find("modelUsage");
  if (usage == result.end() || !usage->is_object()) return std::nullopt;
  std::optional<std::string> best;
  std::uint64_t most = 0;
  // nlohmann keeps object keys in ascending byte order; ">=" lets the later
  // key win a tie.
  for (const auto& [name, entry] : usage->items()) {
    // With a at 10, b at 10 and c at 3 the answer is b. A malformed entry counts as 0 but still
    // competes, so if all counts are 0 the greatest name is returned; only an empty "modelUsage"
    // gives none.
    const std::uint64_t tokens = output_tokens(entry);
    if (!best || tokens >= most) {
      best = name;
      most = tokens;
    }
  }
  return best;
}

}  // namespace claude
}  // namespace corvandel::provider_driver

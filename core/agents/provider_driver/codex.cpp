/*
 * Builds the arguments and standard input of a headless Codex turn and reads the turn's JSON-lines
 * output back into signals. The arguments come in two parts: `invocation` derives its part from
 * the request alone, while `configured_args` runs the tool to list its MCP servers and returns one
 * override for each server not already off. That listing must finish cleanly, be valid UTF-8 and
 * hold a JSON array, otherwise the error replaces the arguments. Parsing is lenient instead: it
 * folds the events in order and skips lines it cannot read. Nothing is kept between calls.
 */
#include "core/agents/provider_driver/codex.h"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/agents/provider_driver/shared.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"

namespace corvandel::provider_driver {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 7> kDisabledFeatures = {
    "apps", "plugins", "remote_plugin", "computer_use", "browser_use", "browser_use_external", "in_app_browser"};

constexpr auto kListingLimit = 15s;
constexpr std::string_view kNoJsonList = "`codex mcp list --json` did not print a JSON list";

// The name is spliced unquoted into a dotted config key, so a '.' would change the path: `a.b`
// would give `mcp_servers.a.b.enabled`, which addresses something below `a`. An empty name would
// leave a gap in the path and is refused too.
bool usable_server_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only an explicit boolean false counts as disabled. A missing or non-boolean "enabled" leaves the
// server treated as on, so it still gets an override.
bool disabled(const json& server) {
  if (!server.is_object()) return false;
  auto enabled = server.find("enabled");
  return enabled != server.end() && enabled->is_boolean() && !enabled->get<bool>();
}

// Fails rather than skipping the entry, because a server that cannot be named cannot be turned off
// and would stay available to the turn.
Result<std::string> server_name(const json& server) {
  const json* name = nullptr;
  if (server.is_object()) {
    auto found = server.find("name");
    if (found != server.end() && found->is_string()) name = &*found;
  }
  if (!name) return fail("an MCP server in `codex mcp list --json` has no name");
  const auto& text = name->get_ref<const std::string&>();
  if (!usable_server_name(text)) {
    return fail("MCP server name " + util::debug_quoted(text) +
                " cannot be turned off safely; rename it to letters, digits, '-' or '_'");
  }
  return text;
}

// A missing or non-text member gives "", which matches none of the event types compared in
// `parse`.
std::string member_type(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace

Result<Invocation> CodexDriver::invocation(const DriverRequest& request) const {
  // Both values become separate arguments below, so they are checked before any of the list is
  // built; a value led by '-' could otherwise be taken for an option.
  if (request.resume_session_id) TRY(detail::check_session_id(*request.resume_session_id));
  if (request.model) TRY(detail::check_model(*request.model));
  Invocation out;
  // The approval setting and the feature overrides stand before `exec`, as options of the program
  // itself rather than of the subcommand.
  out.argv = {"--ask-for-approval", "never"};
  const auto features = codex::feature_overrides();
  out.argv.insert(out.argv.end(), features.begin(), features.end());
  out.argv.push_back("exec");
  if (request.resume_session_id) {
    // The resume form sets the sandbox through `-c` and names no folder; `required_help`
    // accordingly asks `exec resume` for neither `--sandbox` nor `--cd`.
    out.argv.insert(out.argv.end(), {"resume", "--json", "-c", "sandbox_mode=\"workspace-write\""});
    out.session_id = *request.resume_session_id;
  } else {
    out.argv.insert(out.argv.end(),
                    {"--json", "--sandbox", "workspace-write", "--cd", request.working_folder.string()});
  }
  if (request.model) out.argv.insert(out.argv.end(), {"--model", *request.model});
  // The session id is positional: it follows the options and precedes the "-" that makes the tool
  // read its prompt from standard input.
  if (request.resume_session_id) out.argv.push_back(*request.resume_session_id);
  out.argv.push_back("-");
  out.stdin = request.prompt;
  return out;
}

Result<std::vector<std::string>> CodexDriver::configured_args(const std::filesystem::path& executable,
                                                              const std::filesystem::path& working_folder,
                                                              const std::atomic<bool>& cancel) const {
  automations::runner::Captured listing = TRY(codex::list_mcp_servers(executable, working_folder, cancel));
  if (!listing.clean()) return fail("`codex mcp list --json` did not finish cleanly");
  if (!util::is_valid_utf8(listing.out)) return fail("`codex mcp list --json` printed invalid UTF-8");
  return codex::mcp_server_overrides(listing.out);
}

StructuredSignals CodexDriver::parse(std::string_view output) const { return codex::parse(output); }

// Must be kept in step with `invocation` and `list_mcp_servers`: an option added there needs an
// entry here under the same subcommand. The short `-c` used in the arguments is looked up by its
// long name, `--config`.
std::vector<HelpRequirement> CodexDriver::required_help() const {
  return {
      {{"--help"}, {{"--ask-for-approval", "never"}, {"--config", {}}}},
      {{"mcp", "list", "--help"}, {{"--json", {}}}},
      {{"exec", "--help"}, {{"--json", {}}, {"--sandbox", "workspace-write"}, {"--cd", {}}, {"--model", {}}}},
      {{"exec", "resume", "--help"}, {{"--json", {}}, {"--config", {}}, {"--model", {}}}},
  };
}

namespace codex {

std::vector<std::string> feature_overrides() {
  std::vector<std::string> args;
  for (std::string_view feature : kDisabledFeatures) {
    args.emplace_back("-c");
    args.push_back("features." + std::string(feature) + "=false");
  }
  return args;
}

Result<automations::runner::Captured> list_mcp_servers(const std::filesystem::path& executable,
                                                       const std::filesystem::path& working_folder,
                                                       const std::atomic<bool>& cancel) {
  // The listing gets the same feature overrides as a turn, placed before the subcommand. No input
  // is supplied, and NO_COLOR asks for output without colour codes that would break the JSON.
  util::Command command = automations::runner::child_command(executable.string(), working_folder);
  command.args(feature_overrides());
  command.args({"mcp", "list", "--json"});
  command.env("NO_COLOR", "1");
  return automations::runner::run_process_with_input(std::move(command), std::nullopt, kListingLimit, cancel,
                                                     automations::runner::no_progress());
}

// A listing of `[{"name":"docs"},{"name":"old","enabled":false}]` yields `-c` and
// `mcp_servers.docs.enabled=false`. An empty array yields no arguments and is a success.
Result<std::vector<std::string>> mcp_server_overrides(std::string_view listing) {
  auto parsed = util::parse_strict(util::trim_unicode(listing));
  if (!parsed) return fail(std::move(parsed).error().context(std::string(kNoJsonList)));
  if (!parsed->is_array()) {
    return fail(util::json_invalid_type(*parsed, "a sequence").context(std::string(kNoJsonList)));
  }
  std::vector<std::string> args;
  for (const json& server : *parsed) {
    // Tested before the name is read, so a server that is already off cannot fail the listing
    // through a missing or unusable name.
    if (disabled(server)) continue;
    const std::string name = TRY(server_name(server));
    args.emplace_back("-c");
    args.push_back("mcp_servers." + name + ".enabled=false");
  }
  return args;
}

// An object under "error" is tried first, then the event's own "message", and a plain text "error"
// last. So `{"error":"x","message":"y"}` gives "y", since `trimmed_text` finds no member inside a
// string.
std::optional<std::string> error_message(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  auto error = event.find("error");
  if (error != event.end()) {
    if (auto message = detail::trimmed_text(*error, "message")) return message;
  }
  if (auto message = detail::trimmed_text(event, "message")) return message;
  return detail::trimmed_text(event, "error");
}

StructuredSignals parse(std::string_view output) {
  StructuredSignals signals;
  bool failed = false;
  bool completed = false;
  size_t start = 0;
  while (start < output.size()) {
    size_t feed = output.find('\n', start);
    // The last line may lack a newline; `feed` then becomes the size, and `start` moves one past
    // it, which ends the loop.
    if (feed == std::string_view::npos) feed = output.size();
    auto event = detail::json_object(util::trim_unicode(output.substr(start, feed - start)));
    start = feed + 1;
    if (!event) continue;
    const std::string type = member_type(*event, "type");
    if (type == "error" || type == "turn.failed") {
      // A later message replaces an earlier one, but an event without a message leaves the earlier
      // one in place.
      if (auto message = error_message(*event)) signals.error = std::move(message);
      if (type == "turn.failed") failed = true;
    } else if (type == "thread.started") {
      if (auto id = detail::trimmed_text(*event, "thread_id")) signals.session_id = std::move(id);
    } else if (type == "item.completed") {
      auto item = event->find("item");
      if (item != event->end() && item->is_object() && member_type(*item, "type") == "agent_message") {
        if (auto text = detail::trimmed_text(*item, "text")) signals.final_text = std::move(text);
      }
    } else if (type == "turn.completed") {
      completed = true;
    }
    // Read from every event whatever its type, so the last model named in the output wins.
    if (auto model = detail::trimmed_text(*event, "model")) signals.model = std::move(model);
  }
  // A failed turn outweighs a completed one, whichever came first. A plain "error" event followed
  // by `turn.completed` counts as success, with the error text still reported. With none of these
  // events, `succeeded` stays absent.
  if (failed) {
    signals.succeeded = false;
  } else if (completed) {
    signals.succeeded = true;
  } else if (signals.error) {
    signals.succeeded = false;
  }
  return signals;
}

}  // namespace codex
}  // namespace corvandel::provider_driver

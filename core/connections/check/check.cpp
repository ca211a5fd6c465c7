/*
 * Takes a server entry through a fixed series of gates and reports the outcome as a result that
 * can be turned into JSON. Refusals, the confirmation request and probe failures come back as
 * ordinary results with a status, while an invalid name or a changed configuration is returned as
 * an error. The gates that need no lock come first, so asking for confirmation never blocks
 * another check. The lock is then held through the last look at the source and the probe itself.
 */
#include "core/connections/check/check.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/base/util/json_write.h"
#include "core/base/util/time.h"

namespace corvandel::connections::check {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kConnected =
    "MCP initialization and tool discovery succeeded. The check has closed the server connection; no tools were called.";
constexpr const char* kBusy = "Another connection check is running. Try again shortly.";
constexpr const char* kOtherTransport =
    "This check supports MCP stdio servers. Use the provider to check this transport or extension.";
constexpr const char* kDisabled =
    "This server is disabled. Enable it with a reviewed configuration edit before checking it.";
constexpr const char* kConfirm =
    "This server comes from the project's own configuration. Review the command before it runs.";

// Held while a check probes a server: one server at a time per process.
std::mutex& checker() {
  static std::mutex lock;
  return lock;
}

std::string now_text() {
  return util::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                              util::FractionDigits::Millis);
}

// A tool name holding a value the entry passes to the server may leak it.
std::string redacted_tool(const std::string& name, const std::vector<std::string>& redactions) {
  // One match replaces the whole name, not just the matching part. The values must not include an
  // empty string, which find would match in every name.
  for (const auto& value : redactions) {
    if (name.find(value) != std::string::npos) return "[redacted tool name]";
  }
  return automations::runner::scrub(name);
}

}  // namespace

CheckResult CheckResult::make(std::string status, std::string transport, std::string message,
                              std::vector<std::string> tools) {
  CheckResult out;
  // Both the status and the tool list are read here because the lines below move them away. A
  // connected server without tools gets a count of 0, which differs from no count.
  if (status == "connected") out.tool_count = tools.size();
  out.status = std::move(status);
  out.transport = std::move(transport);
  out.tools = std::move(tools);
  out.message = std::move(message);
  out.checked_at = now_text();
  return out;
}

OrderedJson to_json(const CommandReview& review) {
  OrderedJson out = OrderedJson::object();
  out["argv"] = review.argv;
  out["cwd"] = review.cwd;
  out["env"] = review.env;
  out["path"] = review.path;
  return out;
}

OrderedJson to_json(const CheckResult& result) {
  OrderedJson out = OrderedJson::object();
  out["status"] = result.status;
  out["transport"] = result.transport;
  // The key is written for every status, as null when there is no count.
  out["toolCount"] = util::or_null(result.tool_count);
  out["tools"] = result.tools;
  out["message"] = result.message;
  out["checkedAt"] = result.checked_at;
  if (result.confirm) out["confirm"] = to_json(*result.confirm);
  return out;
}

Result<CheckResult> run(const CheckRequest& request, const nlohmann::json& value) {
  if (!valid_name(request.name)) return fail("Invalid server name");
  const Target& target = request.target;
  if (target.kind != "mcp" || target.transport != "stdio") {
    return CheckResult::make("unsupported", target.transport, kOtherTransport);
  }
  // Only an explicit false refuses the check; an unset flag passes.
  if (target.enabled == false) return CheckResult::make("unsupported", "stdio", kDisabled);
  const bool project_scope = target.scope == "project";
  auto prepared = launch(request.project, target.provider, value, project_scope, request.validate);
  if (!prepared) return CheckResult::make("unsupported", "stdio", prepared.error().message());
  // An unset confirmation never equals the command line, so the first request always stops here.
  // The comparison covers every argument in order: agreeing to {"run", "a"} does not cover {"run",
  // "b"}, and the user is asked again with the new command.
  if (project_scope && request.confirmed != prepared->review.argv) {
    CheckResult out = CheckResult::make("confirm", "stdio", kConfirm);
    out.confirm = prepared->review;
    // launch is not given the source file's path, so it is filled in here.
    out.confirm->path = target.path;
    return out;
  }
  // A second check is turned away at once instead of queueing behind a running probe. The lock is
  // released when this function returns.
  std::unique_lock lock(checker(), std::try_to_lock);
  if (!lock.owns_lock()) return CheckResult::make("failed", "stdio", kBusy);
  // Asked only once the lock is held, directly before the launch, since the file may have changed
  // after the entry was read. An unset callback skips the question, and an error from it is
  // returned as is.
  if (request.unchanged && !TRY(request.unchanged())) {
    return fail("Configuration changed before launch. Refresh Connections before checking it");
  }
  auto tools = probe(prepared->command, request.expired);
  if (!tools) return CheckResult::make("failed", "stdio", tools.error().message());
  for (auto& name : *tools) name = redacted_tool(name, prepared->redactions);
  return CheckResult::make("connected", "stdio", kConnected, std::move(*tools));
}

}  // namespace corvandel::connections::check

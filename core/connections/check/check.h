// The live check of one configured MCP stdio server: it starts the server
// exactly as its entry says, speaks MCP until the tools are listed, stops
// the server's whole process group and reports what it found. No tool is
// ever called.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/process.h"

namespace corvandel::connections::check {

// What the user confirms before a project's own server runs.
struct CommandReview {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;  // names only, in byte order
  std::string path;
};

struct CheckResult {
  std::string status;  // "connected", "failed", "unsupported" or "confirm"
  std::string transport;
  std::optional<size_t> tool_count;
  std::vector<std::string> tools;
  std::string message;
  std::string checked_at;
  std::optional<CommandReview> confirm;

  // tool_count only for "connected"; checked_at now; no confirm.
  static CheckResult make(std::string status, std::string transport, std::string message,
                          std::vector<std::string> tools = {});
};

// Keys in the order the window reads them; `confirm` only when present.
nlohmann::ordered_json to_json(const CommandReview& review);
nlohmann::ordered_json to_json(const CheckResult& result);

// The server entry as its configuration source holds it, already read.
struct Target {
  std::string provider;  // agent id: "claude", "codex", "opencode", "goose", …
  std::string scope;     // "project", "user", "local project", …
  std::string kind;      // "mcp", "plugin" or "extension"
  std::string transport;
  std::optional<bool> enabled;
  std::string path;  // the source file as displayed text
};

// The entry's rules for its provider; a failure is the refusal shown.
using Validator = std::function<Result<void>(std::string_view provider, const nlohmann::json& value)>;

// The server ready to start, what the user reviews of it, and the values
// that must not reach the window inside a tool name (longest first).
struct Launch {
  util::Command command{""};
  CommandReview review;
  std::vector<std::string> redactions;
};

// Names a project's server may not set: each changes what program runs or
// what it loads, and the confirmation shows only the command line.
bool changes_what_runs(std::string_view name);

// Holds "${", "{env:", "{file:" or "${env:".
bool interpolation(std::string_view text);

// Fails with the sentence for the user for the first of `names` that
// changes_what_runs; a project's own server may set none of them.
[[nodiscard]] Result<void> refuse_unseen_variables(const std::vector<std::string>& names);

// Refusals carry the sentence for the user. `project_scope` refuses the
// variables of changes_what_runs.
[[nodiscard]] Result<Launch> launch(const std::filesystem::path& project, std::string_view provider,
                                    const nlohmann::json& value, bool project_scope,
                                    const Validator& validate);

inline constexpr std::chrono::milliseconds kDeadline{20'000};

// Asked once per pass with the time since the exchange began: true ends
// the check as timed out.
using Expired = std::function<bool(std::chrono::steady_clock::duration elapsed)>;
Expired after(std::chrono::milliseconds limit);

// Starts the server and lists its tools, in the order received. The server
// is stopped, its group emptied, before this returns.
[[nodiscard]] Result<std::vector<std::string>> probe(const util::Command& command,
                                                     const Expired& expired = after(kDeadline));

struct CheckRequest {
  std::filesystem::path project;
  std::string name;
  Target target;
  std::optional<std::vector<std::string>> confirmed;
  Validator validate;
  // Reads the source again under the check lock; its error is returned, and
  // false means the file changed since the entry was read.
  std::function<Result<bool>()> unchanged;
  Expired expired = after(kDeadline);
};

// 1 to 256 bytes, no control character.
bool valid_name(std::string_view name);

// Everything after the entry was read: the refusals, confirmation of a
// project's command, the one-at-a-time lock, the probe and the redaction
// of tool names.
[[nodiscard]] Result<CheckResult> run(const CheckRequest& request, const nlohmann::json& value);

// Checks the entry `name` of the configuration source `source_id` as the
// file holds it now. `revision` is the one the window last saw: a file
// changed since then is refused, not checked. `confirmed` is the command
// line the user agreed to run for a project's own server.
[[nodiscard]] Result<CheckResult> check(const std::filesystem::path& project, const std::filesystem::path& home,
                                        std::string_view source_id, std::string_view revision,
                                        const std::string& name,
                                        const std::optional<std::vector<std::string>>& confirmed);

}  // namespace corvandel::connections::check

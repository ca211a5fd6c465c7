// Internal to the `do` worker and its tests: the grammar and the worker
// with its pipeline and streams passed in.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <variant>

#include "core/dot/pipeline/task_request.h"
#include "core/dot/report/report.h"
#include "core/dot_cli/dot_cli/dot_cli.h"

namespace corvandel::dot_cli {

struct HelpRequested {};

// The parser's own message with the usage, for standard error.
struct UsageError {
  std::string message;
};

using Parsed = std::variant<DoArgs, HelpRequested, UsageError>;

// The arguments after "do".
Parsed parse_do(const std::vector<std::string>& args);

// The text --help prints.
std::string help_text();

using Pipeline = std::function<Result<dot::report::Report>(const dot::TaskRequest&)>;
// Reads the configuration that applies in the folder (dot::routing_settings).
using SettingsCheck = std::function<Result<void>(const std::filesystem::path& cwd)>;

// `task_id` is CORVANDEL_DOT_TASK_ID as read; empty counts as unset.
dot::TaskRequest task_request(const DoArgs& args, const std::filesystem::path& cwd,
                              const std::optional<std::string>& task_id);

struct Io {
  std::ostream& out;
  std::ostream& err;
};

// A configuration that does not read stops the task before anything is
// said to be under way.
Result<void> cmd_do(const DoArgs& args, const std::filesystem::path& cwd, const SettingsCheck& check_settings,
                    const Pipeline& pipeline, Io io);

// The whole worker after the claim: parse, find the folder, run, print
// the error chain.
Result<void> run_worker(const std::vector<std::string>& args_after_do,
                        const std::function<Result<std::filesystem::path>()>& current_folder,
                        const SettingsCheck& check_settings, const Pipeline& pipeline, Io io);

}  // namespace corvandel::dot_cli

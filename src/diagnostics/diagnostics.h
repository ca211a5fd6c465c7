// The troubleshooting report: the project's diagnostics report followed by
// the last lines of the app log, for a support request.
//
//   diagnostics::register_troubleshooting_report(table, [](const fs::path& project) {
//     return <the providers' diagnostics report of `project`, as Markdown>;
//   });
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/applog/applog.h"
#include "src/shell/commands.h"

namespace corvandel::diagnostics {

inline constexpr std::size_t kLogTailLines = applog::kReportTailLines;

// The diagnostics report of a project folder (absolute), rendered as
// Markdown. Never fails.
using MarkdownReport = std::function<std::string(const std::filesystem::path& project)>;

// The report followed by the log-tail section; `tail` is none when the log
// could not be read.
std::string with_log_tail(std::string report, const std::optional<std::string>& tail);

// The whole report for a folder: blocking (the diagnostics look at the
// machine, the tail reads the log).
std::string troubleshooting_report(const std::filesystem::path& folder, const MarkdownReport& report,
                                   const applog::AppLog& log);

// troubleshooting_report {cwd?}: the report text; never a failure of its own.
void register_troubleshooting_report(shell::CommandTable& table, MarkdownReport report,
                                     const applog::AppLog& log = applog::process_log());

}  // namespace corvandel::diagnostics

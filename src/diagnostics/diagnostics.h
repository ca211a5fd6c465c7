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
#include <string>

#include "src/applog/applog.h"
#include "src/shell/commands.h"

namespace corvandel::diagnostics {

inline constexpr std::size_t kLogTailLines = applog::kReportTailLines;

// The diagnostics report of a project folder (absolute), rendered as
// Markdown. Never fails.
using MarkdownReport = std::function<std::string(const std::filesystem::path& project)>;

// troubleshooting_report {cwd?}: the report text; never a failure of its own.
void register_troubleshooting_report(shell::CommandTable& table, MarkdownReport report,
                                     const applog::AppLog& log = applog::process_log());

}  // namespace corvandel::diagnostics

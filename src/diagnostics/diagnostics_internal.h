// Internal to the diagnostics module (and its tests): the report text the
// command answers with.
#pragma once

#include "src/diagnostics/diagnostics.h"

namespace corvandel::diagnostics {

// The report followed by the log-tail section; `tail` is none when the log
// could not be read.
std::string with_log_tail(std::string report, const std::optional<std::string>& tail);

// The whole report for a folder: blocking (the diagnostics look at the
// machine, the tail reads the log).
std::string troubleshooting_report(const std::filesystem::path& folder, const MarkdownReport& report,
                                   const applog::AppLog& log);

}  // namespace corvandel::diagnostics

/*
 * Builds the troubleshooting text in two parts: the report made by the callback given at
 * registration, then a section with the end of the app log. The command settles the folder first
 * and leaves the slow work to the blocking pool.
 */
#include "src/diagnostics/diagnostics.h"

#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "src/diagnostics/diagnostics_internal.h"
#include "src/services/services.h"
#include "src/shell/command_args.h"

namespace corvandel::diagnostics {
namespace {

// A missing tail and a blank one get different sentences, so a reader can tell an unopened log
// from an unused one. Other text is fenced so that Markdown leaves it as it is.
std::string tail_block(const std::optional<std::string>& tail) {
  if (!tail) return "No log file: the app could not open its log folder.\n";
  if (util::trim_unicode(*tail).empty()) return "The log file is empty.\n";
  return "```\n" + *tail + "\n```\n";
}

}  // namespace

std::string with_log_tail(std::string report, const std::optional<std::string>& tail) {
  report += "\n## Log tail (last " + std::to_string(kLogTailLines) + " lines of " + applog::kFileName + ")\n\n";
  report += tail_block(tail);
  return report;
}

std::string troubleshooting_report(const std::filesystem::path& folder, const MarkdownReport& report,
                                   const applog::AppLog& log) {
  std::string markdown = report(util::canonical_path(folder));
  // The tail is read after the report is made, so it can include lines logged while making it.
  return with_log_tail(std::move(markdown), log.redacted_tail(kLogTailLines));
}

// The log is captured by reference and must outlive the table's command; the report callback is
// moved in.
void register_troubleshooting_report(shell::CommandTable& table, MarkdownReport report, const applog::AppLog& log) {
  shell::add_async(table, "troubleshooting_report",
                   shell::params(shell::app(), shell::optional_path_arg("cwd")),
                   [report = std::move(report), &log](shell::App& app, const std::optional<std::string>& cwd) {
                     std::filesystem::path folder = services::folder_or_current(cwd);
                     return app.runtime().run_blocking([&] { return troubleshooting_report(folder, report, log); });
                   });
}

}  // namespace corvandel::diagnostics

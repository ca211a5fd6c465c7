/*
 * Builds the command line that runs another dot on one project, and words the error when that run
 * brings no report. project_worker_command only prepares the command; the caller runs it and may
 * then pass its standard-error text and exit code to worker_failure, which prefers the worker's
 * own last message.
 */
#include <string>

#include "core/base/util/text.h"
#include "core/dot/global/global.h"

namespace corvandel::dot::global {

namespace {

constexpr std::string_view kWorkerPrefix = "corvandel: ";

// The text after the prefix on the last standard-error line that has some.
std::optional<std::string> last_worker_message(std::string_view stderr_text) {
  std::optional<std::string> found;
  // A later match replaces an earlier one: "corvandel: a\ncorvandel: b" gives "b". The last line
  // needs no line break.
  while (!stderr_text.empty()) {
    const size_t end = stderr_text.find('\n');
    const std::string_view line = util::trim_unicode(stderr_text.substr(0, end));
    stderr_text = end == std::string_view::npos ? std::string_view{} : stderr_text.substr(end + 1);
    if (line.substr(0, kWorkerPrefix.size()) != kWorkerPrefix) continue;
    const std::string_view rest = util::trim_unicode(line.substr(kWorkerPrefix.size()));
    if (!rest.empty()) found = std::string(rest);
  }
  return found;
}

}  // namespace

util::Command project_worker_command(const std::filesystem::path& executable, const std::filesystem::path& project,
                                     const std::string& task, const std::optional<std::string>& brain,
                                     const std::optional<std::string>& agent,
                                     const std::optional<std::string>& task_id) {
  util::Command command(executable.string());
  command.args({"do", "--json", "--project", project.string()});
  if (brain) command.args({"--brain", *brain});
  if (agent) command.args({"--agent", *agent});
  // The "--" ends the options, so a task that begins with a dash is still read as text.
  command.args({"--", task});
  command.env("CORVANDEL_DOT_MODE", "project");
  if (task_id) command.env("CORVANDEL_DOT_TASK_ID", *task_id);
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  return command;
}

std::string worker_failure(std::string_view stderr_text, int exit_code) {
  // Tested first, so standard error is not quoted for a run that exited with zero.
  if (exit_code == 0) return "the project dot returned no report";
  if (auto message = last_worker_message(stderr_text)) return *message;
  return "the project dot failed (exit " + std::to_string(exit_code) + ")";
}

}  // namespace corvandel::dot::global

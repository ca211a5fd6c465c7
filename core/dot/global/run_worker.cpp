#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/base/util/text.h"
#include "core/base/workspace_process/workspace_process.h"
#include "core/dot/global/global.h"
#include "core/dot/plan/plan.h"
#include "core/dot/report/report.h"

namespace corvandel::dot::global {

namespace {

// The worker runs as long as its task does; these only keep the capture
// sane, far beyond any real run.
constexpr auto kNoTimeLimit = std::chrono::hours(24 * 365);
constexpr size_t kOutputCap = size_t{256} << 20;

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::os(error.value()));
  return self;
}

}  // namespace

Result<report::Report> report_from_worker(std::string_view out, std::string_view err, int exit_code) {
  if (std::optional<std::string_view> object = plan::extract_object(out)) {
    // The strict reader, as for every stored report: a key given twice is
    // refused rather than read as its last value.
    return with_context(report::parse_report(*object), "the project dot returned an unreadable report");
  }
  return fail(worker_failure(err, exit_code));
}

Result<report::Report> run_project_subprocess(const std::filesystem::path& project, const std::string& task,
                                              const std::optional<std::string>& brain,
                                              const std::optional<std::string>& agent,
                                              const std::optional<std::string>& task_id) {
  const std::filesystem::path executable =
      TRY_CONTEXT(running_executable(), "could not locate the corvandel binary");
  util::Command command = project_worker_command(executable, project, task, brain, agent, task_id);
  // Its task has no time limit: it must not outlive the process that waits
  // for its report.
  command.end_with_parent();
  const workspace_process::ProcessOutput output =
      TRY_CONTEXT(workspace_process::run(std::move(command), kNoTimeLimit, kOutputCap), "could not start the project dot");
  const std::string out = util::lossy_utf8(output.out);
  const std::string err = util::lossy_utf8(output.err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  return report_from_worker(out, err, output.code);
}

}  // namespace corvandel::dot::global

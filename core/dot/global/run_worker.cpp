#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/base/util/text.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/process.h"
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

Result<report::Report> run_worker(util::Command command) {
  command.process_group(0);
  // Its task has no time limit: it must not outlive the process that waits
  // for its report.
  command.end_with_parent();
  util::Child child = TRY_CONTEXT(util::spawn(command), "could not start the project dot");
  // A process the worker started may keep its output open after the worker
  // exits; what the worker printed counts all the same.
  const process_group::bounded::Collected collected = TRY_CONTEXT(
      process_group::bounded::collect(std::move(child), kNoTimeLimit, kOutputCap), "could not start the project dot");
  const int code = collected.end == process_group::bounded::End::TimedOut ? -1 : util::exit_code(collected.status);
  const std::string out = util::lossy_utf8(collected.out);
  const std::string err = util::lossy_utf8(collected.err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  return report_from_worker(out, err, code);
}

Result<report::Report> run_project_subprocess(const std::filesystem::path& project, const std::string& task,
                                              const std::optional<std::string>& brain,
                                              const std::optional<std::string>& agent,
                                              const std::optional<std::string>& task_id) {
  const std::filesystem::path executable =
      TRY_CONTEXT(running_executable(), "could not locate the corvandel binary");
  return run_worker(project_worker_command(executable, project, task, brain, agent, task_id));
}

}  // namespace corvandel::dot::global

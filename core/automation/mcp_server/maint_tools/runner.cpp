/*
 * Launches the run of a maintenance job and keeps a job whose run dies early from staying queued.
 * start() refuses a provider order the program does not take, then launch() opens the log, spawns
 * the child and hands it to a reaper thread. reap() waits for the exit and, on a failure, gives
 * the end of the log to mark_failed(). Runs that never started reach mark_failed() too, through
 * not_started() and fail_unstarted(). The threads share the group behind reapers(); the job store
 * is opened afresh for each marking.
 */
#include "core/automation/mcp_server/maint_tools/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/authz/filter.h"
#include "core/automation/mcp_server/maint_tools/runner_internal.h"
#include "core/base/child_env/child_env.h"
#include "core/base/process_group/process_group.h"
#include "core/base/redact/redact.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/process.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools::runner {

namespace {

namespace fs = std::filesystem;
using jobs::model::FailureCategory;
using jobs::model::JobFailure;
using jobs::state::JobState;

constexpr std::string_view kRunsFolder = "maintenance-runs";
constexpr std::string_view kNoProviderOrder =
    "this engine build has no `maint run --provider-order`; the run was not started";
constexpr std::string_view kStarted = "corvandel maint run started for this job";
constexpr std::string_view kNoOutput = "no output";
constexpr std::size_t kReasonChars = 240;
// Two minutes, in milliseconds. The lease covers just the single step to Failed in mark_failed().
constexpr std::int64_t kReaperLeaseMs = 120'000;

// What a reaper thread owns: the run's child and where its job lives.
struct Reaped {
  fs::path home;
  std::string tenant;
  std::string job_id;
  fs::path log;
  // Taken right after the spawn; mark_failed() compares it with the job's last update to tell
  // whether the job changed since.
  std::int64_t started_at_ms = 0;
  util::Child child;
};

// Never destroyed: a reaper may still wait for its run while the process
// ends. Threads that have ended are joined as new ones start.
util::ThreadGroup& reapers() {
  static auto* group = new util::ThreadGroup;
  return *group;
}

nlohmann::json answer(bool started, std::string_view detail) { return {{"started", started}, {"detail", detail}}; }

// Records the failure on the job before answering, so the agent and the stored job give the same
// reason.
nlohmann::json not_started(const EngineConfig& config, const RunRequest& request, const std::string& detail) {
  fail_unstarted(config, request, detail);
  return answer(false, detail);
}

// Created 0600, so no other user ever sees a byte of it; appended to, so
// the runs of a retried job follow each other.
Result<util::UniqueFd> open_log(const fs::path& log) {
  // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link, so the output
  // cannot land in another file.
  util::UniqueFd fd = TRY(util::open_fd(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
  // The mode given to open counts only when the file is created; this also narrows a log that was
  // already there.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  return fd;
}

// {"codex", "claude"} becomes "codex,claude"; an empty list becomes an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

util::Command run_command(const fs::path& program, const fs::path& home, const RunRequest& request, int log) {
  util::Command command(program.string());
  command.args({"maint", "run", "--repo", request.repository, "--label", request.label, "--issue",
                std::to_string(request.issue), "--job-id", request.job_id, "--json"});
  // Tests presence, not content: an empty list still passes the option, with an empty value.
  if (request.provider_order) command.args({"--provider-order", joined(*request.provider_order)});
  child_env::scrub(command, child_env::ScrubLevel::OwnTokens);
  command.env("CORVANDEL_HOME", home.string()).env("CORVANDEL_MCP_JOB", request.job_id);
  // Both output streams share the log, so last_log_line() can quote an error message as well as
  // normal output. With a null stdin the run reads end of file instead of waiting for input.
  command.stdin_mode(util::Stdio::Null).stdout_fd(log).stderr_fd(log);
  // The run outlives this call and must not get the caller's signals.
  process_group::bounded::detach_session(command);
  return command;
}

// Exit code 3 gives "3"; a killed run gives "a signal" without its number.
std::string exit_description(int status) {
  if (WIFSIGNALED(status)) return "a signal";
  return std::to_string(WEXITSTATUS(status));
}

void reap(Reaped& run) {
  auto status = run.child.wait();
  // An exit code of 0 leaves the job as the run left it, and so does a failed wait, where no exit
  // status is known.
  if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return;
  // The cut to 240 characters comes last, so that redaction and path replacement see the whole
  // line and not a secret or path cut in half.
  const std::string reason =
      util::first_chars(authz::filter::replace_paths(redact::redact(last_log_line(run.log))), kReasonChars);
  // Passes only_if_untouched as true: once the run has changed the job, what it recorded stands.
  mark_failed(run.home, run.tenant, run.job_id, true, run.started_at_ms,
              "the runner exited with " + exit_description(*status) + " before it started the job: " + reason);
}

// Each step returns its error before the next begins, so a bad folder, log or program path means
// no child is spawned.
Result<void> launch(const EngineConfig& config, const RunRequest& request) {
  const fs::path home = config.resolved_home();
  const fs::path folder = home / kRunsFolder;
  TRY(util::make_private_folder(folder));
  const fs::path log = folder / (request.job_id + ".log");
  // This descriptor belongs to the call; the child writes through its own copies as stdout and
  // stderr.
  util::UniqueFd log_fd = TRY(open_log(log));
  auto program = config.resolved_corvandel();
  if (!program) return fail(program.error().message);
  util::Child child = TRY(util::spawn(run_command(*program, home, request, log_fd.get())));
  Reaped run{home, request.tenant, request.job_id, log, jobs::now_ms(), std::move(child)};
  // The closure takes over the child and is mutable because waiting changes it.
  return reapers().start("maint-run-reaper", [run = std::move(run)]() mutable { reap(run); });
}

bool blank(std::string_view line) { return util::trim_unicode(line).empty(); }

}  // namespace

// Every failure on the way gives "no output" instead of an error, so the reaper has some text for
// its message.
std::string last_log_line(const fs::path& log) {
  auto fd = util::open_fd(log.c_str(), util::kReadFlags | O_NOFOLLOW);
  if (!fd) return std::string(kNoOutput);
  auto info = util::regular_status(fd->get());
  if (!info) return std::string(kNoOutput);
  const auto size = static_cast<std::uintmax_t>(info->st_size);
  // A log of 10,000 bytes is read from offset 5,904; one of 4,096 bytes or fewer is read from its
  // start.
  const off_t from = size > kTailBytes ? static_cast<off_t>(size - kTailBytes) : 0;
  if (::lseek(fd->get(), from, SEEK_SET) < 0) return std::string(kNoOutput);
  auto bytes = util::read_up_to(fd->get(), kTailBytes);
  if (!bytes) return std::string(kNoOutput);
  std::string_view tail = *bytes;
  // The cut may fall inside a character: its leftover bytes are no part of
  // the last lines.
  auto continues = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; };
  // A UTF-8 character has at most three continuation bytes, so three skips are enough. If the cut
  // falls after the first byte of E2 82 AC, the bytes 82 and AC are dropped. A log read from its
  // start has no cut to repair.
  for (int skipped = 0; from > 0 && skipped < 3 && !tail.empty() && continues(tail.front()); ++skipped) {
    tail.remove_prefix(1);
  }
  const std::string text = util::lossy_utf8(tail);
  std::string_view rest = text;
  // From the end: the first piece has no line feed after it, so a "\r" it
  // ends with is its own.
  for (bool ended_by_feed = false; !rest.empty(); ended_by_feed = true) {
    // With "ok\r\n\n" the first two pieces are empty and skipped; the third, "ok\r", was ended by
    // a line feed, loses its "\r" and is returned as "ok".
    const std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (ended_by_feed && line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) return std::string(line);
  }
  return std::string(kNoOutput);
}

nlohmann::json start(const EngineConfig& config, const RunRequest& request) {
  // The help is probed only when an order was asked for. A probe that timed out also counts as no
  // support, so the job fails here rather than running with its order ignored.
  if (request.provider_order && !pins_providers(config)) {
    return not_started(config, request, std::string(kNoProviderOrder));
  }
  auto launched = launch(config, request);
  if (!launched) {
    // The reason is shown to agents and stored on the job: no host path.
    return not_started(config, request,
                       "the runner could not start: " + authz::filter::replace_paths(launched.error().full_message()));
  }
  // Says that the process was spawned and is being watched, not that the job has begun.
  return answer(true, kStarted);
}

void mark_failed(const fs::path& home, const std::string& tenant, const std::string& job_id, bool only_if_untouched,
                 std::int64_t started_at_ms, const std::string& message) {
  EngineConfig config;
  config.home = home;
  auto store = existing_store(config);
  if (!store || !*store) return;
  jobs::store::JobStore& job_store = *store->value();
  auto job = job_store.get(tenant, job_id);
  if (!job || !*job) return;
  const jobs::model::Job& current = **job;
  // A job that has left Queued or has a lease owner belongs to someone else and is left alone,
  // whatever only_if_untouched says.
  if (current.state != JobState::Queued || current.lease_owner) return;
  // With a start at 5,000, a job updated at 5,200 is left alone, while one last updated at 5,000
  // or earlier goes on to be failed.
  if (only_if_untouched && current.updated_at_ms > started_at_ms) return;
  const std::string owner = "mcp-reaper-" + std::to_string(::getpid());
  // The job may have been claimed since it was read. Taking the lease first settles that: if it is
  // refused, nothing is written.
  auto lease = job_store.acquire_lease(tenant, job_id, owner, kReaperLeaseMs, jobs::now_ms());
  if (!lease) return;
  jobs::store::JobChange change;
  change.failure = JobFailure::make(FailureCategory::Internal, message);
  change.detail = message;
  // When the step to Failed is refused, the lease is given back at once, so the job is not held
  // for the rest of the two minutes.
  if (!job_store.advance(*lease, JobState::Failed, change, jobs::now_ms())) (void)job_store.release_lease(*lease);
}

void fail_unstarted(const EngineConfig& config, const RunRequest& request, const std::string& message) {
  // No run existed that could have touched the job, so the time check is off and the 0 is not
  // looked at.
  mark_failed(config.resolved_home(), request.tenant, request.job_id, false, 0, message);
}

void wait_for_reapers() { reapers().join_all(); }

}  // namespace corvandel::mcp_server::maint_tools::runner

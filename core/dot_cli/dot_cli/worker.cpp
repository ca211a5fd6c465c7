/*
 * Carries a `do` command from its claim to its final result. dispatch_worker claims the command,
 * sets a termination watch and calls run_worker, which parses, finds the folder and passes on to
 * cmd_do to check settings, run the pipeline and print the report. Failures travel back as Results
 * and are printed in run_worker. Progress and errors go to one stream and the report to the other,
 * so JSON output can be read by itself.
 */
#include <chrono>
#include <iostream>
#include <stop_token>
#include <system_error>

#include "core/agents/runner/runner.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/termination.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/dot/task_log/task_log.h"
#include "core/dot/report/words.h"
#include "core/dot_cli/dot_cli/dot_cli_internal.h"

namespace corvandel::dot_cli {

namespace {

// As the window gives its children at exit.
constexpr std::chrono::milliseconds kStopGrace{1500};

std::string joined_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Buffered writes may fail only when flushed, and a stream keeps its failed state, so this one
// check also covers the writes made before it.
Result<void> flushed(std::ostream& stream) {
  stream.flush();
  if (!stream) return fail(Error::io(IoKind::Other, "could not write the output"));
  return {};
}

Result<std::filesystem::path> process_folder() {
  // With an error code, a working folder that has been removed comes back as a failure instead of
  // an exception.
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) return fail(Error::os(error.value()));
  return util::canonical_path(folder);
}

// The task's line, whatever the cut-short pipeline left in it, tells that
// it was interrupted.
void record_interrupted(const dot::TaskRequest& request) {
  if (!request.id) return;
  // The lambda gives TRY a Result to return from, since the outer function returns nothing.
  auto recorded = [&]() -> Result<void> {
    dot::task_log::TaskLog log = TRY(dot::task_log::TaskLog::open_default());
    std::optional<dot::task_log::TaskLine> line = TRY(log.get(*request.id));
    // With no line stored under this id there is nothing to amend, and that is not a failure.
    if (!line) return {};
    line->result = std::string(kInterrupted);
    line->ts = dot::task_log::now();
    return log.record(*line);
  }();
  // Only reported, so that trouble with the log does not replace the interrupted result the caller
  // is about to return.
  if (!recorded) std::cerr << "corvandel: could not record the interrupted task: " << recorded.error().full_message() << '\n';
}

// The pipeline held by the parent's lease on standard input: its end stops
// every process the task started and keeps it from starting more.
Result<dot::report::Report> run_leased(const dot::TaskRequest& request) {
  // Copies of a stop_source share one state, so a stop requested by the copy in the callback below
  // is visible here.
  std::stop_source stop;
  const automations::runner::CancellationLease lease =
      TRY(automations::runner::cancellation_lease(0, [stop]() mutable { stop.request_stop(); }));
  // The inner lambda ends the StopScope as soon as the pipeline returns, before the interruption
  // is recorded.
  Result<dot::report::Report> outcome = [&] {
    process_group::StopScope scope(stop.get_token());
    return dot::run_task(request);
  }();
  // A finished pipeline keeps its report even if the stop arrived late, and a failure without a
  // stop keeps its own error. Only a failure with a stop requested becomes an interruption.
  if (outcome || !stop.stop_requested()) return outcome;
  record_interrupted(request);
  return fail(std::string(kInterrupted));
}

// An unset variable compares unequal to the text, so it means no lease.
bool leased() { return util::env_var(std::string(kLeaseVariable)) == std::string(kLeaseOnStdin); }

Result<void> check_do_settings(const std::filesystem::path& cwd) {
  TRY(dot::routing_settings(cwd));
  return {};
}

}  // namespace

dot::TaskRequest task_request(const DoArgs& args, const std::filesystem::path& cwd,
                              const std::optional<std::string>& task_id) {
  dot::TaskRequest request;
  request.task = joined_words(args.task);
  request.cwd = cwd;
  request.project = args.project;
  if (task_id && !task_id->empty()) request.id = task_id;
  request.dry_run = args.dry_run;
  request.agent = args.agent;
  request.brain = args.brain;
  return request;
}

Result<void> cmd_do(const DoArgs& args, const std::filesystem::path& cwd, const SettingsCheck& check_settings,
                    const Pipeline& pipeline, Io io) {
  const dot::TaskRequest request = task_request(args, cwd, util::env_var("CORVANDEL_DOT_TASK_ID"));
  // A given project decides which folder's settings are checked; the current folder is used only
  // without one.
  TRY(check_settings(request.project.value_or(cwd)));
  if (!args.json) {
    io.err << "Got it. Thinking...\n";
    // Flushed now so that the line shows while the pipeline works.
    io.err.flush();
  }
  dot::report::Report report = TRY(pipeline(request));
  if (args.json) {
    io.out << dot::report::to_compact_json(report) << '\n';
  } else {
    io.out << dot::report::words::render(report);
    if (report.receipt) io.out << "Receipt: " << *report.receipt << " (corvandel ledger list)\n";
  }
  // Comes before the status test, so a report that could not be written is told as that failure,
  // even for a failed task.
  TRY(flushed(io.out));
  // The failed report has been printed in full by now; this only makes the command's result a
  // failure.
  if (report.status == dot::report::Status::Failed) return fail("task did not finish");
  return {};
}

Result<void> run_worker(const std::vector<std::string>& args_after_do,
                        const std::function<Result<std::filesystem::path>()>& current_folder,
                        const SettingsCheck& check_settings, const Pipeline& pipeline, Io io) {
  Parsed parsed = parse_do(args_after_do);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    io.out << help_text();
    return flushed(io.out);
  }
  // The usage text is printed as it is, without the "corvandel: " prefix, and the short failure
  // returned after it is not printed here.
  if (const UsageError* usage = std::get_if<UsageError>(&parsed)) {
    io.err << usage->message;
    TRY(flushed(io.err));
    return fail("the do command line did not parse");
  }
  Result<std::filesystem::path> cwd = current_folder();
  Result<void> result =
      cwd ? cmd_do(std::get<DoArgs>(parsed), *cwd, check_settings, pipeline, io) : fail(cwd.error());
  if (!result) {
    io.err << "corvandel: " << result.error().full_message() << '\n';
    io.err.flush();
  }
  return result;
}

// The same run with the real check, pipeline and streams, but without a lease, a termination watch
// or error printing: the caller must handle the returned error.
Result<void> cmd_do(const DoArgs& args, const std::filesystem::path& cwd) {
  return cmd_do(args, cwd, check_do_settings, dot::run_task, Io{std::cout, std::cerr});
}

namespace worker {

std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args) {
  // No value means the command is not for this worker, while a Result means it was claimed and has
  // run.
  if (args.empty() || args.front() != "do") return std::nullopt;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Stopped (its window quits, Ctrl-C), the task takes its agents and tests
  // with it: they lead process groups of their own, which no signal to this
  // process reaches. Without the watch the worker runs on as before.
  auto stopped = util::TerminationWatch::start([] { process_group::engine_shutdown::stop_all(kStopGrace); });
  return run_worker(rest, process_folder, check_do_settings,
                    leased() ? Pipeline(run_leased) : Pipeline(dot::run_task), Io{std::cout, std::cerr});
}

}  // namespace worker

}  // namespace corvandel::dot_cli

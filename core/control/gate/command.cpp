// The gate command: one shell line run in the worktree, its output kept to
// its end.
#include <sys/wait.h>

#include "core/base/child_env/child_env.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/text.h"
#include "core/base/workspace_process/workspace_process.h"
#include "core/control/gate/run.h"

namespace corvandel::gate::run {

namespace {

constexpr std::size_t kStreamCap = 64 * 1024;

// Each stream is decoded and trimmed before the join, so one holding only whitespace adds no blank
// line. Stderr goes last and clip keeps the end, so a long stderr pushes stdout out of the 2000
// bytes.
std::string combined_output(const std::string& out, const std::string& err) {
  const std::string stdout_text(util::trim_unicode(util::lossy_utf8(out)));
  const std::string stderr_text(util::trim_unicode(util::lossy_utf8(err)));
  if (stdout_text.empty()) return clip(stderr_text, kTailBytes);
  if (stderr_text.empty()) return clip(stdout_text, kTailBytes);
  return clip(stdout_text + "\n" + stderr_text, kTailBytes);
}

}  // namespace

Result<GateOutcome> LocalCommand::run(const fs::path& workdir, const std::string& command,
                                      std::chrono::nanoseconds limit) {
  // Started before the spawn, so the duration covers starting the shell as well as collecting its
  // output.
  const auto start = std::chrono::steady_clock::now();
  util::Command shell("/bin/sh");
  shell.arg("-c").arg(command).current_dir(workdir);
  shell.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  child_env::restrict(shell, {"SSH_AUTH_SOCK"});
  workspace_process::pin_pwd(shell, workdir);
  shell.process_group(0);
  util::Child child = TRY_CONTEXT(util::spawn(shell), "could not start the quality gate");
  auto collected = TRY(process_group::bounded::collect(std::move(child), limit, kStreamCap));
  GateOutcome outcome;
  outcome.output = combined_output(collected.out, collected.err);
  outcome.timed_out = collected.end == process_group::bounded::End::TimedOut;
  outcome.held_open = collected.end == process_group::bounded::End::OutputKeptOpen;
  // The code stays empty after a timeout, output kept open or a shell killed by a signal, so a
  // caller comparing it with 0 cannot take those for a pass. A command that ends with "exit 3"
  // gives 3.
  if (collected.end == process_group::bounded::End::Completed && WIFEXITED(collected.status)) {
    outcome.exit_code = WEXITSTATUS(collected.status);
  }
  outcome.duration = std::chrono::steady_clock::now() - start;
  return outcome;
}

}  // namespace corvandel::gate::run

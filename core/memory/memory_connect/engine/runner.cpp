/*
 * Runs one plan command through the bounded process runner and returns its output as text with the
 * secrets scrubbed. run first refuses a forbidden npm call, then builds the command, waits for it
 * under the time and output limits, and turns a forced stop into an error naming the program. A
 * command that ended by itself comes back with its code, even a non-zero one.
 */
#include "core/memory/memory_connect/engine/runner.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/agents/chat/chat.h"
#include "core/agents/runner/runner.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/memory/memory_connect/guards/global_npm.h"

namespace corvandel::memory_connect::engine {

namespace bounded = automations::runner;

static_assert(kOutputCap == bounded::kStreamCap, "the cap stated to users is the bounded runner's");

std::vector<std::string> CommandSpec::argv() const {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::vector<secrets::Secret> CommandSpec::secret_values() const {
  std::vector<secrets::Secret> values;
  values.reserve(secrets.size());
  for (const auto& [name, secret] : secrets) values.push_back(secret);
  return values;
}

std::string timed_out_message(std::string_view program) {
  return fmt::format("{} did not finish within 10 minutes and was stopped", program);
}

std::string output_cap_message(std::string_view program) {
  // The cap is kept in bytes: 2 * 1024 * 1024 divided by 1024 * 1024 gives the 2 in the message.
  return fmt::format("{} printed more than {} MiB of output and was stopped", program, kOutputCap / (1024 * 1024));
}

namespace {

util::Command command_of(const CommandSpec& request) {
  util::Command command(request.program);
  command.args(request.args);
  for (const auto& [name, value] : request.env) command.env(name, value);
  // Must follow the env loop, because the later value set for a name is the one that counts.
  for (const auto& [name, secret] : request.secrets) command.env(name, secret.value());
  return command;
}

std::string text_of(std::string_view bytes, std::span<const secrets::Secret> secrets) {
  return secrets::scrub(util::lossy_utf8(bytes), secrets);
}

}  // namespace

Result<RunOutput> ProcessRunner::run(const CommandSpec& request) {
  // Looks at the program and arguments together, before anything is started.
  if (guards::forbidden_global_npm(request.argv())) return fail(std::string(kGlobalNpmRefused));
  // The call needs a cancel flag; this one stays false, so a cancel does not end the command.
  const std::atomic<bool> never_cancelled{false};
  bounded::Captured captured =
      TRY_CONTEXT(bounded::run_process_with_input(command_of(request), std::nullopt, limit_, never_cancelled,
                                                  bounded::no_progress()),
                  "could not run " + request.program);
  if (captured.stop_reason == bounded::StopReason::TimedOut) return fail(timed_out_message(request.program));
  // A timeout is handled above and no cancel can occur, so any reason left is reported as the
  // output cap.
  if (captured.stop_reason) return fail(output_cap_message(request.program));
  const std::vector<secrets::Secret> secrets = request.secret_values();
  return RunOutput{text_of(captured.out, secrets), text_of(captured.err, secrets), captured.exit_code.value_or(1)};
}

bool ProcessRunner::which(std::string_view program) { return chat::on_path(program).has_value(); }

}  // namespace corvandel::memory_connect::engine

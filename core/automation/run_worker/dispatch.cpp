// The worker command lines. Each marker claims the process whatever
// follows it; the checks run in argument order and the first failure is
// the result.
#include "core/automation/github_trigger/poll.h"
#include "core/automation/run_worker/run_worker.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/conversations/worker/worker.h"

namespace corvandel::automations::runner {

namespace {

// A UUID argument, passed on as the text given.
Result<void> check_uuid(const std::string& text, std::string_view not_text) {
  if (!util::is_valid_utf8(text)) return fail(std::string(not_text));
  TRY(util::Uuid::parse(text));
  return {};
}

Result<std::int64_t> read_number(const std::string& text, std::string_view not_text) {
  if (!util::is_valid_utf8(text)) return fail(std::string(not_text));
  return util::parse_signed_decimal(text);
}

Result<void> github_poll(const std::vector<std::string>& args) {
  if (args.size() != 5) return fail("Invalid GitHub poll worker invocation");
  TRY(check_uuid(args[2], "Invalid automation ID"));
  const std::int64_t version = TRY(read_number(args[3], "Invalid automation version"));
  TRY(check_uuid(args[4], "Invalid watch generation"));
  return github_trigger::worker_main(args[1], args[2], version, args[4]);
}

Result<void> automation_worker(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail("Invalid automation worker invocation");
  TRY(check_uuid(args[2], "Invalid run ID"));
  return worker_main(args[1], args[2]);
}

}  // namespace

std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args.front() == kGithubPollMarker) return github_poll(args);
  if (args.front() == kAutomationWorkerMarker) return automation_worker(args);
  return conversations::worker::dispatch_conversation_worker(args);
}

}  // namespace corvandel::automations::runner

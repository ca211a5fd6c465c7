// The conversation worker's command line. The checks run in argument order
// and the first failure is the result.
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/conversations/worker/worker.h"

namespace corvandel::conversations::worker {

namespace {

// Counts the marker itself: marker, store directory, conversation id, turn.
constexpr size_t kArgumentCount = 4;

Result<std::int64_t> read_turn(const std::string& text) {
  if (!util::is_valid_utf8(text)) return fail("Invalid conversation turn");
  // Zero and negative numbers parse here and are refused by the next check; turn 1 is the lowest
  // accepted.
  const std::int64_t turn = TRY(util::parse_signed_decimal(text));
  if (turn <= 0) return fail("Invalid conversation turn");
  return turn;
}

Result<void> run(const std::vector<std::string>& args) {
  if (args.size() != kArgumentCount) return fail("Invalid conversation worker invocation");
  const std::string& id = args[2];
  if (!util::is_valid_utf8(id)) return fail("Invalid conversation ID");
  // Only the check matters: the parsed value is dropped, and the worker goes on with the id
  // exactly as it was spelled on the command line.
  TRY(util::Uuid::parse(id));
  const std::int64_t turn = TRY(read_turn(args[3]));
  return worker_main(args[1], id, turn);
}

}  // namespace

std::optional<Result<void>> dispatch_conversation_worker(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kMarker) return std::nullopt;
  return run(args);
}

}  // namespace corvandel::conversations::worker

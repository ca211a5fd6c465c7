// The worker process of one conversation turn: the claim, the turn, and the
// record of a turn that failed.
#include "core/conversations/worker/worker.h"

#include "core/agents/runner/runner.h"
#include "core/base/util/words.h"
#include "core/conversations/worker/worker_internal.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::conversations::worker {

namespace {

namespace runner = automations::runner;

constexpr size_t kStoredErrorChars = 4096;

// Records why the turn ended, unless the record has left the turn already.
Result<void> record_failure(TurnContext& context, const runner::CancellationLease& lease, const Error& failure) {
  // Starts from the stored record, not from the copy run_turn worked on; changes that copy never
  // recorded are dropped.
  Conversation conversation = TRY(worker_conversation(context.store, context.id));
  if (conversation.turn != context.turn || !Conversation::active(conversation.status)) return {};
  // The lease and the store decide between the two outcomes; the error's text has no say.
  const bool cancelled = lease.cancelled() || TRY(conversation_cancelled(context.store, context.id, context.turn));
  conversation.status = cancelled ? "cancelled" : "failed";
  conversation.pending.clear();
  // Scrubbed before it is cut, so the scrubber sees the whole message.
  conversation.error = std::string(util::take_chars(runner::scrub(failure.message()), kStoredErrorChars));
  return record_conversation(context.store, conversation);
}

}  // namespace

Result<void> worker_main(const std::filesystem::path& store_directory, const std::string& id, std::int64_t turn) {
  runner::CancellationLease lease = TRY(runner::cancellation_lease());
  workflows::WorkflowStore store = TRY(workflows::WorkflowStore::open(store_directory));
  Conversation conversation = TRY(worker_conversation(store, id));
  // A turn that has moved on or was already claimed is no error: the worker leaves without
  // touching it.
  if (conversation.turn != turn || conversation.status != "queued") return {};
  if (TRY(conversation_cancelled(store, id, turn))) {
    return interrupt_conversation(store, id, turn, "Turn cancelled before launch");
  }
  conversation.status = "starting";
  // The claim can still be declined after the checks above, as the record may have changed since
  // it was read. The agent runs only behind a successful claim.
  if (!TRY(claim_conversation(store, conversation))) return {};
  // Holds a reference to `store`, which must outlive it.
  TurnContext context{store, id, turn};
  auto ran = run_turn(conversation, store_directory, context, lease.flag());
  if (ran) return {};
  // A failed turn whose failure gets recorded is a success for the process; only an error from the
  // recording itself is passed on.
  return record_failure(context, lease, ran.error());
}

}  // namespace corvandel::conversations::worker

/*
 * Ties a caller's conversation to one Protocol, which keeps its own working copy and overwrites
 * the caller's after each successful step. Starting and sending are the same operation, so each
 * message gets a new Protocol and handshake. Answering requires an earlier start, while stopping
 * without one does nothing. Stopping only queues an interrupt and keeps the Protocol.
 */
#include <utility>

#include "core/conversations/codex/codex.h"

namespace corvandel::conversations::transport {

Result<void> CodexTransport::start(Conversation& conversation, const std::string& message) {
  auto opened = TRY(protocol::Protocol::create(conversation, message));
  // Must precede the move below, which leaves opened without its conversation.
  conversation = opened.conversation();
  // A protocol held before is dropped without further messages.
  protocol_ = std::move(opened);
  return {};
}

Result<void> CodexTransport::send(Conversation& conversation, const std::string& message) {
  return start(conversation, message);
}

Result<void> CodexTransport::answer(Conversation& conversation, const std::string& request_id,
                                    const Answer& answer) {
  if (!protocol_) return fail("Codex transport has not been started");
  TRY(protocol_->answer(request_id, answer));
  conversation = protocol_->conversation();
  return {};
}

Result<void> CodexTransport::stop(Conversation& conversation) {
  if (!protocol_) return {};
  protocol_->interrupt();
  conversation = protocol_->conversation();
  return {};
}

}  // namespace corvandel::conversations::transport

// A conversation turn's connection to its agent. The worker picks the
// implementation from the conversation's agent; each operation works on the
// caller's record and, on success, leaves in it the conversation as the
// implementation now holds it.
#pragma once

#include <string>

#include "core/base/util/error.h"
#include "core/work/conversations/record.h"

namespace corvandel::conversations::transport {

class Transport {
 public:
  virtual ~Transport() = default;

  // Opens the turn's connection to the agent with the message.
  [[nodiscard]] virtual Result<void> start(Conversation& conversation, const std::string& message) = 0;
  // Sends a message.
  [[nodiscard]] virtual Result<void> send(Conversation& conversation, const std::string& message) = 0;
  // Answers the pending request `request_id`.
  [[nodiscard]] virtual Result<void> answer(Conversation& conversation, const std::string& request_id,
                                            const Answer& answer) = 0;
  // Asks the agent to stop the turn.
  [[nodiscard]] virtual Result<void> stop(Conversation& conversation) = 0;
};

}  // namespace corvandel::conversations::transport

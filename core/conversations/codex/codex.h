// One conversation turn over the Codex app-server protocol: JSON messages,
// one per line, on the app-server's standard input and output. `Protocol`
// does no I/O of its own: it owns the turn's record, queues what is to be
// written and records the effect of every message read. The worker moves
// the bytes and keeps the time and size limits.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/conversations/transport/transport.h"
#include "core/work/conversations/record.h"

namespace corvandel::conversations::protocol {

// The arguments that make the Codex executable serve the app-server
// protocol on its standard streams. The worker adds them to the command.
inline constexpr std::array<std::string_view, 2> kCodexAppServerArgs = {"app-server", "--stdio"};

class Protocol {
 public:
  // Handshake progress; it never goes back.
  enum class Phase { Initializing, OpeningThread, StartingTurn, Running };

  // Empties the record's pending requests, adds the turn's user-message
  // item and queues "initialize". Fails when the item cannot be added.
  [[nodiscard]] static Result<Protocol> create(Conversation conversation, const std::string& message);

  // Queues the request {"id","method","params"}.
  void call(std::int64_t id, std::string method, nlohmann::json params);
  // Handles one message read from the app-server. An error ends the turn.
  [[nodiscard]] Result<void> receive(const nlohmann::json& message);
  // Hands the user's answer to the open request `request_id` to Codex.
  [[nodiscard]] Result<void> answer(const std::string& request_id, const Answer& answer);
  // Queues "turn/interrupt" once both the thread and the turn are known.
  void interrupt();

  // A request of Codex to the user (a message with "method" and "id").
  [[nodiscard]] Result<void> server_request(const std::string& method, const nlohmann::json& params,
                                            const nlohmann::json& id);
  // An "item/started" (not completed) or "item/completed" item as the
  // conversation's item for it.
  [[nodiscard]] Result<void> project_item(const nlohmann::json& item, bool completed);

  const Conversation& conversation() const { return conversation_; }
  // For the worker, which sets the outcomes it decides itself.
  Conversation& conversation() { return conversation_; }
  Phase phase() const { return phase_; }
  // Removes the queued messages, oldest first.
  std::vector<nlohmann::json> take_outbox();
  bool outbox_empty() const { return outbox_.empty(); }

 private:
  explicit Protocol(Conversation conversation) : conversation_(std::move(conversation)) {}

  void queue(nlohmann::json message);
  void respond_error(const nlohmann::json& id, int code, const std::string& message);
  void end_turn();
  [[nodiscard]] Result<void> notification(const std::string& method, const nlohmann::json& params);
  [[nodiscard]] Result<void> response(const nlohmann::json& message);
  [[nodiscard]] Result<void> thread_opened(const nlohmann::json& result);
  [[nodiscard]] Result<void> turn_started(const nlohmann::json& result);
  [[nodiscard]] Result<void> plan_updated(const nlohmann::json& params);
  [[nodiscard]] Result<void> delta(const std::string& method, const nlohmann::json& params);
  [[nodiscard]] Result<void> accept(const nlohmann::json& id, std::string kind, nlohmann::json detail);
  [[nodiscard]] Result<void> decline(const nlohmann::json& id, int code, const std::string& message,
                                     const std::string& title, const std::string& text);
  std::string turn_item_id(std::string_view suffix) const;

  Conversation conversation_;
  std::vector<nlohmann::json> outbox_;
  // Pending-request id → the request id Codex sent.
  std::map<std::string, nlohmann::json> requests_;
  Phase phase_ = Phase::Initializing;
};

// The text at `member` of `value`; empty when missing or not text.
std::string text(const nlohmann::json& value, std::string_view member);
// "<namespace> / <text at member>" when the item names a namespace, else the
// text at member.
std::string tool_title(const nlohmann::json& item, std::string_view member);
// A copy of `value` with binary content (data URLs, blobs, media URLs)
// replaced by "[binary content omitted]".
nlohmann::json tool_arguments(const nlohmann::json& value);
// A text as it is; the input texts of a content list, one per line.
std::string tool_text(const nlohmann::json& value);

}  // namespace corvandel::conversations::protocol

namespace corvandel::conversations::transport {

// Every message opens a fresh protocol, and so a fresh handshake.
class CodexTransport : public Transport {
 public:
  [[nodiscard]] Result<void> start(Conversation& conversation, const std::string& message) override;
  [[nodiscard]] Result<void> send(Conversation& conversation, const std::string& message) override;
  [[nodiscard]] Result<void> answer(Conversation& conversation, const std::string& request_id,
                                    const Answer& answer) override;
  [[nodiscard]] Result<void> stop(Conversation& conversation) override;

  // The turn's protocol once started, whose queued messages the caller
  // writes to the app-server and to which it hands what it reads.
  protocol::Protocol* protocol() { return protocol_ ? &*protocol_ : nullptr; }

 private:
  std::optional<protocol::Protocol> protocol_;
};

}  // namespace corvandel::conversations::transport

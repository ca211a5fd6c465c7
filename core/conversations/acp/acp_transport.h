// A conversation turn with an agent reached through an Agent Client
// Protocol adapter ("claude-code-acp" for Claude): the adapter runs in the
// conversation's worktree, the client opens or reopens the conversation's
// ACP session, sends the turn's message, records what the agent does as
// items of the record, turns its permission requests into pending requests
// that the user answers through the store, and ends the turn on completion,
// cancellation or time-out.
//
// The worker runs a turn as
//
//   auto client = TRY(acp::Client::spawn(acp::claude_command(worktree), worktree));
//   conversation = TRY(acp::Client::drive(std::move(client), std::move(conversation), prompt,
//                                         hooks, std::chrono::minutes(30)));
//
// with `hooks` its own TurnHooks over the lease and the workflow store.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/process.h"
#include "core/conversations/transport/transport.h"
#include "core/work/conversations/record.h"

namespace corvandel::conversations::transport {

// The transport the worker picks for an ACP agent. An ACP turn is carried
// out whole by acp::Client::drive, so every operation but `stop` refuses
// with "ACP transport must be driven by its stdio event loop".
class AcpTransport : public Transport {
 public:
  [[nodiscard]] Result<void> start(Conversation& conversation, const std::string& message) override;
  [[nodiscard]] Result<void> send(Conversation& conversation, const std::string& message) override;
  [[nodiscard]] Result<void> answer(Conversation& conversation, const std::string& request_id,
                                    const Answer& answer) override;
  [[nodiscard]] Result<void> stop(Conversation& conversation) override;
};

}  // namespace corvandel::conversations::transport

namespace corvandel::conversations::transport::acp {

// What a turn needs of the worker that runs it, supplied by the worker over
// its cancellation lease and its workflow store connection (for this
// conversation and turn). Called only from the thread that runs
// Client::drive, between waits for the agent of at most 150 ms, so a
// stored answer, a cancellation or the end of the time limit is acted on
// within about that time even while the agent sends nothing.
class TurnHooks {
 public:
  virtual ~TurnHooks() = default;
  // True once the turn is to stop: the lease's flag, read with acquire
  // ordering (the worker may also ask the store whether the turn was
  // cancelled). The turn then ends "cancelled".
  virtual bool cancelled() = 0;
  // The user's stored answer to the pending request `request_id` of this
  // turn, if any: WorkflowStore::conversation_answer. An error ends the turn.
  [[nodiscard]] virtual Result<std::optional<Answer>> answer(const std::string& request_id) = 0;
  // Writes the record: WorkflowStore::record_conversation, which stamps its
  // "updatedAt" and fails when the row has moved to another turn. Called
  // whenever the record changed since the last write; an error ends the
  // turn.
  [[nodiscard]] virtual Result<void> record(Conversation& conversation) = 0;
};

// "claude-code-acp" on PATH, unless CORVANDEL_CLAUDE_ACP_COMMAND or else
// CORVANDEL_ACP_COMMAND names another program (taken whole, never split).
std::string claude_program();
// The adapter's command in `worktree`: no arguments, the environment of an
// automation's child.
util::Command claude_command(const std::filesystem::path& worktree);

class Client {
 public:
  // Starts the adapter in `folder` in a process group of its own, with its
  // standard output read on a thread of the client's own and its standard
  // error discarded. Fails with "Could not start ACP adapter".
  [[nodiscard]] static Result<std::unique_ptr<Client>> spawn(util::Command command,
                                                             const std::filesystem::path& folder);

  // Runs the whole turn: initializes, opens the session (new, or the
  // conversation's "threadId" reopened), records and sends the message,
  // then follows the agent until the record leaves the active statuses,
  // the hooks report a cancellation ("cancelled") or `limit` passes since
  // the start ("timedOut"). The adapter's process group is killed when it
  // returns. Errors of the agent, the framing, the record and the hooks end
  // the turn and are returned.
  [[nodiscard]] static Result<Conversation> drive(std::unique_ptr<Client> client, Conversation conversation,
                                                  const std::string& message, TurnHooks& hooks,
                                                  std::chrono::nanoseconds limit);

  // Kills the adapter's process group, stops the reader and reaps the
  // adapter.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The steps of a turn, for drive and for tests that play a turn step by
  // step. Each works on the caller's record.
  [[nodiscard]] Result<void> start(Conversation& conversation, const std::string& message);
  [[nodiscard]] Result<void> send(Conversation& conversation, const std::string& message);
  [[nodiscard]] Result<void> update(Conversation& conversation, const nlohmann::json& message);
  [[nodiscard]] Result<void> answer(Conversation& conversation, const PendingRequest& request, const Answer& answer);

  class Lines;

 private:
  enum class Ending { Cancelled, TimedOut };
  // How a call treats the agent's other messages while it waits: queued
  // until the call returns (the handshake), or recorded as they come (the
  // prompt, so that a permission asked before the prompt's answer can be
  // answered).
  enum class Arrivals { Queue, Record };

  Client(process_group::OwnedGroup group, util::UniqueFd input, util::UniqueFd output_wake,
         std::shared_ptr<Lines> lines, util::OwnedThread reader);

  // The response's result, or none when the turn stopped meanwhile.
  [[nodiscard]] Result<std::optional<nlohmann::json>> call(Conversation& conversation, std::string_view method,
                                                           nlohmann::json params, Arrivals arrivals);
  // The checks between two waits for the agent; false when the turn is over
  // (no longer active, cancelled or out of time).
  [[nodiscard]] Result<bool> settle(Conversation& conversation);
  [[nodiscard]] Result<void> apply_answers(Conversation& conversation);
  [[nodiscard]] Result<void> record_if_changed(Conversation& conversation);
  std::optional<Ending> ending() const;
  void finish(Conversation& conversation, Ending ending);
  // The agent's next message within one wait, or none. A line too long to
  // keep leaves a notice in the record.
  [[nodiscard]] Result<std::optional<nlohmann::json>> next_message(Conversation& conversation);
  // Writes one message, waiting for room while the turn goes on; false when
  // it stopped first.
  [[nodiscard]] Result<bool> write(const nlohmann::json& message);
  [[nodiscard]] Result<void> permission_asked(Conversation& conversation, const nlohmann::json& message);
  [[nodiscard]] Result<void> session_updated(Conversation& conversation, const nlohmann::json& update);
  std::string turn_id(const Conversation& conversation, const std::string& suffix) const;

  process_group::OwnedGroup group_;
  util::UniqueFd input_;
  // A second descriptor of the reader's socket, shut to wake the reader.
  util::UniqueFd output_wake_;
  std::shared_ptr<Lines> lines_;
  util::OwnedThread reader_;

  std::deque<nlohmann::json> queued_;
  // Pending-request id and the agent's request id, per unanswered request.
  std::vector<std::pair<std::string, nlohmann::json>> held_;
  std::uint64_t permission_count_ = 0;
  std::optional<std::string> session_id_;
  std::uint64_t next_id_ = 1;
  // The reply's text as the agent sent it; the item holds it scrubbed.
  std::string reply_;

  TurnHooks* hooks_ = nullptr;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::optional<Conversation> last_recorded_;
};

}  // namespace corvandel::conversations::transport::acp

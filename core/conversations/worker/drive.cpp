// The Codex turn loop: one thread multiplexes the app-server's three pipes
// without blocking, polls the store for answers and cancellation, watches
// the lease and the clock, and writes the record as it changes.
#include <optional>

#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/base/util/json.h"
#include "core/base/util/process_info.h"
#include "core/base/util/words.h"
#include "core/conversations/codex/codex.h"
#include "core/conversations/worker/app_server.h"
#include "core/conversations/worker/worker_internal.h"
#include "core/work/conversations/conversations.h"

namespace corvandel::conversations::worker {

namespace {

using Clock = std::chrono::steady_clock;
namespace runner = automations::runner;

constexpr const char* kNoTurnStarted =
    "Codex app-server did not start a turn within 60 seconds; check its installed version, login and integrations";

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

struct Interrupt {
  Clock::time_point at;
  const char* outcome;  // "cancelled" or "timedOut"
};

class CodexLoop {
 public:
  CodexLoop(AppServer server, protocol::Protocol& protocol, const std::atomic<bool>& lease, TurnContext& context,
            const LoopTimes& times)
      : server_(std::move(server)), protocol_(protocol), lease_(lease), context_(context), times_(times) {}

  Result<void> run() {
    while (true) {
      if (TRY(pass())) return {};
    }
  }

 private:
  Conversation& record() { return protocol_.conversation(); }
  bool active() { return Conversation::active(record().status); }

  // True when the turn has ended.
  Result<bool> pass() {
    TRY(poll_store());
    const auto now = Clock::now();
    if (!interrupt_ && (lease_.load(std::memory_order_acquire) || now - start_ >= times_.turn_limit)) {
      begin_interrupt(lease_.load(std::memory_order_acquire) ? "cancelled" : "timedOut");
    }
    if (interrupt_ && (!active() || now - interrupt_->at >= times_.interrupt_grace)) {
      settle(interrupt_->outcome);
      return true;
    }
    if (!interrupt_ && !active()) return true;
    if (!record().provider_turn_id && now - start_ >= times_.start_limit) return fail(kNoTurnStarted);
    for (const nlohmann::json& message : protocol_.take_outbox()) TRY(server_.queue(message));
    TRY(server_.write());
    const bool output_idle = TRY(server_.read());
    TRY(consume_lines());
    if (!active()) return false;  // the next pass ends the loop at once
    TRY(follow_exit(output_idle));
    // Codex waits for what its lines asked for: it goes out in the next pass
    // without a pause. Otherwise Codex's next line ends the pause early.
    if (!protocol_.outbox_empty()) return false;
    server_.pause(std::chrono::duration_cast<std::chrono::milliseconds>(times_.pause));
    return false;
  }

  Result<void> poll_store() {
    const auto now = Clock::now();
    if (now - last_poll_ < times_.store_poll) return {};
    last_poll_ = now;
    if (TRY(conversation_cancelled(context_.store, context_.id, context_.turn))) {
      if (!interrupt_) begin_interrupt("cancelled");
      return {};
    }
    std::vector<std::string> waiting;
    for (const PendingRequest& request : record().pending) waiting.push_back(request.id);
    for (const std::string& request_id : waiting) {
      auto answer = TRY(conversation_answer(context_.store, context_.id, context_.turn, request_id));
      if (answer) TRY(protocol_.answer(request_id, *answer));
    }
    return record_conversation(context_.store, record());
  }

  void begin_interrupt(const char* outcome) {
    protocol_.interrupt();
    interrupt_ = Interrupt{Clock::now(), outcome};
  }

  void settle(const char* outcome) {
    record().status = outcome;
    record().pending.clear();
    if (std::string_view(outcome) == "timedOut") record().error = kTimedOutMessage;
  }

  // Whole lines go to the protocol until the turn has ended; what follows
  // stays unread.
  Result<void> consume_lines() {
    while (active()) {
      std::optional<OutputLine> line = server_.next_line();
      if (!line) return {};
      if (line->cut) {
        TRY(record().item(cut_line_notice()));
        continue;
      }
      if (blank(line->text)) continue;
      auto message = util::parse_strict(line->text);
      if (!message) return fail("Codex app-server returned an invalid JSON message");
      TRY(protocol_.receive(*message));
    }
    return {};
  }

  // An exit while the turn is active fails it, once the output it left in
  // the pipe has been read: the turn's last lines may be there.
  Result<void> follow_exit(bool output_idle) {
    if (exit_status_ && output_idle) {
      // Quoted inside one message: the server's final line end is not part of it.
      const std::string scrubbed = runner::scrub(server_.diagnostics());
      const std::string diagnostics(util::take_chars(util::trim_end_unicode(scrubbed), kQuotedDiagnostics));
      return fail("Codex app-server exited before completing this turn (" + util::status_words(*exit_status_) +
                  "): " + diagnostics);
    }
    if (!exit_status_) exit_status_ = TRY(server_.try_wait());
    return {};
  }

  AppServer server_;
  protocol::Protocol& protocol_;
  const std::atomic<bool>& lease_;
  TurnContext& context_;
  const LoopTimes& times_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_poll_ = start_;
  std::optional<Interrupt> interrupt_;
  std::optional<int> exit_status_;
};

}  // namespace

Result<void> drive(util::Command command, protocol::Protocol& protocol, const std::atomic<bool>& lease,
                   TurnContext& context, const LoopTimes& times) {
  AppServer server = TRY(AppServer::spawn(std::move(command)));
  return CodexLoop(std::move(server), protocol, lease, context, times).run();
}

}  // namespace corvandel::conversations::worker

// One Codex turn over the app-server protocol: the handshake, the thread,
// the turn, and what Codex says until it reports the turn over.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "src/chat/codex_run_internal.h"

namespace corvandel::chat::codex_run {

namespace {

using Failure = tl::unexpected<std::string>;
using util::member;
using util::member_or_null;
using util::text_member;

// An error reply to one of these ends the turn. An error with another id, or with none, is passed
// on and does not. An id that is a number or null simply compares unequal.
bool is_request_of_ours(const json& id) {
  return id == "corvandel-init" || id == "corvandel-thread" || id == "corvandel-turn";
}

// The driver's working state for one turn.
class Driver {
 public:
  // The turn and the sink are kept as references and must outlive the driver; drive() holds both
  // for its whole loop.
  Driver(std::shared_ptr<Handle> handle, const ChatTurn& turn, const LineSink& sink)
      : handle_(std::move(handle)), turn_(turn), sink_(sink) {}

  // None while the turn goes on; else its outcome.
  std::optional<Outcome<bool>> handle(const json& message) {
    const json id = member_or_null(message, "id");
    if (message.contains("error") && is_request_of_ours(id)) {
      auto text = text_member(member_or_null(message, "error"), "message");
      return Failure(text.value_or("Codex rejected the request"));
    }
    // The handshake goes forward one reply at a time: the init result releases the initialized
    // notification and then the thread request, and the thread result releases the turn request.
    if (id == "corvandel-init" && message.contains("result")) {
      if (auto failed = send(initialized_notification())) return failed;
      if (auto failed = send(thread_request(turn_))) return failed;
    }
    if (id == "corvandel-thread" && message.contains("result")) {
      if (auto failed = thread_opened(message.at("result"))) return failed;
    }
    // Replies carry no method, so after the steps above they pass through dispatch without effect.
    return dispatch(message, id);
  }

 private:
  // Failures only: none when the message went out.
  std::optional<Outcome<bool>> send(const json& message) {
    if (auto sent = handle_->send(message); !sent) return Failure(std::move(sent).error());
    return std::nullopt;
  }
  std::optional<Outcome<bool>> thread_opened(const json& result) {
    auto thread_id = text_member(member_or_null(result, "thread"), "id");
    if (!thread_id) return Failure("Codex did not return a thread id");
    // When resuming "a", an answer naming thread "b" fails the turn, so the message is not added
    // to another conversation. With no resume id, or an empty one, whatever id Codex returns is
    // taken.
    if (turn_.resume && !turn_.resume->empty() && *turn_.resume != *thread_id) {
      return Failure("Codex resumed a different thread; refusing to continue");
    }
    // Sent before the model is checked, so the window learns the thread id even if the turn then
    // fails to start.
    sink_({{"type", "thread.started"}, {"thread_id", *thread_id}});
    auto model = text_member(result, "model");
    if (!model) return Failure("Codex did not report its turn model");
    if (auto failed = send(turn_request(turn_, *thread_id, *model))) return failed;
    // Set last, since the id is still needed for the request above. From here on dispatch can drop
    // messages of other threads.
    thread_id_ = std::move(*thread_id);
    return std::nullopt;
  }

  std::optional<Outcome<bool>> dispatch(const json& message, const json& id) {
    const std::string method = text_member(message, "method").value_or("");
    const json params = member_or_null(message, "params");
    // Filters only when both ids are known: a message without a threadId passes, and so does
    // everything before the thread is opened.
    if (auto thread = text_member(params, "threadId"); thread && thread_id_ && *thread != *thread_id_) {
      return std::nullopt;  // another thread's
    }
    if (method.empty()) return std::nullopt;
    if (method == "turn/started") {
      auto turn_id = text_member(member_or_null(params, "turn"), "id");
      // Until the handle knows the turn, cancel() has nothing to interrupt and returns false.
      if (turn_id && thread_id_) handle_->set_turn(*thread_id_, *turn_id);
    } else if (method == "item/started" || method == "item/completed") {
      item(method == "item/started", member_or_null(params, "item"));
    } else if (method == "turn/completed") {
      return turn_completed(member_or_null(params, "turn"));
    } else if (method == "serverRequest/resolved") {
      const json request_id = member_or_null(params, "requestId");
      // Expires only the request Codex names; the lines cover those of its questions that had no
      // answer yet.
      for (const json& line : handle_->expire_questions(&request_id)) sink_(line);
    } else if (method == "item/tool/requestUserInput") {
      if (auto asked = handle_->ask(message, sink_); !asked) return Failure(std::move(asked).error());
    } else if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
      return approval(method, params, id);
    } else if (message.contains("id")) {
      // An unknown method with an id is a request, and Codex would wait for its reply, so it gets
      // a refusal. Without an id it is a notification and is ignored.
      return send(unsupported_reply(id));
    }
    return std::nullopt;
  }

  void item(bool started, const json& item) {
    if (auto item_id = text_member(item, "id")) {
      if (!started) {
        // Erased whatever its type, because a completed item may carry less than the started one;
        // erasing an unknown id does nothing.
        started_items_.erase(*item_id);
      } else if (auto type = text_member(item, "type"); type == "commandExecution" || type == "fileChange") {
        started_items_.insert_or_assign(*item_id, item);
      }
    }
    sink_({{"type", started ? "item.started" : "item.completed"}, {"item", translate_item(item)}});
  }

  // An interrupted turn counts as success, so a cancel is not shown as an error. Any other status,
  // also a missing one, writes a failed line and returns false; a Failure is kept for a broken
  // protocol or connection.
  std::optional<Outcome<bool>> turn_completed(const json& turn) {
    const json status = member_or_null(turn, "status");
    if (status == "completed" || status == "interrupted") {
      sink_({{"type", "turn.completed"}});
      return true;
    }
    auto text = text_member(member_or_null(turn, "error"), "message");
    sink_(failed_line(text.value_or("Codex turn failed")));
    return false;
  }

  std::optional<Outcome<bool>> approval(const std::string& method, const json& params, const json& id) {
    // Built here on the reading thread, so the decider gets its own copy and does not touch
    // started_items_, which has no lock.
    json input = approval_input(params, started_items_);
    Handle* handle = handle_.get();  // the run joins its deciders before it lets the handle go
    // The decision may take as long as the user does. A thread of its own lets the loop keep
    // reading meanwhile, including the message that ends the turn.
    auto started = handle->start_decider([handle, method, input = std::move(input), id] {
      const json result = ask_approval(*handle, method, input);
      (void)handle->send({{"id", id}, {"result", result}});
    });
    if (!started) return Failure("failed to spawn thread");
    return std::nullopt;
  }

  std::shared_ptr<Handle> handle_;
  const ChatTurn& turn_;
  const LineSink& sink_;
  std::optional<std::string> thread_id_;
  // Command and file-change items that started and have not completed:
  // the approvals of the turn name them.
  std::map<std::string, json> started_items_;
};

}  // namespace

// Reads until the driver reports an outcome or the connection fails. True and false both mean that
// Codex reported the turn over; a Failure means it did not get that far or broke the protocol.
Outcome<bool> drive(const std::shared_ptr<Handle>& handle, util::LineReader& reader, const ChatTurn& turn,
                    const LineSink& sink, const std::function<void()>& on_cut) {
  if (auto sent = handle->send(initialize_request()); !sent) {
    reader.close();
    return Failure(std::move(sent).error());
  }
  Driver driver(handle, turn, sink);
  while (true) {
    Result<std::optional<util::Line>> line = reader.next();
    if (!line) return Failure(line.error().message());
    // The output ending is not a normal end: only turn/completed finishes a turn, however many
    // items came before.
    if (!*line) return Failure("Codex disconnected before the turn completed");
    // A cut line is incomplete JSON, so it is reported through on_cut and skipped, and the turn
    // goes on.
    if ((*line)->cut) {
      on_cut();
      continue;
    }
    const std::string_view text = (*line)->text;
    // Only text with invalid UTF-8 pays for a repaired copy; one bad byte in command output then
    // does not lose the whole message.
    auto message = util::is_valid_utf8(text) ? util::parse_strict(text) : util::parse_strict(util::lossy_utf8(text));
    // Lines that are no JSON object, such as stray log output, are skipped without ending the
    // turn.
    if (!message || !message->is_object()) continue;
    if (auto outcome = driver.handle(*message)) return std::move(*outcome);
  }
}

}  // namespace corvandel::chat::codex_run

// The conversation record: everything a multi-turn agent conversation has
// produced and everything in it that waits for the user, stored whole as
// JSON in the workflow store. The turn drivers change it in place; the
// store reads and writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::conversations {

inline constexpr std::size_t kItemTextLimit = 262144;
inline constexpr std::size_t kItemLimit = 500;

// One entry of the conversation as the user sees it.
struct Item {
  // Unique within the conversation; an item with the same id replaces it.
  std::string id;
  std::string kind;
  std::string title;
  // At most kItemTextLimit bytes.
  std::string text;
  // Display status ("running", "completed", ...).
  std::string status;

  bool operator==(const Item&) const = default;
};

// A request of the agent that waits for the user's answer.
struct PendingRequest {
  std::string id;
  // "questions", "file" or "command".
  std::string kind;
  // The request as the user reviews it, shaped by its kind.
  nlohmann::json detail;

  bool operator==(const PendingRequest&) const = default;
};

// The user's reply to one pending request.
struct Answer {
  // An approval's verdict.
  struct Decision {
    bool accept = false;
    bool operator==(const Decision&) const = default;
  };
  // Answers to a "questions" request: question id → answer text.
  struct Answers {
    std::map<std::string, std::string> answers;
    bool operator==(const Answers&) const = default;
  };

  std::variant<Decision, Answers> value;

  bool operator==(const Answer&) const = default;
};

struct Conversation {
  std::string id;
  // The project folder the conversation works on.
  std::string workspace;
  // The saved task revision every turn runs.
  workflows::TaskRevision revision;
  // The user's message for the current turn.
  std::string request;
  std::int64_t turn = 0;
  // The agent's side of the conversation once confirmed (Codex thread or
  // ACP session); a later turn resumes it.
  std::optional<std::string> thread_id;
  // The agent's id of the turn in progress, used to interrupt it.
  std::optional<std::string> provider_turn_id;
  std::string status;
  // Unix milliseconds.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> base_head;
  std::vector<Item> items;
  std::vector<PendingRequest> pending;
  std::optional<std::string> error;
  // `git status --short` of the worktree after the last turn.
  std::string changes;

  // Replaces the item with the same id in place, or appends it. Fails, and
  // leaves the record as it was, when the text is over kItemTextLimit bytes
  // or a new item would exceed kItemLimit.
  [[nodiscard]] Result<void> item(Item item);
  // True exactly for "queued", "starting", "running" and "waiting".
  static bool active(std::string_view status);

  bool operator==(const Conversation&) const = default;
};

// The item that tells the user a line of the agent's output was too long
// to keep and was left out; a new one each time.
Item cut_line_notice();

// Compact, all seventeen keys in their fixed order, null for an absent value.
std::string write_conversation(const Conversation& conversation);
// Keys in any order, unknown keys ignored, a repeated key refused.
// Nothing but white space may follow the object.
[[nodiscard]] Result<Conversation> read_conversation(std::string_view text);

// Tagged by "kind" ("decision" or "answers"), each variant with exactly its
// own key.
[[nodiscard]] Result<Answer> read_answer(std::string_view text);

}  // namespace corvandel::conversations

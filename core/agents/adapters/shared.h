// Small pieces every session reader needs: opening another program's
// database without disturbing it, loosely shaped JSON texts and times,
// loss counting, and the bounding of a conversation into a handoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::adapters::shared {

using TimePoint = std::chrono::system_clock::time_point;

// Read-only (never created, never a URI), extended codes, 5 s busy wait.
// The error is SQLite's own.
[[nodiscard]] Result<util::Database> readonly_db(const std::filesystem::path& path);

// A string's text; for an array the string "text" members of its object
// elements joined by "\n"; anything else "".
std::string content_text(const nlohmann::json& value);

// A decimal integer is seconds up to 9,999,999,999 and milliseconds above
// (negative: the epoch); anything else is read as RFC 3339. Instants the
// clock cannot hold give none.
std::optional<TimePoint> parse_time_string(std::string_view text);
// A signed 64-bit integer as above, a string through parse_time_string.
std::optional<TimePoint> json_time(const nlohmann::json& value);

// True for the agent's own set-up text (an environment context block,
// AGENTS.md instructions, permission instructions), not a user request.
bool user_setup_context(std::string_view text);

// The text between the first `start` and the first `end` after it.
std::optional<std::string_view> between(std::string_view text, std::string_view start,
                                        std::string_view end);

// A reference without title.
model::SessionRef session(std::string id, std::filesystem::path cwd, TimePoint updated_at,
                          std::filesystem::path native_path);

// By id byte for byte, then by native path component by component; the
// same session met twice is kept once.
void order_sessions(std::vector<model::SessionRef>& sessions);

// What a reader met in a transcript and did not carry into the handoff.
struct ExtractionLoss {
  std::uint64_t tool_calls = 0;
  std::uint64_t media = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t malformed = 0;
  std::uint64_t sidechain = 0;

  // Files one block or record kind that is not kept as text.
  void block(std::string_view kind);
  // "<n> source <label> omitted from this handoff." per non-zero counter.
  std::vector<std::string> limitations() const;
};

// What a bounded document keeps of the user's instructions: each cut to
// the cap, the earlier ones together within the budget.
inline constexpr size_t kInstructionCap = 6000;
inline constexpr size_t kInstructionBudget = 24000;

// How many of a conversation's last messages a handoff carries.
inline constexpr size_t kRecentMessages = 15;

// A handoff of the conversation's last kRecentMessages messages (oldest
// first), with the reader's fidelity and no limitation yet.
model::HandoffDoc recent_handoff(model::AgentName agent, const model::SessionRef& source, model::Fidelity fidelity,
                                 std::vector<model::HandoffMessage> messages);

// The last kRecentMessages messages of a conversation read message by
// message, and how many there were: a reader holds these, not the
// conversation.
class RecentMessages {
 public:
  void push(model::HandoffMessage message);
  // Every message pushed, kept or not.
  std::uint64_t seen() const { return seen_; }
  // The kept messages, oldest first.
  std::vector<model::HandoffMessage> take() &&;

 private:
  std::deque<model::HandoffMessage> kept_;
  std::uint64_t seen_ = 0;
};

// A conversation taken message by message (oldest first) into the
// document bounded_text_handoff makes of it, holding only what that
// document keeps: the last 15 messages cut to `cap`, the goal, the latest
// request, the earlier instructions the budget still reaches, and counts.
class ConversationExcerpt {
 public:
  explicit ConversationExcerpt(size_t cap) : cap_(cap) {}

  void add(model::HandoffMessage message);
  // The bytes of text held, bounded by the cap and the instruction
  // budgets however long the conversation grows.
  size_t held_bytes() const;
  // The document, the reader's `limitations` first among its notes.
  model::HandoffDoc finish(model::AgentName agent, const model::SessionRef& source,
                           std::vector<std::string> limitations) &&;

 private:
  struct Recent {
    model::Role role;
    std::string text;  // cut to the cap
    bool cut;
  };
  // A user instruction as far as any cap of it reaches: its trimmed text
  // up to one byte past the largest cap, and its untrimmed length.
  struct Instruction {
    size_t position;  // in the conversation, counted from 1
    std::string head;
    size_t length;
  };
  // The earlier instructions offered to the budget so far.
  struct Earlier {
    size_t budget;
    std::vector<std::string> decisions;
    size_t omitted = 0;
    size_t truncated = 0;
    void offer(const Instruction& instruction);
  };

  void instruction(Instruction instruction, bool request);
  void settle_latest();

  size_t cap_;
  size_t count_ = 0;
  std::deque<Recent> recent_;
  std::optional<Instruction> goal_;
  // The last request when it is not the goal. Whether it ends among the
  // earlier instructions is known only when another request comes, so the
  // setup context after it waits beside it, while the budget may reach it.
  std::optional<Instruction> latest_;
  std::vector<Instruction> after_latest_;
  size_t after_latest_omitted_ = 0;
  size_t after_latest_budget_ = 0;
  // Every instruction before latest_ but the goal.
  Earlier settled_{kInstructionBudget, {}};
};

// The messages of ConversationExcerpt's document from the conversation's
// last messages, found newest first by a reader going backward: oldest
// first, private spans removed, each cut to `cap`.
std::vector<model::HandoffMessage> recent_excerpt(std::vector<model::HandoffMessage> newest_first, size_t cap);

// The whole conversation (oldest first) as a bounded document: private
// spans removed, the last 15 messages cut to `cap` bytes, the user's goal,
// latest request and earlier instructions kept within fixed budgets, and
// a note for everything left out after the reader's own `limitations`.
model::HandoffDoc bounded_text_handoff(model::AgentName agent, const model::SessionRef& source,
                                       std::vector<model::HandoffMessage> messages, size_t cap,
                                       std::vector<std::string> limitations);

}  // namespace corvandel::adapters::shared

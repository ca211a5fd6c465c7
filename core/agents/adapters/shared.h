// Small pieces every session reader needs: opening another program's
// database without disturbing it, loosely shaped JSON texts and times,
// loss counting, and the bounding of a conversation into a handoff.
#pragma once

#include <chrono>
#include <cstdint>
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

// How many of a conversation's last messages a handoff carries.
inline constexpr size_t kRecentMessages = 15;

// A handoff of the conversation's last kRecentMessages messages (oldest
// first), with the reader's fidelity and no limitation yet.
model::HandoffDoc recent_handoff(model::AgentName agent, const model::SessionRef& source, model::Fidelity fidelity,
                                 std::vector<model::HandoffMessage> messages);

// The whole conversation (oldest first) as a bounded document: private
// spans removed, the last 15 messages cut to `cap` bytes, the user's goal,
// latest request and earlier instructions kept within fixed budgets, and
// a note for everything left out after the reader's own `limitations`.
model::HandoffDoc bounded_text_handoff(model::AgentName agent, const model::SessionRef& source,
                                       std::vector<model::HandoffMessage> messages, size_t cap,
                                       std::vector<std::string> limitations);

}  // namespace corvandel::adapters::shared

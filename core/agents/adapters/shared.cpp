/*
 * Turns loosely shaped session data into uniform references, times and bounded handoff documents.
 * The free functions decode texts and times, recognise set-up text and order sessions, and keep no
 * state between calls. ExtractionLoss counts what a reader leaves out and words the counts as
 * notes. The bounding runs through ConversationExcerpt: add strips and cuts each message,
 * instruction sorts user text into the goal, the latest request and earlier instructions sharing
 * one byte budget, and finish assembles the document. Messages must arrive oldest first, since the
 * first request becomes the goal.
 */
#include "core/agents/adapters/shared.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/agents/handoff/handoff.h"
#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::adapters::shared {

namespace {

using model::HandoffMessage;
using model::Role;

constexpr std::int64_t kLargestSeconds = 9'999'999'999;

// Both units meet in milliseconds: 1,700,000,000 is taken as seconds and 1,700,000,000,000 as
// milliseconds, and they give the same instant.
std::optional<TimePoint> from_epoch_number(std::int64_t value) {
  std::int64_t millis = value;
  // Only a hugely negative value can overflow here, as the upper bound is tested first; the
  // wrapped product is replaced so that the sign test below still sees a negative number.
  if (value <= kLargestSeconds && __builtin_mul_overflow(value, 1000, &millis)) {
    millis = std::numeric_limits<std::int64_t>::min();
  }
  if (millis < 0) return TimePoint();
  std::int64_t nanos = 0;
  // Nanoseconds in 64 bits end near 9,223,372,036 seconds, so 9,999,999,999 passes as seconds but
  // gives none here.
  if (__builtin_mul_overflow(millis, 1'000'000, &nanos)) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trim_start_unicode(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  // An empty result need not point into the text, so the pointer subtraction below is kept for
  // non-empty ones.
  if (trimmed.empty()) return text.substr(text.size());
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

// An instruction's text cut to `cap`; `cut` tells whether its untrimmed
// text was longer than the cap.
struct Capped {
  std::string text;
  bool cut = false;
};

// The head alone cannot tell how long the instruction was, so the cut is judged by the full
// length: 5,990 bytes of text followed by 20 spaces count as 6,010 and exceed a cap of 6,000.
Capped cap_instruction(std::string_view head, size_t length, size_t cap) {
  return Capped{util::truncate(head, cap), length > cap};
}

// What every step of a bounded document sees of a message's text.
std::string without_private(std::string_view text) { return memory_bridge::strip_private(text).text; }

std::string earlier_instruction(size_t position, std::string_view text) {
  return "Earlier user instruction (source message " + std::to_string(position) +
         "; later requests may supersede it): " + std::string(text);
}

}  // namespace

Result<util::Database> readonly_db(const std::filesystem::path& path) {
  util::SqliteOpenOptions options;
  options.read_only = true;
  options.create = false;
  options.busy_timeout = std::chrono::milliseconds(5000);
  return util::Database::open(path, options);
}

std::string content_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::string out;
  // A flag rather than a test for empty output, so that an empty first text still gets its
  // separator: "" and "a" give "\na".
  bool first = true;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::optional<TimePoint> parse_time_string(std::string_view text) {
  if (auto number = util::parse_signed_decimal(text)) return from_epoch_number(*number);
  auto parsed = util::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(*parsed);
}

std::optional<TimePoint> json_time(const nlohmann::json& value) {
  // Must come before the signed case: the library also reports unsigned numbers as integers, and
  // one above the signed maximum would wrap to a negative and pass for the epoch. Fractional
  // numbers match no case and give none.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return from_epoch_number(static_cast<std::int64_t>(n));
  }
  if (value.is_number_integer()) return from_epoch_number(value.get<std::int64_t>());
  if (value.is_string()) return parse_time_string(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool user_setup_context(std::string_view text) {
  std::string_view rest = trim_start_unicode(text);
  constexpr std::string_view kOpen = "<environment_context>";
  constexpr std::string_view kClose = "</environment_context>";
  if (rest.starts_with(kOpen)) {
    size_t close = rest.find(kClose);
    // A block that is never closed is set-up text to its end. With a closing tag, anything but
    // white space after it makes the whole text a user request.
    if (close == std::string_view::npos) return true;
    return util::trim_unicode(rest.substr(close + kClose.size())).empty();
  }
  return rest.starts_with("# AGENTS.md instructions") || rest.starts_with("<permissions instructions>");
}

// The result is a view into `text` and lives no longer than it; it is empty, not none, when the
// end follows the start directly.
std::optional<std::string_view> between(std::string_view text, std::string_view start, std::string_view end) {
  size_t from = text.find(start);
  if (from == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(from + start.size());
  size_t to = after.find(end);
  if (to == std::string_view::npos) return std::nullopt;
  return after.substr(0, to);
}

model::SessionRef session(std::string id, std::filesystem::path cwd, TimePoint updated_at,
                          std::filesystem::path native_path) {
  return model::SessionRef{std::move(id), std::move(cwd), updated_at, std::nullopt, std::move(native_path)};
}

void order_sessions(std::vector<model::SessionRef>& sessions) {
  using model::SessionRef;
  // Sorting by the same two fields that define a repeat puts repeats side by side, which
  // std::unique needs. Being stable, it leaves the one met first in front, so that one's
  // updated_at survives.
  std::stable_sort(sessions.begin(), sessions.end(), [](const SessionRef& a, const SessionRef& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.native_path < b.native_path;
  });
  auto same = [](const SessionRef& a, const SessionRef& b) {
    return a.id == b.id && a.native_path == b.native_path;
  };
  sessions.erase(std::unique(sessions.begin(), sessions.end(), same), sessions.end());
}

// The tests run in order and the first match wins, so each call raises one counter: a kind holding
// both "tool" and "image" counts as a tool call, and a kind no test knows as unsupported.
void ExtractionLoss::block(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> kToolKinds = {
      "tool_use",         "tool_result",     "function_call",           "function_call_output",
      "web_search_call",  "custom_tool_call", "custom_tool_call_output", "local_shell_call"};
  static constexpr std::array<std::string_view, 5> kReasoningKinds = {
      "thinking", "reasoning", "agent_reasoning", "redacted_thinking", "agent_reasoning_raw_content"};
  auto one_of = [&](const auto& kinds) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  if (one_of(kToolKinds) || contains(kind, "tool") || kind.starts_with("exec_command_") ||
      kind.starts_with("patch_apply_") || kind.starts_with("web_search_")) {
    ++tool_calls;
  } else if (one_of(kReasoningKinds)) {
    ++reasoning;
  } else if (contains(kind, "image") || contains(kind, "audio") || contains(kind, "video") || kind == "document") {
    ++media;
  } else {
    ++unsupported;
  }
}

std::vector<std::string> ExtractionLoss::limitations() const {
  const std::pair<std::uint64_t, std::string_view> counters[] = {
      {tool_calls, "tool calls/results"},
      {media, "media/attachment blocks"},
      {reasoning, "reasoning blocks"},
      {unsupported, "unsupported or non-conversation blocks/records"},
      {malformed, "malformed transcript records"},
      {sidechain, "sidechain records"},
  };
  std::vector<std::string> out;
  for (const auto& [count, label] : counters) {
    if (count == 0) continue;
    out.push_back(std::to_string(count) + " source " + std::string(label) + " omitted from this handoff.");
  }
  return out;
}

model::HandoffDoc recent_handoff(model::AgentName agent, const model::SessionRef& source, model::Fidelity fidelity,
                                 std::vector<HandoffMessage> messages) {
  // The test also keeps the iterator arithmetic in range, since with fewer messages end() minus 15
  // would lie before begin(). Of 20 messages the first 5 go.
  if (messages.size() > kRecentMessages) {
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kRecentMessages));
  }
  return model::HandoffDoc::create(agent, source, fidelity, std::move(messages));
}

void RecentMessages::push(HandoffMessage message) {
  ++seen_;
  kept_.push_back(std::move(message));
  if (kept_.size() > kRecentMessages) kept_.pop_front();
}

std::vector<HandoffMessage> RecentMessages::take() && {
  return std::vector<HandoffMessage>(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
}

// Charges the untrimmed length up to the cap, so the budget cannot drop below zero. Four
// instructions of 7,000 bytes use 6,000 each and spend all 24,000; a fifth is only counted as
// omitted. With 2,000 left, one of 5,000 is cut to 2,000.
void ConversationExcerpt::Earlier::offer(const Instruction& instruction) {
  if (budget == 0) {
    ++omitted;
    return;
  }
  size_t cap = std::min(kInstructionCap, budget);
  Capped kept = cap_instruction(instruction.head, instruction.length, cap);
  truncated += kept.cut ? 1 : 0;
  decisions.push_back(earlier_instruction(instruction.position, kept.text));
  budget -= std::min(cap, instruction.length);
}

void ConversationExcerpt::add(HandoffMessage message) {
  // Private spans go first, so they count towards no cap or length and reach neither the excerpt
  // nor the instructions.
  std::string text = without_private(message.text);
  ++count_;
  recent_.push_back(Recent{message.role, util::truncate(text, cap_), text.size() > cap_});
  if (recent_.size() > kRecentMessages) recent_.pop_front();
  // Assistant messages and mere continuations end here: they are in the recent excerpt and the
  // count, but never become goal or instruction.
  if (message.role != Role::User || handoff::continuation_only(text)) return;
  std::string_view trimmed = util::trim_unicode(text);
  // One byte past the cap is enough for a later truncation to notice that the text was too long,
  // while the rest is dropped.
  Instruction taken{count_, std::string(trimmed.substr(0, kInstructionCap + 1)), text.size()};
  instruction(std::move(taken), !user_setup_context(text));
}

// The goal and the latest request are left out of the earlier
// instructions; which request is the latest shows only at the end.
void ConversationExcerpt::instruction(Instruction taken, bool request) {
  if (request && !goal_) {
    goal_ = std::move(taken);
  } else if (request) {
    // With requests A, B and C, A is the goal and B the latest until C arrives; then B is settled
    // as an earlier instruction before C takes its place.
    settle_latest();
    latest_ = std::move(taken);
    after_latest_budget_ = settled_.budget;
  } else if (!latest_) {
    // Set-up text before any second request has nothing to wait for and takes its share of the
    // budget at once.
    settled_.offer(taken);
  } else if (after_latest_budget_ == 0) {
    // The budget is spent even without the latest request's share.
    ++after_latest_omitted_;
  } else {
    // Tracks what would be left if the latest request never took a share, the best case for the
    // waiting texts. With 6,000 left, a waiting text of 6,000 brings this to zero and the next is
    // merely counted, since it is out of reach either way.
    after_latest_budget_ -= std::min({kInstructionCap, after_latest_budget_, taken.length});
    after_latest_.push_back(std::move(taken));
  }
}

// The latest request turned out an earlier one: it and what followed it
// take their turns at the budget.
void ConversationExcerpt::settle_latest() {
  if (!latest_) return;
  // The request is offered before the texts that waited behind it, which keeps the decisions in
  // conversation order and gives it first call on the budget.
  settled_.offer(*latest_);
  for (const Instruction& waiting : after_latest_) settled_.offer(waiting);
  settled_.omitted += after_latest_omitted_;
  latest_.reset();
  after_latest_.clear();
  after_latest_omitted_ = 0;
}

size_t ConversationExcerpt::held_bytes() const {
  size_t held = 0;
  for (const Recent& message : recent_) held += message.text.size();
  // An absent goal or latest request adds nothing.
  for (const std::optional<Instruction>* kept : {&goal_, &latest_}) held += *kept ? (*kept)->head.size() : 0;
  for (const Instruction& waiting : after_latest_) held += waiting.head.size();
  for (const std::string& decision : settled_.decisions) held += decision.size();
  return held;
}

model::HandoffDoc ConversationExcerpt::finish(model::AgentName agent, const model::SessionRef& source,
                                       std::vector<std::string> limitations) && {
  if (count_ > kRecentMessages) {
    limitations.push_back(std::to_string(count_ - kRecentMessages) +
                          " earlier conversation messages omitted from the recent excerpt; original goal and "
                          "earlier user instructions are retained separately where available.");
  }
  std::vector<HandoffMessage> messages;
  size_t cut = 0;
  for (Recent& message : recent_) {
    cut += message.cut ? 1 : 0;
    messages.push_back({message.role, std::move(message.text)});
  }
  if (cut > 0) {
    limitations.push_back(std::to_string(cut) + " recent message(s) truncated to " + std::to_string(cap_) +
                          " bytes each.");
  }
  auto doc = model::HandoffDoc::create(agent, source, model::Fidelity::Full, std::move(messages));

  // Without a later request, the latest one is no earlier instruction.
  Earlier& earlier = settled_;
  // The latest request goes into the goal text below, so the texts behind it get the budget
  // without its share.
  for (const Instruction& waiting : after_latest_) earlier.offer(waiting);
  earlier.omitted += after_latest_omitted_;
  size_t truncated = earlier.truncated;
  if (goal_) {
    Capped goal = cap_instruction(goal_->head, goal_->length, kInstructionCap);
    truncated += goal.cut ? 1 : 0;
    doc.goal = goal.text;
    // A latest request exists only once a goal does, so this nesting misses none.
    if (latest_) {
      Capped latest = cap_instruction(latest_->head, latest_->length, kInstructionCap);
      truncated += latest.cut ? 1 : 0;
      doc.goal = "Original user goal:\n\n" + goal.text + "\n\nLatest user request (may update the goal):\n\n" +
                 latest.text;
    }
  }
  doc.decisions = std::move(earlier.decisions);
  if (earlier.omitted > 0) {
    limitations.push_back(std::to_string(earlier.omitted) + " earlier user instruction(s) omitted after the " +
                          std::to_string(kInstructionBudget) + "-byte preserved-instruction budget was exhausted.");
  }
  if (truncated > 0) {
    limitations.push_back(std::to_string(truncated) +
                          " preserved user goal/instruction(s) truncated; review the source for constraints "
                          "beyond the marked cutoff.");
  }
  // Any note, the reader's own included, lowers the document to partial; a conversation without a
  // single message has metadata only.
  if (count_ == 0) {
    limitations.push_back("No conversation text could be extracted from the source transcript.");
    doc.fidelity = model::Fidelity::MetadataOnly;
  } else {
    doc.fidelity = limitations.empty() ? model::Fidelity::Full : model::Fidelity::Partial;
  }
  doc.limitations = std::move(limitations);
  return doc;
}

std::vector<HandoffMessage> recent_excerpt(std::vector<HandoffMessage> newest_first, size_t cap) {
  // The input runs newest first, so cutting its tail drops the oldest; the reverse loop then
  // restores conversation order.
  if (newest_first.size() > kRecentMessages) newest_first.resize(kRecentMessages);
  std::vector<HandoffMessage> messages;
  for (auto message = newest_first.rbegin(); message != newest_first.rend(); ++message) {
    // Strips before cutting, as ConversationExcerpt::add does, so that both ways give the same
    // text.
    messages.push_back({message->role, util::truncate(without_private(message->text), cap)});
  }
  return messages;
}

model::HandoffDoc bounded_text_handoff(model::AgentName agent, const model::SessionRef& source,
                                       std::vector<HandoffMessage> messages, size_t cap,
                                       std::vector<std::string> limitations) {
  ConversationExcerpt excerpt(cap);
  for (HandoffMessage& message : messages) excerpt.add(std::move(message));
  return std::move(excerpt).finish(agent, source, std::move(limitations));
}

}  // namespace corvandel::adapters::shared

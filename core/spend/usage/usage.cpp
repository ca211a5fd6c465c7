/*
 * Reads a session's transcript line by line and condenses it into token totals, context use and a
 * warning level. The agent picks a state type; read_transcript feeds it each parsed record, and a
 * fill function copies the result into the snapshot. Codex records carry running totals, so the
 * newest replaces the earlier ones, while Claude Code usage is kept per message id and summed at
 * the end. finish must run last, because it derives the percentage and level from the context
 * figures set by the fill step.
 */
#include "core/spend/usage/usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/lines.h"
#include "core/base/util/text.h"
#include "core/spend/usage/usage_internal.h"

namespace corvandel::usage {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The token counts of one Claude Code message.
struct ClaudeUsageEntry {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;

  bool operator==(const ClaudeUsageEntry&) const = default;
};

// The level shown for a context-window percentage.
ContextLevel context_level(std::optional<float> percent) {
  // Tested from the highest threshold down: 90 passes the 70 test too, so swapping the two would
  // report High for it.
  if (!percent) return ContextLevel::Unknown;
  if (*percent >= 90.0f) return ContextLevel::Critical;
  if (*percent >= 70.0f) return ContextLevel::High;
  return ContextLevel::Normal;
}

// ---- reading ----

// Hands each line (one trailing "\r" removed) to `on_line`. A read error or
// a line that is not UTF-8 ends the reading quietly: what came before it
// still counts. A line too long to keep is no record and is passed over.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
  util::LineReader reader(fd);
  while (true) {
    Result<std::optional<util::Line>> line = reader.next();
    // The first test is a read error, the second the end of the input; the caller is told of
    // neither.
    if (!line || !*line) return;
    // Comes before the UTF-8 check so that the text of an overlong line cannot end the reading.
    if ((*line)->cut) continue;
    if (!util::is_valid_utf8((*line)->text)) return;
    on_line((*line)->text);
  }
}

// One JSON record per line; blank and malformed lines give none.
std::optional<json> parse_record(std::string_view line) {
  if (util::trim(line).empty()) return std::nullopt;
  auto parsed = util::parse_strict(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Accepts a null or non-object value, so lookups can be chained without checks between them. The
// pointer refers into the given value and is valid only while that value lives unchanged.
const json* member(const json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

bool has_string(const json* value, const char* key, std::string_view expected) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == expected;
}

std::optional<std::string> string_member(const json* value, const char* key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A non-negative integer; negative, fractional and non-numeric values give
// none.
std::optional<std::uint64_t> count_member(const json* value, const char* key) {
  const json* found = member(value, key);
  // nlohmann stores a parsed 5 as unsigned, -5 as signed and 5.0 as floating point, so this one
  // type test rejects the last two.
  if (found == nullptr || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// For totals, where a missing count adds nothing. Context figures use count_member directly, so
// that unknown stays distinct from 0.
std::uint64_t total_member(const json* value, const char* key) { return count_member(value, key).value_or(0); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares b with the room left above a instead of adding first, because an unsigned sum would
  // wrap before it could be tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// ---- Codex rollouts ----

struct CodexState {
  std::optional<std::string> model;
  std::optional<std::uint64_t> last_window;
  std::optional<std::uint64_t> context_tokens;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached_input = 0;

  void line(const json& record) {
    const json* payload = member(&record, "payload");
    if (has_string(&record, "type", "turn_context")) {
      // A later record that names a model replaces the earlier name; one without a name leaves it
      // in place.
      if (auto named = string_member(payload, "model")) model = std::move(named);
      return;
    }
    if (!has_string(&record, "type", "event_msg") || !has_string(payload, "type", "token_count")) return;
    const json* info = member(payload, "info");
    // Without info there are no new totals, and carrying on would reset the earlier ones to 0.
    if (info == nullptr || info->is_null()) return;
    // Each token count carries the session's running totals, so the newest
    // one replaces everything before it except a window it leaves out.
    const json* total = member(info, "total_token_usage");
    input = total_member(total, "input_tokens");
    output = total_member(total, "output_tokens");
    cached_input = total_member(total, "cached_input_tokens");
    // Overwritten even when absent, so the context size cannot come from an older record than the
    // totals.
    context_tokens = count_member(member(info, "last_token_usage"), "input_tokens");
    if (auto window = count_member(info, "model_context_window")) last_window = window;
  }
};

void fill_from_codex(CodexState state, UsageSnapshot& out) {
  out.input_tokens = state.input;
  out.output_tokens = state.output;
  out.cache_read_tokens = state.cached_input;
  out.context_tokens = state.context_tokens;
  out.context_window = state.last_window;
  // A window stated in the transcript beats the table. The lookup needs the model name, so it
  // precedes the move below.
  if (!out.context_window && state.model) out.context_window = context_window(*state.model);
  out.model = std::move(state.model);
}

// ---- Claude Code transcripts ----

struct ClaudeState {
  std::optional<std::string> model;
  // Claude Code writes one message as several records with the same id;
  // the latest record of an id holds its usage.
  std::map<std::string, ClaudeUsageEntry> entries;
  // Ids in order of first appearance; the map sorts by id and cannot tell which message is newest.
  std::vector<std::string> first_seen;

  void line(const json& record) {
    if (!has_string(&record, "type", "assistant")) return;
    const json* message = member(&record, "message");
    auto id = string_member(message, "id");
    // Repeats are recognised by id, so a record without one is skipped whole, its model included.
    if (!id) return;
    if (auto named = string_member(message, "model")) model = std::move(named);
    const json* usage = member(message, "usage");
    ClaudeUsageEntry entry{total_member(usage, "input_tokens"), total_member(usage, "output_tokens"),
                           total_member(usage, "cache_read_input_tokens"),
                           total_member(usage, "cache_creation_input_tokens")};
    // If an id arrives with output 5 and later with 40, its entry ends at 40, not 45. A repeat
    // gives inserted as false and keeps the id's place in first_seen.
    auto [it, inserted] = entries.insert_or_assign(*id, entry);
    if (inserted) first_seen.push_back(std::move(*id));
  }
};

void fill_from_claude(ClaudeState state, UsageSnapshot& out) {
  for (const auto& [id, entry] : state.entries) {
    out.input_tokens = add_saturating(out.input_tokens, entry.input);
    out.output_tokens = add_saturating(out.output_tokens, entry.output);
    out.cache_read_tokens = add_saturating(out.cache_read_tokens, entry.cache_read);
    out.cache_creation_tokens = add_saturating(out.cache_creation_tokens, entry.cache_creation);
  }
  if (!state.first_seen.empty()) {
    // at cannot throw here: an id enters first_seen only after it was put into entries.
    const ClaudeUsageEntry& newest = state.entries.at(state.first_seen.back());
    // The input count leaves out cached tokens, so the context is a sum: input 10, cache read 5000
    // and cache creation 200 give 5210. Output is not part of it.
    out.context_tokens = add_saturating(add_saturating(newest.input, newest.cache_read), newest.cache_creation);
  }
  if (state.model) out.context_window = context_window(*state.model);
  out.model = std::move(state.model);
}

// ---- the snapshot ----

Result<util::UniqueFd> open_transcript(std::string_view label, const fs::path& path) {
  auto fd = util::open_fd(path.c_str(), O_RDONLY);
  if (!fd) {
    return fail(std::move(fd).error().context("could not read " + std::string(label) + " session " + path.string()));
  }
  return std::move(*fd);
}

// State must be default-constructible and have line(const json&). Lines that are not valid records
// are skipped, so an empty file gives a default State, not an error.
template <class State>
Result<State> read_transcript(std::string_view label, const fs::path& path) {
  util::UniqueFd fd = TRY(open_transcript(label, path));
  State state;
  read_lines(fd.get(), [&](std::string_view line) {
    if (auto record = parse_record(line)) state.line(*record);
  });
  return state;
}

void finish(UsageSnapshot& out) {
  // A zero window would divide by zero, so it leaves the percentage unset and the level Unknown.
  // With 150,000 of 200,000 tokens the result is 75 and High; a share above 100 is not capped.
  if (out.context_tokens && out.context_window && *out.context_window != 0) {
    double share = static_cast<double>(*out.context_tokens) / static_cast<double>(*out.context_window);
    out.context_percent = static_cast<float>(share * 100.0);
  }
  out.level = context_level(out.context_percent);
}

}  // namespace

std::optional<std::uint64_t> context_window(std::string_view model_name) {
  const std::string name = util::ascii_lower(model_name);
  auto contains = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  // The first matching test decides. A Claude name needs the literal "[1m]" for the larger window;
  // in other names that marker has no effect.
  if (contains("claude")) return contains("[1m]") ? 1'000'000 : 200'000;
  if (contains("gpt-5") || contains("codex")) return 272'000;
  return std::nullopt;
}

Result<UsageSnapshot> snapshot(model::AgentName agent, const model::SessionRef& session) {
  UsageSnapshot out;
  out.session_id = session.id;
  out.agent = agent;
  if (agent == model::AgentName::Codex) {
    fill_from_codex(TRY(read_transcript<CodexState>("Codex", session.native_path)), out);
  } else if (agent == model::AgentName::Claude) {
    fill_from_claude(TRY(read_transcript<ClaudeState>("Claude", session.native_path)), out);
  }
  // Runs for every agent; one whose transcript is not read has no context figures and ends as
  // Unknown.
  finish(out);
  return out;
}

Result<UsageSnapshot> snapshot(model::AgentName agent, const model::AgentInstall& /*install*/,
                               const model::SessionRef& session) {
  return snapshot(agent, session);
}

}  // namespace corvandel::usage

/*
 * Connects agent launches, session ends and handoffs to a memory store through the callbacks that
 * `install` registers. Recall searches the store with the end of the prompt and puts only the
 * filtered matches in front of it. A session end asks a note model for notes, and these, like
 * handoff documents, reach the store through `save_with`, which strips and masks them. Failures
 * along the way become an unchanged prompt, an empty optional or a plain return.
 */
#include "core/memory/memory_bridge/hooks.h"

#include <chrono>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "core/agents/adapters/install.h"
#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/redact/redact.h"
#include "core/base/util/digest.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"
#include "core/dot/brain/brain.h"
#include "core/dot/brain/model.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "core/memory/bridge/cli_names.h"
#include "core/memory/memory_bridge/filters.h"
#include "core/memory/memory_bridge/select.h"

namespace corvandel::memory_bridge::hooks {

namespace fs = std::filesystem;
using model::AgentName;

namespace {

constexpr std::size_t kExcerptChars = 6000;
constexpr auto kNoteTurnLimit = std::chrono::seconds(45);
constexpr std::string_view kNoteTurnName = "memory";
constexpr std::string_view kNotePromptHead =
    "Write 3 to 6 short bullet notes worth remembering from this coding session. Leave out secrets. No "
    "preamble.\n\nSession:\n";

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The direct comparison comes first, so a name that `canonical_cli` does not know still matches
// itself. Both canonical names must exist, or two different unknown names would compare as equal
// empty optionals.
bool same_cli(std::string_view listed, std::string_view cli) {
  listed = util::trim(listed);
  cli = util::trim(cli);
  if (util::equals_ignoring_ascii_case(listed, cli)) return true;
  auto a = memory::bridge::canonical_cli(listed);
  auto b = memory::bridge::canonical_cli(cli);
  return a && b && *a == *b;
}

// Clamps instead of letting the cast wrap: a count of 4294967296 becomes 4294967295, not 0.
std::uint32_t capped_count(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// The turn is kept with dot's other model calls; a log that cannot be
// opened costs only the record.
void record_turn(dot::turns::TurnRecord turn) {
  auto log = dot::task_log::TaskLog::open_default();
  if (log) (void)log->record_turns({std::move(turn)});
}

// A note model that names a CLI leaves that CLI as the only candidate; otherwise the brain's
// agents are tried in their listed order.
std::vector<AgentName> note_candidates(std::string_view note_model) {
  if (auto named = dot::brain::model::named_cli(note_model)) return {*named};
  return {dot::brain::kBrainAgents.begin(), dot::brain::kBrainAgents.end()};
}

// The notes of the note model: the first installed candidate with a model
// is asked; its failure is final.
Result<std::string> ask_note_model(std::string_view note_model, const std::optional<fs::path>& project,
                                   std::string_view prompt) {
  for (AgentName agent : note_candidates(note_model)) {
    auto install = adapters::install::detect_capped(agent, std::nullopt);
    // Only a missing install or a missing model moves on to the next candidate; once one has been
    // asked, the loop ends.
    if (!install) continue;
    auto model = dot::brain::model::for_agent(agent, note_model);
    if (!model) continue;
    dot::brain::Brain brain{.agent = agent, .executable = install->path, .model = std::move(*model)};
    dot::brain::AskedTurn asked =
        brain.ask_turn(project, prompt, kNoteTurnLimit, std::string(kNoteTurnName), std::nullopt);
    // Recorded before the answer is looked at, so a turn that failed is handed to the log as well.
    record_turn(std::move(asked.turn));
    return std::move(asked.answer);
  }
  return fail(std::string(kNoteModelUnavailable));
}

// The callbacks receive a plain path, in which empty stands for no project; the store functions
// expect an empty optional for that.
std::optional<fs::path> folder_or_none(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<config::Settings> load_settings() {
  std::error_code ec;
  // The error code form does not throw when the current folder cannot be read, for instance
  // because it was deleted.
  fs::path current = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto loaded = config::load(dot::home(), current);
  if (!loaded) return std::nullopt;
  return loaded->settings();
}

// Compares item by item: "claude, agy" against "antigravity" fails on "claude", then matches "
// agy" after trimming and alias lookup.
bool native_list_contains(std::string_view list, std::string_view cli) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    if (same_cli(list.substr(start, comma == std::string_view::npos ? comma : comma - start), cli)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Shared by the `configured` callback and `augment_prompt`, so both decide by the same rule.
// Session ends make their own checks, as they depend on the note model setting.
std::optional<config::Settings> recall_settings(std::string_view cli) {
  if (is_freebuff(cli)) return std::nullopt;
  auto settings = load_settings();
  if (!settings || is_blank(settings->memory_backend)) return std::nullopt;
  if (native_list_contains(settings->memory_native_capture, cli)) return std::nullopt;
  return settings;
}

std::string augment_prompt(std::string_view cli, const std::optional<fs::path>& project, const std::string& prompt) {
  auto settings = recall_settings(cli);
  if (!settings) return prompt;
  std::unique_ptr<MemoryStore> store = open_backend(settings->memory_backend, project);
  if (!store) return prompt;
  // The same window is the search query and the filter for the result, so the paragraphs kept are
  // judged by the very words that were searched for.
  const std::string window = query_window(prompt);
  auto recalled = store->search(window);
  if (!recalled) return prompt;
  std::string selection = injectable(*recalled, window);
  // Without this check a search with no matching paragraph would still put the preamble before the
  // prompt.
  if (selection.empty()) return prompt;
  return std::string(kRecallPreamble) + selection + "\n\n" + prompt;
}

std::string note_prompt(std::string_view excerpt) {
  return std::string(kNotePromptHead) + std::string(excerpt) + "\n";
}

void on_session_end(std::string_view cli, const std::optional<fs::path>& project, std::string_view session_text) {
  auto settings = load_settings();
  if (!settings || is_freebuff(cli) || is_blank(settings->memory_note_model) ||
      native_list_contains(settings->memory_native_capture, cli)) {
    return;
  }
  // Opened before the note model is asked, so that a backend that cannot be opened does not cost a
  // model turn.
  std::unique_ptr<MemoryStore> store = open_backend(settings->memory_backend, project);
  if (!store) return;
  // Kept in a named variable because `session` is a view into its text.
  const Stripped stripped = strip_private(session_text);
  std::string_view session = util::trim_unicode(stripped.text);
  if (session.empty()) return;
  // Masked before the cut, so that no secret is cut in half and missed.
  const std::string excerpt = util::first_chars(redact::redact(session), kExcerptChars);
  // The model sees only the masked excerpt, at most the first 6000 characters of the session.
  auto notes = ask_note_model(util::trim_unicode(settings->memory_note_model), project, note_prompt(excerpt));
  if (!notes) return;
  (void)save_with(*store, kSessionNote, *notes);
}

std::optional<MemoryReceipt> save_handoff(const std::optional<fs::path>& project, std::string_view document) {
  auto settings = load_settings();
  if (!settings) return std::nullopt;
  std::unique_ptr<MemoryStore> store = open_backend(settings->memory_backend, project);
  if (!store) return std::nullopt;
  return save_with(*store, kHandoff, document);
}

// Strips private spans, then masks secrets, and gives up if only blanks remain, as with a text
// that is one private span. Callers need not clean the text beforehand.
std::optional<MemoryReceipt> save_with(MemoryStore& store, std::string_view kind, std::string_view text) {
  Stripped stripped = strip_private(text);
  // Trimmed again after masking, so that the emptiness check, the stored text and the receipt all
  // see the same final string.
  const std::string saved(util::trim_unicode(redact::redact(util::trim_unicode(stripped.text))));
  if (saved.empty()) return std::nullopt;
  if (!store.save(kind, saved)) return std::nullopt;
  // The digest and the character count describe the text as saved, not as passed in; only the span
  // count tells of what was removed.
  return MemoryReceipt{util::sha256_hex(saved), capped_count(util::char_count(saved)), stripped.spans};
}

// Has to run before the seam can reach these hooks. The callbacks capture nothing, so no settings
// or store live on between calls.
void install() {
  Recall recall;
  recall.configured = [](std::string_view agent_id) { return recall_settings(agent_id).has_value(); };
  recall.augment_prompt = [](std::string_view agent_id, const fs::path& folder, const std::string& prompt) {
    return augment_prompt(agent_id, folder_or_none(folder), prompt);
  };
  recall.on_session_end = [](std::string_view agent_id, const fs::path& folder, const std::string& text) {
    on_session_end(agent_id, folder_or_none(folder), text);
  };
  recall.save_handoff = [](const std::optional<fs::path>& project, std::string_view text) {
    return hooks::save_handoff(project, text);
  };
  set_recall(std::move(recall));
}

}  // namespace corvandel::memory_bridge::hooks

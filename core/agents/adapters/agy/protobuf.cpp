/*
 * Turns one conversation's database into user and assistant messages without knowing the field
 * layout. Steps are loaded in order, and the openings of typed prompts are searched for in their
 * texts to learn where prompts sit. Replies are then taken to sit at the other place whose long
 * texts most often come last before the next prompt. A second pass over the same steps picks out
 * the texts at those two places. Each stage needs the one before it, and a stage that finds
 * nothing makes the whole result none.
 */
#include "core/agents/adapters/agy/protobuf.h"

#include <algorithm>
#include <tuple>

#include "core/agents/adapters/agy.h"
#include "core/agents/adapters/agy/rows.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::adapters::agy::protobuf {

namespace {

using model::HandoffMessage;
using model::Role;

constexpr unsigned kLevelLimit = 8;
constexpr size_t kMinPayload = 2;
// Shorter prompts such as "yes" would also turn up inside unrelated texts and pull the learned
// path away from the real prompts.
constexpr size_t kShortestProbedPrompt = 16;
constexpr size_t kProbeLength = 48;
constexpr size_t kShortestReply = 80;
constexpr size_t kMessageCap = 2000;
// The order matters for more than the output: the search for replies looks at the following step
// to see where a turn ends. Columns 0 and 1 read below follow this select list.
constexpr std::string_view kStepsSql = "SELECT step_type, step_payload FROM steps ORDER BY idx";

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) util::next_code_point(text, i);
  return count;
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  // The cut falls between code points, so the result is a byte-exact prefix that a plain substring
  // search can find: two characters of "héllo" are three bytes.
  for (size_t n = 0; n < count && i < text.size(); ++n) util::next_code_point(text, i);
  return text.substr(0, i);
}

PathKey key_of(const AgyStep& step, const protowire::WireString& text) { return {step.step_type, text.path}; }

std::vector<std::string> prompt_probes(const model::AgentInstall& install, const model::SessionRef& session) {
  std::vector<std::string> probes;
  for (const HandoffMessage& prompt : agy_history(install, session.cwd, session.id)) {
    std::string_view text = util::trim_unicode(prompt.text);
    if (char_count(text) >= kShortestProbedPrompt) probes.emplace_back(first_chars(text, kProbeLength));
  }
  return probes;
}

bool contains_any(std::string_view text, const std::vector<std::string>& probes) {
  return std::any_of(probes.begin(), probes.end(),
                     [&](const std::string& probe) { return text.find(probe) != std::string_view::npos; });
}

// What a reply path earns: how often its long texts end a turn, and how
// many characters they hold over the whole conversation.
struct ReplyScore {
  size_t turn_final = 0;
  size_t chars = 0;
};

// The first text of the step at `path`, as a message when it reads as one.
std::optional<HandoffMessage> step_message(const AgyStep& step, const std::vector<std::uint32_t>& path, Role role) {
  // Several texts of a step can share one path. The first decides alone, so when it is blank or
  // JSON the step gives no message, even if a later one would pass.
  auto found = std::find_if(step.strings.begin(), step.strings.end(),
                            [&](const protowire::WireString& text) { return text.path == path; });
  if (found == step.strings.end()) return std::nullopt;
  std::string_view text = util::trim_unicode(found->text);
  if (!message_text(text)) return std::nullopt;
  return HandoffMessage{role, util::truncate(text, kMessageCap)};
}

}  // namespace

bool agy_is_uuid(std::string_view text) { return util::is_uuid(text); }

bool message_text(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '{' || text.front() == '[' || text.front() == '/') return false;
  if (text.starts_with("http://") || text.starts_with("https://")) return false;
  return !agy_is_uuid(text);
}

std::optional<std::vector<AgyStep>> agy_conversation_steps(const model::AgentInstall& install,
                                                           const model::SessionRef& session) {
  // Declared before the rows, so the statement is destroyed before the database it came from.
  auto db = shared::readonly_db(conversation_db(install, session.id));
  if (!db) return std::nullopt;
  auto rows = Rows::prepare(*db, kStepsSql);
  if (!rows) return std::nullopt;
  std::vector<AgyStep> steps;
  while (true) {
    auto more = rows->next();
    // A read error ends the loop just as the last row does, and the steps gathered so far are
    // kept.
    if (!more || !*more) break;
    auto step_type = rows->integer(0);
    std::optional<std::string> payload;
    // A row of another storage class is skipped, but a NULL payload keeps its step without texts,
    // because the type alone can still mark where a turn ends.
    if (!step_type || !rows->blob_or_null(1, payload)) continue;
    AgyStep step{*step_type, {}};
    if (payload) step.strings = protowire::strings(*payload, kLevelLimit, kMinPayload);
    steps.push_back(std::move(step));
  }
  if (steps.empty()) return std::nullopt;
  return steps;
}

std::optional<PathKey> agy_most_common_path(const std::map<PathKey, size_t>& counts) {
  const std::pair<const PathKey, size_t>* best = nullptr;
  // Ascending order, so ">=" lets the greater key win a tie.
  for (const auto& entry : counts) {
    // The pointer refers to an entry inside the map, so the loop has to take entries by reference;
    // a copy would be gone after its round.
    if (best == nullptr || entry.second >= best->second) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return best->first;
}

std::optional<PathKey> agy_learn_user_path(const std::vector<AgyStep>& steps, const std::vector<std::string>& probes) {
  std::map<PathKey, size_t> counts;
  for (const AgyStep& step : steps) {
    for (const protowire::WireString& text : step.strings) {
      // A text counts once however many probes it contains. Prompts quoted at other paths are
      // counted there too, and the path with the most hits wins.
      if (contains_any(text.text, probes)) ++counts[key_of(step, text)];
    }
  }
  return agy_most_common_path(counts);
}

std::optional<PathKey> agy_dominant_other_path(const std::vector<AgyStep>& steps, const PathKey& user) {
  std::map<PathKey, ReplyScore> scores;
  for (size_t i = 0; i < steps.size(); ++i) {
    // With user type 1 and step types 1, 2, 3, 1, 3, the third step (a prompt follows) and the
    // fifth (the last) end turns. A path with one long text in each step of type 3 scores 2, and
    // one in type 2 scores 0.
    bool turn_final = i + 1 == steps.size() || steps[i + 1].step_type == user.step_type;
    for (const protowire::WireString& text : steps[i].strings) {
      PathKey key = key_of(steps[i], text);
      if (key == user) continue;
      size_t chars = char_count(text.text);
      if (chars < kShortestReply || !message_text(util::trim_unicode(text.text))) continue;
      ReplyScore& score = scores[key];
      score.chars += chars;
      if (turn_final) ++score.turn_final;
    }
  }
  const std::pair<const PathKey, ReplyScore>* best = nullptr;
  for (const auto& entry : scores) {
    // Long texts that did not close a turn even once are out, however many characters they hold.
    if (entry.second.turn_final == 0) continue;
    // Turn ends are compared first and characters second: 3 ends with 500 characters beat 2 ends
    // with 9000. A full tie goes to the greater key.
    auto rank = [](const ReplyScore& s) { return std::tie(s.turn_final, s.chars); };
    if (best == nullptr || rank(entry.second) >= rank(best->second)) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return best->first;
}

std::optional<std::vector<HandoffMessage>> agy_protobuf_messages(const model::AgentInstall& install,
                                                                 const model::SessionRef& session) {
  auto steps = agy_conversation_steps(install, session);
  if (!steps) return std::nullopt;
  std::vector<std::string> probes = prompt_probes(install, session);
  if (probes.empty()) return std::nullopt;
  auto user = agy_learn_user_path(*steps, probes);
  if (!user) return std::nullopt;
  auto reply = agy_dominant_other_path(*steps, *user);
  if (!reply) return std::nullopt;

  std::vector<HandoffMessage> messages;
  bool replied = false;
  for (const AgyStep& step : *steps) {
    std::optional<HandoffMessage> message;
    if (step.step_type == user->step_type) {
      message = step_message(step, user->path, Role::User);
    } else if (step.step_type == reply->step_type) {
      message = step_message(step, reply->path, Role::Assistant);
    }
    if (!message) continue;
    replied = replied || message->role == Role::Assistant;
    messages.push_back(std::move(*message));
  }
  if (!replied) return std::nullopt;
  return messages;
}

}  // namespace corvandel::adapters::agy::protobuf

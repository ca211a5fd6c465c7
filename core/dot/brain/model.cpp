/*
 * Turns a user's wish, the settings or a tool's own listing into a model name. requested reads the
 * environment and the user memory and hands both texts to requested_from, which checks them
 * without reading anything itself. for_agent then fits a reference to one agent, using named_cli
 * to see which tool it names. routed and free_model are separate sources that do not look at the
 * request, and no state is kept between calls.
 */
#include "core/dot/brain/model.h"

#include <algorithm>
#include <cstdio>

#include "core/agents/discovery/discovery.h"
#include "core/agents/model/agent_name_parse.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/unicode.h"
#include "core/base/util/words.h"
#include "core/dot/brain/brain.h"
#include "core/dot/memory/memory.h"
#include "core/setup/config/config.h"

namespace corvandel::dot::brain::model {

namespace {

constexpr std::size_t kLongestModel = 120;

// The ASCII ranges are written out because std::isalnum follows the locale and is undefined for
// negative char values.
bool model_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// The length is counted in bytes after trimming, so blanks around a name do not count towards the
// limit. The front() test relies on the empty() test before it.
std::optional<std::string> accepted(std::string_view taken) {
  std::string_view text = util::trim_unicode(taken);
  if (text.empty() || text.size() > kLongestModel || text.front() == '-') return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), model_character)) return std::nullopt;
  return std::string(text);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Environment values as the configuration reads them: text, and not empty.
std::optional<std::string> env_text(std::string_view name) {
  return util::env_text(name, util::EmptyVar::IsUnset);
}

}  // namespace

std::optional<std::string> requested_from(const std::optional<std::string>& env_value, std::string_view memory_text) {
  if (env_value && !util::trim_unicode(*env_value).empty()) return accepted(*env_value);
  // The first matching fact decides even when its value is refused: a later "brain model" fact is
  // not tried.
  for (const auto& fact : memory::facts(memory_text)) {
    if (normalized(fact.key) == "brain model") return accepted(fact.value);
  }
  return std::nullopt;
}

std::optional<std::string> requested() {
  auto memory_text = memory::read(memory::user_path());
  return requested_from(util::env_var("CORVANDEL_DOT_MODEL"), memory_text ? *memory_text : std::string());
}

// Separators become blanks before the runs are collapsed, so "Brain_-Model" goes through "brain
// model" to "brain model".
std::string normalized(std::string_view key) {
  std::string spaced = util::unicode_lower(key);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  return util::collapse_whitespace(spaced);
}

std::optional<AgentName> named_cli(std::string_view reference) {
  const size_t slash = reference.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto agent = corvandel::model::agent_name_from_str(reference.substr(0, slash));
  // An unknown name before the slash is no error: for_agent then takes the reference as a plain
  // model name and passes it on whole.
  if (!agent || !is_brain_capable(*agent)) return std::nullopt;
  return *agent;
}

std::optional<std::string> for_agent(AgentName agent, std::string_view reference) {
  auto named = named_cli(reference);
  if (!named) return std::string(reference);
  if (*named != agent) return std::nullopt;
  std::string_view rest = reference.substr(reference.find('/') + 1);
  const bool provider_models = agent == AgentName::OpenCode || agent == AgentName::Kilo;
  // For OpenCode, "opencode/m" leaves "m", which has no provider, so the whole reference is kept.
  // "opencode/p/m" leaves "p/m", already complete, so the prefix goes.
  if (provider_models && rest.find('/') == std::string_view::npos) return std::string(reference);
  return std::string(rest);
}

std::optional<std::string> routed(AgentName agent) {
  config::Loaded loaded = config::resolve(util::corvandel_home(), {}, env_text);
  if (!loaded) {
    std::fprintf(stderr, "corvandel: the config is invalid, so no paid brain can run: %s\n",
                 loaded.error().text().c_str());
    return std::nullopt;
  }
  auto found = loaded->routing().model(agent, routing::Tier::Cheap);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<std::string> free_model(const std::filesystem::path& executable, std::chrono::nanoseconds probe_limit) {
  auto listing = util::run_in_inner({util::path_text(executable), "models"}, std::nullopt, probe_limit, std::nullopt);
  if (!listing) return std::nullopt;
  return pick_free_model(listing->out);
}

std::optional<std::string> pick_free_model(std::string_view listing) {
  std::optional<std::string> first;
  // The step past the newline ends the loop: for "a\nb" start goes 0, 2, 4, and 4 is beyond the
  // size of 3. A last line without a newline is still read.
  for (size_t start = 0; start <= listing.size();) {
    const size_t end = std::min(listing.find('\n', start), listing.size());
    std::string_view trimmed = util::trim_unicode(listing.substr(start, end - start));
    start = end + 1;
    const std::string lower = util::ascii_lower(trimmed);
    // "free" may stand anywhere in the line, but the tests further down look at its first word,
    // which is the name returned in its own case.
    if (!contains(trimmed, "/") || !contains(lower, "free")) continue;
    auto words = util::split_whitespace(trimmed);
    if (words.empty()) continue;
    const std::string word(words.front());
    const std::string word_lower = util::ascii_lower(word);
    if (contains(word_lower, "nemotron") || contains(word_lower, "ling-")) continue;
    if (contains(word_lower, "auto")) return word;
    if (!first) first = word;
  }
  return first;
}

}  // namespace corvandel::dot::brain::model

/*
 * Chooses the memory page's headline from the number of installed tools and renders that choice as
 * JSON. decide() attaches the fixed list of note-taking models only when nothing is installed; the
 * other outcomes carry an empty list. The list is built once and copied into each decision that
 * needs it. decision_json() then writes the decision, passing each model to choice_json().
 */
#include "core/memory/status/decide.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json_write.h"

namespace corvandel::memory::decide {
namespace {

constexpr std::string_view kInstallationPage = "https://docs.claude-mem.ai/installation";
constexpr std::string_view kGeminiProviderPage = "https://docs.claude-mem.ai/usage/gemini-provider";

constexpr std::string_view kNoneInstalled =
    "No memory tool is installed. Corvandel can install claude-mem. Choose the note-taking model. "
    "This does not start a paid trial.";
constexpr std::string_view kOneInstalled = "One memory tool is installed: ";
constexpr std::string_view kSeveralInstalled =
    "More than one memory tool is installed. Choose which one Corvandel should connect. Rule files stay as they "
    "are.";

std::vector<ModelChoice> build_model_choices() {
  // Entries are positional, in ModelChoice's field order, so moving a field there shifts these
  // texts. In the first two entries the earlier nullopt is key_env and the later one is warning.
  return {
      {"claude-plan", "Claude plan", "claude", std::nullopt, "Uses the Claude subscription already on this machine.",
       std::nullopt, std::string(kInstallationPage)},
      {"host", "Host", "host", std::nullopt, "Local host observer. No claude-mem account.", std::nullopt,
       std::string(kInstallationPage)},
      {"gemini", "Gemini", "gemini", "GEMINI_API_KEY", "Notes run on a Gemini key, not on the Claude plan.",
       "Gemini's free quota can run out. Without billing, flash models are limited to a handful of requests a "
       "minute, and a missing key makes setup wait on a browser login. The installer writes "
       "~/.claude-mem/settings.json instead.",
       std::string(kGeminiProviderPage)},
      {"openrouter", "OpenRouter", "openrouter", "OPENROUTER_API_KEY", "Notes run through the user's OpenRouter key.",
       "Needs an OpenRouter key. Corvandel does not start a paid trial.", std::string(kInstallationPage)},
  };
}

nlohmann::ordered_json choice_json(const ModelChoice& choice) {
  nlohmann::ordered_json out;
  out["id"] = choice.id;
  out["label"] = choice.label;
  out["providerFlag"] = choice.provider_flag;
  out["keyEnv"] = util::or_null(choice.key_env);
  out["detail"] = choice.detail;
  out["warning"] = util::or_null(choice.warning);
  out["sourceUrl"] = choice.source_url;
  return out;
}

}  // namespace

std::string_view kind_text(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::Single: return "single";
    case DecisionKind::Pick: return "pick";
    case DecisionKind::OfferClaudeMem: return "offer-claude-mem";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, compilers can
  // warn when a new enumerator lacks a case.
  return "offer-claude-mem";
}

const std::vector<ModelChoice>& model_choices() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const std::vector<ModelChoice> choices = build_model_choices();
  return choices;
}

Decision decide(const std::vector<std::string>& names) {
  if (names.empty()) return {DecisionKind::OfferClaudeMem, std::string(kNoneInstalled), false, model_choices()};
  if (names.size() == 1) {
    return {DecisionKind::Single, std::string(kOneInstalled) + names.front() + ".", false, {}};
  }
  // Names are counted, not compared: two candidates both named "claude-mem" still land here.
  return {DecisionKind::Pick, std::string(kSeveralInstalled), false, {}};
}

nlohmann::ordered_json decision_json(const Decision& decision) {
  nlohmann::ordered_json out;
  out["kind"] = kind_text(decision.kind);
  out["headline"] = decision.headline;
  out["paidTrial"] = decision.paid_trial;
  // Starting from array() makes an empty list come out as [] rather than null.
  auto models = nlohmann::ordered_json::array();
  for (const auto& choice : decision.models) models.push_back(choice_json(choice));
  out["models"] = std::move(models);
  return out;
}

}  // namespace corvandel::memory::decide

// The memory page's headline: what the window should offer, from how many
// memory tools are installed. Not the connect engine's per-CLI decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::memory::decide {

enum class DecisionKind {
  Single,          // "single": exactly one tool is installed
  Pick,            // "pick": the user chooses which one to connect
  OfferClaudeMem,  // "offer-claude-mem": none; offer claude-mem with a note-taking model
};

std::string_view kind_text(DecisionKind kind);

// One note-taking model offered for a claude-mem installation; fixed texts.
struct ModelChoice {
  std::string id;
  std::string label;
  std::string provider_flag;
  std::optional<std::string> key_env;
  std::string detail;
  std::optional<std::string> warning;
  std::string source_url;
  bool operator==(const ModelChoice&) const = default;
};

// The four choices, in the order the window shows them.
const std::vector<ModelChoice>& model_choices();

struct Decision {
  DecisionKind kind = DecisionKind::OfferClaudeMem;
  std::string headline;
  bool paid_trial = false;          // always false
  std::vector<ModelChoice> models;  // only for OfferClaudeMem
  bool operator==(const Decision&) const = default;
};

// Depends only on how many names there are (the candidates' names, in
// report order). Cannot fail.
Decision decide(const std::vector<std::string>& names);

// Keys kind, headline, paidTrial, models; a choice's keys id, label,
// providerFlag, keyEnv, detail, warning, sourceUrl (absent texts as null).
nlohmann::ordered_json decision_json(const Decision& decision);

}  // namespace corvandel::memory::decide

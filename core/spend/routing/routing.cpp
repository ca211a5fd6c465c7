/*
 * Chooses the tier and model for a piece of work and turns that choice into command-line arguments
 * and stored JSON. A task kind or the default gives a tier, the settings give the agent's model
 * for it, and both end up in a Route with a reason saying how it came about. Escalating a route or
 * moving it to another agent looks the model up again, because a configured model belongs to one
 * agent and one tier. Ids are spelled in tier_name and task_kind_id, and parsing compares against
 * those same functions.
 */
#include "core/spend/routing/routing.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"
#include "core/spend/routing/routing_internal.h"

namespace corvandel::routing {

using model::AgentName;

namespace {

// Named in the model error whatever the settings hold: these are the only
// agents with routing models.
constexpr std::string_view kRoutableAgents = "claude, codex, opencode, copilot";

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// Joins the ids in ALL_TASK_KINDS order, with the separator in front of every id but the first.
// JSON errors ask for backticks, errors about typed text for plain words.
std::string task_kind_ids(std::string_view separator, bool backticks) {
  std::string out;
  for (TaskKind kind : ALL_TASK_KINDS) {
    if (!out.empty()) out.append(separator);
    out.append(backticks ? fmt::format("`{}`", task_kind_id(kind)) : std::string(task_kind_id(kind)));
  }
  return out;
}

// Searches the output of task_kind_id, so both directions stay in step. A new kind must go into
// ALL_TASK_KINDS as well as that switch, or its id is not recognised here.
std::optional<TaskKind> task_kind_by_id(std::string_view text) {
  for (TaskKind kind : ALL_TASK_KINDS) {
    if (text == task_kind_id(kind)) return kind;
  }
  return std::nullopt;
}

std::optional<Tier> tier_by_id(std::string_view text) {
  for (Tier tier : ALL_TIERS) {
    if (text == tier_name(tier)) return tier;
  }
  return std::nullopt;
}

// The starting tier configured for a kind; the default tier when the
// settings list none.
Tier starting_tier(const RoutingSettings& settings, TaskKind kind) {
  // The first pair listed for a kind wins; a later duplicate has no effect.
  for (const auto& [listed, tier] : settings.kind_tiers) {
    if (listed == kind) return tier;
  }
  return settings.default_tier;
}

// One step up; none from strong.
std::optional<Tier> next_tier(Tier tier) {
  switch (tier) {
    case Tier::Cheap: return Tier::Medium;
    case Tier::Medium: return Tier::Strong;
    case Tier::Strong: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which then counts as having no higher tier.
  return std::nullopt;
}

// JSON ids as strings; reading accepts the exact ids only.
Result<TaskKind> read_task_kind(const nlohmann::json& value) {
  std::string expected = "one of " + task_kind_ids(", ", true);
  if (!value.is_string()) return fail(util::json_invalid_type(value, expected));
  // get_ref throws on any other JSON type, so the string check has to come first.
  const auto& text = value.get_ref<const std::string&>();
  if (auto kind = task_kind_by_id(text)) return *kind;
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

}  // namespace

// Compares the string untrimmed: "cheap" is read, " cheap" fails as an unknown variant.
// tier_from_str is the variant that trims.
Result<Tier> read_tier(const nlohmann::json& value) {
  constexpr std::string_view expected = "one of `cheap`, `medium`, `strong`";
  if (!value.is_string()) return fail(util::json_invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  if (auto tier = tier_by_id(text)) return *tier;
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// ---- tiers and kinds ----

std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::Cheap: return "cheap";
    case Tier::Medium: return "medium";
    case Tier::Strong: return "strong";
  }
  return "medium";
}

std::optional<Tier> parse_tier(std::string_view text) { return tier_by_id(util::trim_unicode(text)); }

Result<Tier> tier_from_str(std::string_view text) {
  if (auto tier = parse_tier(text)) return *tier;
  // Quotes the text as given, surrounding spaces included; the trimming happens inside parse_tier.
  return fail("unknown tier " + quoted(text) + "; use cheap, medium or strong");
}

std::ostream& operator<<(std::ostream& out, Tier tier) { return out << tier_name(tier); }

std::string_view task_kind_id(TaskKind kind) {
  switch (kind) {
    case TaskKind::Implementation: return "implementation";
    case TaskKind::Refactor: return "refactor";
    case TaskKind::Tests: return "tests";
    case TaskKind::Docs: return "docs";
    case TaskKind::Debugging: return "debugging";
    case TaskKind::Architecture: return "architecture";
    case TaskKind::SecurityReview: return "security-review";
    case TaskKind::FinalReview: return "final-review";
    case TaskKind::RepeatedFailure: return "repeated-failure";
  }
  return "implementation";
}

Result<TaskKind> task_kind_from_str(std::string_view text) {
  if (auto kind = task_kind_by_id(util::trim_unicode(text))) return *kind;
  return fail("unknown task kind " + quoted(text) + "; use one of " + task_kind_ids(", ", false));
}

std::ostream& operator<<(std::ostream& out, TaskKind kind) { return out << task_kind_id(kind); }

// ---- routes ----

Result<std::string> RoutingSettings::model(AgentName agent, Tier tier) const {
  for (const TierModel& entry : models) {
    // An entry with an empty model is passed over and does not end the search, so a later filled
    // entry for the same agent and tier still counts.
    if (entry.agent == agent && entry.tier == tier && !entry.model.empty()) return entry.model;
  }
  return fail(fmt::format("[routing] names no {} model for {}; tasks run on {}", tier_name(tier),
                          model::id(agent), kRoutableAgents));
}

// With docs listed at cheap, kind Docs gives tier cheap and reason "kind:docs"; without a kind the
// default tier and reason "default" apply. A kind missing from kind_tiers also gets the default
// tier but keeps its "kind:" reason.
Result<Route> resolve(const RoutingSettings& settings, AgentName agent, std::optional<TaskKind> kind) {
  Tier tier = kind ? starting_tier(settings, *kind) : settings.default_tier;
  std::string reason = kind ? "kind:" + std::string(task_kind_id(*kind)) : "default";
  std::string model = TRY(settings.model(agent, tier));
  return Route{agent, kind, tier, std::move(model), std::move(reason)};
}

std::optional<Route> escalate(const RoutingSettings& settings, const Route& route) {
  if (!settings.escalate_on_gate_failure) return std::nullopt;
  std::optional<Tier> next = next_tier(route.tier);
  if (!next) return std::nullopt;
  // A missing next-tier model means no escalation, not an error, so the lookup's message is
  // dropped. The search goes one tier up and no further: a cheap route without a medium model does
  // not jump to strong.
  auto model = settings.model(route.engine, *next);
  if (!model) return std::nullopt;
  return Route{route.engine, route.kind, *next, std::move(*model), "escalated:gate_failed"};
}

Routes Routes::create(const RoutingSettings& settings, Route primary) {
  // value_or copies primary when there is no escalated route, so this must stay ahead of the line
  // that moves primary away.
  Route escalation = escalate(settings, primary).value_or(primary);
  return Routes{std::move(primary), std::move(escalation)};
}

// Keeps the tier the route has now, even one reached by escalation, and fails when the new agent
// has no model there; it does not fall back to the old agent's model.
Result<Route> moved(const RoutingSettings& settings, const Route& route, AgentName agent, std::string reason) {
  std::string model = TRY(settings.model(agent, route.tier));
  return Route{agent, route.kind, route.tier, std::move(model), std::move(reason)};
}

// ---- command lines ----

std::array<std::string, 2> model_args(AgentName agent, const std::string& model) {
  bool long_flag = agent == AgentName::Claude || agent == AgentName::Copilot;
  return {long_flag ? "--model" : "-m", model};
}

std::vector<std::string> agent_args(const Route& route, const std::string& prompt) {
  std::vector<std::string> args = automations::runner::provider_args(route.engine, prompt);
  // The prompt stays last: the model flag goes just before it.
  auto at = args.empty() ? args.begin() : args.end() - 1;
  auto flag = model_args(route.engine, route.model);
  // Inserting before the last element turns [a, prompt] into [a, "-m", model, prompt]. The
  // position is an iterator into args, so args must not change between taking it and this line.
  args.insert(at, flag.begin(), flag.end());
  return args;
}

// ---- JSON ----

void to_json(nlohmann::json& out, Tier tier) { out = std::string(tier_name(tier)); }
void to_json(nlohmann::ordered_json& out, Tier tier) { out = std::string(tier_name(tier)); }
void to_json(nlohmann::json& out, TaskKind kind) { out = std::string(task_kind_id(kind)); }
void to_json(nlohmann::ordered_json& out, TaskKind kind) { out = std::string(task_kind_id(kind)); }

void to_json(nlohmann::ordered_json& out, const Route& route) {
  // Starting from an empty object discards whatever out held; ordered_json then keeps the keys in
  // the order they are assigned here.
  out = nlohmann::ordered_json::object();
  out["engine"] = route.engine;
  // Both branches are spelled as ordered_json because the conditional needs one common type; the
  // explicit null keeps the key present.
  out["kind"] = route.kind ? nlohmann::ordered_json(*route.kind) : nlohmann::ordered_json(nullptr);
  out["tier"] = route.tier;
  out["model"] = route.model;
  out["reason"] = route.reason;
}

// Members are read in turn and the first failure is returned, so a half-filled route does not
// leave this function. Kind and tier must be exact ids.
Result<Route> read_route(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Route"));
  Route route;
  route.engine = TRY(r.required("engine", model::read_agent_name));
  route.kind = TRY(r.optional("kind", read_task_kind));
  route.tier = TRY(r.required("tier", read_tier));
  route.model = TRY(r.required<std::string>("model"));
  route.reason = TRY(r.required<std::string>("reason"));
  return route;
}

}  // namespace corvandel::routing

/*
 * Turns one registry server into reviewed edits of several agents' files, then carries them out
 * and adjusts the registry to the result. `plan` reads one inventory and passes each target
 * through `writable`, `step` and `connections::prepare`; `Plan::add` sorts the results into steps
 * and blocked targets. The plan can travel as JSON and come back through `read_plan`. `apply` must
 * get the plan before `remember` runs, because `remember` decides from the outcomes which targets
 * the server keeps. One agent's failure is recorded as data and does not stop the others.
 */
#include "core/connections/fanout/fanout.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/connections/mcp_registry/native.h"

namespace corvandel::mcp_registry::fanout {
namespace {

using connections::Inventory;
using connections::Source;
using nlohmann::json;
using nlohmann::ordered_json;

// Searched for in the error text of `connections::prepare`, so `step` depends on this wording: if
// the two drift apart, an unchanged agent is reported as blocked.
constexpr std::string_view kNothingToChange = "No configuration changes";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Leaves `read_only` out on purpose of the match: `source` tests it separately, and `writable`
// needs the read-only ones too, for their note.
bool user_mcp_source_of(const Source& source, std::string_view target) {
  return source.provider == target && source.scope == "user" && source.kind == "mcp";
}

// The source id must match as well as the name, so an entry of the same name in another source,
// such as a project's, does not turn an "add" into an "edit".
bool has_entry(const Inventory& inventory, const Source& source, const std::string& name) {
  return std::any_of(inventory.entries.begin(), inventory.entries.end(), [&](const connections::Entry& entry) {
    return entry.source_id == source.id && entry.name == name;
  });
}

// The agent's entry for the server: added when it has none, otherwise
// edited so that only the members a fresh entry is made of are replaced.
Result<std::optional<Step>> planned_write(const fs::path& project, const fs::path& home, const Inventory& inventory,
                                          const Server& server, const std::string& target) {
  // The pointer leads into `inventory.sources`, so the inventory must outlive its use here.
  const Source* source = TRY(writable(inventory.sources, target));
  json fresh = native::native(server.transport, target);
  // Set before the branch, so that an added entry and the comparison for an edit both carry the
  // name.
  if (target == "goose") fresh["name"] = server.name;
  if (!has_entry(inventory, *source, server.name)) {
    return step(project, home, *source, target, server.name, "add", std::move(fresh));
  }
  const json existing = TRY(connections::raw_entry(project, home, source->id, server.name));
  return step(project, home, *source, target, server.name, "edit", native::edit_patch(existing, fresh));
}

// An agent that does not have the server needs nothing.
Result<std::optional<Step>> planned_removal(const fs::path& project, const fs::path& home,
                                            const Inventory& inventory, const Server& server,
                                            const std::string& target) {
  // Looked up before the entry, so an agent with no editable source yields an error, and so a
  // blocked target, rather than an empty result.
  const Source* source = TRY(writable(inventory.sources, target));
  if (!has_entry(inventory, *source, server.name)) return std::optional<Step>();
  return step(project, home, *source, target, server.name, "remove", nullptr);
}

Result<Outcome> read_outcome(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Outcome"));
  Outcome outcome;
  outcome.target = TRY(reader.required<std::string>("target"));
  outcome.ok = TRY(reader.required<bool>("ok"));
  outcome.error = TRY(reader.optional<std::string>("error"));
  return outcome;
}

Result<Step> read_step(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Step"));
  Step step;
  step.target = TRY(reader.required<std::string>("target"));
  step.change = TRY(reader.required("change", connections::read_change));
  step.review = TRY(reader.required("review", connections::read_review));
  return step;
}

}  // namespace

// Two layers are unwrapped: `*result` is the optional, `**result` the step inside it. An empty
// optional leaves both lists alone, so that target gets no outcome later.
void Plan::add(const std::string& target, Result<std::optional<Step>> result) {
  if (!result) {
    blocked.push_back(Outcome{target, false, result.error().message()});
  } else if (*result) {
    steps.push_back(std::move(**result));
  }
}

void to_json(ordered_json& out, const Step& step) {
  out = ordered_json::object();
  out["target"] = step.target;
  out["change"] = step.change;
  out["review"] = step.review;
}

void to_json(ordered_json& out, const Outcome& outcome) {
  out = ordered_json::object();
  out["target"] = outcome.target;
  out["ok"] = outcome.ok;
  // The key is written even without an error, as null, which `read_outcome` takes back as no
  // error.
  out["error"] = outcome.error ? ordered_json(*outcome.error) : ordered_json(nullptr);
}

void to_json(ordered_json& out, const Plan& plan) {
  out = ordered_json::object();
  out["steps"] = plan.steps;
  out["blocked"] = plan.blocked;
}

Result<Plan> read_plan(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Plan"));
  Plan plan;
  plan.steps = TRY(reader.required("steps", util::array_of(read_step)));
  plan.blocked = TRY(reader.required("blocked", util::array_of(read_outcome)));
  return plan;
}

// A failed validation or inventory ends the whole plan, while a failure at one target only blocks
// that target. With targets claude, codex, claude, acp and previous targets claude, goose, it
// plans writes for claude and codex and a removal for goose.
Result<Plan> plan(const fs::path& project, const fs::path& home, const Server& server,
                  const std::optional<Server>& previous) {
  TRY(server.validate());
  const Inventory inventory = TRY(connections::inventory(project, home));
  Plan result;
  // A repeated target would be planned twice against the same files, so
  // its second step could only fail after the first had written.
  std::vector<std::string> planned;
  for (const std::string& target : server.targets) {
    // ACP sessions read the registry themselves, so there is no agent file to edit for that
    // target.
    if (target == kAcpTarget || contains(planned, target)) continue;
    planned.push_back(target);
    result.add(target, planned_write(project, home, inventory, server, target));
  }
  if (!previous) return result;
  for (const std::string& target : previous->targets) {
    if (target == kAcpTarget || contains(server.targets, target) || contains(planned, target)) continue;
    planned.push_back(target);
    result.add(target, planned_removal(project, home, inventory, server, target));
  }
  return result;
}

std::vector<Outcome> apply(const fs::path& project, const fs::path& home, const Plan& plan) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(plan.steps.size() + plan.blocked.size());
  for (const Step& step : plan.steps) {
    // The token ties the write to the review in the plan; a refusal becomes this step's outcome
    // and the loop goes on.
    auto applied = connections::apply(project, home, step.change, step.review.token);
    if (applied) {
      outcomes.push_back(Outcome{step.target, true, std::nullopt});
    } else {
      outcomes.push_back(Outcome{step.target, false, applied.error().message()});
    }
  }
  // Blocked targets have `ok` false, so `remember` treats them just like steps that failed.
  outcomes.insert(outcomes.end(), plan.blocked.begin(), plan.blocked.end());
  return outcomes;
}

// Changes only the registry object passed in; saving it is left to the caller. Example: before
// claude, goose; now claude, codex; the codex write and the goose removal fail. The first loop
// keeps claude and skips codex, the second adds goose back, giving claude, goose.
void remember(Registry& registry, Server server, const std::optional<Server>& previous,
              const std::vector<Outcome>& outcomes) {
  // A target with no outcome does not count as failed. This keeps acp and the agents that already
  // had the exact entry, as neither gets a step.
  auto failed = [&](const std::string& target) {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [&](const Outcome& outcome) { return outcome.target == target && !outcome.ok; });
  };
  const std::vector<std::string> before = previous ? previous->targets : std::vector<std::string>();
  std::vector<std::string> targets;
  for (std::string& target : server.targets) {
    // A new target that could not be written is not registered; one the
    // server already had stays, its agent still holding the old entry.
    if (failed(target) && !contains(before, target)) continue;
    targets.push_back(std::move(target));
  }
  // A removal that failed leaves the server with that agent.
  for (const std::string& target : before) {
    // The second test prevents a duplicate: a target whose edit failed was already kept by the
    // loop above.
    if (failed(target) && !contains(targets, target)) targets.push_back(target);
  }
  server.targets = std::move(targets);
  if (server.targets.empty()) {
    registry.remove(server.name);
  } else {
    registry.upsert(std::move(server));
  }
}

// The result points into `sources` and is valid only as long as that vector is unchanged. Given a
// missing writable source followed by an existing one, the second wins; the missing one is
// returned only if no later candidate exists.
const Source* source(const std::vector<Source>& sources, std::string_view target) {
  const Source* first = nullptr;
  for (const Source& candidate : sources) {
    if (!user_mcp_source_of(candidate, target) || candidate.read_only) continue;
    if (candidate.exists) return &candidate;
    if (first == nullptr) first = &candidate;
  }
  return first;
}

Result<const Source*> writable(const std::vector<Source>& sources, std::string_view target) {
  if (const Source* found = source(sources, target)) return found;
  std::string reason = "repair it in the provider, then try again";
  // `source` found nothing, so a match here must be read-only. Only the first match is asked for
  // its note.
  auto any = std::find_if(sources.begin(), sources.end(),
                          [&](const Source& candidate) { return user_mcp_source_of(candidate, target); });
  if (any != sources.end() && any->note) reason = *any->note;
  return fail("No editable config file: " + reason);
}

Result<std::optional<Step>> step(const fs::path& project, const fs::path& home, const Source& source,
                                 const std::string& target, const std::string& name, const std::string& action,
                                 json patch) {
  connections::Change change{source.id, source.revision, name, action, std::move(patch)};
  auto prepared = connections::prepare(project, home, change);
  if (!prepared) {
    // An edit that would change nothing arrives as an error and is turned into an empty result;
    // other errors go on to the caller.
    if (prepared.error().message().find(kNothingToChange) != std::string::npos) return std::optional<Step>();
    return fail(std::move(prepared).error());
  }
  // Only the review is kept from the prepared edit. The rendered text is dropped, since
  // `connections::apply` prepares the change again.
  return std::optional<Step>(Step{target, std::move(change), std::move(prepared->review)});
}

}  // namespace corvandel::mcp_registry::fanout

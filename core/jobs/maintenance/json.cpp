/*
 * Converts a maintenance policy between JSON bytes and its structs. Reading parses strictly, then
 * gives each object to its own reader, which takes the fields by key and finally refuses unknown
 * ones; from_json puts a size check before this and the policy's rules after it. The writers
 * mirror the readers key for key, so a new field needs a line in both. Validation measures the
 * written form, so a successful read runs the writers too.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/jobs/maintenance/maintenance.h"

namespace corvandel::automations::maintenance {
namespace {

using nlohmann::ordered_json;

// Positions must match the enumerators of PathKind: the reader casts an index to the enum and the
// writer indexes with it. "directory" is at 1, which is PathKind::Directory. Reordering only one
// side would swap the meanings without an error.
constexpr std::array<std::string_view, 2> kPathKinds = {"file", "directory"};
// Also in enumerator order. Writing goes through provider_name instead of this table, so the two
// spellings must stay equal or a written policy would not read back.
constexpr std::array<std::string_view, 2> kProviders = {"codexApi", "claudeApi"};

Result<PathKind> read_path_kind(const nlohmann::json& value) {
  return static_cast<PathKind>(TRY(util::read_variant_index(value, kPathKinds)));
}

Result<MaintenanceProvider> read_provider(const nlohmann::json& value) {
  return static_cast<MaintenanceProvider>(TRY(util::read_variant_index(value, kProviders)));
}

Result<RepositoryIdentity> read_repository(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct RepositoryIdentity"));
  RepositoryIdentity repository;
  repository.id = TRY(reader.required<std::uint64_t>("id"));
  repository.name = TRY(reader.required<std::string>("name"));
  // Must stay last, after the known keys have been asked for; a field that is not read above this
  // line would have its key refused as unknown.
  TRY(reader.finish_deny_unknown());
  return repository;
}

Result<AllowedPath> read_allowed_path(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct AllowedPath"));
  AllowedPath allowed;
  allowed.path = TRY(reader.required<std::string>("path"));
  allowed.kind = TRY(reader.required("kind", read_path_kind));
  // Shape only: whether the path itself is acceptable is left to AllowedPath::validate.
  TRY(reader.finish_deny_unknown());
  return allowed;
}

Result<MaintenanceCommand> read_command(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct MaintenanceCommand"));
  MaintenanceCommand command;
  command.id = TRY(reader.required<std::string>("id"));
  command.program = TRY(reader.required<std::string>("program"));
  command.args = TRY(reader.required<std::vector<std::string>>("args"));
  command.cwd = TRY(reader.required<std::string>("cwd"));
  command.timeout_seconds = TRY(reader.required<std::uint32_t>("timeoutSeconds"));
  TRY(reader.finish_deny_unknown());
  return command;
}

Result<MaintenanceBudget> read_budget(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct MaintenanceBudget"));
  MaintenanceBudget budget;
  budget.attempt_timeout_seconds = TRY(reader.required<std::uint32_t>("attemptTimeoutSeconds"));
  budget.job_timeout_seconds = TRY(reader.required<std::uint32_t>("jobTimeoutSeconds"));
  budget.max_cost_microusd = TRY(reader.required<std::uint64_t>("maxCostMicrousd"));
  // The small caps on these counts, such as two code repairs, are not applied here but in
  // MaintenanceBudget::validate.
  budget.max_code_repair_iterations = TRY(reader.required<std::uint8_t>("maxCodeRepairIterations"));
  budget.max_test_repair_iterations = TRY(reader.required<std::uint8_t>("maxTestRepairIterations"));
  budget.max_review_repair_iterations = TRY(reader.required<std::uint8_t>("maxReviewRepairIterations"));
  budget.max_handoffs = TRY(reader.required<std::uint8_t>("maxHandoffs"));
  TRY(reader.finish_deny_unknown());
  return budget;
}

Result<MaintenancePolicy> read_policy(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct MaintenancePolicy"));
  MaintenancePolicy policy;
  policy.revision = TRY(reader.required<std::string>("revision"));
  policy.repository = TRY(reader.required("repository", read_repository));
  // array_of makes a list reader out of the reader for one element, so a bad element fails the
  // whole policy.
  policy.allowed_paths = TRY(reader.required("allowedPaths", util::array_of(read_allowed_path)));
  policy.commands = TRY(reader.required("commands", util::array_of(read_command)));
  policy.reproduction_ids = TRY(reader.required<std::vector<std::string>>("reproductionIds"));
  policy.required_check_ids = TRY(reader.required<std::vector<std::string>>("requiredCheckIds"));
  policy.providers = TRY(reader.required("providers", util::array_of(read_provider)));
  policy.budget = TRY(reader.required("budget", read_budget));
  TRY(reader.finish_deny_unknown());
  return policy;
}

// Applies no policy rules. Errors leave without context, which from_json adds.
Result<MaintenancePolicy> parse_policy(std::string_view bytes) { return read_policy(TRY(util::parse_strict(bytes))); }

// ordered_json keeps insertion order, where the library's default type sorts its keys, so the
// order of these assignments is the order in the output.
ordered_json written(const MaintenanceCommand& command) {
  ordered_json out;
  out["id"] = command.id;
  out["program"] = command.program;
  out["args"] = command.args;
  out["cwd"] = command.cwd;
  out["timeoutSeconds"] = command.timeout_seconds;
  return out;
}

ordered_json written(const MaintenanceBudget& budget) {
  ordered_json out;
  out["attemptTimeoutSeconds"] = budget.attempt_timeout_seconds;
  out["jobTimeoutSeconds"] = budget.job_timeout_seconds;
  out["maxCostMicrousd"] = budget.max_cost_microusd;
  out["maxCodeRepairIterations"] = budget.max_code_repair_iterations;
  out["maxTestRepairIterations"] = budget.max_test_repair_iterations;
  out["maxReviewRepairIterations"] = budget.max_review_repair_iterations;
  out["maxHandoffs"] = budget.max_handoffs;
  return out;
}

// Performs no validation, which lets MaintenancePolicy::validate call it through to_json without
// recursion.
ordered_json written(const MaintenancePolicy& policy) {
  ordered_json out;
  out["revision"] = policy.revision;
  // The library turns a list of pairs that begin with strings into an object, so this is {"id":
  // ..., "name": ...} and not an array.
  out["repository"] = ordered_json{{"id", policy.repository.id}, {"name", policy.repository.name}};
  // Set to an array first, because an untouched entry would be written as null when the list is
  // empty.
  out["allowedPaths"] = ordered_json::array();
  for (const AllowedPath& allowed : policy.allowed_paths) {
    out["allowedPaths"].push_back(
        ordered_json{{"path", allowed.path}, {"kind", kPathKinds[static_cast<std::size_t>(allowed.kind)]}});
  }
  out["commands"] = ordered_json::array();
  for (const MaintenanceCommand& command : policy.commands) out["commands"].push_back(written(command));
  out["reproductionIds"] = policy.reproduction_ids;
  out["requiredCheckIds"] = policy.required_check_ids;
  out["providers"] = ordered_json::array();
  for (MaintenanceProvider provider : policy.providers) out["providers"].push_back(provider_name(provider));
  out["budget"] = written(policy.budget);
  return out;
}

}  // namespace

Result<MaintenancePolicy> MaintenancePolicy::from_json(std::string_view bytes) {
  // Tested before parsing, so an oversized document costs no parse. Exactly 131072 bytes still
  // pass.
  if (bytes.size() > kMaxPolicyBytes) return fail("Maintenance policy exceeds 128 KiB");
  auto policy = parse_policy(bytes);
  // Only parse and reader failures get this context; a broken rule below is returned in its own
  // words.
  if (!policy) return fail(std::move(policy).error().context("Invalid maintenance policy JSON"));
  // Nothing reaches the caller until the rules hold, so a policy obtained here needs no second
  // check unless it is changed.
  TRY(policy->validate());
  return policy;
}

Result<std::string> MaintenancePolicy::to_json() const {
  // The JSON library reports trouble by throwing, for instance when a string to be dumped is not
  // valid UTF-8; the catch turns that into a failed Result.
  try {
    return util::to_compact(written(*this));
  } catch (const std::exception& e) {
    return fail(std::string("Could not write the maintenance policy: ") + e.what());
  }
}

}  // namespace corvandel::automations::maintenance

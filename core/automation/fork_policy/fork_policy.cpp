/*
 * Converts fork settings to and from JSON and decides from them where a run works and whether its
 * worktree is removed. The settings lead to a plan before the run, and the same plan is handed to
 * removes_worktree afterwards. The cleanup choice is copied into the plan, so that last step no
 * longer needs the settings. The functions keep no state, and equal inputs give equal branch
 * names.
 */
#include "core/automation/fork_policy/fork_policy.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/text.h"

namespace corvandel::automations::fork_policy {
namespace {

// In the order of the enums' values.
constexpr std::array<std::string_view, 3> kPolicyWords = {"in_place", "new_worktree", "new_branch"};
constexpr std::array<std::string_view, 3> kCleanupWords = {"always_keep", "keep_on_failure", "always_delete"};

constexpr std::string_view kBranchPrefix = "corvandel/automation/";
// Counted in bytes, which equal characters here because a slug is pure ASCII.
constexpr std::size_t kSlugLimit = 40;

bool is_ascii_alphanumeric(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Removing one is enough, since slug never writes two hyphens in a row.
void drop_trailing_hyphen(std::string& slug) {
  if (!slug.empty() && slug.back() == '-') slug.pop_back();
}

// A key that may be missing (the default stays); null is a wrong type.
template <class T>
Result<void> read_word_key(util::ObjectReader& reader, std::string_view key,
                           std::span<const std::string_view> words, T& out) {
  auto read = [words](const nlohmann::json& value) { return util::read_variant_index(value, words); };
  auto index = TRY(reader.nullable(key, read));
  // Missing and null are separate states of the reader's result: null fails here, while a missing
  // key falls through and leaves out untouched.
  if (index.is_null()) {
    return fail(util::json_invalid_type(nullptr, "variant identifier").context(fmt::format("field `{}`", key)));
  }
  // The position in the word list is the enum value, so reordering either one alone would silently
  // change what stored settings mean.
  if (index.has_value()) out = static_cast<T>(index.value());
  return {};
}

}  // namespace

// at() throws for a value outside the enum instead of reading past the table.
std::string_view policy_word(ForkPolicy policy) { return kPolicyWords.at(static_cast<std::size_t>(policy)); }

std::string_view cleanup_word(CleanupPolicy cleanup) { return kCleanupWords.at(static_cast<std::size_t>(cleanup)); }

void to_json(nlohmann::ordered_json& out, const ForkSettings& settings) {
  out = nlohmann::ordered_json::object();
  out["policy"] = policy_word(settings.policy);
  out["cleanup"] = cleanup_word(settings.cleanup);
}

Result<ForkSettings> read_fork_settings(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct ForkSettings"));
  ForkSettings settings;
  TRY(read_word_key(reader, "policy", kPolicyWords, settings.policy));
  TRY(read_word_key(reader, "cleanup", kCleanupWords, settings.cleanup));
  return settings;
}

// The run id goes into the branch unchanged, which keeps two runs of one automation apart. Name
// "Fix Bugs!" with id "r1" gives "corvandel/automation/fix-bugs/r1" under NewBranch and
// "corvandel/automation/r1" under NewWorktree. In place, the branch stays absent and isolated
// false.
ForkPlan plan(const ForkSettings& settings, std::string_view run_id, std::string_view automation_name) {
  ForkPlan out;
  out.cleanup = settings.cleanup;
  switch (settings.policy) {
    case ForkPolicy::InPlace: break;
    case ForkPolicy::NewWorktree:
      out.isolated = true;
      out.branch = std::string(kBranchPrefix) + std::string(run_id);
      break;
    case ForkPolicy::NewBranch:
      out.isolated = true;
      out.branch = std::string(kBranchPrefix) + slug(automation_name) + "/" + std::string(run_id);
      break;
  }
  return out;
}

// " Nightly Build #2!" becomes "nightly-build-2": the leading space is skipped while the result is
// empty, " #" gives one hyphen, and the one from "!" is dropped at the end.
std::string slug(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = util::next_code_point(name, i);
    if (is_ascii_alphanumeric(c)) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  drop_trailing_hyphen(out);
  if (out.size() > kSlugLimit) {
    out.resize(kSlugLimit);
    // The cut can expose a new trailing hyphen: with 39 letters, a hyphen and more text, byte 40
    // is the hyphen, and 39 bytes remain.
    drop_trailing_hyphen(out);
  }
  // An empty slug would put two slashes in a row into the branch name, which Git refuses.
  return out.empty() ? "run" : out;
}

// exited counts just for KeepOnFailure; the other two policies give the same answer however the
// run ended.
bool removes_worktree(const ForkPlan& plan, bool exited) {
  if (!plan.isolated) return false;
  switch (plan.cleanup) {
    case CleanupPolicy::AlwaysKeep: return false;
    case CleanupPolicy::KeepOnFailure: return exited;
    case CleanupPolicy::AlwaysDelete: return true;
  }
  return false;
}

}  // namespace corvandel::automations::fork_policy

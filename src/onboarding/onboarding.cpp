/*
 * Decides whether the introduction is due and records that it was finished. onboarding_state reads
 * the recent projects only when neither an explicit project nor the stored mark has settled the
 * answer. Both store methods that touch the file hold the same mutex, and the file is read afresh
 * on each call, so a new mark counts at once.
 */
#include "src/onboarding/onboarding.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"

namespace corvandel::onboarding {
namespace {

// Pretty-printed, no final line feed: exactly three lines.
constexpr std::string_view kOnboardedFile = "{\n  \"onboarded\": true\n}";

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto read = util::read_file(path, util::kSmallFileLimit);
  // A failed read and one that yields nothing both count as no text, which onboarded() answers
  // with false.
  if (!read || !*read) return std::nullopt;
  return std::move((*read)->bytes);
}

bool says_onboarded(std::string_view text) {
  Result<nlohmann::json> document = util::parse_strict(text);
  if (!document || !document->is_object()) return false;
  auto onboarded = document->find("onboarded");
  // The type test must come before get<bool>, which throws on other types; {"onboarded": 1}
  // therefore answers false.
  return onboarded != document->end() && onboarded->is_boolean() && onboarded->get<bool>();
}

}  // namespace

bool OnboardingStore::onboarded() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> text = read_text(path_);
  return text && says_onboarded(*text);
}

Result<void> OnboardingStore::mark_onboarded() {
  std::lock_guard lock(mutex_);
  return util::replace_store_file(path_, "onboarding-", kOnboardedFile, "Missing onboarding directory");
}

void to_json(nlohmann::ordered_json& out, const OnboardingState& state) { out = {{"show", state.show}}; }

Result<OnboardingState> onboarding_state(bool explicit_project, OnboardingStore& onboarding,
                                         recent::SharedRecentStore& recent,
                                         const std::optional<std::filesystem::path>& recorded_at_start) {
  if (explicit_project || onboarding.onboarded()) return OnboardingState{false};
  std::vector<recent::RecentProject> projects = TRY(recent.listing());
  // A list holding only the recorded folder becomes empty and gives show = true; one further
  // project gives false. Without a recorded folder nothing is erased.
  std::erase_if(projects, [&](const recent::RecentProject& project) {
    return recorded_at_start && std::filesystem::path(project.path) == *recorded_at_start;
  });
  return OnboardingState{projects.empty()};
}

}  // namespace corvandel::onboarding

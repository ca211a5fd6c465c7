#include "core/automation/github_trigger/github_trigger.h"

#include <nlohmann/json.hpp>

namespace corvandel::automations::github_trigger {

std::string_view resource_word(Resource) { return "issue"; }
std::string_view activity_word(Activity) { return "opened"; }
Result<void> GithubWatch::validate() const { return fail("not built yet"); }
std::string GithubWatch::description() const { return {}; }
const GithubWatch* Trigger::watch() const { return nullptr; }
void to_json(nlohmann::ordered_json&, const GithubWatch&) {}
void to_json(nlohmann::ordered_json&, const Trigger&) {}
void to_json(nlohmann::ordered_json&, const GithubEvent&) {}
void to_json(nlohmann::ordered_json&, const PollState&) {}
std::string to_compact_json(const GithubEvent&) { return {}; }
std::string to_compact_json(const PollState&) { return {}; }
Result<GithubWatch> read_github_watch(const nlohmann::json&) { return fail("not built yet"); }
Result<Trigger> read_trigger(const nlohmann::json&) { return fail("not built yet"); }
Result<GithubEvent> read_github_event(const nlohmann::json&) { return fail("not built yet"); }
Result<PollState> read_poll_state(const nlohmann::json&) { return fail("not built yet"); }
Result<GithubEvent> parse_github_event(std::string_view) { return fail("not built yet"); }
Result<PollState> parse_poll_state(std::string_view) { return fail("not built yet"); }

}  // namespace corvandel::automations::github_trigger

/*
 * Lets the front end read the spend caps, change them and resume a session. Reading and changing
 * answer with the same view, so the page needs no second call to see what is in force after a
 * change.
 */
#include "src/usage/cost_cap_commands.h"

#include <optional>
#include <string>

#include "core/spend/cost_cap/cost_cap.h"
#include "src/shell/command_args.h"

namespace corvandel::usage {

namespace {

// Caps in force; an agent that reaches one is always paused.
nlohmann::ordered_json cap_view(const cost_cap::CapConfig& caps) {
  return {{"sessionCapUsd", caps.session_cap_usd}, {"dayCapUsd", caps.day_cap_usd}, {"pauses", true}};
}

shell::Outcome<nlohmann::ordered_json> store_caps(std::optional<double> session, std::optional<double> day) {
  // Stops a call without either value before it reaches the cap store. A single missing cap is
  // passed on as empty.
  if (!session && !day) return shell::Failure("Set a session cap, a day cap, or both");
  auto stored = cost_cap::set_caps(session, day);
  if (!stored) return shell::Failure(stored.error().message());
  // Built from what set_caps returned, not from the arguments, so a cap left out of the call is
  // shown too.
  return cap_view(*stored);
}

}  // namespace

void register_cost_cap_commands(shell::CommandTable& table) {
  shell::add_sync(table, "cost_cap_get", shell::params(), [] { return cap_view(cost_cap::load_cap_config()); });
  shell::add_sync(table, "cost_cap_set",
                  shell::params(shell::optional_arg<double>("session"), shell::optional_arg<double>("day")),
                  store_caps);
  shell::add_sync(
      table, "cost_cap_resume", shell::params(shell::path_arg("cwd"), shell::arg<std::string>("session")),
      [](const std::string& cwd, const std::string& session) { return cost_cap::resume_session(cwd, session); });
}

}  // namespace corvandel::usage

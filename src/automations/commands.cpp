/*
 * Carries out the front end's automation commands for the project of the calling window. Saving
 * takes two steps: a review returns a description with a token, and save goes ahead only if the
 * token computed afresh from the submitted definition matches. Versions guard against changes made
 * elsewhere in between. Each handler runs inside with_store, which supplies the store and the
 * project folder, and answers with a value or a Failure. The checks on remotes and agents are
 * shared by describing and saving, so both judge a definition by the same rules.
 */
#include "src/automations/commands.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/agents/runner/provider_capability.h"
#include "core/agents/runner/runner.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/workspace/github/github.h"
#include "src/automations/commands_internal.h"
#include "src/automations/review.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/workflows/project_store.h"

namespace corvandel::desktop_automations {

namespace fs = std::filesystem;
using automations::AutomationConfig;
using automations::provider_capability::ProviderCapability;
using desktop_workflows::outermost;
using shell::Failure;
using shell::Outcome;
using workflows::WorkflowStore;

namespace {

constexpr std::string_view kDefinitionDiffers = "Automation differs from the reviewed definition";
constexpr std::string_view kChangedBeforeReview = "Automation changed; reload before running";
constexpr std::string_view kNoCapability = "Could not check the agent's provider capability";
constexpr std::string_view kRemoteDiffers =
    "The GitHub remote differs from this watch. Resolve its repository and review again";

// Folds only A to Z, whatever the locale; other bytes must match exactly. "Octo/App" equals
// "octo/app". GitHub treats owner and repository names this way, so a difference in case alone is
// no different repository.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The unqualified to_json call is resolved by the argument's type, so T needs a to_json in its own
// namespace that can fill an ordered_json. Keys then keep the order in which that function writes
// them.
template <class T>
nlohmann::ordered_json json_of(const T& value) {
  nlohmann::ordered_json out;
  to_json(out, value);
  return out;
}

Result<std::string> execution_section(WorkflowStore& store, const fs::path& project, const AutomationConfig& config) {
  // An execution is either a command or an agent. The agent pointer below is used without a check,
  // so a null command must mean that an agent is set.
  if (const auto* command = config.execution.command()) return command_section(*command);
  auto revision = TRY(store.revision(project, config.execution.agent()->revision_id));
  auto capability = TRY(provider_capability(store, project, config));
  // provider_capability is empty only for a configuration without an agent, which has returned
  // above. The check keeps the dereference below valid should that change.
  if (!capability) return fail(std::string(kNoCapability));
  return task_section(revision, *capability);
}

Outcome<nlohmann::ordered_json> review_definition(WorkflowStore& store, const fs::path& project,
                                                  const SaveRequest& request) {
  // Computed from the same two inputs as in save, the project and the whole request, so that an
  // unchanged definition gives the same token there. It is handed out only if describe succeeds,
  // which means the configuration has passed validation and its watch matched the remote.
  std::string token = definition_token(project, request);
  auto described = outermost(describe(store, project, request.config));
  if (!described) return Failure(std::move(described).error());
  return json_of(Review{std::move(token), std::move(*described)});
}

// Takes the request by value because its id and configuration are moved into the store at the end.
// The token is compared first, so a definition that was not reviewed is turned away before the
// remote or the agent is looked at.
Outcome<nlohmann::ordered_json> save(WorkflowStore& store, const fs::path& project, SaveRequest request,
                                     const std::string& review_token) {
  if (!same_token(definition_token(project, request), review_token)) return Failure(std::string(kDefinitionDiffers));
  // Repeated although the review checked it too: the project's remote may have been pointed at
  // another repository since.
  if (auto watch = outermost(validate_watch(project, request.config)); !watch) return Failure(std::move(watch).error());
  // A paused definition may wait for its agent; an enabled one must be able
  // to run.
  if (request.config.enabled) {
    auto capability = outermost(provider_capability(store, project, request.config));
    if (!capability) return Failure(std::move(capability).error());
    // Empty for a command, which needs no provider.
    if (*capability) {
      if (auto ready = outermost(capability->value().require()); !ready) return Failure(std::move(ready).error());
    }
  }
  // expected_version comes from the request, not from a fresh read, so that the store can compare
  // it with the version it holds. The request must not be used after this call, as parts of it
  // have been moved away.
  auto saved = outermost(automations::save_automation(store, project, std::move(request.id), request.expected_version,
                                                      std::move(request.config), automations::runner::now()));
  if (!saved) return Failure(std::move(saved).error());
  return json_of(*saved);
}

// Needs no review token and repeats none of save's checks on the watch or the agent. An automation
// whose remote has changed or whose agent is not ready can thus still be switched off. Only the
// enabled flag differs from the stored configuration.
Outcome<nlohmann::ordered_json> pause(WorkflowStore& store, const fs::path& project, const std::string& id,
                                      std::int64_t version) {
  auto stored = outermost(automations::automation(store, project, id));
  if (!stored) return Failure(std::move(stored).error());
  AutomationConfig config = stored->config;
  config.enabled = false;
  // The version the user saw, not the one just read: a pause over a change
  // made elsewhere is refused.
  auto saved = outermost(automations::save_automation(store, project, id, version, std::move(config),
                                                      automations::runner::now()));
  if (!saved) return Failure(std::move(saved).error());
  return json_of(*saved);
}

Outcome<nlohmann::ordered_json> review_run(WorkflowStore& store, const fs::path& project, const std::string& id,
                                           std::int64_t version) {
  auto stored = outermost(automations::automation(store, project, id));
  if (!stored) return Failure(std::move(stored).error());
  // Compared before anything is described, so that the user reviews the version shown on screen.
  // If the page holds version 3 and the store already has 4, the answer is a request to reload.
  if (stored->version != version) return Failure(std::string(kChangedBeforeReview));
  // Binds the project, the id and the version rather than the configuration's content, so a token
  // made for version 3 does not stand for version 4. The description below comes from the same
  // stored copy whose version was just compared.
  std::string token = run_token(project, id, version);
  auto described = outermost(describe(store, project, stored->config));
  if (!described) return Failure(std::move(described).error());
  return json_of(Review{std::move(token), std::move(*described)});
}

Outcome<nlohmann::ordered_json> github_target(const fs::path& project, const std::string& remote) {
  auto client = outermost(github::GithubClient::for_project(project, remote));
  if (!client) return Failure(std::move(client).error());
  // The parentheses matter: the answer is the target as a plain JSON string, while braces could
  // wrap it in an array.
  return nlohmann::ordered_json(client->target());
}

}  // namespace

// Passes at once for a trigger that is not a watch. Otherwise the named remote is resolved now and
// compared with the repository recorded in the watch. If "origin" was recorded as "octo/app" and
// has since been pointed at "octo/fork", this fails, and the definition has to be reviewed again.
Result<void> validate_watch(const fs::path& project, const AutomationConfig& config) {
  const auto* watch = config.trigger.watch();
  if (watch == nullptr) return {};
  auto client = TRY(github::GithubClient::for_project(project, watch->remote));
  if (!same_ascii_case_insensitive(client.target(), watch->repository)) return fail(std::string(kRemoteDiffers));
  return {};
}

// There are three outcomes: an error when the agent's revision cannot be read, an empty optional
// for a command, and otherwise the capability found for the agent. Callers must tell the empty
// case from the error, since it is no failure.
Result<std::optional<ProviderCapability>> provider_capability(WorkflowStore& store, const fs::path& project,
                                                              const AutomationConfig& config) {
  const auto* agent = config.execution.agent();
  if (agent == nullptr) return std::optional<ProviderCapability>();
  auto revision = TRY(store.revision(project, agent->revision_id));
  // The check wants a cancellation flag. This one is const and false, so nothing can stop the
  // check early through it.
  const std::atomic<bool> never_cancelled{false};
  return std::optional<ProviderCapability>(
      automations::provider_capability::installed(revision.config.agent, project, never_cancelled).capability);
}

Result<std::string> describe(WorkflowStore& store, const fs::path& project, const AutomationConfig& config) {
  // The configuration's own rules come first, ahead of the steps that consult the project's
  // remote, the store and the installed agent. The first failure ends the description, so the user
  // sees one error at a time.
  TRY(config.validate());
  TRY(validate_watch(project, config));
  std::string section = TRY(execution_section(store, project, config));
  return description(project, config, section);
}

void register_automation_commands(shell::CommandTable& table) {
  using shell::StateRef;
  using shell::WindowPtr;
  using state::DesktopState;
  using desktop_workflows::with_store;
  // Puts the application, the calling window and the desktop state ahead of a command's own
  // arguments. Handlers must take these three first, in this order, followed by their arguments in
  // the order listed.
  auto window_scoped = [](auto... params) {
    return shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(), params...);
  };
  shell::add_async(table, "review_automation", window_scoped(shell::arg("request", &read_save_request)),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const SaveRequest& request) {
                     // The callback captures by reference, so it must run before with_store
                     // returns, while the handler's arguments still exist. The same holds for the
                     // other commands below.
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       return review_definition(store, project, request);
                     });
                   });
  shell::add_async(
      table, "save_automation",
      window_scoped(shell::arg("request", &read_save_request), shell::arg<std::string>("reviewToken")),
      [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop, SaveRequest request,
         const std::string& token) {
        return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
          // Moves the request out of the handler, so this callback can be run only once.
          return save(store, project, std::move(request), token);
        });
      });
  shell::add_async(table, "pause_automation",
                   window_scoped(shell::arg<std::string>("id"), shell::arg<std::int64_t>("version")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id, std::int64_t version) {
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       return pause(store, project, id, version);
                     });
                   });
  shell::add_async(table, "delete_automation",
                   window_scoped(shell::arg<std::string>("id"), shell::arg<std::int64_t>("version")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id, std::int64_t version) {
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       // The version from the page goes along with the id, as in pause, so the
                       // store can tell whether the user is deleting what was shown.
                       return outermost(
                           automations::delete_automation(store, project, id, version, automations::runner::now()));
                     });
                   });
  shell::add_async(table, "review_automation_run",
                   window_scoped(shell::arg<std::string>("id"), shell::arg<std::int64_t>("version")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id, std::int64_t version) {
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       // Starts no run: it returns only the description and the token for this id
                       // and version.
                       return review_run(store, project, id, version);
                     });
                   });
  shell::add_async(table, "read_automation_run", window_scoped(shell::arg<std::string>("id")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id) {
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       return outermost(automations::read_automation_run(store, project, id));
                     });
                   });
  shell::add_async(table, "cancel_automation_run", window_scoped(shell::arg<std::string>("id")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id) {
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       // Takes no version, unlike pause and delete; the run's id alone selects
                       // what to cancel.
                       return outermost(
                           automations::cancel_automation_run(store, project, id, automations::runner::now()));
                     });
                   });
  shell::add_async(table, "automation_run_detail", window_scoped(shell::arg<std::string>("id")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id) {
                     // The callback names its return type because it returns a Failure in one
                     // place and JSON in another, which could not be deduced.
                     return with_store(app, *window, desktop,
                                       [&](WorkflowStore& store, const fs::path& project) -> Outcome<nlohmann::ordered_json> {
                                         auto run = outermost(automations::automation_run(store, project, id));
                                         if (!run) return Failure(std::move(run).error());
                                         return json_of(*run);
                                       });
                   });
  // Opens a store connection like every window-scoped command, though only
  // the project's repository is read.
  shell::add_async(table, "automation_github_target", window_scoped(shell::arg<std::string>("remote")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& remote) {
                     return with_store(app, *window, desktop,
                                       [&](WorkflowStore&, const fs::path& project) { return github_target(project, remote); });
                   });
  // Adds the scheduler's commands to the same table, so a single call registers both sets.
  register_scheduler_commands(table);
}

}  // namespace corvandel::desktop_automations

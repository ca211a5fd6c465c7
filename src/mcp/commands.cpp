/*
 * Serves the window's MCP page by joining three sources: the registry file, a fresh inventory of
 * the agents' own configuration, and the secret store. Window-scoped commands first settle on a
 * project folder, then run a function that takes that folder, the home folder and the command's
 * arguments. Nothing is cached between calls, so the page sends back source ids, revisions,
 * servers and plans, and each call looks them up or tests them again. Adding a server takes two
 * steps, a plan and then an apply that receives the same server with the plan, and only the apply
 * changes the registry.
 */
#include "src/mcp/commands.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/secret_store/secret_store.h"
#include "core/base/util/paths.h"
#include "core/connections/check/check.h"
#include "core/connections/fanout/fanout.h"
#include "core/connections/mcp_registry/mcp_registry.h"
#include "core/connections/mcp_registry/native.h"
#include "core/connections/mcp_registry/presets.h"
#include "core/connections/sources/sources.h"
#include "src/shell/blocking.h"
#include "src/shell/command_args.h"
#include "src/state/window_work.h"

namespace corvandel::desktop_mcp {

namespace {

namespace fs = std::filesystem;
namespace fanout = mcp_registry::fanout;
using mcp_registry::Registry;
using mcp_registry::Server;
using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;
using state::DesktopState;

using Confirmed = std::optional<std::vector<std::string>>;

// Answered when the page names a source id that the inventory just read no longer contains.
constexpr std::string_view kSourceUnavailable = "Configuration source is unavailable; refresh Connections";

// No project chosen yet, or the filesystem root: the home directory stands in.
fs::path project_or_home(fs::path folder, const fs::path& home) {
  // The root needs its own test, because the parent path of "/" is "/" itself and so is not empty.
  // An empty path or a bare name such as "demo" has no parent and gives home; "/work/demo" is
  // kept.
  if (!folder.has_parent_path() || folder == folder.root_path()) return home;
  return folder;
}

// The window's project, or the home folder when it has none.
shell::Outcome<fs::path> project_or_home_of(const shell::Window& window, const DesktopState& desktop,
                                            const fs::path& home) {
  auto manager = desktop.manager(window);
  if (!manager) return Failure(std::move(manager).error());
  return project_or_home((*manager)->cwd(), home);
}

// The pointer leads into `sources`, so it is valid only while that vector lives unchanged; null
// when no id matches.
const connections::Source* find_source(const std::vector<connections::Source>& sources, std::string_view id) {
  auto found = std::find_if(sources.begin(), sources.end(), [&](const auto& source) { return source.id == id; });
  return found == sources.end() ? nullptr : &*found;
}

// The answer points into `inventory`. Callers copy the field they need before the inventory goes
// out of scope.
Result<const connections::Source*> required_source(const connections::Inventory& inventory, std::string_view id) {
  const connections::Source* source = find_source(inventory.sources, id);
  if (source == nullptr) return fail(Error::msg(std::string(kSourceUnavailable)));
  return source;
}

bool is_user_mcp(const connections::Source& source) { return source.scope == "user" && source.kind == "mcp"; }

// Only a hint for the page: import_server does not consult this list but lets from_native decide
// whether it can read the entry.
bool importable(std::string_view provider) {
  constexpr std::array<std::string_view, 6> kReadable = {"claude", "codex", "opencode", "copilot", "hermes", "agy"};
  return std::find(kReadable.begin(), kReadable.end(), provider) != kReadable.end();
}

// Lists user-wide MCP servers that the registry does not have yet. Only names are compared: with
// "docs" registered, an agent's "docs" is left out even if it runs something else, while "search"
// found in two sources is listed twice, once per source id.
ordered_json candidates(const connections::Inventory& inventory, const Registry& registry) {
  ordered_json list = ordered_json::array();
  for (const connections::Entry& entry : inventory.entries) {
    const connections::Source* source = find_source(inventory.sources, entry.source_id);
    if (source == nullptr || !is_user_mcp(*source)) continue;
    const bool registered = std::any_of(registry.servers.begin(), registry.servers.end(),
                                        [&](const Server& server) { return server.name == entry.name; });
    if (registered) continue;
    list.push_back({{"sourceId", source->id},
                    {"provider", source->provider},
                    {"name", entry.name},
                    {"importable", importable(source->provider)}});
  }
  return list;
}

// All three parts come from one call, so a registry or inventory that cannot be read fails the
// whole answer rather than leaving a part empty. Masking applies to the registry sent to the
// window; candidates needs only the names.
Result<ordered_json> state_of(const fs::path& project, const fs::path& home) {
  Registry registry = TRY(mcp_registry::load_at(mcp_registry::path()));
  connections::Inventory inventory = TRY(connections::inventory(project, home));
  ordered_json presets = ordered_json::array();
  for (const auto& preset : mcp_registry::presets::list()) presets.push_back(mcp_registry::presets::to_json(preset));
  return ordered_json{{"registry", mcp_registry::registry_json(mcp_registry::masked_for_window(registry))},
                      {"presets", std::move(presets)},
                      {"candidates", candidates(inventory, registry)}};
}

// Unlike candidates, this keeps project sources and servers already registered. The sourceId,
// revision and name of a row are the values that mcp_check takes back.
Result<ordered_json> native_servers(const fs::path& project, const fs::path& home) {
  connections::Inventory inventory = TRY(connections::inventory(project, home));
  ordered_json list = ordered_json::array();
  for (const connections::Entry& entry : inventory.entries) {
    const connections::Source* source = find_source(inventory.sources, entry.source_id);
    if (source == nullptr || source->kind != "mcp") continue;
    list.push_back({{"sourceId", source->id},
                    {"revision", source->revision},
                    {"name", entry.name},
                    {"transport", entry.transport},
                    {"provider", source->provider},
                    {"path", source->path},
                    {"editable", entry.editable}});
  }
  return list;
}

// Two kinds of failure leave here differently. An unreadable inventory or an unknown source fails
// the command; a check that fails is an ordinary answer, with its message under "error".
Result<ordered_json> check_entry(const fs::path& project, const fs::path& home, const std::string& source_id,
                                 const std::string& revision, const std::string& name, const Confirmed& confirmed) {
  std::string provider;
  {
    // The block frees the whole inventory before the check starts; only the provider is carried
    // out of it.
    connections::Inventory inventory = TRY(connections::inventory(project, home));
    provider = TRY(required_source(inventory, source_id))->provider;
  }
  Result<connections::check::CheckResult> checked =
      connections::check::check(project, home, source_id, revision, name, confirmed);
  // Both keys are present in the answer, and exactly one of them is filled in below.
  ordered_json outcome{{"target", provider}, {"result", nullptr}, {"error", nullptr}};
  if (checked) {
    outcome["result"] = connections::check::to_json(*checked);
  } else {
    outcome["error"] = checked.error().message();
  }
  return ordered_json::array({std::move(outcome)});
}

// For display only: words are joined with spaces and not quoted, so {"run", "a b"} and {"run",
// "a", "b"} both read "run a b". Comparisons must use the word list instead.
std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) line.append(line.empty() ? "" : " ").append(word);
  return line;
}

// A project's own stdio server runs only as the user confirmed it, and
// never with a variable that changes what runs behind that command line.
Result<void> confirm_project_server(const mcp_registry::Stdio& stdio, const Confirmed& confirmed) {
  std::vector<std::string> names;
  for (const auto& [name, value] : stdio.env) names.push_back(name);
  // The variable names are tested before the confirmation is looked at, so a matching command line
  // does not get a refused variable through.
  TRY(connections::check::refuse_unseen_variables(names));
  std::vector<std::string> argv{stdio.command};
  argv.insert(argv.end(), stdio.args.begin(), stdio.args.end());
  // The match is word by word, command first. For command "npx" with arguments "-y" and "srv",
  // only {"npx", "-y", "srv"} passes; {"npx", "-y srv"} fails although both print alike.
  if (confirmed && *confirmed == argv) return {};
  return fail(Error::msg(
      "This server comes from the project's own configuration. Confirm its command before importing: " +
      command_line(argv)));
}

// Reads one server from an agent's file and answers it in the registry's form. `provider` comes
// from the page and selects the format that from_native reads.
Result<ordered_json> import_server(const fs::path& project, const fs::path& home, const std::string& source_id,
                                   const std::string& provider, const std::string& name, const Confirmed& confirmed) {
  std::string scope;
  {
    connections::Inventory inventory = TRY(connections::inventory(project, home));
    // The scope is taken from the inventory, not from the page, because it decides whether a
    // confirmation is needed.
    scope = TRY(required_source(inventory, source_id))->scope;
  }
  nlohmann::json raw = TRY(connections::raw_entry(project, home, source_id, name));
  std::optional<mcp_registry::Transport> transport = mcp_registry::native::from_native(provider, raw);
  if (!transport) return fail(Error::msg("Corvandel can't read this " + provider + " server's format yet"));
  // Only a stdio server of project scope needs the confirmation: other transports name no local
  // command, and other scopes are not the project's own configuration.
  if (const auto* stdio = std::get_if<mcp_registry::Stdio>(&*transport); stdio != nullptr && scope == "project") {
    TRY(confirm_project_server(*stdio, confirmed));
  }
  // The agent's file may keep a key in the clear: the page gets it masked.
  return mcp_registry::server_json(mcp_registry::masked_for_window(Server{name, std::move(*transport), {provider}}));
}

// Three answers are possible: an error when the registry cannot be read, an empty optional when
// the name is new, or the registered server, moved out of the local copy.
Result<std::optional<Server>> previous(const fs::path& registry_path, const std::string& name) {
  Registry registry = TRY(mcp_registry::load_at(registry_path));
  auto found = std::find_if(registry.servers.begin(), registry.servers.end(),
                            [&](const Server& server) { return server.name == name; });
  if (found == registry.servers.end()) return std::optional<Server>();
  return std::optional<Server>(std::move(*found));
}

// The server registered under the same name gives the plan its starting point. A renamed server
// therefore finds no predecessor and is planned as a new one.
Result<ordered_json> plan_server(const fs::path& project, const fs::path& home, const Server& server) {
  TRY(mcp_registry::refuse_secrets_in_clear(server));
  std::optional<Server> before = TRY(previous(mcp_registry::path(), server.name));
  fanout::Plan plan = TRY(fanout::plan(project, home, server, before));
  return ordered_json(plan);
}

ordered_json outcomes_json(const std::vector<fanout::Outcome>& outcomes) {
  ordered_json list = ordered_json::array();
  for (const auto& outcome : outcomes) list.push_back(outcome);
  return list;
}

// The registry is read again after the agents' files were edited, under
// the registry's own lock, so that changes made during the review survive.
Result<ordered_json> apply_plan(const fs::path& project, const fs::path& home, const Server& server,
                                const fanout::Plan& plan) {
  // Tested again although plan_server did so, because the server arrives from the page anew and
  // nothing ties this call to an earlier plan.
  TRY(mcp_registry::refuse_secrets_in_clear(server));
  const fs::path registry_path = mcp_registry::path();
  // Must be read before change_at edits the registry, so that remember receives the server as it
  // stood before this change.
  std::optional<Server> before = TRY(previous(registry_path, server.name));
  // Results for the agents come back as a list and not as one error, so the code goes on to record
  // them and show them to the page. An error from change_at arrives after this step and does not
  // mean that the agents' files are untouched.
  std::vector<fanout::Outcome> outcomes = fanout::apply(project, home, plan);
  TRY(mcp_registry::change_at(registry_path, [&](Registry& registry) -> Result<void> {
    fanout::remember(registry, server, before, outcomes);
    return {};
  }));
  return outcomes_json(outcomes);
}

// The value goes to the secret store and nowhere else: not into the
// answer, not into a message, not into the log.
Outcome<void> set_secret(shell::App& app, const std::shared_ptr<DesktopState>& desktop, const std::string& name,
                         const std::string& value) {
  if (auto valid = mcp_registry::require_env_name(name); !valid) return Failure(valid.error().message());
  // The local pointer is captured by value, so the store stays alive until the pool's work has
  // finished with it.
  std::shared_ptr<secret_store::Store> store = desktop->mcp_secrets;
  if (!store) return Failure("The secret store is unavailable");
  return shell::on_blocking_pool(app, [store, &name, &value]() -> Outcome<void> {
    Result<void> stored = store->store(name, value);
    if (!stored) return Failure(stored.error().message());
    return {};
  });
}

}  // namespace

void register_mcp_commands(shell::CommandTable& table) {
  using shell::arg;
  using shell::optional_arg;
  using state::window_params;
  // These lambdas build a fresh argument reader for each command, so that commands sharing an
  // argument also share its name and parsing.
  const auto server = [] { return arg("server", mcp_registry::read_server); };
  const auto confirmed = [] { return optional_arg<std::vector<std::string>>("confirmedCommand"); };
  // Puts the folder choice in front of `work`, which then receives project, home and the command's
  // own arguments. The order in window_params must therefore match the function's parameters after
  // `home`.
  const auto window_scoped = [](auto work) { return state::window_scoped(project_or_home_of, std::move(work)); };

  shell::add_async(table, "mcp_state", window_params(), window_scoped(state_of));
  shell::add_async(table, "mcp_native_servers", window_params(), window_scoped(native_servers));
  shell::add_async(table, "mcp_check",
                   window_params(arg<std::string>("sourceId"), arg<std::string>("revision"), arg<std::string>("name"),
                                confirmed()),
                   window_scoped(check_entry));
  shell::add_async(table, "mcp_import",
                   window_params(arg<std::string>("sourceId"), arg<std::string>("provider"), arg<std::string>("name"),
                                confirmed()),
                   window_scoped(import_server));
  shell::add_async(table, "mcp_plan", window_params(server()), window_scoped(plan_server));
  shell::add_async(table, "mcp_apply", window_params(server(), arg("plan", fanout::read_plan)),
                   window_scoped(apply_plan));
  // Registered without a window or project, since the text is built from the server argument
  // alone.
  shell::add_sync(table, "mcp_hermes_snippet", shell::params(server()),
                  [](const Server& server) { return mcp_registry::native::hermes_yaml(server); });
  shell::add_async(table, "mcp_secret_set",
                   shell::params(shell::app(), shell::state<DesktopState>(), arg<std::string>("name"),
                                 arg<std::string>("value")),
                   set_secret);
}

}  // namespace corvandel::desktop_mcp

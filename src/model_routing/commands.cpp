/*
 * Shows the routing keys of the layered configuration as JSON and writes changes to them into the
 * user's config.toml. A read resolves the configuration, keeps the entries with the routing prefix
 * and describes each one's kind, value and source. A change first turns the flat keys into a
 * nested table edit, saves it, then runs the same read again, so the window gets the newly
 * resolved state rather than an echo of its input. Both commands run through blocking, which turns
 * failures into a message for the window.
 */
#include "src/model_routing/commands.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/connections/config_edit/config_edit.h"
#include "core/setup/config/config.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_model_routing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;

// The trailing dot matters: it keeps out "routing" itself and names that merely begin with that
// word.
constexpr std::string_view kPrefix = "routing.";
// The page changes at most every routing key at once.
constexpr std::size_t kMaxValues = 64;
// Counts the whole key, prefix included, in bytes rather than characters.
constexpr std::size_t kMaxKeyBytes = 128;
// The answer when the work throws instead of returning an error.
constexpr std::string_view kUnanswered = "Could not read or save the model routing settings.";

// An unset value becomes null, and so does one of a type not tested here.
json value_json(const std::optional<config::keys::Val>& value) {
  if (!value) return nullptr;
  if (const auto* flag = value->as_bool()) return *flag;
  if (const auto* text = value->as_text()) return *text;
  if (const auto* number = value->as_int()) return *number;
  if (const auto* list = value->as_list()) return *list;
  return nullptr;
}

// The kind the page edits: a tier word, a switch, or a model id.
std::pair<std::string, json> kind_of(const config::keys::KeySpec& row) {
  if (const auto* choice = std::get_if<config::keys::kind::Choice>(&row.kind)) {
    // Only a tier has a list of choices; the other kinds answer null. Any row that is neither a
    // Choice nor a Bool counts as a model.
    json words = json::array();
    for (std::string_view word : choice->words) words.push_back(std::string(word));
    return {"tier", std::move(words)};
  }
  if (std::holds_alternative<config::keys::kind::Bool>(row.kind)) return {"flag", nullptr};
  return {"model", nullptr};
}

// The second part is the location: path and line for a file, such as "config.toml:12", the
// variable's name for the environment, and null for a default.
std::pair<std::string, json> source_of(const config::Source& source) {
  if (const auto* file = source.file()) {
    return {file->project ? "project" : "user", util::path_text(file->path) + ":" + std::to_string(file->line)};
  }
  if (const auto* env = source.env()) return {"environment", env->name};
  return {"default", nullptr};
}

// The change of the `[routing]` table the values make: "routing.a.b" sets
// member b of sub-table a.
Result<json> routing_changes(const json& values) {
  if (!values.is_object()) return fail("values must be an object of routing keys");
  if (values.size() > kMaxValues) return fail("at most " + std::to_string(kMaxValues) + " routing keys change at once");
  json changes = json::object();
  for (const auto& [key, value] : values.items()) {
    if (!key.starts_with(kPrefix) || key.size() > kMaxKeyBytes) return fail("`" + key + "` is not a routing key");
    json* table = &changes;
    std::string_view rest = std::string_view(key).substr(kPrefix.size());
    // Each pass consumes one segment and descends a level. For "routing.claude.cheap", rest starts
    // as "claude.cheap"; the pass creates the table "claude" and leaves "cheap", giving {"claude":
    // {"cheap": value}}.
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      json& member = (*table)[std::string(rest.substr(0, dot))];
      // With "routing.a" set to 1, "routing.a.b" would need a to be a number and a table at once,
      // so the whole change is refused.
      if (!member.is_null() && !member.is_object()) return fail("`" + key + "` overlaps another routing key");
      if (member.is_null()) member = json::object();
      table = &member;
    }
    // A key that ends in a dot, such as "routing.", leaves no member name; a name already present
    // would be overwritten.
    if (rest.empty() || table->contains(std::string(rest))) return fail("`" + key + "` overlaps another routing key");
    (*table)[std::string(rest)] = value;
  }
  return changes;
}

// The work must return Result<ordered_json>. It is moved into the runtime, so it should own what
// it needs.
template <class Work>
Outcome<ordered_json> blocking(shell::App& app, Work work) {
  try {
    Result<ordered_json> answer = app.runtime().run_blocking(std::move(work));
    if (!answer) return Failure(answer.error().message());
    return std::move(*answer);
  } catch (const std::exception&) {
    return Failure(std::string(kUnanswered));
  }
}

// No project stays empty, which makes routing_view resolve without a project folder.
std::optional<fs::path> folder_of(const std::optional<std::string>& project) {
  return project ? std::optional<fs::path>(*project) : std::nullopt;
}

}  // namespace

Result<ordered_json> routing_view(const fs::path& home, const std::optional<fs::path>& project) {
  config::Loaded loaded = project ? config::load(home, *project) : config::resolve(home, {}, config::process_env);
  if (!loaded) return fail(loaded.error().text());
  ordered_json keys = ordered_json::array();
  for (const config::Entry& entry : loaded->entries) {
    // The entries cover the whole configuration; the filter keeps their order.
    if (!entry.row->key.starts_with(kPrefix)) continue;
    auto [kind, choices] = kind_of(*entry.row);
    auto [source, location] = source_of(entry.source);
    // ordered_json keeps the members in the order written here, where plain json would sort them.
    keys.push_back({{"key", std::string(entry.row->key)},
                    {"kind", kind},
                    {"choices", choices},
                    {"value", value_json(entry.value)},
                    {"defaultValue", value_json(entry.row->default_value.value())},
                    {"description", std::string(entry.row->description)},
                    {"source", source},
                    {"location", location}});
  }
  return ordered_json{{"userFile", util::path_text(loaded->user_file)}, {"keys", std::move(keys)}};
}

// The values are checked before the file is touched, so a malformed key leaves it as it was.
Result<void> save_routing(const fs::path& home, const json& values) {
  const json changes = TRY(routing_changes(values));
  // The table is named here because routing_changes has stripped the prefix from the keys.
  return connections::config_edit::save(home / "config.toml", {.table = "routing", .changes = changes});
}

void register_model_routing_commands(shell::CommandTable& table) {
  using shell::arg;
  using shell::optional_path_arg;
  shell::add_async(table, "model_routing_get", shell::params(shell::app(), optional_path_arg("project")),
                   [](shell::App& app, std::optional<std::string> project) {
                     // The capture converts the text to a path and owns it, so the work does not
                     // depend on this lambda's parameter.
                     return blocking(app, [project = folder_of(project)] {
                       return routing_view(util::corvandel_home(), project);
                     });
                   });
  shell::add_async(table, "model_routing_set",
                   shell::params(shell::app(), optional_path_arg("project"), arg<json>("values")),
                   [](shell::App& app, std::optional<std::string> project, json values) {
                     return blocking(app, [project = folder_of(project), values = std::move(values)]()
                                              -> Result<ordered_json> {
                       // A refused save returns here, before the view is read. The project plays
                       // no part in the save; it only selects what the view below resolves.
                       TRY(save_routing(util::corvandel_home(), values));
                       return routing_view(util::corvandel_home(), project);
                     });
                   });
}

}  // namespace corvandel::desktop_model_routing

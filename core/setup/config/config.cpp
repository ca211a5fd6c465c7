/*
 * Resolves the configuration from its layers and turns it into typed settings. resolve appends the
 * settings of the user file, then of each project file, then of the environment to one list, so a
 * later position means higher precedence; entry_for then picks the last setting for each row of
 * the key table. Problems from every layer are gathered first, and a single one makes the whole
 * load fail. The accessors of Resolved look up the finished entries by key and fall back to zero,
 * false, empty or medium when a value is absent or of another kind.
 */
#include "core/setup/config/config.h"

#include <cstdlib>
#include <limits>

#include "core/base/util/env.h"
#include "core/base/util/text.h"
#include "core/setup/config/config_internal.h"

namespace corvandel::config {

namespace fs = std::filesystem;

namespace {

using keys::KeySpec;
using keys::Val;

// Reads one file into the layer lists; a missing file adds nothing.
void read_layer(const fs::path& path, bool project, std::vector<parse::Setting>& settings,
                std::vector<Issue>& issues) {
  // A project file goes through the reader that refuses symbolic links below the project root; the
  // user file may itself be a link.
  auto text = project ? files::read_project_file(path) : files::read_file(path);
  if (!text) {
    issues.push_back(std::move(text).error());
    return;
  }
  // Success without text means the file does not exist; an existing empty file is still parsed.
  if (!*text) return;
  auto parsed = parse::parse_file(path, **text, project);
  if (parsed) {
    settings.insert(settings.end(), parsed->begin(), parsed->end());
  } else {
    issues.insert(issues.end(), parsed.error().begin(), parsed.error().end());
  }
}

Entry entry_for(const KeySpec& row, const std::vector<parse::Setting>& settings) {
  // Searching from the back lets the highest layer win: if the user file sets a key to 10 and a
  // project file sets it to 20, the 20 is found first.
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    // Rows are matched by address, so a setting must point into the key table itself, not at a
    // copy of a row.
    if (it->row == &row) return Entry{it->source, it->value, &row};
  }
  return Entry{Source{Source::Default{}}, row.default_value.value(), &row};
}

// A non-negative integer that fits T, else 0.
template <class T>
T unsigned_field(const Entry* entry) {
  if (entry == nullptr || !entry->value) return 0;
  const Val::Int* number = entry->value->as_int();
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number. For a
  // uint8_t field 255 is kept, while 300 gives 0 instead of wrapping to 44.
  if (number == nullptr || *number < 0 ||
      static_cast<std::uint64_t>(*number) > std::numeric_limits<T>::max()) {
    return 0;
  }
  return static_cast<T>(*number);
}

std::string text_field(const Entry* entry) {
  if (entry == nullptr || !entry->value) return {};
  const Val::Text* text = entry->value->as_text();
  return text != nullptr ? *text : std::string();
}

bool bool_field(const Entry* entry) {
  if (entry == nullptr || !entry->value) return false;
  const Val::Bool* flag = entry->value->as_bool();
  return flag != nullptr && *flag;
}

std::vector<std::string> list_field(const Entry* entry) {
  if (entry == nullptr || !entry->value) return {};
  const Val::List* list = entry->value->as_list();
  return list != nullptr ? *list : std::vector<std::string>();
}

}  // namespace

const Entry* Resolved::entry(std::string_view key) const {
  for (const Entry& e : entries) {
    // The result points into entries, so it is valid only while that vector is unchanged.
    if (e.row->key == key) return &e;
  }
  return nullptr;
}

routing::Tier Resolved::tier(std::string_view key) const {
  const Entry* found = entry(key);
  if (found != nullptr && found->value) {
    if (const Val::Text* text = found->value->as_text()) {
      if (auto tier = routing::parse_tier(*text)) return *tier;
    }
  }
  return routing::Tier::Medium;
}

routing::RoutingSettings Resolved::routing() const {
  using model::AgentName;
  routing::RoutingSettings out;
  out.default_tier = tier("routing.default_tier");
  out.escalate_on_gate_failure = bool_field(entry("routing.escalate_on_gate_failure"));
  for (routing::TaskKind kind : routing::ALL_TASK_KINDS) {
    // For TaskKind::SecurityReview this builds "routing.kinds.security-review".
    std::string key = "routing.kinds." + std::string(routing::task_kind_id(kind));
    out.kind_tiers.emplace_back(kind, tier(key));
  }
  for (AgentName agent :
       {AgentName::Claude, AgentName::Codex, AgentName::Opencode, AgentName::Copilot}) {
    for (routing::Tier level : routing::ALL_TIERS) {
      // Four agents times three tiers give twelve models, grouped by agent and running from cheap
      // to strong; an unset key still adds its item, with an empty model.
      std::string key = "routing." + std::string(model::id(agent)) + "." +
                        std::string(routing::tier_name(level));
      out.models.push_back(routing::TierModel{agent, level, text_field(entry(key))});
    }
  }
  return out;
}

Settings Resolved::settings() const {
  Settings out;
  out.providers_priority = list_field(entry("providers.priority"));
  out.providers_timeout_seconds = unsigned_field<std::uint32_t>(entry("providers.timeout_seconds"));
  out.jobs_timeout_seconds = unsigned_field<std::uint32_t>(entry("jobs.timeout_seconds"));
  out.jobs_max_handoffs = unsigned_field<std::uint8_t>(entry("jobs.max_handoffs"));
  out.retention_older_than_days =
      unsigned_field<std::uint32_t>(entry("retention.older_than_days"));
  out.retention_keep = unsigned_field<std::uint32_t>(entry("retention.keep"));
  out.retention_include_evidence = bool_field(entry("retention.include_evidence"));
  out.opencode_base_url = text_field(entry("opencode.base_url"));
  out.opencode_api_key_env = text_field(entry("opencode.api_key_env"));
  out.opencode_model = text_field(entry("opencode.model"));
  out.memory_backend = text_field(entry("memory.backend"));
  out.memory_native_capture = text_field(entry("memory.native_capture"));
  out.memory_note_model = text_field(entry("memory.note_model"));
  out.routing = routing();
  return out;
}

std::string ConfigError::text() const {
  std::string out;
  for (const Issue& issue : issues) {
    if (!out.empty()) out.push_back('\n');
    out.append(issue.text());
  }
  return out;
}

Error ConfigError::to_error() const { return Error::with_cause(*this, text()); }

Loaded resolve(const fs::path& home, const std::vector<fs::path>& project_files,
               const EnvLookup& env) {
  std::vector<parse::Setting> settings;
  std::vector<Issue> issues;
  fs::path user_file = home / "config.toml";
  read_layer(user_file, false, settings, issues);
  for (const fs::path& file : project_files) read_layer(file, true, settings, issues);
  auto from_env = parse::parse_env(env);
  if (from_env) {
    settings.insert(settings.end(), from_env->begin(), from_env->end());
  } else {
    issues.insert(issues.end(), from_env.error().begin(), from_env.error().end());
  }
  // Checked only after all layers are read, so the user sees every problem at once.
  if (!issues.empty()) return tl::unexpected(ConfigError{std::move(issues)});

  Resolved resolved{user_file, project_files, {}};
  resolved.entries.reserve(keys::KEYS.size());
  // Unset keys get an entry too, which keeps entries parallel to the key table.
  for (const KeySpec& row : keys::KEYS) resolved.entries.push_back(entry_for(row, settings));
  return resolved;
}

Loaded load(const fs::path& home, const fs::path& start) {
  return resolve(home, files::discover_project(home, start), process_env);
}

std::optional<std::string> process_env(std::string_view name) {
  return util::env_text(name, util::EmptyVar::IsUnset);
}

}  // namespace corvandel::config

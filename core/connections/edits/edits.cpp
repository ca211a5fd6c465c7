#include "core/connections/edits/edits.h"

#include "core/base/host/host.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::connections {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

Result<void> valid_name(std::string_view name) {
  if (name.empty() || name.size() > kNameLimit || util::has_control_character(name)) {
    return fail("Use a server name of 1–256 characters without control characters");
  }
  return {};
}

// The change's JSON text, which the token binds: keys in the record's
// order, the patch's members in key order.
std::string change_text(const Change& change) {
  return "{\"sourceId\":" + util::to_compact(json(change.source_id)) +
         ",\"revision\":" + util::to_compact(json(change.revision)) +
         ",\"name\":" + util::to_compact(json(change.name)) +
         ",\"action\":" + util::to_compact(json(change.action)) + ",\"patch\":" + util::to_compact(change.patch) +
         "}";
}

Result<Loaded> load_source(const fs::path& project, const fs::path& home, const std::string& source_id) {
  for (Source& source : TRY(sources(project, home))) {
    if (source.id == source_id) return load(std::move(source));
  }
  return fail("Configuration source is unavailable; refresh Connections");
}

Result<json*> section_for_writing(json& document, const std::vector<std::string>& key_path) {
  json* at = &document;
  for (std::size_t i = 0; i < key_path.size(); ++i) {
    auto member = at->find(key_path[i]);
    if (member == at->end()) {
      at = &((*at)[key_path[i]] = json::object());
    } else if (member->is_object() || i + 1 == key_path.size()) {
      at = &*member;
    } else {
      return fail("Configuration parent must be an object");
    }
  }
  if (!at->is_object()) return fail("Configuration section must be an object");
  return at;
}

Result<std::vector<std::string>> edit_plugin(const Source& source, json& section, const Change& change,
                                             bool existed) {
  if (change.action != "edit" || !existed) return fail("Manage plugin installation and removal in the provider");
  if (!change.patch.is_object() || change.patch.size() != 1 || !change.patch.contains("enabled") ||
      !change.patch["enabled"].is_boolean()) {
    return fail("Plugin edits accept only an enabled boolean");
  }
  if (source.provider == "claude") {
    section[change.name] = change.patch["enabled"];
  } else {
    merge(section[change.name], change.patch);
  }
  return std::vector<std::string>{"enabled"};
}

Result<std::vector<std::string>> edit_server(const Source& source, json& section, const Change& change,
                                             bool existed) {
  if (change.action == "remove") {
    if (!existed) return fail("Server no longer exists");
    section.erase(change.name);
    return std::vector<std::string>{"entire entry"};
  }
  if (change.action != "add" && change.action != "edit") return fail("Unknown connection action");
  if (!change.patch.is_object()) return fail("Changes must be a JSON object");
  if (existed != (change.action == "edit")) return fail("Server was added or removed; refresh before saving");
  if ((source.provider == "claude" || source.provider == "copilot") &&
      (change.patch.contains("enabled") || change.patch.contains("disabled"))) {
    return fail("Use /mcp in this provider to enable or disable servers");
  }
  std::vector<std::string> changed;
  for (const auto& [key, ignored] : change.patch.items()) changed.push_back(key);
  json& entry_value = section[change.name];
  if (entry_value.is_null()) entry_value = json::object();
  merge(entry_value, change.patch);
  TRY(validate_server(source.provider, entry_value));
  return changed;
}

std::optional<Entry> described(const Source& source, const std::string& name, const json* section) {
  if (section == nullptr || !section->is_object()) return std::nullopt;
  auto member = section->find(name);
  if (member == section->end()) return std::nullopt;
  return entry(source, name, *member);
}

Result<void> command_in(const json& value, const char* key) {
  auto member = value.find(key);
  if (member == value.end() || !member->is_string() || blank(member->get_ref<const std::string&>())) {
    return fail("Provide the server command (remote servers also need their provider's transport type)");
  }
  return {};
}

Result<void> endpoint_in(const json& value, const char* key) {
  auto member = value.find(key);
  if (member == value.end() || !member->is_string()) return fail("Provide the server endpoint");
  const auto& text = member->get_ref<const std::string&>();
  if (blank(text)) return fail("Provide the server endpoint");
  if (text.starts_with("http://") || text.starts_with("https://") || text.find("${") != std::string::npos ||
      text.find("{env:") != std::string::npos) {
    return {};
  }
  return fail("Use an HTTP endpoint or native environment reference");
}

bool all_of_type(const json& value, bool (json::*is)() const noexcept) {
  for (const json& element : value) {
    if (!(element.*is)()) return false;
  }
  return true;
}

Result<void> opencode_local(const json& value) {
  auto command = value.find("command");
  if (command == value.end() || !command->is_array() || command->empty() || !all_of_type(*command, &json::is_string) ||
      blank(command->front().get_ref<const std::string&>())) {
    return fail("OpenCode local servers need type local and a command array");
  }
  return {};
}

// Whether an edit left the document as it was. It can only have added the
// sections on the way to the entry (when `before_section` is none) and
// changed the entry itself, so only that is compared: the whole document
// is not walked again.
bool entry_unchanged(const json* before_section, const json& after_section, const std::string& name) {
  if (before_section == nullptr || !before_section->is_object()) return false;
  const auto was = before_section->find(name);
  const auto now = after_section.find(name);
  if ((was == before_section->end()) != (now == after_section.end())) return false;
  return was == before_section->end() || codec::same_value(*was, *now);
}

Result<std::optional<Entry>> optional_entry(const json& value) {
  if (value.is_null()) return std::optional<Entry>();
  return std::optional<Entry>(TRY(read_entry(value)));
}

}  // namespace

void merge(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else {
      merge(target[key], value);
    }
  }
}

Result<void> validate_server(std::string_view provider, const json& value) {
  if (!value.is_object()) return fail("A server configuration must be a JSON object");
  if (value.empty()) return fail("Provide a command or HTTP endpoint");
  for (const char* key : {"enabled", "disabled"}) {
    if (value.contains(key) && !value[key].is_boolean()) return fail("Enabled and disabled must be boolean values");
  }
  for (const char* key : {"env", "envs", "environment", "headers", "http_headers", "env_http_headers"}) {
    if (!value.contains(key)) continue;
    const json& map = value[key];
    if (!map.is_object() || !all_of_type(map, &json::is_string)) {
      return fail("Environment and header maps must contain strings");
    }
  }
  for (const char* key : {"args", "tools", "env_keys"}) {
    if (!value.contains(key)) continue;
    const json& list = value[key];
    if (!list.is_array() || !all_of_type(list, &json::is_string)) {
      return fail("Argument, tool and environment-key lists must contain strings");
    }
  }
  const std::string type = value.contains("type") && value["type"].is_string() ? value["type"].get<std::string>() : "";
  if (provider == "opencode") {
    if (type == "remote") return endpoint_in(value, "url");
    if (type == "local") return opencode_local(value);
    return fail("OpenCode local servers need type local and a command array");
  }
  if (provider == "goose") {
    if (type == "builtin") return {};
    if (type == "sse" || type == "streamable_http") return endpoint_in(value, "uri");
    return command_in(value, "cmd");
  }
  if (provider == "claude" || provider == "copilot") {
    if (type == "sse" || type == "http" || type == "streamable-http") return endpoint_in(value, "url");
    return command_in(value, "command");
  }
  if (value.contains("url") || value.contains("serverUrl")) {
    return endpoint_in(value, provider == "agy" ? "serverUrl" : "url");
  }
  return command_in(value, "command");
}

Result<Prepared> prepare(const fs::path& project, const fs::path& home, const Change& change) {
  TRY(valid_name(change.name));
  if (util::to_compact(change.patch).size() > kPatchLimit) return fail("Connection edits are limited to 128 KiB");
  Loaded loaded = TRY(load_source(project, home, change.source_id));
  const Source& source = loaded.source;
  if (source.read_only) return fail("This configuration is read-only in Connections");
  if (source.revision != change.revision) {
    return fail("Configuration changed on disk. Refresh and review your edits again");
  }

  const json* before_section = section(loaded.document, source.key_path);
  const bool existed = before_section != nullptr && before_section->is_object() && before_section->contains(change.name);
  json changed = loaded.document;
  json* target = TRY(section_for_writing(changed, source.key_path));
  std::vector<std::string> changed_fields;
  if (source.kind == "plugin") {
    changed_fields = TRY(edit_plugin(source, *target, change, existed));
  } else {
    changed_fields = TRY(edit_server(source, *target, change, existed));
  }
  if (entry_unchanged(before_section, *target, change.name)) return fail("No configuration changes to save");

  const std::string_view text = loaded.text ? std::string_view(*loaded.text) : std::string_view();
  // Only this edit needs the reader's tree; it lets it go when done.
  std::string new_text = TRY(codec::edit(source.format, text, std::move(loaded.syntax), loaded.document, changed));
  if (new_text.size() > kConfigurationLimit) return fail("Updated configuration exceeds 1 MiB");

  Review review;
  review.token = fingerprint(change_text(change));
  review.path = source.path;
  review.provider = source.provider;
  review.scope = source.scope;
  review.name = change.name;
  review.action = change.action;
  review.changed_fields = changed_fields;
  review.before = described(source, change.name, before_section);
  review.after = described(source, change.name, target);
  review.guidance = source.guidance;
  return Prepared{std::move(loaded), std::move(new_text), std::move(review)};
}

Result<util::UniqueFd> lock_agent_files(const fs::path& corvandel_home) {
  return host::lock_beside(corvandel_home / "agent-files");
}

Result<void> apply(const fs::path& project, const fs::path& home, const Change& change, std::string_view token) {
  const util::UniqueFd turn = TRY(lock_agent_files(util::corvandel_home()));
  Prepared prepared = TRY(prepare(project, home, change));
  if (prepared.review.token != token) return fail("Changes differ from the review; review again before saving");
  const Source& source = prepared.loaded.source;
  TRY(safe_path(source, true));
  auto saved = workspace_files::save_document(source.root, source.relative.string(), prepared.text,
                                              prepared.loaded.text);
  if (!saved) {
    return fail(std::move(saved).error().context(
        "Could not save configuration; it may have changed or become read-only. Refresh and review again"));
  }
  return {};
}

void to_json(ordered_json& out, const Change& change) {
  out = ordered_json::object();
  out["sourceId"] = change.source_id;
  out["revision"] = change.revision;
  out["name"] = change.name;
  out["action"] = change.action;
  out["patch"] = ordered_json::parse(util::to_compact(change.patch));
}

Result<Change> read_change(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Change"));
  Change change;
  change.source_id = TRY(reader.required<std::string>("sourceId"));
  change.revision = TRY(reader.required<std::string>("revision"));
  change.name = TRY(reader.required<std::string>("name"));
  change.action = TRY(reader.required<std::string>("action"));
  change.patch = TRY(reader.required<json>("patch"));
  TRY(reader.finish_deny_unknown());
  return change;
}

void to_json(ordered_json& out, const Review& review) {
  auto described_json = [](const std::optional<Entry>& e) { return e ? ordered_json(*e) : ordered_json(nullptr); };
  out = ordered_json::object();
  out["token"] = review.token;
  out["path"] = review.path;
  out["provider"] = review.provider;
  out["scope"] = review.scope;
  out["name"] = review.name;
  out["action"] = review.action;
  out["changedFields"] = review.changed_fields;
  out["before"] = described_json(review.before);
  out["after"] = described_json(review.after);
  out["guidance"] = review.guidance;
}

Result<Review> read_review(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Review"));
  Review review;
  review.token = TRY(reader.required<std::string>("token"));
  review.path = TRY(reader.required<std::string>("path"));
  review.provider = TRY(reader.required<std::string>("provider"));
  review.scope = TRY(reader.required<std::string>("scope"));
  review.name = TRY(reader.required<std::string>("name"));
  review.action = TRY(reader.required<std::string>("action"));
  review.changed_fields = TRY(reader.required<std::vector<std::string>>("changedFields"));
  review.before = TRY(reader.optional("before", optional_entry)).value_or(std::nullopt);
  review.after = TRY(reader.optional("after", optional_entry)).value_or(std::nullopt);
  review.guidance = TRY(reader.required<std::string>("guidance"));
  return review;
}

}  // namespace corvandel::connections

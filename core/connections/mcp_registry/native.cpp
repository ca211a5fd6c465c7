/*
 * Translates servers between the registry's transport and the entry shapes that the agents'
 * configurations use, with the target name choosing keys, type words and reference spelling.
 * Rendering picks an HTTP or a command form and drops empty containers; reading back accepts fewer
 * targets and yields nothing for an entry it cannot interpret. A rendered entry can then become a
 * patch over an existing one, or YAML text for Hermes, while ACP entries are built directly from
 * the server. The functions share no mutable state, so the only order that matters is inside each
 * conversion.
 */
#include "core/connections/mcp_registry/native.h"

#include <algorithm>
#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/connections/mcp_registry/references.h"

namespace corvandel::mcp_registry::native {

namespace {

using nlohmann::json;
using Rewrite = std::function<std::string(std::string_view)>;

// The rewrite for targets that use the registry's own reference spelling, so the builders can call
// a Rewrite without testing for one.
std::string unchanged(std::string_view text) { return std::string(text); }

// Starting from an object matters for an empty map: the result is {} and not null, and put leaves
// out only empty containers, so a null would be written.
json map_object(const StringMap& map, const Rewrite& rewrite) {
  json out = json::object();
  for (const auto& [key, value] : map) out[key] = rewrite(value);
  return out;
}

StringMap rewritten(StringMap map, const Rewrite& rewrite) {
  for (auto& [key, value] : map) value = rewrite(value);
  return map;
}

json string_array(const std::vector<std::string>& items, const Rewrite& rewrite) {
  json out = json::array();
  for (const std::string& item : items) out.push_back(rewrite(item));
  return out;
}

json names_array(const std::vector<std::string>& names) { return json(names); }

// Codex sends no "${NAME}" of a header value; it reads the variables
// named in `bearer_token_env_var` and `env_http_headers` itself.
void put_codex_headers(json& entry, const StringMap& headers) {
  references::CodexHeaders split = references::split_codex_headers(headers);
  put(entry, "http_headers", map_object(split.kept, unchanged));
  if (split.bearer_variable) entry["bearer_token_env_var"] = *split.bearer_variable;
  put(entry, "env_http_headers", map_object(split.from_variables, unchanged));
}

json native_http(const Http& http, std::string_view target, const Rewrite& rewrite) {
  json entry = json::object();
  const std::string url_key = target == "agy" ? "serverUrl" : target == "goose" ? "uri" : "url";
  // Codex, agy and hermes entries carry no type, which type_passes accepts when they are read
  // back.
  if (target == "claude" || target == "copilot") entry["type"] = "http";
  if (target == "goose") entry["type"] = "streamable_http";
  if (target == "opencode") entry["type"] = "remote";
  entry[url_key] = rewrite(http.url);
  if (target == "codex") {
    put_codex_headers(entry, http.headers);
  } else {
    put(entry, "headers", map_object(http.headers, rewrite));
  }
  if (target == "goose") {
    entry["enabled"] = true;
    entry["timeout"] = 300;
  }
  return entry;
}

json native_stdio(const Stdio& stdio, std::string_view target, const Rewrite& rewrite) {
  json entry = json::object();
  if (target == "goose") {
    entry["type"] = "stdio";
    entry["cmd"] = stdio.command;
    put(entry, "args", string_array(stdio.args, rewrite));
    // Goose expands no "${NAME}"; it looks up the variables in `env_keys`.
    references::PassedVariables split = references::split_passed(stdio.env);
    put(entry, "envs", map_object(split.kept, rewrite));
    put(entry, "env_keys", names_array(split.names));
    entry["enabled"] = true;
    entry["timeout"] = 300;
    return entry;
  }
  if (target == "opencode") {
    entry["type"] = "local";
    // OpenCode takes the program and its arguments as one list: command "npx" with args "-y" and
    // "docs" becomes ["npx", "-y", "docs"]. read_opencode_stdio splits it again after the first
    // word.
    json command = json::array({rewrite(stdio.command)});
    for (const std::string& arg : stdio.args) command.push_back(rewrite(arg));
    entry["command"] = std::move(command);
    put(entry, "environment", map_object(stdio.env, rewrite));
    return entry;
  }
  if (target == "claude" || target == "copilot") entry["type"] = "stdio";
  entry["command"] = rewrite(stdio.command);
  put(entry, "args", string_array(stdio.args, rewrite));
  if (target == "codex") {
    // Codex expands no "${NAME}"; it passes on the variables in `env_vars`.
    references::PassedVariables split = references::split_passed(stdio.env);
    put(entry, "env", map_object(split.kept, rewrite));
    put(entry, "env_vars", names_array(split.names));
  } else {
    put(entry, "env", map_object(stdio.env, rewrite));
  }
  return entry;
}

// Goose is absent although native renders entries for it, so from_native returns nothing for a
// goose entry.
constexpr std::array<std::string_view, 6> kReadableTargets = {"agy",    "codex",   "claude",
                                                              "hermes", "copilot", "opencode"};

// Decides only whether the entry may be read, not which transport it becomes; from_native chooses
// that by the URL member. A missing type passes, while a type that is not a string or is an
// unlisted word, such as "sse", rejects the whole entry.
bool type_passes(std::string_view target, const json& entry) {
  auto type = entry.find("type");
  if (type == entry.end()) return true;
  if (!type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  if (target == "opencode") return text == "local" || text == "remote";
  return text == "stdio" || text == "http" || text == "streamable-http";
}

// A member that is missing or is not an object reads as an empty map, so it does not make the
// entry unreadable.
StringMap map_member(const json& entry, const char* key) {
  auto member = entry.find(key);
  return member != entry.end() && member->is_object() ? string_map(*member) : StringMap{};
}

// The variables a Codex entry names, back as the registry's references.
void add_codex_references(const json& entry, Transport& transport) {
  auto named = [&](const char* key) -> const json* {
    auto member = entry.find(key);
    return member != entry.end() ? &*member : nullptr;
  };
  if (auto* stdio = std::get_if<Stdio>(&transport)) {
    if (const json* names = named("env_vars")) {
      for (const std::string& name : strings(*names)) {
        // An env_vars item "API_KEY" becomes API_KEY = "${API_KEY}". Because emplace does not
        // overwrite, a literal value already read from env under that name stays.
        if (references::is_env_name(name)) stdio->env.emplace(name, "${" + name + "}");
      }
    }
    return;
  }
  auto& http = std::get<Http>(transport);
  if (const json* bearer = named("bearer_token_env_var");
      bearer != nullptr && bearer->is_string() && references::is_env_name(bearer->get_ref<const std::string&>())) {
    // Assignment replaces an Authorization value read from http_headers. The emplace for
    // env_http_headers below yields instead to any header already present under the same spelling,
    // this one included, so the order of the two steps decides which wins.
    http.headers["Authorization"] = "Bearer ${" + bearer->get<std::string>() + "}";
  }
  if (const json* headers = named("env_http_headers")) {
    for (const auto& [header, variable] : string_map(*headers)) {
      if (references::is_env_name(variable)) http.headers.emplace(header, "${" + variable + "}");
    }
  }
}

std::optional<Transport> read_opencode_stdio(const json& entry) {
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_array()) return std::nullopt;
  std::vector<std::string> words = strings(*command);
  // strings drops elements that are not strings, so a non-empty array can still end up without
  // words; front() below needs at least one.
  if (words.empty()) return std::nullopt;
  Stdio stdio;
  stdio.command = references::from_opencode(words.front());
  for (auto word = words.begin() + 1; word != words.end(); ++word)
    stdio.args.push_back(references::from_opencode(*word));
  stdio.env = rewritten(map_member(entry, "environment"), references::from_opencode);
  return stdio;
}

std::optional<Transport> read_stdio(const json& entry) {
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  Stdio stdio;
  stdio.command = command->get<std::string>();
  // Arguments are optional: a missing or wrongly typed args leaves the list empty, whereas a
  // missing or empty command above rejects the entry.
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) stdio.args = strings(*args);
  stdio.env = map_member(entry, "env");
  return stdio;
}

// The Hermes snippet's scalars are all double-quoted, so that no YAML
// reader takes a string for a number, a boolean or null; characters YAML
// does not print, or reads as line breaks, are escaped.
std::string yaml_quoted(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  auto escape = [](std::string& out, char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // This call advances i, as the loop header does not; the bytes from start to i are then the
    // exact source of c and can be copied unchanged.
    const char32_t c = util::next_code_point(text, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
               c == 0xFFFF) {
      escape(out, c);
    } else if (c == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") {
      // A U+FFFD that is really in the text has its own three bytes and is copied by the branch
      // below. Here the decoder returned it for other bytes, and copying those would put invalid
      // UTF-8 into the snippet.
      escape(out, c);  // an invalid byte sequence
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out + "\"";
}

// Keys stay plain where no YAML reader could take them for anything but a
// string.
std::string yaml_key(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kWords = {"y",     "n",  "yes", "no",  "true",
                                                             "false", "on", "off", "null"};
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // The emptiness test guards key[0] and also sends an empty key to quoting, since all_of accepts
  // an empty range. "my-server" stays plain; "3d" and "-x" are quoted for their first character,
  // and "Yes" because its lower-case form is in the word list.
  const bool letter_first = !key.empty() && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'));
  const std::string lower = util::ascii_lower(key);
  if (letter_first && std::all_of(key.begin(), key.end(), plain) &&
      std::find(kWords.begin(), kWords.end(), lower) == kWords.end()) {
    return std::string(key);
  }
  return yaml_quoted(key);
}

std::string yaml_scalar(const json& value) {
  if (value.is_string()) return yaml_quoted(value.get_ref<const std::string&>());
  // Numbers, booleans and null keep their JSON spelling, which YAML reads as the same values;
  // quoting 300 or true would turn them into strings.
  return value.dump();
}

// Declared ahead because the two writers call each other to descend into nested values.
void write_yaml(std::string& out, const json& value, std::size_t indent);

void write_yaml_member(std::string& out, const std::string& key_text, const json& value, std::size_t indent) {
  out.append(indent, ' ').append(key_text).append(":");
  if (value.is_structured() && !value.empty()) {
    out += '\n';
    write_yaml(out, value, indent + 2);
  } else if (value.is_structured()) {
    // An empty container needs its brackets on the key's line: a key with nothing after it would
    // read as null.
    out += value.is_array() ? " []\n" : " {}\n";
  } else {
    out.append(" ").append(yaml_scalar(value)).append("\n");
  }
}

void write_yaml(std::string& out, const json& value, std::size_t indent) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) write_yaml_member(out, yaml_key(key), member, indent);
    return;
  }
  // Only arrays get here, since write_yaml_member calls this function for non-empty containers and
  // objects have returned above.
  for (const json& element : value) {
    // Nested containers do not occur in an entry; flow JSON is valid YAML.
    out.append(indent, ' ').append("- ").append(element.is_structured() ? element.dump() : yaml_scalar(element));
    out += '\n';
  }
}

}  // namespace

// Leaves out empty arrays and objects, but stores an empty string, false or zero. The omission
// matters to edit_patch, which treats a key absent from the fresh entry as one to clear.
void put(json& object, const std::string& key, json value) {
  if (value.is_structured() && value.empty()) return;
  object[key] = std::move(value);
}

json pairs(const StringMap& map) {
  json out = json::array();
  // Each inner list is a pair that starts with a string, so the library builds an object with name
  // and value here, not an array of arrays.
  for (const auto& [name, value] : map) out.push_back(json{{"name", name}, {"value", value}});
  return out;
}

StringMap string_map(const json& object) {
  StringMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    // Other values are skipped, not converted: {"A": "1", "B": 2} gives only A.
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

std::vector<std::string> strings(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

json native(const Transport& transport, std::string_view target) {
  // OpenCode is the one target whose references are respelled; the builders apply the same rewrite
  // to URLs, arguments and values.
  const Rewrite rewrite = target == "opencode" ? Rewrite(references::to_opencode) : Rewrite(unchanged);
  if (const auto* http = std::get_if<Http>(&transport)) return native_http(*http, target, rewrite);
  return native_stdio(std::get<Stdio>(transport), target, rewrite);
}

std::optional<Transport> from_native(std::string_view target, const json& entry) {
  if (std::find(kReadableTargets.begin(), kReadableTargets.end(), target) == kReadableTargets.end())
    return std::nullopt;
  if (!entry.is_object() || !type_passes(target, entry)) return std::nullopt;
  const Rewrite rewrite = target == "opencode" ? Rewrite(references::from_opencode) : Rewrite(unchanged);
  const char* url_key = target == "agy" ? "serverUrl" : "url";
  const char* header_key = target == "codex" ? "http_headers" : "headers";
  std::optional<Transport> transport;
  // A string URL decides for HTTP even if the entry also has a command; without one the entry is
  // read as a command server.
  if (auto url = entry.find(url_key); url != entry.end() && url->is_string()) {
    transport = Http{rewrite(url->get_ref<const std::string&>()), rewritten(map_member(entry, header_key), rewrite)};
  } else {
    transport = target == "opencode" ? read_opencode_stdio(entry) : read_stdio(entry);
  }
  // Runs last because it adds to the env or headers already read, and its precedence rules depend
  // on those being in place.
  if (transport && target == "codex") add_codex_references(entry, *transport);
  return transport;
}

std::string hermes_yaml(const Server& server) {
  std::string out = "mcp_servers:\n";
  // The name is indented by two spaces, its members by four, and list items or nested members by
  // six. A name such as "123" is quoted by yaml_key.
  write_yaml_member(out, yaml_key(server.name), native(server.transport, "hermes"), 2);
  return out;
}

// Values are copied as the server holds them, so references must be resolved beforehand, as
// acp_servers does on its copy. Empty args, env and headers stay as empty arrays because put is
// not used here.
json acp(const Server& server) {
  if (const auto* http = std::get_if<Http>(&server.transport)) {
    return json{{"type", "http"}, {"name", server.name}, {"url", http->url}, {"headers", pairs(http->headers)}};
  }
  const auto& stdio = std::get<Stdio>(server.transport);
  return json{{"name", server.name}, {"command", stdio.command}, {"args", stdio.args}, {"env", pairs(stdio.env)}};
}

// Starts from the whole fresh entry and adds nulls, the merge-patch mark for removal, for what the
// old entry has and the new one lacks. Only keys in kReplacedKeys are compared, so other members
// found only in the existing entry are not mentioned in the patch.
json edit_patch(const json& existing, const json& fresh) {
  json patch = fresh;
  if (!existing.is_object() || !fresh.is_object() || existing.empty()) return patch;
  for (std::string_view key_text : kReplacedKeys) {
    const std::string key(key_text);
    auto old_value = existing.find(key);
    if (old_value == existing.end()) continue;
    auto new_value = fresh.find(key);
    if (new_value == fresh.end()) {
      patch[key] = nullptr;
    } else if (old_value->is_object() && new_value->is_object()) {
      // Merging objects would keep old names, so each dropped one needs its own null: old env {A:
      // "1", B: "2"} and fresh env {A: "3"} give {A: "3", B: null}. Arrays and scalars need no
      // such step, as the fresh value replaces them whole.
      for (const auto& [name, ignored] : old_value->items()) {
        if (!new_value->contains(name)) patch[key][name] = nullptr;
      }
    }
  }
  return patch;
}

}  // namespace corvandel::mcp_registry::native

/*
 * Turns a catalogue fallback into new configuration text, and reads configurations back. `render`
 * refuses secrets, fills a `View` that is independent of the CLI, has `server_value` shape it into
 * a JSON entry for one CLI, and hands that entry to the writer for the dialect. Text that already
 * has content is usually parsed, changed in a copy and edited by the codec from the two documents,
 * so `before` must stay unmodified and be paired with the `syntax` of its own parse. Nothing here
 * writes a file; callers receive text or an error.
 */
#include "core/memory/memory_connect/render/render.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/redact/redact.h"
#include "core/base/util/fd.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/connections/codec/codec.h"

namespace corvandel::memory_connect::render {

namespace fs = std::filesystem;
using nlohmann::json;
namespace codec = connections::codec;

namespace {

// 1 MiB, the figure quoted in the message of `read_optional_text`; change both together.
constexpr size_t kMaxOptionalText = 1048576;

codec::ConfigFormat format_of(Dialect dialect) {
  switch (dialect) {
    case Dialect::Json: return codec::ConfigFormat::Json;
    case Dialect::Jsonc: return codec::ConfigFormat::Jsonc;
    case Dialect::Toml: return codec::ConfigFormat::Toml;
    case Dialect::Yaml: return codec::ConfigFormat::Yaml;
  }
  // All four dialects return above; this serves only a value outside the enum.
  return codec::ConfigFormat::Json;
}

std::string invalid_message(Dialect dialect) {
  switch (dialect) {
    case Dialect::Json: return "invalid JSON configuration";
    case Dialect::Jsonc: return "invalid JSONC configuration";
    case Dialect::Toml: return "invalid TOML configuration";
    case Dialect::Yaml: return "invalid YAML configuration";
  }
  return "invalid JSON configuration";
}

bool is_blank(std::string_view text) { return util::trim_start_unicode(text).empty(); }

// The codec refuses a document whose top level is not an object, so such a
// file is refused here instead of being replaced by the section alone.
Result<json> parse_keeping(std::string_view text, Dialect dialect, std::shared_ptr<const codec::Syntax>& syntax) {
  auto document = codec::parse(format_of(dialect), text, syntax);
  // The codec's own error is replaced by a fixed message, so no detail of it reaches the user.
  if (!document) return fail(invalid_message(dialect));
  return std::move(*document);
}

// Accepts capitals, digits and underscores only: `API_KEY` passes, while `api_key` and an empty
// name do not.
bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Gives `${TOKEN}` for `TOKEN`; the variable itself is never read, so its value cannot end up in
// the file.
std::string env_ref(std::string_view name) { return "${" + std::string(name) + "}"; }

json string_map(const std::map<std::string, std::string>& map) {
  json object = json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

// An edit that changes nothing keeps the text as it is.
Result<std::string> edited(Dialect dialect, std::string_view text, std::shared_ptr<const codec::Syntax> syntax,
                           const json& before, const json& after) {
  if (codec::same_value(before, after)) return std::string(text);
  return codec::edit(format_of(dialect), text, std::move(syntax), before, after);
}

Result<std::string> render_yaml(std::string_view text, const std::vector<std::string>& section,
                                const std::string& server, const json& entry) {
  std::shared_ptr<const codec::Syntax> syntax;
  json before = TRY(parse_keeping(text, Dialect::Yaml, syntax));
  json after = before;
  TRY(insert_server(after, section, server, entry));
  // For blank text the edit starts from an empty text and an empty object, so stray whitespace is
  // dropped.
  if (is_blank(text)) return codec::edit(codec::ConfigFormat::Yaml, "", json::object(), after);
  return edited(Dialect::Yaml, text, std::move(syntax), before, after);
}

// A member of the entry as TOML takes it; null means "remove the key".
Result<json> toml_member(const json& value) {
  if (value.is_null() || value.is_boolean() || value.is_string()) return value;
  if (value.is_number()) {
    // TOML integers are signed 64-bit: 9223372036854775807 passes, while one more is held as
    // unsigned and refused. Fractions are refused too.
    if (value.is_number_integer() &&
        (!value.is_number_unsigned() ||
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return value;
    }
    return fail("unsupported number in server config");
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_string()) return fail("argument lists must be strings");
    }
    return value;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!member.is_string()) return fail("header and env values must be strings");
    }
    return value;
  }
  return fail("unsupported number in server config");
}

// The table a server new to the file gets.
Result<json> new_server_table(const json& entry) {
  if (!entry.is_object()) return fail("server config is not an object");
  json table = json::object();
  for (const auto& [key, value] : entry.items()) {
    json converted = TRY(toml_member(value));
    // A new table has no key to remove, so a null member is simply left out.
    if (!converted.is_null()) table[key] = std::move(converted);
  }
  return table;
}

// Either shape of the section and of a server is edited in its own form;
// a new server gets its own `[section.<name>]` table. A large file gains
// that table without its whole document being built, when the quick look
// can show how; anything else (and every error of the text or the entry)
// takes the full route.
Result<std::string> render_toml(std::string_view text, const std::vector<std::string>& section,
                                const std::string& server, const json& entry) {
  // Only the first key of the section path is used, so a TOML section is one level deep.
  const std::string section_name = section.empty() ? "mcp_servers" : section.front();
  // A bad entry is not reported here; it falls through, and the full route returns the error after
  // it has checked the text.
  if (auto table = new_server_table(entry)) {
    auto added = TRY(codec::add_toml_table(text, {section_name, server}, *table));
    if (added) return std::move(*added);
  }
  std::shared_ptr<const codec::Syntax> syntax;
  json before = TRY(parse_keeping(text, Dialect::Toml, syntax));

  // Shapes are checked before the indexing below, because `[]` with a key throws on a value that
  // is neither an object nor null, and the user's own value must not be overwritten.
  auto found_section = before.find(section_name);
  if (found_section != before.end()) {
    if (!found_section->is_object()) return fail("MCP section is not a TOML table");
    auto found_server = found_section->find(server);
    if (found_server != found_section->end() && !found_server->is_object()) {
      return fail("MCP server is not a TOML table");
    }
  }
  if (!entry.is_object()) return fail("server config is not an object");

  json after = before;
  // Creates the section and the server when they are absent; a new slot is null and becomes an
  // object on the next line.
  json& table = after[section_name][server];
  if (!table.is_object()) table = json::object();
  // Merges one level deep: keys the entry does not mention stay, but a nested table such as `env`
  // is replaced whole, unlike in `overlay`.
  for (const auto& [key, value] : entry.items()) {
    json converted = TRY(toml_member(value));
    if (converted.is_null()) {
      table.erase(key);
    } else {
      table[key] = std::move(converted);
    }
  }
  return edited(Dialect::Toml, text, std::move(syntax), before, after);
}

Error read_error(const fs::path& path, Error cause) { return std::move(cause).context("could not read " + path.string()); }

// The whole file, `limit` bytes at most.
Result<std::string> read_text(const fs::path& path, int flags, size_t limit) {
  auto fd = util::open_fd(path.c_str(), util::kReadFlags | flags);
  if (!fd) return fail(read_error(path, std::move(fd).error()));
  auto read = util::read_regular(fd->get(), limit);
  if (!read) return fail(read_error(path, std::move(read).error()));
  // Callers search and parse the result as text, so other bytes are refused here with the path in
  // the message.
  if (!util::is_valid_utf8(read->bytes)) {
    return fail(read_error(path, Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::move(read->bytes);
}

}  // namespace

// The same server takes a different form for each CLI: key names, the `type` value and the layout
// of the command all vary. `cli` has to be the canonical id, since any other text gets the general
// form.
json server_value(std::string_view cli, const View& view) {
  json entry = json::object();
  const json args = view.args;
  auto put_map = [&](const char* key, const std::map<std::string, std::string>& map) {
    // Empty maps are left out altogether, whereas an empty argument list is still written as `[]`.
    if (!map.empty()) entry[key] = string_map(map);
  };
  // This CLI has key names of its own: `uri`, `cmd` and `envs` where the general form has `url`,
  // `command` and `env`.
  if (cli == "goose") {
    if (view.http) {
      entry["type"] = "streamable_http";
      entry["uri"] = view.url;
      put_map("headers", view.headers);
    } else {
      entry["type"] = "stdio";
      entry["cmd"] = view.command;
      entry["args"] = args;
      put_map("envs", view.env);
    }
    entry["enabled"] = true;
    entry["timeout"] = 300;
  } else if (cli == "opencode") {
    if (view.http) {
      entry["type"] = "remote";
      entry["url"] = view.url;
      put_map("headers", view.headers);
    } else {
      // Program and arguments share one array here: `npx` with `-y` and `x` becomes `["npx", "-y",
      // "x"]`.
      json command = json::array({view.command});
      for (const auto& arg : view.args) command.push_back(arg);
      entry["type"] = "local";
      entry["command"] = std::move(command);
      put_map("environment", view.env);
    }
  } else if (view.http) {
    if (cli == "claude" || cli == "copilot") entry["type"] = "http";
    // The key for the address depends on the CLI, and so does the one for headers below, where
    // Codex differs.
    const char* url_key = cli == "gemini" ? "httpUrl" : cli == "antigravity" ? "serverUrl" : "url";
    entry[url_key] = view.url;
    put_map(cli == "codex" ? "http_headers" : "headers", view.headers);
  } else {
    if (cli == "claude" || cli == "copilot") entry["type"] = "stdio";
    entry["command"] = view.command;
    entry["args"] = args;
    put_map("env", view.env);
  }
  // Set after the branches so that it applies to HTTP and command servers alike.
  if (cli == "claude" && view.always_load) entry["alwaysLoad"] = true;
  return entry;
}

// Merges objects at every depth and replaces anything else whole. `{"a": {"x": 1}}` overlaid with
// `{"a": {"y": 2}}` gives `{"a": {"x": 1, "y": 2}}`, but an array in the source replaces the old
// array.
void overlay(json& target, const json& source) {
  if (target.is_object() && source.is_object()) {
    for (const auto& [key, member] : source.items()) {
      json& slot = target[key];  // null when absent
      overlay(slot, member);
    }
    return;
  }
  target = source;
}

// Walks the section path, creating levels that are missing, then overlays the entry so that extra
// keys the user gave the server survive. A failure can leave the document partly changed, so
// callers pass a copy or a new document.
Result<void> insert_server(json& document, const std::vector<std::string>& section, const std::string& server,
                           const json& entry) {
  if (!document.is_object()) document = json::object();
  json* at = &document;
  for (const auto& key : section) {
    json& member = (*at)[key];
    // An explicit null in the file is treated like a missing section.
    if (member.is_null()) member = json::object();
    // Any other kind of value belongs to the user and is refused, not replaced.
    if (!member.is_object()) return fail("config section " + key + " is not an object");
    at = &member;
  }
  json& slot = (*at)[server];
  if (slot.is_null()) slot = json::object();
  overlay(slot, entry);
  return {};
}

Result<std::string> render_json(std::string_view text, const std::vector<std::string>& section,
                                const std::string& server, const json& entry, bool jsonc) {
  const Dialect dialect = jsonc ? Dialect::Jsonc : Dialect::Json;
  // With no text to preserve, the document is built from nothing and printed directly, without the
  // codec.
  if (is_blank(text)) {
    json document = json::object();
    TRY(insert_server(document, section, server, entry));
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::shared_ptr<const codec::Syntax> syntax;
  json before = TRY(parse_keeping(text, dialect, syntax));
  json after = before;
  TRY(insert_server(after, section, server, entry));
  return edited(dialect, text, std::move(syntax), before, after);
}

// Makes two passes: the first tests everything outside `${...}` for secrets, the second checks the
// names inside. A plain value without references is accepted when the redactor leaves it alone.
Result<void> require_env_ref(std::string_view value) {
  std::string outside;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t open = value.find("${", pos);
    if (open == std::string_view::npos) {
      outside += value.substr(pos);
      break;
    }
    // The outer pieces are joined without a gap, so `ab${X}cd` is tested as `abcd` and a reference
    // in the middle cannot split a secret.
    outside += value.substr(pos, open - pos);
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) {
      // Without a closing brace this is no reference, so the rest is tested as ordinary text.
      outside += value.substr(open + 2);
      break;
    }
    pos = close + 1;
  }
  // A redactor that would change the text has recognised a secret in it.
  if (redact::redact(outside) != outside) return fail("refusing to write a secret value; use ${ENV}");

  pos = 0;
  while (true) {
    size_t open = value.find("${", pos);
    if (open == std::string_view::npos) return {};
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) return {};
    // Refuses `${}` and `${my-key}`, and also text hidden between braces, which the first pass
    // left out.
    if (!valid_env_name(value.substr(open + 2, close - open - 2))) return fail("malformed environment reference");
    pos = close + 1;
  }
}

// The dialect is passed apart from `row` because `config_target` can choose a JSONC file for a row
// whose own dialect is JSON.
Result<std::string> render(std::string_view text, const layout::CliLayout& row, Dialect dialect,
                           const memory::registry::McpFallback& fallback) {
  // These values are copied into the file as they stand, so all are checked before anything is
  // built.
  TRY(require_env_ref(fallback.command));
  TRY(require_env_ref(fallback.url));
  for (const auto& arg : fallback.args) TRY(require_env_ref(arg));

  std::map<std::string, std::string> env;
  for (const auto& name : fallback.env_names) {
    std::string reference = env_ref(name);
    // A reference built here can fail only on its name, so this is the check of the catalogue's
    // variable names.
    TRY(require_env_ref(reference));
    env[name] = std::move(reference);
  }
  std::map<std::string, std::string> headers;
  // The first variable is taken as the bearer token: `TOKEN` and `REGION` give the header `Bearer
  // ${TOKEN}`, while both stay in `env`.
  if (fallback.transport == "http" && !fallback.env_names.empty()) {
    headers["Authorization"] = "Bearer " + env_ref(fallback.env_names.front());
  }

  View view;
  view.name = fallback.server_name;
  view.always_load = fallback.always_load;
  view.env = std::move(env);
  // For these CLIs the URL becomes an argument of a local `npx` command, and each header becomes
  // two arguments: `--header`, then `Authorization: Bearer ${TOKEN}`.
  if (row.stdio_bridge && fallback.transport == "http") {
    view.command = "npx";
    view.args = {"-y", std::string(kMcpRemote), fallback.url};
    for (const auto& [name, value] : headers) {
      view.args.push_back("--header");
      view.args.push_back(name + ": " + value);
    }
  } else {
    view.command = fallback.command;
    view.args = fallback.args;
    view.url = fallback.url;
    view.headers = std::move(headers);
    // Any transport other than `http` is written as a command.
    view.http = fallback.transport == "http";
  }

  const json entry = server_value(row.id, view);
  switch (dialect) {
    case Dialect::Json: return render_json(text, row.section, view.name, entry, false);
    case Dialect::Jsonc: return render_json(text, row.section, view.name, entry, true);
    case Dialect::Toml: return render_toml(text, row.section, view.name, entry);
    case Dialect::Yaml: return render_yaml(text, row.section, view.name, entry);
  }
  return fail(invalid_message(dialect));
}

// For reading only: the syntax an edit would need is thrown away.
Result<json> parse_value(std::string_view text, Dialect dialect) {
  std::shared_ptr<const codec::Syntax> unused;
  return parse_keeping(text, dialect, unused);
}

// No file, a blank file and a missing section all give an empty list; a file that is there but
// cannot be read or parsed is an error, so that a server in it is not overlooked.
Result<std::vector<FoundServer>> configured_servers(const fs::path& path, Dialect dialect,
                                                    const std::vector<std::string>& section) {
  std::error_code error;
  (void)fs::status(path, error);  // only whether it can be examined matters
  if (error) return std::vector<FoundServer>{};
  std::string text = TRY(read_text(path, 0, util::kLargeFileLimit));
  if (is_blank(text)) return std::vector<FoundServer>{};
  json document = TRY(parse_value(text, dialect));

  const json* at = &document;
  for (const auto& key : section) {
    auto member = at->find(key);
    // The address of the member is taken next, so a missing or differently shaped one has to end
    // the walk here.
    if (member == at->end() || !member->is_object()) return std::vector<FoundServer>{};
    at = &*member;
  }
  std::vector<FoundServer> servers;
  for (const auto& [name, entry] : at->items()) {
    FoundServer found{name, {}};
    auto tools = entry.is_object() ? entry.find("tools") : entry.end();
    if (entry.is_object() && tools != entry.end() && tools->is_array()) {
      for (const auto& tool : *tools) {
        // Tools may be listed as names or as objects: `["search", {"name": "save"}, 7]` gives
        // `search` and `save`, and the number is passed over.
        if (tool.is_string()) {
          found.tools.push_back(tool.get<std::string>());
        } else if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
          found.tools.push_back(tool["name"].get<std::string>());
        }
      }
    }
    // Servers without a tool list are kept too, since the guards can recognise one by its name
    // alone.
    servers.push_back(std::move(found));
  }
  return servers;
}

Result<std::optional<std::string>> read_optional_text(const fs::path& path) {
  struct stat info {};
  // `lstat` looks at the path itself, so a link is seen as a link and refused below, even when it
  // leads nowhere.
  if (::lstat(path.c_str(), &info) != 0) {
    // Only this error means absent. Any other one is returned, or an uninstall could take an
    // unreadable file for a missing one.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(read_error(path, Error::last_os()));
  }
  if (!S_ISREG(info.st_mode)) return fail("refusing to read a symlink or non-file " + path.string());
  // `O_NOFOLLOW` covers the moment between the check and the opening: a link put in place by then
  // makes the open fail.
  auto text = read_text(path, O_NOFOLLOW, kMaxOptionalText);
  // Only the size refusal gets this short message; other errors pass on with their path and cause.
  if (!text && util::refused_as(text.error(), util::FileRefusal::TooLarge)) {
    return fail(path.string() + " is larger than 1 MiB");
  }
  if (!text) return fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace corvandel::memory_connect::render

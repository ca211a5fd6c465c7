// The agents' configuration files: where each agent keeps its MCP servers,
// plugins and hooks, read without following a link out of the home or
// project folder, and the declarations they hold.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json_quick.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/url.h"
#include "core/connections/codec/codec.h"
#include "core/memory/discover/discover_internal.h"

namespace corvandel::memory::discover::detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using connections::codec::ConfigFormat;

// The limit is inclusive: a file of exactly 1,048,576 bytes is still read.
constexpr std::uintmax_t kFileLimit = 1024 * 1024;
constexpr std::size_t kProjectLimit = 1000;
// Counted afresh for each project, so one file can yield at most 1000 * 200 = 200,000 project
// servers.
constexpr std::size_t kProjectServerLimit = 200;
constexpr std::size_t kSectionLimit = 1000;
constexpr std::size_t kPluginLimit = 1000;
constexpr std::size_t kHookStringLimit = 2000;
// The document itself is depth 0. A string at depth 8 is still collected, but an array or object
// at depth 8 is not opened.
constexpr int kHookDepth = 8;
// The plugin folder is read at depth 0, so names are taken from up to four levels below it.
constexpr int kPluginFolderDepth = 3;
constexpr std::size_t kPluginFolderNames = 200;

enum class Base { Home, Project };
enum class Extra { None, Projects, Hooks, PluginFolder };

// One row of the scan table. The keys name top-level members of the parsed file, and `extra`
// selects the handling that a plain key lookup cannot express.
struct Location {
  std::string_view cli;
  Base base;
  std::string_view relative;
  std::array<std::string_view, 1> server_keys;  // empty text: none
  std::array<std::string_view, 2> plugin_keys;
  Extra extra = Extra::None;
};

// Read in this order; notes follow it.
constexpr Location kLocations[] = {
    {"claude", Base::Home, ".claude.json", {"mcpServers"}, {}, Extra::Projects},
    {"claude", Base::Home, ".claude/settings.json", {}, {"enabledPlugins"}, Extra::Hooks},
    {"claude", Base::Home, ".claude/plugins", {}, {}, Extra::PluginFolder},
    {"claude", Base::Project, ".mcp.json", {"mcpServers"}, {}},
    {"claude", Base::Project, ".claude/settings.json", {}, {"enabledPlugins"}, Extra::Hooks},
    {"claude", Base::Project, ".claude/settings.local.json", {}, {"enabledPlugins"}, Extra::Hooks},
    {"codex", Base::Home, ".codex/config.toml", {"mcp_servers"}, {}},
    {"codex", Base::Home, ".codex/hooks.json", {}, {}, Extra::Hooks},
    {"codex", Base::Project, ".codex/config.toml", {"mcp_servers"}, {}},
    {"codex", Base::Project, ".codex/hooks.json", {}, {}, Extra::Hooks},
    {"cursor", Base::Home, ".cursor/mcp.json", {"mcpServers"}, {}},
    {"cursor", Base::Home, ".cursor/hooks.json", {}, {}, Extra::Hooks},
    {"cursor", Base::Project, ".cursor/mcp.json", {"mcpServers"}, {}},
    {"opencode", Base::Home, ".config/opencode/opencode.json", {"mcp"}, {"plugin", "plugins"}},
    {"opencode", Base::Home, ".config/opencode/opencode.jsonc", {"mcp"}, {"plugin", "plugins"}},
    {"opencode", Base::Project, "opencode.json", {"mcp"}, {"plugin", "plugins"}},
    {"opencode", Base::Project, "opencode.jsonc", {"mcp"}, {"plugin", "plugins"}},
    {"grok", Base::Home, ".grok/config.toml", {"mcp_servers"}, {}},
    {"goose", Base::Home, ".config/goose/config.yaml", {"extensions"}, {}},
    {"hermes", Base::Home, ".hermes/config.yaml", {"mcp_servers"}, {}},
    {"copilot", Base::Home, ".copilot/mcp-config.json", {"mcpServers"}, {}},
    {"copilot", Base::Project, ".github/mcp.json", {"mcpServers"}, {}},
    {"copilot", Base::Project, ".vscode/mcp.json", {"mcpServers"}, {}},
    {"antigravity", Base::Home, ".gemini/config/mcp_config.json", {"mcpServers"}, {}},
    {"antigravity", Base::Home, ".gemini/antigravity/mcp_config.json", {"mcpServers"}, {}},
    {"antigravity", Base::Home, ".gemini/antigravity-cli/mcp_config.json", {"mcpServers"}, {}},
    {"antigravity", Base::Project, ".agents/mcp_config.json", {"mcpServers"}, {}},
    {"gemini", Base::Home, ".gemini/settings.json", {"mcpServers"}, {}},
    {"gemini", Base::Project, ".gemini/settings.json", {"mcpServers"}, {}},
    {"pi", Base::Home, ".pi/agent/settings.json", {"mcpServers"}, {}},
    {"pi", Base::Project, ".pi/settings.json", {"mcpServers"}, {}},
    // Where the memory connect engine writes Pi's server.
    {"pi", Base::Home, ".pi/agent/mcp.json", {"mcpServers"}, {}},
    {"kimi", Base::Home, ".kimi-code/config.toml", {"mcp_servers"}, {}},
    {"kimi", Base::Home, ".kimi-code/mcp.json", {"mcpServers"}, {}},
};

// The scan's folders: as passed in and, when they resolve, canonical.
struct Roots {
  fs::path home;
  fs::path project;
  // Empty when the folder does not resolve. Without a canonical home, `trusted` refuses every
  // file.
  std::optional<fs::path> canonical_home;
  std::optional<fs::path> canonical_project;

  explicit Roots(const ScanInput& input) : home(input.home), project(input.project) {
    if (auto resolved = util::canonical(home)) canonical_home = *resolved;
    if (auto resolved = util::canonical(project)) canonical_project = *resolved;
  }

  // Tries the folder both as given and resolved, because callers pass a resolved file path: if the
  // home is reached through a link, such a path begins with the canonical home and not with the
  // given one.
  bool inside_home(const fs::path& file) const {
    return util::starts_with_components(file, home) ||
           (canonical_home && util::starts_with_components(file, *canonical_home));
  }
  bool inside_project(const fs::path& file) const {
    return util::starts_with_components(file, project) ||
           (canonical_project && util::starts_with_components(file, *canonical_project));
  }

  // A launch may be taken only from a user file that lies in the home and
  // not in the project, unless the project is the home itself.
  bool trusted(const fs::path& file) const {
    if (!canonical_home || !util::starts_with_components(file, *canonical_home)) return false;
    // With no resolved project, or a project that is the home itself, lying in the home is enough.
    if (!canonical_project || *canonical_project == *canonical_home) return true;
    // A project often lies below the home. With home /home/u and project /home/u/app, a file that
    // resolves to /home/u/app/mcp.json passes the home test and is refused here, even when it was
    // reached through a link elsewhere in the home.
    return !util::starts_with_components(file, *canonical_project);
  }
};

// One table row applied to this scan's folders. `location` is a reference into kLocations, which
// lives as long as the program.
struct Place {
  const Location& location;
  std::string scope;
  std::string display;
  fs::path file;
};

// The display form, such as "~/.codex/config.toml" or "./.mcp.json", is what notes and servers
// carry, so the absolute folder does not appear in them.
Place place_of(const Location& location, const Roots& roots) {
  const bool user = location.base == Base::Home;
  const fs::path& base = user ? roots.home : roots.project;
  return Place{location, user ? "user" : "project", std::string(user ? "~/" : "./") + std::string(location.relative),
               base / fs::path(location.relative)};
}

// Decides whether a skipped file is reported: Silently leaves no trace, Unreadable becomes a note
// in read_location.
enum class Skip { Silently, Unreadable };

// The canonical path is the one that was opened. The trust decision must use it and not the
// table's path, which may be a link.
struct ReadFile {
  std::string text;
  fs::path canonical;
};

// The file's text, refusing what is not a regular file or a link to one,
// what is over 1 MiB (the link and its target alike), what is not UTF-8,
// and what resolves outside both the home and the project folder.
tl::expected<ReadFile, Skip> read_config(const fs::path& file, const Roots& roots) {
  // status follows links, so a missing file and a link whose target is gone both set the error
  // here and are skipped without a note.
  std::error_code error;
  (void)fs::status(file, error);
  if (error) return tl::unexpected(Skip::Silently);
  // lstat describes the entry itself. For a link the size is that of the link, so the target's
  // type and size are checked again once it is open.
  struct stat own {};
  if (::lstat(file.c_str(), &own) != 0) return tl::unexpected(Skip::Silently);
  if (static_cast<std::uintmax_t>(own.st_size) > kFileLimit) return tl::unexpected(Skip::Unreadable);
  if (!S_ISREG(own.st_mode) && !S_ISLNK(own.st_mode)) return tl::unexpected(Skip::Unreadable);
  // Links in any component count, not only at the file itself.
  auto resolved = util::canonical(file);
  // A link from ~/.cursor/mcp.json to a file under /etc resolves outside both folders and ends
  // here. A link from the home into the project passes, and Roots::trusted later withholds its
  // launch.
  if (!resolved || !(roots.inside_home(*resolved) || roots.inside_project(*resolved))) {
    return tl::unexpected(Skip::Unreadable);
  }
  // Non-blocking, so that a link to a named pipe cannot hold the scan up.
  auto fd = util::open_fd(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return tl::unexpected(Skip::Unreadable);
  struct stat opened {};
  // Asks the open descriptor and not the path, so the answer holds for the very file that is read,
  // even if the path was replaced after it was resolved.
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return tl::unexpected(Skip::Unreadable);
  // One byte more than the limit is requested, so a result of 1,048,577 bytes reveals an oversized
  // file without reading the rest. This also catches a large link target and a file that grew
  // since lstat.
  auto text = util::read_up_to(fd->get(), kFileLimit + 1);
  if (!text || text->size() > kFileLimit || !util::is_valid_utf8(*text)) return tl::unexpected(Skip::Unreadable);
  return ReadFile{std::move(*text), std::move(*resolved)};
}

// The format follows the extension of the path passed in. read_location passes the table's path,
// so a link named config.toml is parsed as TOML whatever its target is called.
std::optional<json> parse_config(const fs::path& file, std::string_view text) {
  const std::string extension = file.extension().string();
  auto parse = [&](ConfigFormat format) -> std::optional<json> {
    auto document = connections::codec::parse(format, text);
    if (!document) return std::nullopt;
    return std::move(*document);
  };
  if (extension == ".jsonc") return parse(ConfigFormat::Jsonc);
  if (extension == ".toml") return parse(ConfigFormat::Toml);
  if (extension == ".yaml" || extension == ".yml") return parse(ConfigFormat::Yaml);
  // Any other extension, .json included, is tried as strict JSON first and then as JSONC, so a
  // settings file with comments is still read.
  if (auto strict = parse(ConfigFormat::Json)) return strict;
  return parse(ConfigFormat::Jsonc);
}

// Claude Code's ~/.claude.json keeps, beside its servers, an entry for
// every project ever opened there with that project's prompt history: it
// grows with use. Only the servers, the user's and each project's, become
// values; the rest is passed over (a repeated key there goes unnoticed,
// as it does in Claude Code). None where the text leaves the plain shape
// the quick reader takes, for the full reader to decide.
std::optional<json> claude_state_servers(std::string_view text) {
  // Each callback must consume its member's value, by reading or skipping it, and return true to
  // go on. A false from any level ends the whole quick read, and the caller then parses the full
  // text.
  util::json_quick::Reader in(text);
  json document = json::object();
  const bool read = in.read_members([&](const std::string& key) {
    if (key != "mcpServers" && key != "projects") return in.skip_value();
    // A repeated key is left to the full reader, so that its rule for duplicates applies and not
    // one made up here.
    if (document.contains(key)) return false;
    if (key == "mcpServers") return in.read_json(document[key]);
    json& projects = document[key] = json::object();
    return in.read_members([&](const std::string& folder) {
      // `added` is false when the same folder occurs twice, which gives up the quick read just as
      // a repeated top-level key does.
      auto [project, added] = projects.emplace(folder, json::object());
      return added && in.read_members([&](const std::string& member) {
        if (member != "mcpServers") return in.skip_value();
        return !project->contains(member) && in.read_json((*project)[member]);
      });
    });
  });
  // Text left after the closing brace also counts as a failure, and the partly filled document is
  // dropped.
  if (!read || !in.at_end()) return std::nullopt;
  return document;
}

// Accepts any JSON value, so callers need not check for an object first; null means "not an
// object" or "no such key". The pointer leads into `object` and lasts no longer than it does.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Scope and trust are parameters and not taken from `place`, because a user file can also hold
// servers that belong to projects.
void add_section(FileFindings& out, const Place& place, std::string_view scope, const json& section,
                 std::size_t limit, bool trusted) {
  if (!section.is_object()) return;
  std::size_t taken = 0;
  for (const auto& [name, entry] : section.items()) {
    // The count is compared before it is raised: a limit of 2 takes two entries and stops at the
    // third. nlohmann::json keeps object keys sorted, so the names dropped are the last in key
    // order, not the last in the file.
    if (taken++ == limit) break;
    out.servers.push_back(server_from(place.location.cli, scope, place.display, name, entry, trusted));
  }
}

// Every project of the agent's file, not only the current one; a project's
// servers never carry a launch.
void add_projects(FileFindings& out, const Place& place, const json& document) {
  const json* projects = member(document, "projects");
  if (projects == nullptr || !projects->is_object()) return;
  std::size_t taken = 0;
  for (const auto& [_, project] : projects->items()) {
    // Projects without servers count towards the limit too.
    if (taken++ == kProjectLimit) break;
    if (const json* servers = member(project, "mcpServers")) {
      // The scope is "project" although the file lies in the home, and the final false keeps
      // server_from from setting a launch.
      add_section(out, place, "project", *servers, kProjectServerLimit, false);
    }
  }
}

// A plugin becomes a Server with a name but no command or URL, which is how evidence_kind
// recognises it later. The search only asks whether some catalogue tool knows the plugin; which
// tool it belongs to is decided again in `match`. The first marker hit therefore ends it, and a
// plugin yields at most one server.
std::optional<Server> plugin_server(const Place& place, std::string_view plugin, const Catalogue& catalogue) {
  for (const auto& record : catalogue) {
    for (const auto& marker : record.detection.plugin_ids) {
      if (!marker_hit(plugin, marker)) continue;
      Server server;
      server.cli = std::string(place.location.cli);
      server.scope = place.scope;
      server.path = place.display;
      server.name = std::string(plugin);
      return server;
    }
  }
  return std::nullopt;
}

void offer_plugin(FileFindings& out, const Place& place, std::string_view plugin, const Catalogue& catalogue) {
  if (auto server = plugin_server(place, plugin, catalogue)) out.servers.push_back(std::move(*server));
}

// Takes both shapes in use: an array of plugin names, or an object keyed by plugin name. Any other
// type adds nothing, and array elements that are not strings still count towards the limit.
void add_plugins(FileFindings& out, const Place& place, const json& list, const Catalogue& catalogue) {
  std::size_t taken = 0;
  if (list.is_array()) {
    for (const auto& element : list) {
      if (taken++ == kPluginLimit) break;
      if (element.is_string()) offer_plugin(out, place, element.get_ref<const std::string&>(), catalogue);
    }
  } else if (list.is_object()) {
    for (const auto& [name, value] : list.items()) {
      if (taken++ == kPluginLimit) break;
      // Only a literal false switches a plugin off. {"a": false} is passed over, while true, null
      // or a settings object counts as installed.
      if (!(value.is_boolean() && !value.get<bool>())) offer_plugin(out, place, name, catalogue);
    }
  }
}

// Walks depth first and gathers string values; object keys are not gathered. The views point into
// the JSON document, so it must stay alive and unchanged while they are used.
void collect_strings(const json& value, int depth, std::vector<std::string_view>& strings) {
  if (strings.size() >= kHookStringLimit) return;
  if (value.is_string()) {
    strings.push_back(value.get_ref<const std::string&>());
    return;
  }
  if (depth >= kHookDepth || !value.is_structured()) return;
  for (const auto& child : value) {
    collect_strings(child, depth + 1, strings);
    // Stops the siblings as well once the limit is reached, instead of calling into each of them
    // just to return.
    if (strings.size() >= kHookStringLimit) return;
  }
}

// Searches every string of the document within the limits, not just those under a hooks key, so no
// agent's hook layout has to be known here.
void add_hooks(FileFindings& out, const Place& place, const json& document, const Catalogue& catalogue) {
  std::vector<std::string_view> strings;
  collect_strings(document, 0, strings);
  for (std::string_view text : strings) {
    for (const auto& record : catalogue) {
      for (const auto& marker : record.detection.hook_markers) {
        // Each pair of string and marker that hits adds its own server, so a tool named in two
        // hook strings is recorded twice.
        if (!marker_hit(text, marker)) continue;
        Server server;
        server.cli = std::string(place.location.cli);
        server.scope = place.scope;
        server.path = place.display;
        server.name = record.id;
        // Stores the catalogue's marker and not the hook's own text. `match` then finds the tool
        // by that marker, and whatever else the hook line contained is not carried on.
        server.command = marker;
        out.servers.push_back(std::move(server));
      }
    }
  }
}

// Folder names below the plugin folder; one folder's names are taken whole.
void walk_names(const fs::path& folder, int depth, std::vector<std::string>& names) {
  // The name limit is tested only on entering a folder. With 199 names gathered, a folder of 50
  // subfolders is still listed in full: its first name makes 200, the calls below it return at
  // once, and the total ends at 249.
  if (depth > kPluginFolderDepth || names.size() >= kPluginFolderNames) return;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // increment(error) is used because ++ would throw. A missing or unreadable folder, or an error
  // midway, just ends the listing and keeps the names found so far.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code type_error;
    // is_directory follows links, so links are ruled out first. Otherwise a link to a parent
    // folder would be walked again, and a link elsewhere would lead out of the plugin folder.
    if (!it->is_symlink(type_error) && it->is_directory(type_error) && !type_error) {
      // File names on POSIX systems are arbitrary bytes, so they are converted before being
      // treated as text.
      names.push_back(util::lossy_utf8(it->path().filename().native()));
      walk_names(it->path(), depth + 1, names);
    }
  }
}

void read_plugin_folder(FileFindings& out, const Place& place, const Catalogue& catalogue) {
  std::vector<std::string> names;
  walk_names(place.file, 0, names);
  for (const auto& name : names) offer_plugin(out, place, name, catalogue);
}

void read_location(FileFindings& out, const Place& place, const Roots& roots, const Catalogue& catalogue) {
  // This place is a folder, which read_config would refuse as not a regular file, so it branches
  // off first. It never adds a note.
  if (place.location.extra == Extra::PluginFolder) {
    read_plugin_folder(out, place, catalogue);
    return;
  }
  auto file = read_config(place.file, roots);
  if (!file) {
    if (file.error() == Skip::Unreadable) out.notes.push_back({place.display, std::string(status::kSkippedUnreadable)});
    return;
  }
  std::optional<json> document;
  if (place.location.extra == Extra::Projects) document = claude_state_servers(file->text);
  // Reached for every other file, and for the state file when the quick reader gave up. A document
  // from the quick reader holds just the server members, which is enough for the steps below.
  if (!document) document = parse_config(place.file, file->text);
  // The lookups below need a top-level object; a valid file holding an array or a bare value is
  // noted as invalid.
  if (!document || !document->is_object()) {
    out.notes.push_back({place.display, std::string(status::kSkippedInvalid)});
    return;
  }
  // Both conditions are needed: the table must name a user file, and the file really opened must
  // lie in the home and outside the project.
  const bool trusted = place.scope == "user" && roots.trusted(file->canonical);
  if (place.location.extra == Extra::Projects) add_projects(out, place, *document);
  for (std::string_view key : place.location.server_keys) {
    // Unused slots of the key arrays are empty views and must not be looked up as a member named
    // "".
    if (const json* section = key.empty() ? nullptr : member(*document, key)) {
      add_section(out, place, place.scope, *section, kSectionLimit, trusted);
    }
  }
  for (std::string_view key : place.location.plugin_keys) {
    if (const json* list = key.empty() ? nullptr : member(*document, key)) add_plugins(out, place, *list, catalogue);
  }
  if (place.location.extra == Extra::Hooks) add_hooks(out, place, *document, catalogue);
}

// Gathers program and arguments from the shapes agents use. {"command": ["npx", "-y"], "args":
// ["mem"]} gives npx, -y, mem. A command given as one string stays one word even if it contains
// spaces, and elements that are not strings are dropped.
std::vector<std::string> command_words(const json& entry) {
  std::vector<std::string> words;
  auto append_strings = [&words](const json& list) {
    for (const auto& element : list) {
      if (element.is_string()) words.push_back(element.get<std::string>());
    }
  };
  const json* command = member(entry, "command");
  // "cmd" is consulted only when "command" is absent. A "command" of null is present, so it blocks
  // "cmd" and adds no word.
  if (command == nullptr) command = member(entry, "cmd");
  if (command != nullptr && command->is_string()) words.push_back(command->get<std::string>());
  if (command != nullptr && command->is_array()) append_strings(*command);
  if (const json* args = member(entry, "args"); args != nullptr && args->is_array()) append_strings(*args);
  return words;
}

// Adds no quoting, so the result serves marker matching and cannot be split back into words. The
// launch is built from the word list instead.
std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Scheme, host, a port other than the scheme's default, and path: no
// credentials, query or fragment.
std::string normalised_url(const json& entry) {
  for (const char* key : {"url", "serverUrl", "uri"}) {
    const json* value = member(entry, key);
    if (value == nullptr || !value->is_string()) continue;
    auto url = util::parse_url(value->get_ref<const std::string&>());
    // The first key holding a string decides. If that text does not parse or is not http or https,
    // the result is empty and the remaining keys are not tried.
    if (!url || (url->scheme != "http" && url->scheme != "https")) return "";
    std::string out = url->scheme + "://" + url->host;
    if (url->port && url->port != util::default_port(url->scheme)) out += ":" + std::to_string(*url->port);
    return out + url->path;
  }
  return "";
}

// Merges all three spellings, and on a repeated name the later one wins: "environment" over "envs"
// over "env". Values that are not strings are left out, so {"PORT": 8080} sets nothing.
std::map<std::string, std::string> launch_environment(const json& entry) {
  std::map<std::string, std::string> env;
  for (const char* key : {"env", "envs", "environment"}) {
    const json* map = member(entry, key);
    if (map == nullptr || !map->is_object()) continue;
    for (const auto& [name, value] : map->items()) {
      if (value.is_string()) env[name] = value.get<std::string>();
    }
  }
  return env;
}

// A missing member and a value of another type, such as the string "true", are neither true nor
// false in these two tests.
bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }
bool is_false(const json* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }

}  // namespace

Server server_from(std::string_view cli, std::string_view scope, std::string_view path, std::string_view name,
                   const json& entry, bool trusted) {
  Server server;
  server.cli = std::string(cli);
  server.scope = std::string(scope);
  server.path = std::string(path);
  server.name = std::string(name);
  // An entry that is not an object still yields a server, known by its name alone.
  if (!entry.is_object()) return server;
  const std::vector<std::string> words = command_words(entry);
  server.command = join_words(words);
  server.url = normalised_url(entry);
  // A "command" of "" gives one empty word, which is no program to launch.
  const bool has_program = !words.empty() && !words.front().empty();
  // An entry with both a URL and a program counts as local.
  server.remote = !server.url.empty() && !has_program;
  // Without trust the command text is still stored, so the tool is recognised, but no launch is
  // attached.
  if (trusted && has_program) {
    server.spawn = SpawnSpec{words.front(), std::vector<std::string>(words.begin() + 1, words.end()),
                             launch_environment(entry)};
  }
  // On unless switched off, and either switch is enough: "disabled": true wins even beside
  // "enabled": true.
  server.enabled = !is_true(member(entry, "disabled")) && !is_false(member(entry, "enabled"));
  return server;
}

FileFindings read_locations(const ScanInput& input, const Catalogue& catalogue) {
  // The folders are resolved once here, so every file of a scan is judged against the same
  // canonical paths.
  const Roots roots(input);
  FileFindings out;
  for (const Location& location : kLocations) read_location(out, place_of(location, roots), roots, catalogue);
  return out;
}

}  // namespace corvandel::memory::discover::detail

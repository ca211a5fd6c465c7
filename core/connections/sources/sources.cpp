/*
 * Builds the list of configuration sections that can hold an agent's MCP servers, plugins or
 * extensions, and reads them. `sources` resolves the project and home folders and names each
 * location without opening a configuration file. `load` then takes one source through the path
 * check, the read, the revision, the parse and the shape check, in that order. `inventory` and
 * `raw_entry` both begin with a new call to `sources` and read the files again, so nothing is
 * cached between calls and a source is found again by its id.
 */
#include "core/connections/sources/sources.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "core/base/util/beneath.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::connections {
namespace {

using nlohmann::json;

// The last text is the fallback: "pi" has no branch of its own, so a provider added to the table
// without one here would be shown the advice for Pi.
std::string guidance_for(std::string_view provider) {
  if (provider == "claude") {
    return "Use /mcp in Claude to inspect runtime status, authenticate, or enable/disable servers. Project approvals "
           "and plugin loading remain controlled by Claude. Reload plugins with /reload-plugins.";
  }
  if (provider == "codex") {
    return "Start a new Codex session to load changes. Use /mcp for tools and codex mcp login NAME for supported OAuth "
           "servers. Project trust and managed settings may override this file.";
  }
  if (provider == "opencode") {
    return "Restart OpenCode to load changes. Use opencode mcp auth NAME for OAuth. Merged configuration and tool "
           "permissions may affect availability.";
  }
  if (provider == "agy") {
    return "Reload or start Antigravity to load changes. Use its MCP controls to inspect connection status and "
           "authentication. Legacy files may not be used by your installed version.";
  }
  if (provider == "copilot") {
    return "Use /mcp in Copilot for runtime status and enable/disable controls. Project trust, inherited files and "
           "native precedence affect availability.";
  }
  if (provider == "goose") {
    return "Restart or reload Goose extensions to load changes. Credentials in the native secret store remain managed "
           "by Goose.";
  }
  if (provider == "hermes") {
    return "A running Hermes gateway reloads config.yaml within about a minute. In a Hermes CLI session run "
           "/reload-mcp.";
  }
  return "Pi packages and extensions can supply integrations. Manage installation and runtime loading in Pi; these "
         "entries are configuration references.";
}

// One row describes the same section in up to two places, below the project and below the home
// folder, with one format, kind and key for both.
struct Row {
  std::string_view provider;
  std::string_view project_file;  // empty: no project row
  std::string_view user_file;     // empty: no user row
  ConfigFormat format;
  std::string_view kind;
  std::string_view key;
  bool read_only;
};

// A file that holds two sections takes two rows, and two providers may name the same file. Within
// one scope the ids still differ, by provider or by key. A section that may be a list rather than
// an object must be marked read-only here, since `check_section` refuses a list in an editable
// source.
constexpr Row kScopedRows[] = {
    {"codex", ".codex/config.toml", ".codex/config.toml", ConfigFormat::Toml, "mcp", "mcp_servers", false},
    {"codex", ".codex/config.toml", ".codex/config.toml", ConfigFormat::Toml, "plugin", "plugins", false},
    {"claude", ".mcp.json", ".claude.json", ConfigFormat::Json, "mcp", "mcpServers", false},
    {"claude", ".claude/settings.json", ".claude/settings.json", ConfigFormat::Json, "plugin", "enabledPlugins", false},
    {"opencode", "opencode.json", ".config/opencode/opencode.json", ConfigFormat::Json, "mcp", "mcp", false},
    {"opencode", "opencode.json", ".config/opencode/opencode.json", ConfigFormat::Json, "plugin", "plugin", true},
    {"opencode", "opencode.jsonc", ".config/opencode/opencode.jsonc", ConfigFormat::Jsonc, "mcp", "mcp", false},
    {"opencode", "opencode.jsonc", ".config/opencode/opencode.jsonc", ConfigFormat::Jsonc, "plugin", "plugin", true},
    {"agy", ".agents/mcp_config.json", ".gemini/config/mcp_config.json", ConfigFormat::Json, "mcp", "mcpServers",
     false},
    {"copilot", ".mcp.json", ".copilot/mcp-config.json", ConfigFormat::Json, "mcp", "mcpServers", false},
    {"copilot", ".github/mcp.json", "", ConfigFormat::Json, "mcp", "mcpServers", false},
    {"pi", ".pi/settings.json", ".pi/agent/settings.json", ConfigFormat::Json, "extension", "extensions", true},
    {"pi", ".pi/settings.json", ".pi/agent/settings.json", ConfigFormat::Json, "extension", "packages", true},
};

// Fills in what is known without touching the disk; `exists`, `revision` and `note` keep their
// defaults until `load` or `inventory` sets them.
Source make_source(std::string_view provider, std::string scope, const fs::path& root, const fs::path& relative,
                   ConfigFormat format, std::string_view kind, std::vector<std::string> key_path, bool read_only) {
  Source source;
  source.provider = std::string(provider);
  source.scope = std::move(scope);
  source.root = root;
  source.relative = relative;
  source.path = util::path_text(root / relative);
  source.kind = std::string(kind);
  source.key_path = std::move(key_path);
  // For example codex:/home/u/.codex/config.toml:["mcp_servers"]. The key path has to be part of
  // the id because several sources can share one file. The id is fixed here and stays the same
  // when `load` later clears the key path.
  source.id = source.provider + ":" + source.path + ":" + util::to_compact(json(source.key_path));
  source.guidance = guidance_for(provider);
  source.read_only = read_only;
  source.format = format;
  return source;
}

// Resolves every link in the path and fails if the folder does not exist. `safe_path` can
// therefore start its link check below the root.
Result<fs::path> canonical(const fs::path& path, const char* message) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return fail(Error::os(ec.value()).context(message));
  return result;
}

// Does not follow a link, so a link whose target is gone still counts as something. A path that
// cannot be examined counts as nothing.
bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The profile folders' names as the file system holds them.
std::vector<fs::path> hermes_profiles(const fs::path& home) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(home / ".hermes" / "profiles", ec);
  // A missing profiles folder, or an error halfway through, ends the scan with the names found so
  // far instead of failing the whole list. The names come in directory order, which is not sorted.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    // This test follows links, so a linked profile folder is listed too; `load` then refuses it,
    // and the inventory shows it with that reason.
    if (it->is_directory(type_error) && !type_error) names.push_back(it->path().filename());
  }
  return names;
}

// The revision covers the source and the text, whose length is written
// before it so that None, an empty file and any text differ. Revisions are
// keyed per process, so no stored value depends on this form.
std::string revision_of(const Source& source, const std::optional<std::string>& text) {
  util::SipHasher13 hasher = fingerprint_hasher();
  hasher.write(source.id);
  // Marks the end of the id before the tag for a missing or present text.
  hasher.write_u8(0);
  if (!text) {
    hasher.write("None");
  } else {
    hasher.write("Some");
    hasher.write_u64_le(text->size());
    hasher.write(*text);
  }
  return util::hex16(hasher.finish());
}

// A section that is absent is fine and simply has no entries. One that is present must be an
// object, or a list if the source is read-only; a string, number or null fails the load.
Result<void> check_section(const Loaded& loaded) {
  const json* found = section(loaded.document, loaded.source.key_path);
  if (found == nullptr || found->is_object()) return {};
  if (found->is_array() && loaded.source.read_only) return {};
  return fail("Configuration section has an unsupported shape");
}

}  // namespace

// Each key is one member name, so a project path with slashes in it is a single step. An empty key
// path returns the document itself, which `load` relies on for Copilot. The pointer refers into
// `document` and is valid only while that lives unchanged.
const json* section(const json& document, const std::vector<std::string>& key_path) {
  const json* at = &document;
  for (const std::string& key : key_path) {
    if (!at->is_object()) return nullptr;
    auto member = at->find(key);
    if (member == at->end()) return nullptr;
    at = &*member;
  }
  return at;
}

Result<std::vector<Source>> sources(const fs::path& project_folder, const fs::path& home_folder) {
  const fs::path project = TRY(canonical(project_folder, "Project is unavailable"));
  const fs::path home = TRY(canonical(home_folder, "Home directory is unavailable"));
  // Either folder being the file system's root is refused, after links are resolved, so a link to
  // the root is caught as well.
  if (project == project.root_path() || home == home.root_path()) return fail("Choose a project first");

  std::vector<Source> list;
  // Project sources come before user sources, each group in table order, and the sources added
  // below follow them.
  for (const bool user : {false, true}) {
    const fs::path& root = user ? home : project;
    for (const Row& row : kScopedRows) {
      const std::string_view file = user ? row.user_file : row.project_file;
      if (file.empty()) continue;
      list.push_back(make_source(row.provider, user ? "user" : "project", root, fs::path(file), row.format, row.kind,
                                 {std::string(row.key)}, row.read_only));
    }
  }
  // This section sits in the same file as Claude's user servers, below a key that is the project's
  // path. The canonical path is used for that key, so a project opened through a link looks up its
  // real location.
  list.push_back(make_source("claude", "local project", home, ".claude.json", ConfigFormat::Json, "mcp",
                             {"projects", util::path_text(project), "mcpServers"}, false));
  list.push_back(make_source("goose", "user", home, ".config/goose/config.yaml", ConfigFormat::Yaml, "mcp",
                             {"extensions"}, false));
  list.push_back(make_source("hermes", "user", home, ".hermes/config.yaml", ConfigFormat::Yaml, "mcp",
                             {"mcp_servers"}, false));
  // Each profile has its own configuration file with the same key as the main one; the profile's
  // folder name goes into the scope to tell them apart.
  for (const fs::path& profile : hermes_profiles(home)) {
    list.push_back(make_source("hermes", "profile " + util::path_text(profile), home,
                               fs::path(".hermes") / "profiles" / profile / "config.yaml", ConfigFormat::Yaml, "mcp",
                               {"mcp_servers"}, false));
  }
  // Legacy files are listed only when something is there, while the other fixed sources are listed
  // even if their file is missing. They are read-only, and a linked one still appears because
  // `anything_at` sees the link itself.
  for (const char* legacy : {".gemini/antigravity/mcp_config.json", ".gemini/antigravity-cli/mcp_config.json"}) {
    if (!anything_at(home / legacy)) continue;
    list.push_back(
        make_source("agy", "legacy user", home, legacy, ConfigFormat::Json, "mcp", {"mcpServers"}, true));
  }
  return list;
}

// Walks from the root one component at a time and checks each with lstat, so a link in the middle
// of the path is noticed as well as one at its end. `relative` must have at least one component,
// since the last one is looked up before the loop.
Result<void> safe_path(const Source& source, bool create) {
  fs::path built = source.root;
  const auto last = std::prev(source.relative.end());
  for (auto it = source.relative.begin(); it != source.relative.end(); ++it) {
    const fs::path& component = *it;
    // An absolute component would replace the path built so far, and ".." would climb out of the
    // root.
    if (component.has_root_path() || component.empty() || component == "." || component == "..") {
      return fail("Invalid configuration location");
    }
    built /= component;
    const bool is_last = it == last;
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail("Configuration location is unavailable");
      // A missing component is allowed, but the walk goes on so that the names after it are still
      // checked.
      continue;
    }
    if (S_ISLNK(st.st_mode)) return fail("Linked configuration is read-only; edit it in its provider");
    // For .codex/config.toml, .codex must be a folder and config.toml a regular file; a pipe or
    // device is refused before anything tries to read it.
    if (is_last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
      return fail("Configuration location is not a regular file");
    }
  }
  // A file directly in the root, such as .claude.json, has no folder to make.
  if (!create || !source.relative.has_parent_path()) return {};
  // Made from the root's descriptor, so a folder swapped for a link since
  // the check above is refused rather than followed.
  const util::Beneath root = TRY(util::Beneath::open(source.root));
  auto made = root.make_folders(source.relative.parent_path().string(), 0700);
  if (!made) {
    const IoError* io = made.error().io_error();
    // ELOOP is the error for a link met where none may be followed, so it gets the same message as
    // a link found by the walk above.
    if (io != nullptr && io->os_code == ELOOP) {
      return fail("Linked configuration is read-only; edit it in its provider");
    }
    return fail(std::move(made).error().context("Could not create configuration folder"));
  }
  return {};
}

// Takes the source by value and returns it updated inside the result. A missing file is not an
// error: it loads as empty text with `exists` false.
Result<Loaded> load(Source source) {
  TRY(safe_path(source, false));
  const fs::path full = source.root / source.relative;
  std::error_code ec;
  const bool present = fs::exists(full, ec);
  if (ec) return fail(Error::os(ec.value()));

  Loaded loaded;
  if (present) {
    auto document = workspace_files::read_document(source.root, source.relative.string());
    if (!document) return fail("Could not read configuration as UTF-8 text");
    if (document->size_bytes > kConfigurationLimit) return fail("Configuration exceeds 1 MiB");
    // Only ever adds the restriction: a writable file does not make a read-only table row
    // editable.
    if (document->read_only) source.read_only = true;
    loaded.text = std::move(document->content);
    source.exists = true;
  }
  // Computed for a missing file too, so that its later creation shows up as a different revision.
  source.revision = revision_of(source, loaded.text);
  loaded.document =
      TRY(codec::parse(source.format, loaded.text ? std::string_view(*loaded.text) : "", loaded.syntax));
  // Copilot also reads a project file whose root object holds the servers.
  if (source.provider == "copilot" && source.scope == "project" && !loaded.document.empty() &&
      !loaded.document.contains("mcpServers")) {
    // With no keys left, `section` returns the root itself. A root that is a list is then judged
    // by `check_section` instead of passing as a file without servers.
    source.key_path.clear();
  }
  loaded.source = std::move(source);
  TRY(check_section(loaded));
  return loaded;
}

Result<Inventory> inventory(const fs::path& project, const fs::path& home) {
  Inventory result;
  for (Source& source : TRY(sources(project, home))) {
    // `load` gets a copy, so the original is still intact for the failure branch to mark and list.
    auto loaded = load(source);
    if (!loaded) {
      source.read_only = true;
      source.note = loaded.error().message();
      result.sources.push_back(std::move(source));
      continue;
    }
    Source& kept = loaded->source;
    if (const json* found = section(loaded->document, kept.key_path)) {
      std::size_t position = 0;
      // List elements have no names, so they are numbered from 1: the second element of a "plugin"
      // section is called "plugin 2".
      if (found->is_array()) {
        for (const json& element : *found) {
          // The count goes up before the test, so entry 1,000 is kept and entry 1,001 ends the
          // loop. A section of exactly 1,000 gets no note.
          if (++position > kSectionEntryLimit) break;
          result.entries.push_back(entry(kept, kept.kind + " " + std::to_string(position), element));
        }
      } else {
        for (const auto& [name, value] : found->items()) {
          if (++position > kSectionEntryLimit) break;
          result.entries.push_back(entry(kept, name, value));
        }
      }
      if (found->size() > kSectionEntryLimit) kept.note = "Inventory limited to the first 1,000 entries in this section";
    }
    result.sources.push_back(std::move(kept));
  }
  return result;
}

// Finds the source by id in a newly built list and loads it again, so the value is the file's
// current one and the inventory's entry limit does not apply. Only object sections can be
// searched; the numbered names of list elements are not accepted here.
Result<json> raw_entry(const fs::path& project, const fs::path& home, std::string_view source_id,
                       const std::string& name) {
  for (Source& source : TRY(sources(project, home))) {
    if (source.id != source_id) continue;
    const Loaded loaded = TRY(load(std::move(source)));
    const json* found = section(loaded.document, loaded.source.key_path);
    if (found == nullptr || !found->is_object() || !found->contains(name)) return fail("Server no longer exists");
    return found->at(name);
  }
  // Reached when no current source has this id, for example after a Hermes profile folder was
  // removed.
  return fail("Configuration source is unavailable; refresh Connections");
}

}  // namespace corvandel::connections

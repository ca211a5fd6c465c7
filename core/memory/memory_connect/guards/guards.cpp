/*
 * Chooses, for one tool and each requested CLI, between native commands, an MCP entry and a skip
 * with a reason. `decide` passes each CLI to `decide_one`, whose tests run in a fixed order:
 * whether the CLI is supported, whether it reads another CLI's configuration, whether another
 * memory tool is already there, then the native installer, then the fallback. The first test that
 * applies settles the choice, so moving one changes the outcome. Whether a program exists is asked
 * through the caller's `Lookup`.
 */
#include "core/memory/memory_connect/guards/guards.h"

#include <algorithm>

#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/memory/memory_connect/layout/layout.h"
#include "core/memory/memory_connect/render/render.h"

namespace corvandel::memory_connect::guards {

namespace fs = std::filesystem;
using memory::registry::Command;
using memory::registry::NativeSetup;
using memory::registry::ToolKind;
using memory::registry::ToolRecord;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The texts whose presence in a Claude Code file shows the tool reaches it.
std::vector<std::string> coverage_markers(const ToolRecord& tool) {
  std::vector<std::string> markers = tool.detection.mcp_names;
  markers.insert(markers.end(), tool.detection.hook_markers.begin(), tool.detection.hook_markers.end());
  markers.push_back(tool.id);
  if (tool.mcp_fallback) markers.push_back(tool.mcp_fallback->server_name);
  return markers;
}

// Needs `setup.inherits` to be set, which the caller checks. A parent in the same request counts
// as covering the CLI, since it gets its own decision for this tool.
bool covered_by_parent(const fs::path& home, const ToolRecord& tool, const NativeSetup& setup,
                       const std::vector<std::string>& clis) {
  const std::string parent(memory::registry::cli_text(*setup.inherits));
  if (contains(clis, parent)) return true;
  // Only Claude Code's files are searched; any other parent counts only when it is part of the
  // request.
  if (parent != "claude") return false;
  const auto markers = coverage_markers(tool);
  // A plain text search: a marker anywhere in either file is enough, not just among the servers.
  return file_mentions(home / ".claude.json", markers) || file_mentions(home / ".claude/settings.json", markers);
}

// Lets a tool be connected again: its own entry must not count as a competing memory tool.
bool is_own_server(const ToolRecord& tool, const std::string& name) {
  return name == tool.id || contains(tool.detection.mcp_names, name) ||
         (tool.mcp_fallback && name == tool.mcp_fallback->server_name);
}

bool belongs_to(const ToolRecord& other, const render::FoundServer& server) {
  if (contains(other.detection.mcp_names, server.name)) return true;
  if (other.mcp_fallback && server.name == other.mcp_fallback->server_name) return true;
  // The names of the tools a server lists can identify it even when the server was given a name
  // the catalogue does not have.
  return std::any_of(server.tools.begin(), server.tools.end(),
                     [&](const std::string& tool) { return contains(other.detection.tools_list_markers, tool); });
}

// The display name of the first other memory tool the configuration already serves.
Result<std::optional<std::string>> other_memory(const fs::path& home, const layout::CliLayout& row,
                                                const ToolRecord& tool, const std::vector<ToolRecord>& catalogue) {
  auto target = layout::config_target(home, row);
  // Without a configuration file there is nowhere to find a competing server.
  if (!target) return std::optional<std::string>{};
  auto servers = TRY(render::configured_servers(target->path, target->dialect, row.section));
  for (const auto& server : servers) {
    if (is_own_server(tool, server.name)) continue;
    for (const auto& other : catalogue) {
      // Rule files are not servers, so they cannot be the owner of one.
      if (other.id == tool.id || other.kind == ToolKind::Rules) continue;
      if (belongs_to(other, server)) return std::optional<std::string>(other.name);
    }
  }
  return std::optional<std::string>{};
}

// Takes the first usable setup, going through all primary ones before any alternate.
std::optional<Native> native_choice(const ToolRecord& tool, std::string_view cli, const Lookup& found) {
  const auto candidates = native_commands(tool, cli);
  for (const auto* list : {&candidates.primary, &candidates.alternate}) {
    for (const NativeSetup* setup : *list) {
      // A setup must be for the present release, verified and free of placeholders, because its
      // commands are run as they stand.
      if (setup->ships != memory::registry::ships_now() || !setup->verified || !setup->placeholders.empty()) continue;
      auto commands = runnable(setup->commands, found);
      // A setup with nothing runnable gives way to the next. One with three commands, of which one
      // names a missing program, is chosen with the other two.
      if (commands.empty()) continue;
      return Native{std::move(commands), std::string(memory::registry::capability_label(setup->capabilities))};
    }
  }
  return std::nullopt;
}

// Every refusal is a normal `Skip` result; only a configuration that cannot be read or parsed is
// an error.
Result<Decision> decide_one(const fs::path& home, const ToolRecord& tool, const std::vector<ToolRecord>& catalogue,
                            const std::vector<std::string>& clis, const std::string& cli, const Lookup& found) {
  const layout::CliLayout* row = layout::describe(cli);
  if (!row) return skip(cli, "unknown CLI " + cli);
  if (row->ships) return skip(row->id, row->name + " memory mapping waits for " + *row->ships);
  // Tested by id because this row has neither a `ships` release nor a configuration, and would
  // otherwise reach the general reasons below.
  if (row->id == "freebuff") {
    return skip(row->id, "Freebuff stays terminal-only, so Corvandel does not register a memory tool for it");
  }
  // Runs before the CLI's own configuration is read: a tool inherited from the parent would not
  // show up there.
  for (const auto& setup : tool.native) {
    if (memory::registry::cli_text(setup.cli) != row->id || !setup.inherits) continue;
    if (covered_by_parent(home, tool, setup, clis)) {
      return skip(row->id, row->name + " reads the " + std::string(memory::registry::cli_text(*setup.inherits)) +
                               " config, so this plan does not register a second server or a second hook");
    }
  }
  // Holds for every tool, whether or not its setups declare `inherits`, but only when Claude Code
  // is in the same request.
  if (row->reads_claude && contains(clis, "claude")) {
    return skip(row->id, "Grok Build reads ~/.claude, so this plan leaves Grok's own config and hooks untouched");
  }
  // Comes before both ways of installing, so neither can add a second memory search.
  if (auto other = TRY(other_memory(home, *row, tool, catalogue))) {
    return skip(row->id,
                row->name + " already has memory search from " + *other + ", so Corvandel will not add a second one");
  }
  if (auto native = native_choice(tool, row->id, found)) return Decision{row->id, std::move(*native)};
  // The fallback needs both an entry in the catalogue and a file to put it in.
  if (tool.mcp_fallback && layout::config_target(home, *row)) {
    return Decision{row->id, Fallback{*tool.mcp_fallback, "recall"}};
  }
  return skip(row->id, "no runnable installer for " + row->name + " and no MCP config to translate");
}

}  // namespace

Decision skip(std::string cli, std::string reason) { return Decision{std::move(cli), Skip{std::move(reason)}}; }

// The returned pointers refer into `tool.native`, so `tool` must outlive them and its list must
// not change meanwhile.
NativeCandidates native_commands(const ToolRecord& tool, std::string_view cli) {
  NativeCandidates candidates;
  for (const auto& setup : tool.native) {
    if (memory::registry::cli_text(setup.cli) != cli) continue;
    (setup.role == "alternate" ? candidates.alternate : candidates.primary).push_back(&setup);
  }
  return candidates;
}

std::vector<Command> runnable(const std::vector<Command>& commands, const Lookup& found) {
  std::vector<Command> kept;
  for (const auto& command : commands) {
    // The empty test has to come first, since `front()` of an empty command is undefined.
    if (command.empty() || forbidden_global_npm(command) || !found(command.front())) continue;
    kept.push_back(command);
  }
  return kept;
}

bool file_mentions(const fs::path& path, const std::vector<std::string>& needles) {
  if (needles.empty()) return false;
  auto read = util::read_file(path, util::kLargeFileLimit);
  // A read error, no file content and bytes that are not UTF-8 all count as no mention, so this
  // look never stops a plan.
  if (!read || !*read || !util::is_valid_utf8((*read)->bytes)) return false;
  const std::string& text = (*read)->bytes;
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return text.find(needle) != std::string::npos; });
}

Result<std::vector<Decision>> decide(const fs::path& home, const ToolRecord& tool,
                                     const std::vector<ToolRecord>& catalogue, const std::vector<std::string>& clis,
                                     const Lookup& found) {
  std::vector<Decision> decisions;
  // Decided before any id is looked up, so even an unknown CLI gets this reason, under the text
  // the caller gave.
  if (tool.kind == ToolKind::Rules) {
    for (const auto& cli : clis) {
      decisions.push_back(skip(cli, "instruction files are rule files, not a memory tool to install"));
    }
    return decisions;
  }
  // The first error ends the whole call and drops the decisions already made.
  for (const auto& cli : clis) decisions.push_back(TRY(decide_one(home, tool, catalogue, clis, cli, found)));
  return decisions;
}

}  // namespace corvandel::memory_connect::guards

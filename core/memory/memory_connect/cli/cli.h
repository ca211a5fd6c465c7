// The memory connect verbs: connect a catalogue memory tool to agent CLIs,
// preview that connection, and undo one from its receipt. Each call reads
// HOME and CORVANDEL_HOME afresh, checks its arguments before anything is
// read for planning, and hands over to the engine with the real process
// runner. Messages speak the command line's words (--tool, --cli), and the
// desktop shows them unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/claude_mem/claude_mem.h"
#include "core/memory/memory_connect/engine/plan.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/secrets/secrets.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory_connect::engine {
class Runner;
}

namespace corvandel::memory_connect::cli {

inline constexpr std::string_view kNoClis = "Name at least one CLI with --cli";

struct ConnectArgs {
  std::string tool;
  std::vector<std::string> clis;  // as the user wrote them
};

struct UninstallArgs {
  std::string receipt;  // the connection id
};

// The provider of claude-mem's note-taking model, as the user named it.
struct ProviderArg {
  using Kind = claude_mem::ProviderArg;
  Kind kind = Kind::Claude;

  // The word trimmed, then exactly "claude", "host", "gemini" or
  // "openrouter"; "unknown note-taking model {trimmed}" otherwise.
  [[nodiscard]] static Result<ProviderArg> parse(std::string_view word);
  bool operator==(const ProviderArg&) const = default;
};

struct InstallArgs {
  std::string tool;
  std::vector<std::string> clis;
  std::optional<std::string> model;
  ProviderArg provider;
};

// HOME, and CORVANDEL_HOME or HOME/.corvandel, as the environment says now.
engine::ConnectRoots current_roots();

// Canonical ids in the given order, repeats kept; the first unknown name's
// message ends the walk.
[[nodiscard]] Result<std::vector<std::string>> parse_clis(const std::vector<std::string>& names);

struct Prepared {
  memory::registry::ToolRecord tool;
  engine::Plan plan;
};

// Checks the names, finds the tool (byte for byte) in the catalogue and
// plans, asking `runner` which programs are on PATH. Writes nothing.
[[nodiscard]] Result<Prepared> prepare(const engine::ConnectRoots& roots, const std::string& tool,
                                       const std::vector<std::string>& clis, engine::Runner& runner);

[[nodiscard]] Result<engine::Receipt> execute_connect(const ConnectArgs& args);
// {"bridge", "clients", "notes", "preview", "skipped", "tool"}; writes nothing.
[[nodiscard]] Result<nlohmann::json> execute_preview(const ConnectArgs& args);
// The one-click claude-mem install; the store keeps the note-taking
// model's key (the desktop passes the Secret Service's).
[[nodiscard]] Result<engine::Receipt> execute_install(const InstallArgs& args, secrets::SecretStore& store);
// The kept-file sentences of the undo.
[[nodiscard]] Result<std::vector<std::string>> execute_uninstall(const UninstallArgs& args);

}  // namespace corvandel::memory_connect::cli

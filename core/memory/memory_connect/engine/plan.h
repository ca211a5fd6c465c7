// A memory connection in two moves: the plan says exactly which files are
// written, which commands run and which checks follow, without touching a
// file; apply (apply.h) then carries it out. The preview the user approves
// is this plan as text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/bridge/bridge.h"
#include "core/memory/memory_connect/engine/command.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/guards/guards.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory_connect::engine {

// Every agent file lies under `home`; config.toml, memory-backups and
// memory-receipts under `corvandel_home`.
struct ConnectRoots {
  std::filesystem::path home;
  std::filesystem::path corvandel_home;
};

// The new text of a file made from the text it holds (empty when missing).
using Edit = std::function<Result<std::string>(std::string_view text)>;

// Replace a file's whole content: `contents` is what `change` made of the
// file when the plan was made (previewed and checked); apply makes `change`
// again of the text the file holds then, as the agent may have written it
// meanwhile. Without a change, the contents are written as they are.
struct Write {
  std::filesystem::path path;
  std::string contents;
  std::string label;
  Edit change;
};

// Run one command. `undo` is shown in the receipt, never run.
struct Run {
  CommandSpec command;
  std::vector<std::string> undo;
  std::string label;
};

using Step = std::variant<Write, Run>;

struct StepSucceeded {
  std::string label;
  std::size_t step = 0;  // position of a Run step in Plan::steps
};
struct FileExists {
  std::filesystem::path path;
  std::string label;
};
struct FileContains {
  std::filesystem::path path;
  std::string needle;
  std::string label;
};

using HealthCheck = std::variant<StepSucceeded, FileExists, FileContains>;

struct Plan {
  std::string tool;
  std::vector<Step> steps;
  std::vector<Skip> skipped;
  std::vector<std::string> notes;
  std::vector<HealthCheck> health;  // evaluated after every step succeeded
  std::vector<std::filesystem::path> backups;  // sort_paths order, each once
  std::vector<ClientRow> clients;
  std::optional<memory::bridge::BridgeAssignment> bridge;

  // A write in front of every other step; the checks keep naming their steps.
  void push_front_write(std::filesystem::path path, std::string contents, std::string label, Edit change = {});
  // A command at the end, with the check that it exits 0.
  void push_run(CommandSpec command, std::string label);
};

// One decision per requested CLI (guards::decide with `found`), turned into
// commands, MCP configuration writes and instruction-file writes. Either a
// whole plan or an error; nothing is written.
[[nodiscard]] Result<Plan> plan_connect(const ConnectRoots& roots, const memory::registry::ToolRecord& tool,
                                        const std::vector<memory::registry::ToolRecord>& catalogue,
                                        const std::vector<std::string>& clis, const guards::Lookup& found);

// Adds the bridge settings of the plan's clients after checking that they
// merge into config.toml; a plan without clients stays without them.
[[nodiscard]] Result<memory::bridge::BridgeAssignment> attach_bridge(const ConnectRoots& roots, Plan& plan,
                                                                     const memory::registry::ToolRecord& tool,
                                                                     const std::optional<std::string>& note_model);

// Every secret of every Run step, in step order, then by variable name.
std::vector<secrets::Secret> plan_secrets(const std::vector<Step>& steps);

// The plan as lines joined by "\n", no final line break.
std::string preview(const Plan& plan);

}  // namespace corvandel::memory_connect::engine

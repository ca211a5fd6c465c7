/*
 * Turns the decision for each CLI into steps with matching health checks, held in memory for apply
 * to carry out. plan_connect gets the decisions from guards::decide and hands them in order to a
 * Builder, which fills one Plan and remembers the text planned for each path, so that later edits
 * build on earlier ones. Files are read here but not written. StepSucceeded checks point at steps
 * by index, so a step may be added only at the end, or in front through push_front_write, which
 * shifts those indexes. attach_bridge reads the plan's clients and so comes after plan_connect.
 */
#include "core/memory/memory_connect/engine/plan.h"

#include <map>
#include <set>
#include <utility>

#include "core/memory/memory_connect/layout/layout.h"
#include "core/memory/memory_connect/render/instruction.h"
#include "core/memory/memory_connect/render/render.h"

namespace corvandel::memory_connect::engine {

namespace fs = std::filesystem;
using memory::registry::ToolRecord;

namespace {

// What the plan will have written to a path so far, so that a second
// entry in the same file is rendered over the first.
using Pending = std::map<fs::path, std::string>;

Result<std::string> current_text(const Pending& pending, const fs::path& path) {
  // Planned text wins over the disk; otherwise a missing file counts as empty text, so an edit has
  // a string to start from.
  if (auto found = pending.find(path); found != pending.end()) return found->second;
  auto text = TRY(render::read_optional_text(path));
  return text.value_or("");
}

Result<void> push_instruction(const fs::path& home, const layout::CliLayout& row, Plan& plan, Pending& pending,
                              std::set<fs::path>& planned) {
  if (!row.instructions) return {};
  const fs::path file = home / *row.instructions;
  // insert reports false for a path already planned, so two CLIs that share one instruction file
  // get a single Write step and a single check.
  if (!planned.insert(file).second) return {};
  const Edit change = [](std::string_view text) -> Result<std::string> { return render::instruction(text); };
  std::string text = TRY(change(TRY(current_text(pending, file))));
  // Copied before the text is moved into the step, so that a later config edit of the same path
  // starts from it.
  pending[file] = text;
  plan.health.push_back(FileContains{file, std::string(render::kInstructionStart), row.name + " memory instruction"});
  plan.steps.push_back(Write{file, std::move(text), row.name + " instructions", change});
  return {};
}

Result<void> push_native(const layout::CliLayout& row, const guards::Native& native, Plan& plan) {
  for (const auto& command : native.commands) {
    // Fails the whole plan: front() and begin() + 1 below need at least one word.
    if (command.empty()) return fail("empty command");
    CommandSpec installer{command.front(), {command.begin() + 1, command.end()}, {}, {}};
    // The size is read before the push and is therefore the index the Run is about to get: with
    // three steps planned, the check names step 3.
    plan.health.push_back(StepSucceeded{row.name + " installer", plan.steps.size()});
    plan.steps.push_back(Run{std::move(installer), {}, row.name});
  }
  return {};
}

// False when the CLI has no MCP configuration file to write.
Result<bool> push_fallback(const fs::path& home, const layout::CliLayout& row, const guards::Fallback& choice,
                           Plan& plan, Pending& pending) {
  const auto target = layout::config_target(home, row);
  if (!target) return false;
  // Everything is captured by value, because the edit stays in the plan and runs again in apply,
  // when the target and the decision it came from no longer exist.
  const Edit change = [row, dialect = target->dialect, fallback = choice.fallback](std::string_view text) {
    return render::render(text, row, dialect, fallback);
  };
  std::string rendered = TRY(change(TRY(current_text(pending, target->path))));
  pending[target->path] = rendered;
  const std::string& server = choice.fallback.server_name;
  // The needle is the server's name alone, not the rendered text, which may come out differently
  // when apply renders it over newer content.
  plan.health.push_back(FileContains{target->path, server, row.name + " MCP entry " + server});
  plan.steps.push_back(Write{target->path, std::move(rendered), row.name + " config", change});
  return true;
}

// Holds what must last from one decision to the next: the pending texts and the instruction files
// already planned. home and plan are references, so both must outlive the builder.
struct Builder {
  const fs::path& home;
  Plan& plan;
  Pending pending;
  std::set<fs::path> instructions;

  Result<void> add(const guards::Decision& decision) {
    const layout::CliLayout* row = layout::describe(decision.cli);
    // A CLI without a layout adds nothing, not even a skipped row.
    if (!row) return {};
    // Listed before the choice is looked at, so the files of a skipped CLI are included too.
    // Repeats between CLIs are dropped when plan_connect sorts the list.
    for (const auto& backup : row->backups) plan.backups.push_back(home / backup);
    if (const auto* skip = std::get_if<guards::Skip>(&decision.choice)) {
      plan.skipped.push_back(Skip{decision.cli, skip->reason});
      return {};
    }
    if (const auto* native = std::get_if<guards::Native>(&decision.choice)) {
      TRY(push_native(*row, *native, plan));
      plan.clients.push_back(ClientRow{decision.cli, native->badge, "native"});
      return push_instruction(home, *row, plan, pending, instructions);
    }
    const auto& fallback = std::get<guards::Fallback>(decision.choice);
    // False means that no step, check or pending text was added, so the CLI can still be recorded
    // as skipped, and its instruction file stays out of the plan.
    if (!TRY(push_fallback(home, *row, fallback, plan, pending))) {
      plan.skipped.push_back(Skip{decision.cli, row->name + " has no writable MCP config"});
      return {};
    }
    plan.clients.push_back(ClientRow{decision.cli, fallback.badge, "translate"});
    return push_instruction(home, *row, plan, pending, instructions);
  }
};

// Words are set side by side without quoting, because the text is only for reading; the command
// itself is started from its separate arguments.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

void Plan::push_front_write(fs::path path, std::string contents, std::string label, Edit change) {
  // The path is copied here, as the backups below still need it.
  steps.insert(steps.begin(), Write{path, std::move(contents), std::move(label), std::move(change)});
  // Every earlier step has moved back by one, so a check that named step 0 must now name step 1.
  // The other kinds of check hold paths and need no change.
  for (auto& check : health) {
    if (auto* succeeded = std::get_if<StepSucceeded>(&check)) ++succeeded->step;
  }
  backups.push_back(std::move(path));
  // Restores the order and drops the path if it was already listed.
  sort_paths(backups);
}

void Plan::push_run(CommandSpec command, std::string label) {
  // The check comes first: it needs the size before the push, and a copy of the label before that
  // is moved away.
  health.push_back(StepSucceeded{label, steps.size()});
  steps.push_back(Run{std::move(command), {}, std::move(label)});
}

Result<Plan> plan_connect(const ConnectRoots& roots, const ToolRecord& tool, const std::vector<ToolRecord>& catalogue,
                          const std::vector<std::string>& clis, const guards::Lookup& found) {
  const auto decisions = TRY(guards::decide(roots.home, tool, catalogue, clis, found));
  Plan plan;
  plan.tool = tool.id;
  Builder builder{roots.home, plan, {}, {}};
  // The first failure returns from here and drops the half-built plan.
  for (const auto& decision : decisions) TRY(builder.add(decision));
  sort_paths(plan.backups);
  return plan;
}

Result<memory::bridge::BridgeAssignment> attach_bridge(const ConnectRoots& roots, Plan& plan, const ToolRecord& tool,
                                                       const std::optional<std::string>& note_model) {
  std::vector<memory::bridge::ConnectedCli> connected;
  for (const auto& client : plan.clients) connected.push_back({client.cli, client.mode});
  auto assignment = memory::bridge::assign(tool, connected, note_model);
  // The caller still gets the assignment, but plan.bridge is left alone and config.toml is not
  // read.
  if (plan.clients.empty()) return assignment;
  const fs::path config = roots.corvandel_home / "config.toml";
  const auto text = TRY(render::read_optional_text(config));
  // Only whether the settings merge matters here; apply merges afresh.
  TRY(memory::bridge::validated_config(config, text.value_or(""), assignment));
  // Set only once the merge has succeeded, so a failure leaves the plan as it was.
  plan.bridge = assignment;
  return assignment;
}

std::vector<secrets::Secret> plan_secrets(const std::vector<Step>& steps) {
  std::vector<secrets::Secret> all;
  for (const auto& step : steps) {
    if (const auto* run = std::get_if<Run>(&step)) {
      // secret_values returns a fresh vector, so moving out of it takes nothing from the command.
      // A secret used by two commands appears twice.
      for (auto& secret : run->command.secret_values()) all.push_back(std::move(secret));
    }
  }
  return all;
}

std::string preview(const Plan& plan) {
  std::vector<std::string> lines{"Memory tool: " + plan.tool};
  for (const auto& client : plan.clients) lines.push_back(client.cli + ": " + client.mode + " (" + client.badge + ")");
  for (const auto& step : plan.steps) {
    if (const auto* write = std::get_if<Write>(&step)) {
      lines.push_back("write " + write->label + ": " + write->path.string());
    } else {
      const auto& run = std::get<Run>(step);
      // argv covers the program and its arguments, so variables from env and secrets do not show
      // up in the preview.
      lines.push_back("run " + run.label + ": " + joined(run.command.argv()));
    }
  }
  for (const auto& skip : plan.skipped) lines.push_back("skip " + skip.cli + ": " + skip.reason);
  for (const auto& note : plan.notes) lines.push_back(note);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace corvandel::memory_connect::engine

/*
 * Picks an installed agent tool to act as the brain and runs it once per prompt. Choosing goes
 * from choose_with to detect_with, which pairs an executable with a model. Asking goes from
 * ask_turn through call to run_tool, which builds the arguments with invocation and sorts the
 * result into done, failed, timeout or limit. Failures travel inside Ran instead of ending the
 * caller early, so ask_turn can record a turn for a failed call too.
 */
#include "core/dot/brain/brain.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/agents/adapters/install.h"
#include "core/agents/runner/runner.h"
#include "core/base/child_env/child_env.h"
#include "core/base/util/paths.h"
#include "core/dot/brain/failure.h"
#include "core/dot/brain/guard.h"
#include "core/dot/brain/model.h"
#include "core/dot/final_text/final_text.h"
#include "core/dot/storage/storage.h"
#include "core/dot/turn_usage/turn_usage.h"

namespace corvandel::dot::brain {

namespace {

namespace runner = automations::runner;

constexpr std::string_view kNoTools = "You have no tools here; answer from the text below only.";
// Compared for equality with the runner's error message in run_tool; with any other wording the
// error is passed on without the executable's path.
constexpr std::string_view kStartFailure = "Could not start the configured executable";

std::string agent_id(AgentName agent) { return std::string(corvandel::model::id(agent)); }

// Decides both where detect_with looks for a default model and the `free` flag, which in turn
// makes cache.cpp remember the choice.
bool lists_free_models(AgentName agent) { return agent == AgentName::OpenCode || agent == AgentName::Kilo; }

std::string brain_names() {
  std::string names;
  for (AgentName agent : kBrainAgents) {
    if (!names.empty()) names += ", ";
    names += agent_id(agent);
  }
  return names;
}

// `raw` stays empty when the tool never ran or its output was over the cap; otherwise pass it, so
// that ask_turn can still read the usage from it.
Ran failed(Error error, std::string raw = {}) { return Ran{std::move(raw), fail(std::move(error)), "failed"}; }

std::string output_limit_message() {
  return "Command output exceeded " + std::to_string(runner::kStreamCap / 1024) + " KiB; narrow the request";
}

util::Command brain_command(const Brain& brain, const std::filesystem::path& folder, const Invocation& asked) {
  util::Command command = runner::child_command(util::path_text(brain.executable), folder);
  command.args(asked.args);
  command.env("CORVANDEL_DOT", "1");
  // As automation provider runs: no MCP token, program keys or GitHub
  // tokens reach a tool that was told it has no tools.
  child_env::scrub(command, child_env::ScrubLevel::GitHubTokens);
  command.new_session();
  return command;
}

// The tool's run in the private folder, from start to its answer.
Ran run_tool(const Brain& brain, const std::filesystem::path& folder, std::string_view prompt,
             std::chrono::nanoseconds limit) {
  const std::string sent = std::string(kNoTools) + "\n\n" + std::string(prompt);
  Invocation asked = invocation(brain.agent, brain.model, sent);
  // The runner wants a cancel flag, but nothing here sets one: a brain call ends by itself, at its
  // time limit or at the output cap.
  static const std::atomic<bool> never_cancelled{false};
  // The input goes in on a writer thread of the runner's, with SIGPIPE
  // held: a tool that never reads it cannot stall the call.
  auto captured = runner::run_process_with_input(brain_command(brain, folder, asked), std::move(asked.input), limit,
                                                 never_cancelled, runner::no_progress());
  if (!captured) {
    Error error = std::move(captured).error();
    if (error.message() == kStartFailure) {
      error = std::move(error).context("could not start brain " + util::path_text(brain.executable));
    }
    return failed(std::move(error));
  }
  // Must come before the general stop_reason test below, which would report a run stopped at the
  // output cap as a timeout.
  if (captured->stop_reason == runner::StopReason::OutputLimit) return failed(Error::msg(output_limit_message()));

  // Secrets are masked before anything reads the output, so the answer, the failure text and the
  // recorded raw output all derive from the masked copy.
  std::string raw = runner::scrub(captured->out);
  const std::string id = agent_id(brain.agent);
  // Any stop reason left at this point counts as a timeout. The cast drops fractions, so a limit
  // of 1500 ms is told as "1s".
  if (captured->stop_reason) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return Ran{std::move(raw), fail("brain " + id + " timed out after " + std::to_string(seconds) + "s"), "timeout"};
  }
  // For Claude an exit status of 0 is not enough: an error reported in its JSON makes the call a
  // failure. Only has_value() is asked, because the reported text itself may be empty.
  const bool reported = brain.agent == AgentName::Claude && failure::reported_error(raw).has_value();
  // A tool ended by a signal has no exit_code, which compares unequal to 0 and so lands in the
  // failure path.
  if (captured->exit_code == 0 && !reported) {
    if (auto text = final_text::final_text(brain.agent, raw)) return Ran{std::move(raw), std::move(*text), "done"};
    return failed(Error::msg("brain " + id + " returned no text"), std::move(raw));
  }
  failure::Failure why = failure::failure(brain.agent, runner::scrub(captured->err), raw,
                                          captured->exit_code.has_value(), captured->exit_code.value_or(-1));
  std::string message = "brain " + id + " failed: " + why.detail;
  // Only this path carries Limited, which with_fallback looks for before it moves on to another
  // brain.
  if (why.limited) return Ran{std::move(raw), fail(limited_error(std::move(message))), "limit"};
  return failed(Error::msg(std::move(message)), std::move(raw));
}

}  // namespace

bool is_brain_capable(AgentName agent) {
  return std::find(kBrainAgents.begin(), kBrainAgents.end(), agent) != kBrainAgents.end();
}

Error limited_error(std::string message) {
  // The copy is needed because message is moved into Limited in the same call that also takes the
  // text, and the order in which arguments are evaluated is not fixed.
  std::string text = message;
  return Error::with_cause(Limited{std::move(message)}, std::move(text));
}

std::string Brain::label() const {
  return agent_id(agent) + " (" + model + (free ? ", free)" : ", your subscription)");
}

Ran Brain::call(const std::optional<std::filesystem::path>& project, std::string_view prompt,
                std::chrono::nanoseconds limit) const {
  // Order matters: the snapshot, with its locks, must exist before the tool starts, or a change
  // the tool makes to memory could not be undone. Both objects live until the return, so the locks
  // are released first and the private folder is removed last.
  auto workspace = guard::Workspace::create(dot::home());
  if (!workspace) return failed(std::move(workspace).error());
  auto snapshot = guard::snapshot(guard::memory_files(project));
  if (!snapshot) return failed(std::move(snapshot).error());
  Ran ran = run_tool(*this, workspace->path(), prompt, limit);
  // Runs whatever the outcome, since a failed or timed-out tool may have changed memory too. A
  // change is reported on stderr but does not turn the answer into a failure.
  if (snapshot->restore_changed()) std::fputs("corvandel: the brain touched memory; restored\n", stderr);
  return ran;
}

AskedTurn Brain::ask_turn(const std::optional<std::filesystem::path>& project, std::string_view prompt,
                          std::chrono::nanoseconds limit, std::string role,
                          std::optional<routing::TaskKind> kind) const {
  routing::Route route{.engine = agent, .kind = kind, .tier = routing::Tier::Cheap, .model = model, .reason = "brain"};
  // Started before the call and finished after it, so the record spans the whole run, including
  // any wait for the memory locks.
  turns::Started started = turns::start(std::move(route), std::move(role));
  Ran ran = call(project, prompt, limit);
  // Parsed for every outcome: a run that timed out or hit a limit may have reported usage before
  // it ended.
  const turns::TurnUsage usage = turn_usage::parse(agent, ran.raw);
  turns::TurnRecord turn = std::move(started).finished_with(usage, ran.outcome);
  return AskedTurn{std::move(ran.answer), std::move(turn)};
}

Invocation invocation(AgentName agent, std::string_view model, std::string_view prompt) {
  const std::string m(model);
  const std::string p(prompt);
  // Claude, Codex and Kilo get the prompt on standard input, which keeps a long prompt clear of
  // the system's limit on argument length. For Codex the final "-" asks for that.
  switch (agent) {
    case AgentName::Claude:
      return {{"-p", "--output-format", "json", "--permission-mode", "dontAsk", "--model", m}, p};
    case AgentName::Codex:
      return {{"--ask-for-approval", "never", "exec", "--skip-git-repo-check", "--json", "--sandbox", "read-only",
               "--model", m, "-"},
              p};
    case AgentName::OpenCode: return {{"run", "--format", "json", "--model", m, p}, std::nullopt};
    case AgentName::Copilot: return {{"--output-format", "json", "-p", "--model", m, p}, std::nullopt};
    case AgentName::Kilo: return {{"run", "--auto", "--format", "json", "--model", m}, p};
    // A brain from detect_with never gets here, because each agent in kBrainAgents has its own
    // case above.
    default: return {{"--model", m, p}, std::nullopt};
  }
}

std::optional<Brain> detect_with(AgentName agent, const std::optional<std::string>& reference,
                                 std::chrono::nanoseconds probe_limit) {
  if (!is_brain_capable(agent)) return std::nullopt;
  auto install = adapters::install::detect(agent);
  if (!install) return std::nullopt;
  std::optional<std::string> chosen;
  // A reference that gives no model for this agent is not an error: the agent falls back to its
  // free list or routed model. Only the free list lookup is bound by probe_limit.
  if (reference) chosen = model::for_agent(agent, *reference);
  if (!chosen) chosen = lists_free_models(agent) ? model::free_model(install->path, probe_limit) : model::routed(agent);
  if (!chosen) return std::nullopt;
  return Brain{.agent = agent, .executable = install->path, .model = std::move(*chosen), .free = lists_free_models(agent)};
}

Result<Brain> choose_with(std::optional<AgentName> pinned, const std::optional<std::string>& reference,
                          std::chrono::nanoseconds probe_limit, const std::vector<AgentName>& limited) {
  // A pinned agent is tried even when it is in `limited`, and no other agent stands in for it.
  if (pinned) {
    const std::string id = agent_id(*pinned);
    if (!is_brain_capable(*pinned)) return fail(id + " cannot be dot's brain; choose one of " + brain_names());
    if (auto brain = detect_with(*pinned, reference, probe_limit)) return std::move(*brain);
    return fail(id + (lists_free_models(*pinned) ? " is not installed or lists no free model today" : " is not installed"));
  }
  std::vector<AgentName> candidates;
  // The agent named by the reference moves to the front. If it names Claude, the order becomes
  // Claude, OpenCode, Kilo, Codex, Copilot. An agent that cannot be a brain may be added too;
  // detect_with then returns none and the loop goes on.
  if (reference) {
    if (auto named = model::named_cli(*reference)) candidates.push_back(*named);
  }
  for (AgentName agent : kBrainAgents) {
    if (std::find(candidates.begin(), candidates.end(), agent) == candidates.end()) candidates.push_back(agent);
  }
  for (AgentName agent : candidates) {
    if (std::find(limited.begin(), limited.end(), agent) != limited.end()) continue;
    if (auto brain = detect_with(agent, reference, probe_limit)) return std::move(*brain);
  }
  // Limits are named first even if other tools are merely not installed, since a limited one
  // becomes usable again without any action. The ten minutes match kKeep in cache.h, so change
  // both together.
  if (!limited.empty()) {
    std::string ids;
    for (AgentName agent : limited) ids += (ids.empty() ? "" : ", ") + agent_id(agent);
    return fail("no brain is free right now: " + ids + " hit a usage limit; dot asks again within ten minutes");
  }
  return fail("no brain found: install OpenCode, Kilo CLI, Claude Code, Codex or Copilot CLI, then retry");
}

}  // namespace corvandel::dot::brain

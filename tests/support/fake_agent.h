// A stand-in for an agent's command-line tool, for tests that launch
// agents: a /bin/sh script named after the agent, in a folder of its own,
// that the agent's binary override (CORVANDEL_<AGENT>_BIN) names. What it
// does is read from files beside it, not from its environment, since
// discovery probes the version with a scrubbed one.
//
//   FakeAgent claude(AgentName::Claude, home / "fake-claude");
//   claude.records_argv_to(home / "argv").prints({"ready"}).exits_with(4)
//       .writes_session(ClaudeTranscript(id, project.string()).user("hi"), home / ".claude");
//   command.env(claude.override_variable(), claude.path().string());
//
// A run answers a lone `--version` with the version line and nothing else.
// Any other run, in this order: appends its arguments to the argv file,
// copies the session into the agent's store (modified at that moment, so
// that a binding made before the launch finds it), prints the lines and
// exits with the code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "tests/support/session_fixtures.h"

namespace corvandel::testing {

class FakeAgent {
 public:
  // Writes the script into `folder` (created when missing). Any agent but
  // Hermes, which is found through its SSH lane instead. Answers version
  // 1.2.3 in the agent's own form until told otherwise.
  FakeAgent(model::AgentName agent, std::filesystem::path folder);

  model::AgentName agent() const { return agent_; }
  const std::filesystem::path& path() const { return path_; }
  // "CORVANDEL_CLAUDE_BIN" and so on.
  std::string override_variable() const;

  // The whole text printed for `--version`.
  FakeAgent& version_line(const std::string& line);
  // The version line in which this agent's reader finds `version`.
  static std::string version_line_for(model::AgentName agent, const std::string& version);

  FakeAgent& records_argv_to(const std::filesystem::path& file);
  // Printed one a line, each with a line feed.
  FakeAgent& prints(const std::vector<std::string>& lines);
  FakeAgent& exits_with(int code);
  // The session store is Claude Code's configuration folder, or the Codex
  // home; the file lands where each writes its sessions.
  FakeAgent& writes_session(const ClaudeTranscript& transcript, const std::filesystem::path& claude_config_dir);
  FakeAgent& writes_session(const CodexRollout& rollout, const std::filesystem::path& codex_home);

  // The arguments (without the program) of every run recorded in `file`,
  // oldest first; none when it never ran.
  static std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& file);

 private:
  std::filesystem::path beside(const char* name) const { return path_.parent_path() / name; }
  // Empties the staging folder of the session and names its store.
  std::filesystem::path stage_session(const std::filesystem::path& store);

  model::AgentName agent_;
  std::filesystem::path path_;
};

}  // namespace corvandel::testing

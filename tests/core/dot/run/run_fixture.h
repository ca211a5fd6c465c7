// dot's worktree run against real git repositories in temporary folders,
// with a fake agent: a small script that records its arguments, prompt and
// environment for each call and then runs the step the test wrote for
// that call in the worktree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/spend/routing/routing.h"
#include "tests/core/dot/run_guard/guard_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::run::testing {

// Results unwrapped the way the commit guard's tests do it.
using run_guard::testing::git_in;
using run_guard::testing::GitRepo;
using run_guard::testing::ok;
using run_guard::testing::ScopedEnv;
using run_guard::testing::TempDir;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

// The fake agent. Call n (from 1) writes args.n (one argument a line),
// prompt.n and env.n to the call folder, sources step.n when the test
// wrote one, and prints its answer.
constexpr const char* kFakeAgent = R"sh(
calls="$FAKE_AGENT_CALLS"
n=$(( $(cat "$calls/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$calls/count"
: > "$calls/args.$n"
for word in "$@"; do printf '%s\n' "$word" >> "$calls/args.$n"; prompt=$word; done
printf '%s' "$prompt" > "$calls/prompt.$n"
env > "$calls/env.$n"
status=0
if [ -f "$calls/step.$n" ]; then . "$calls/step.$n"; fi
echo "agent answer $n"
exit $status
)sh";

class RunFixture {
 public:
  RunFixture()
      : home_env_("CORVANDEL_HOME", home_.path().string()),
        path_env_("PATH", bin_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        calls_env_("FAKE_AGENT_CALLS", calls_.path().string()),
        opencode_db_("OPENCODE_DB", (home_ / "no-opencode.db").string()) {
    write_script(agent(), kFakeAgent);
    project_.write("Makefile", "test:\n\ttest -f feature.txt\n");
    project_.git({"add", "-A"});
    project_.git({"commit", "-q", "-m", "test target"});
  }

  const std::filesystem::path& root() const { return project_.root(); }
  const GitRepo& project() const { return project_; }
  std::filesystem::path agent() const { return bin_ / "goose"; }
  std::filesystem::path home() const { return home_.path(); }

  // Shell text the fake agent runs (in the worktree) on call `n`.
  void step(int n, const std::string& text) const { write_file(calls_ / ("step." + std::to_string(n)), text); }
  int calls() const {
    const auto count = calls_ / "count";
    return std::filesystem::exists(count) ? std::stoi(read_file(count)) : 0;
  }
  std::string prompt(int n) const { return read_file(calls_ / ("prompt." + std::to_string(n))); }
  std::vector<std::string> lines(const std::string& kind, int n) const {
    return lines(kind + "." + std::to_string(n));
  }
  // The lines of a file in the call folder.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::string text = read_file(calls_ / name);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

 private:
  TempDir home_;
  TempDir bin_;
  TempDir calls_;
  GitRepo project_;
  ScopedEnv home_env_;
  ScopedEnv path_env_;
  ScopedEnv calls_env_;
  ScopedEnv opencode_db_;
};

inline routing::Route route(model::AgentName agent, std::string model, routing::Tier tier = routing::Tier::Medium) {
  return routing::Route{.engine = agent,
                        .kind = routing::TaskKind::Implementation,
                        .tier = tier,
                        .model = std::move(model),
                        .reason = "default"};
}

// Goose on a medium model, escalated to a strong one for the fix.
inline routing::Routes goose_routes() {
  routing::Route escalation = route(model::AgentName::Goose, "strong-model", routing::Tier::Strong);
  escalation.reason = "escalated:gate_failed";
  return routing::Routes{.primary = route(model::AgentName::Goose, "medium-model"), .escalation = escalation};
}

}  // namespace corvandel::dot::run::testing

// What the engine's plan, apply and uninstall tests share: a private user
// home and Corvandel home, the built-in catalogue, and a runner that
// records the commands instead of starting them.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/memory_connect/engine/plan.h"
#include "core/memory/memory_connect/engine/runner.h"
#include "core/memory/registry/load.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::engine::test {

inline const std::vector<memory::registry::ToolRecord>& catalogue() {
  const auto& loaded = memory::load::tools();
  EXPECT_TRUE(loaded);
  return *loaded;
}

inline const memory::registry::ToolRecord& tool(const char* id) { return *memory::load::find(catalogue(), id); }

inline guards::Lookup on_path(std::set<std::string> programs) {
  return [programs = std::move(programs)](std::string_view p) { return programs.count(std::string(p)) > 0; };
}

// HOME and CORVANDEL_HOME point into fresh folders for the test's length.
struct Homes {
  corvandel::testing::TempDir user;
  corvandel::testing::TempDir corvandel;
  corvandel::testing::ScopedEnv home_env{"HOME", user.path().string()};
  corvandel::testing::ScopedEnv corvandel_env{"CORVANDEL_HOME", corvandel.path().string()};

  ConnectRoots roots() const { return {user.path(), corvandel.path()}; }
  std::filesystem::path operator/(const std::string& relative) const { return user.path() / relative; }
};

// Answers every command with `output` (exit 0 by default) unless a reply
// for its program is set; `during` runs inside the command, as a side
// effect an installer would have.
class FakeRunner final : public Runner {
 public:
  std::vector<CommandSpec> ran;
  std::map<std::string, Result<RunOutput>> replies;
  std::function<void(const CommandSpec&)> during;

  Result<RunOutput> run(const CommandSpec& request) override {
    ran.push_back(request);
    if (during) during(request);
    if (auto reply = replies.find(request.program); reply != replies.end()) return reply->second;
    return RunOutput{};
  }
  bool which(std::string_view) override { return true; }
};

inline Plan planned(const Homes& homes, const char* tool_id, const std::vector<std::string>& clis,
                    std::set<std::string> programs) {
  auto plan = plan_connect(homes.roots(), tool(tool_id), catalogue(), clis, on_path(std::move(programs)));
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().full_message());
  return plan ? std::move(*plan) : Plan{};
}

}  // namespace corvandel::memory_connect::engine::test

// corvandel-probe memory status as a whole process in a private home.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ProbeRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

ProbeRun probe(const fs::path& root, const std::vector<std::string>& args) {
  util::Command command(CORVANDEL_PROBE_BINARY);
  command.arg("memory").args(args).env_clear();
  command.env("HOME", (root / "home").string()).env("CORVANDEL_HOME", (root / "corvandel").string());
  command.env("PATH", (root / "bin").string());
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  command.process_group(0);
  auto collected = process_group::bounded::collect(util::spawn(command).value(), testing::kUnhurried, 1 << 20);
  EXPECT_TRUE(collected.has_value());
  return ProbeRun{util::exit_code(collected->status), collected->out, collected->err};
}

TEST(MemoryProbe, PrintsTheStatusReportOfAPrivateHome) {
  testing::TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path project = root.path() / "project";
  fs::create_directories(home / ".claude-mem");
  testing::write_file(project / "AGENTS.md", "");
  testing::write_file(project / ".mcp.json", R"({"mcpServers":{"Shared Memory":{"command":"shared-memory"}}})");
  fs::create_directories(root.path() / "bin");

  const ProbeRun run = probe(root.path(), {"status", project.string(), "--check"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  const json report = json::parse(run.out);
  std::vector<std::string> keys;
  const auto in_order = nlohmann::ordered_json::parse(run.out);
  for (const auto& [key, _] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "readOnly", "checked", "candidates", "ruleFiles", "notes",
                                            "decision", "bridge"}));
  EXPECT_EQ(report["format"], 1);
  EXPECT_EQ(report["readOnly"], true);
  EXPECT_EQ(report["checked"], true);
  EXPECT_EQ(report["bridge"], "Memory bridge is off.");
  EXPECT_EQ(report["ruleFiles"], json::parse(R"([{"path":"./AGENTS.md","scope":"project"}])"));
  bool saw_state_folder = false;
  bool saw_project_server = false;
  for (const auto& candidate : report["candidates"]) {
    for (const auto& evidence : candidate["evidence"]) {
      saw_state_folder |= candidate["id"] == "claude-mem" && evidence["kind"] == "state-dir" &&
                          evidence["path"] == "~/.claude-mem";
    }
    if (candidate["id"] == "unknown:shared-memory") {
      saw_project_server = true;
      EXPECT_EQ(candidate["checkNote"], "Left alone. Check requires a user-configured local binary.");
    }
  }
  EXPECT_TRUE(saw_state_folder) << run.out;
  EXPECT_TRUE(saw_project_server) << run.out;
}

TEST(MemoryProbe, RefusesAMalformedCommandLine) {
  testing::TempDir root;
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"status", "p", "--fast"}, {"augment"}}) {
    const ProbeRun run = probe(root.path(), args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find("usage: corvandel-probe memory"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace corvandel

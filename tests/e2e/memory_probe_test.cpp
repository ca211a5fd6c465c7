// corvandel-probe memory status as a whole process in a private home.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/memory/memory_bridge/hooks.h"
#include "core/base/util/process.h"
#include "tests/e2e/probe_run.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::probe_e2e::finish_probe;
using testing::probe_e2e::ProbeRun;
using nlohmann::json;

// Runs the probe in `root`'s private home with `input` on its standard input.
ProbeRun probe_memory(const fs::path& root, const std::vector<std::string>& args, const std::string& input = "") {
  util::Command command(CORVANDEL_PROBE_BINARY);
  // The environment is emptied before anything is set, so the probe sees just the three variables
  // given here and nothing from the machine that runs the tests. PATH is the single folder `bin`,
  // which most tests here never create.
  command.arg("memory").args(args).env_clear();
  command.env("HOME", (root / "home").string()).env("CORVANDEL_HOME", (root / "corvandel").string());
  command.env("PATH", (root / "bin").string());
  command.current_dir(root);
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  // Group 0 makes the child the leader of a new process group, which finish_probe expects of the
  // child it is handed.
  command.process_group(0);
  util::Child child = util::spawn(command).value();
  // The whole input is written before any output is read, so inputs have to stay small enough for
  // the pipes to hold; the documents used here are one line long.
  EXPECT_TRUE(util::write_all(child.stdin_pipe().get(), input.data(), input.size()).has_value());
  // Closing the write end is what gives the probe its end of input. Without it, a command that
  // reads its input to the end would wait forever.
  child.stdin_pipe().reset();
  return finish_probe(std::move(child));
}

// `memory_table` is the body of the [memory] table, each line ending in a newline. A test can call
// this between two runs, because each run is a new process that starts from the files as they are
// then.
void configure(const fs::path& root, const std::string& memory_table) {
  corvandel::testing::write_file(root / "corvandel/config.toml", "[memory]\n" + memory_table);
}

TEST(MemoryProbe, PrintsTheStatusReportOfAPrivateHome) {
  corvandel::testing::TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path project = root.path() / "project";
  fs::create_directories(home / ".claude-mem");
  corvandel::testing::write_file(project / "AGENTS.md", "");
  // This server is declared by the project and not by the user, and its command is not in `bin`.
  // With --check it must still be listed, but with a note that it was left alone.
  corvandel::testing::write_file(project / ".mcp.json", R"({"mcpServers":{"Shared Memory":{"command":"shared-memory"}}})");
  fs::create_directories(root.path() / "bin");
  // The copy takes the command name used in the .cursor/mcp.json below and sits in the one folder
  // on PATH, so `notes-server` resolves to the fake.
  fs::copy_file(CORVANDEL_FAKE_MCP_SERVER, root.path() / "bin/notes-server");
  fs::permissions(root.path() / "bin/notes-server", fs::perms(0755));
  corvandel::testing::write_file(home / ".cursor/mcp.json",
                      R"({"mcpServers":{"notes-memory":{"command":"notes-server","args":["tools","save_note"]}}})");

  const ProbeRun run = probe_memory(root.path(), {"status", project.string(), "--check"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  // The first newline being the last character proves two things at once: the report ends in a
  // newline and has no other.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  const json report = json::parse(run.out);
  std::vector<std::string> keys;
  // The plain json type sorts object keys, so the order in which the probe printed them is gone
  // from `report`. The ordered type parses the same text again to check it.
  const auto in_order = nlohmann::ordered_json::parse(run.out);
  for (const auto& [key, _] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "readOnly", "checked", "candidates", "ruleFiles", "notes",
                                            "decision", "bridge"}));
  EXPECT_EQ(report["format"], 1);
  EXPECT_EQ(report["readOnly"], true);
  EXPECT_EQ(report["checked"], true);
  EXPECT_EQ(report["bridge"], "Memory bridge is off.");
  // The rule file is reported although it is empty, with a path relative to the project and not to
  // the temporary folder.
  EXPECT_EQ(report["ruleFiles"], json::parse(R"([{"path":"./AGENTS.md","scope":"project"}])"));
  bool saw_state_folder = false;
  bool saw_project_server = false;
  bool saw_checked_server = false;
  // Candidates are looked up by id, since their order is not part of the check. The three flags
  // are needed because the expectations inside the branches would be skipped silently if no
  // candidate had the id.
  for (const auto& candidate : report["candidates"]) {
    for (const auto& evidence : candidate["evidence"]) {
      saw_state_folder |= candidate["id"] == "claude-mem" && evidence["kind"] == "state-dir" &&
                          evidence["path"] == "~/.claude-mem";
    }
    if (candidate["id"] == "unknown:notes-memory") {
      saw_checked_server = true;
      // The configuration starts the fake with the arguments `tools save_note`, and `save_note` is
      // the tool the report must then list.
      EXPECT_EQ(candidate["tools"], json::parse(R"(["save_note"])"));
      EXPECT_EQ(candidate["badge"], "capture");
    }
    if (candidate["id"] == "unknown:shared-memory") {
      saw_project_server = true;
      EXPECT_EQ(candidate["checkNote"], "Left alone. Check requires a user-configured local binary.");
    }
  }
  EXPECT_TRUE(saw_state_folder) << run.out;
  EXPECT_TRUE(saw_project_server) << run.out;
  EXPECT_TRUE(saw_checked_server) << run.out;
}

TEST(MemoryProbe, AugmentsAPromptFromTheLocalNotesAndLeavesItAloneWhenOff) {
  corvandel::testing::TempDir root;
  // The escapes are the UTF-8 bytes of two accented letters around a `t`. They make the
  // comparisons below fail if the prompt is re-encoded or cut inside a character on its way
  // through.
  const std::string prompt = "Where does the deploy script live? \xc3\xa9t\xc3\xa9";
  ProbeRun off = probe_memory(root.path(), {"augment", "claude", "-"}, prompt);
  ASSERT_EQ(off.exit_code, 0) << off.err;
  // Exact equality also rules out an added final newline, which the other commands here do print.
  EXPECT_EQ(off.out, prompt) << "byte for byte";

  configure(root.path(), "backend = \"files\"\n");
  // The note shares words such as `deploy script` with the prompt but names a path that the prompt
  // lacks. Finding that path in the output therefore shows that the note's own text was brought
  // in.
  corvandel::testing::write_file(root.path() / "corvandel/bridge-notes.md",
                      "## session note\n\nThe deploy script lives in tools/deploy.sh beside the release notes.\n\n");
  ProbeRun on = probe_memory(root.path(), {"augment", "claude", "-"}, prompt);
  ASSERT_EQ(on.exit_code, 0) << on.err;
  // Together the three checks fix the layout: the preamble first, the recalled note after it, then
  // a blank line and the unchanged prompt as the very end.
  EXPECT_TRUE(on.out.starts_with(memory_bridge::hooks::kRecallPreamble)) << on.out;
  EXPECT_NE(on.out.find("tools/deploy.sh"), std::string::npos) << on.out;
  EXPECT_TRUE(on.out.ends_with("\n\n" + prompt)) << on.out;
}

TEST(MemoryProbe, SavesAHandoffWithoutItsPrivateSpansAndPrintsTheReceipt) {
  corvandel::testing::TempDir root;
  const std::string document = "Handoff: fix the parser.<private>the secret plan</private>";
  ProbeRun off = probe_memory(root.path(), {"save-handoff", "-"}, document);
  ASSERT_EQ(off.exit_code, 0) << off.err;
  // With no configuration nothing is saved, and that is a success: the exit code is 0 and the
  // receipt is a JSON null.
  EXPECT_EQ(off.out, "null\n");

  configure(root.path(), "backend = \"files\"\n");
  ProbeRun saved = probe_memory(root.path(), {"save-handoff", "-"}, document);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const std::string kept = "Handoff: fix the parser.";
  // The receipt describes the text after the private span is taken out. `Handoff: fix the parser.`
  // has 24 characters, and the one removed span is counted on its own.
  EXPECT_EQ(saved.out, R"({"sha256":")" + util::sha256_hex(kept) + R"(","chars":24,"private_spans":1})" + "\n");
  const std::string log = corvandel::testing::read_file(root.path() / "corvandel/bridge-notes.md");
  EXPECT_NE(log.find(kept), std::string::npos);
  // The search is for words from inside the span, so it would also catch a save that dropped just
  // the tags.
  EXPECT_EQ(log.find("secret plan"), std::string::npos);

  // The configuration written above names a backend but no note model, so ending a session must
  // succeed and print nothing.
  ProbeRun ended = probe_memory(root.path(), {"session-end", "codex", "-"}, "a session without a note model");
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(ended.out.empty());
}

TEST(MemoryProbe, TellsTheNoticeOnlyWhereRecallApplies) {
  corvandel::testing::TempDir root;
  // Nothing is configured yet, so there is no recall to mention and the notice is empty.
  EXPECT_EQ(probe_memory(root.path(), {"notice", "codex"}).out, "");
  configure(root.path(), "backend = \"files\"\nnative_capture = \"claude\"\n");
  EXPECT_EQ(probe_memory(root.path(), {"notice", "codex"}).out, "Corvandel skipped memory recall for this launch.\n");
  EXPECT_EQ(probe_memory(root.path(), {"notice", "claude"}).out, "") << "its own plugin captures the session";
}

TEST(MemoryProbe, RefusesAMalformedCommandLine) {
  corvandel::testing::TempDir root;
  // The cases are no command, a missing project, an unknown flag, a missing input argument, a
  // missing agent and an unknown command. Each must leave standard output empty, so that a caller
  // capturing it never takes the usage text for a result.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"status", "p", "--fast"}, {"augment", "claude"}, {"notice"}, {"forget"}}) {
    const ProbeRun run = probe_memory(root.path(), args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find("usage: corvandel-probe memory"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace corvandel

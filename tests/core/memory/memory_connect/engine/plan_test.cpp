// Building and previewing connect plans: native installers, MCP fallback
// entries, instruction files, backups and checks, without writing a file.
#include "core/memory/memory_connect/engine/plan.h"

#include <gtest/gtest.h>

#include "core/memory/memory_connect/render/instruction.h"
#include "core/memory/memory_connect/render/render.h"
#include "tests/core/memory/memory_connect/engine/engine_fixture.h"

namespace corvandel::memory_connect::engine {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using test::Homes;
using test::planned;

// Directory iteration has no fixed order, so the paths are sorted to let two snapshots of the same
// tree compare equal. The list holds names, not contents.
std::vector<std::string> file_tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path().string());
  std::sort(found.begin(), found.end());
  return found;
}

// Turns a check into one line that a test can compare as text. The last branch uses std::get
// without a test, so a check of a kind not handled above it throws std::bad_variant_access here.
std::string check_text(const HealthCheck& check) {
  if (const auto* s = std::get_if<StepSucceeded>(&check)) return "step " + std::to_string(s->step) + " " + s->label;
  if (const auto* e = std::get_if<FileExists>(&check)) return "exists " + e->path.string() + " " + e->label;
  const auto& c = std::get<FileContains>(check);
  return "contains " + c.path.string() + " [" + c.needle + "] " + c.label;
}

// Keeps the order of plan.health, so the tests that use it pin the order of the checks as well as
// their content.
std::vector<std::string> checks_of(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& check : plan.health) out.push_back(check_text(check));
  return out;
}

// Only hermes counts as on the PATH, so Hermes gets its own installer as a run step, while Codex
// gets an MCP entry in its config. The two clients give four steps, numbered from 0: run, write,
// write, write. The checks and the std::get calls below rely on that order.
TEST(ConnectPlan, NativeInstallerAndMcpFallbackPreviewExactly) {
  Homes homes;
  write_file(homes / ".codex/config.toml", "# mine\nmodel = \"o3\"\n");
  // Taken after the config is put in place, so the comparison at the end covers what planning
  // itself would add or remove.
  const auto before = file_tree(homes.user.path());

  const Plan plan = planned(homes, "honcho", {"hermes", "codex"}, {"hermes"});

  const std::string h = homes.user.path().string();
  EXPECT_EQ(preview(plan), "Memory tool: honcho\n"
                           "hermes: native (capture+recall)\n"
                           "codex: translate (recall)\n"
                           "run Hermes: hermes memory setup\n"
                           "write Hermes instructions: " + h + "/.hermes/AGENTS.md\n"
                           "write Codex config: " + h + "/.codex/config.toml\n"
                           "write Codex instructions: " + h + "/.codex/AGENTS.md");
  // The run step is checked by its index in plan.steps, here 0, and a written file by a piece of
  // text it must hold afterwards.
  EXPECT_EQ(checks_of(plan), (std::vector<std::string>{
                                 "step 0 Hermes installer",
                                 "contains " + h + "/.hermes/AGENTS.md [<!-- corvandel:memory start -->] Hermes memory instruction",
                                 "contains " + h + "/.codex/config.toml [honcho] Codex MCP entry honcho",
                                 "contains " + h + "/.codex/AGENTS.md [<!-- corvandel:memory start -->] Codex memory instruction",
                             }));
  // The config keeps the user's text and gains the entry.
  const auto& config = std::get<Write>(plan.steps[2]);
  // rfind with position 0 matches only at the start, so this says the user's comment and model
  // line still come first, byte for byte.
  EXPECT_EQ(config.contents.rfind("# mine\nmodel = \"o3\"\n", 0), 0u) << config.contents;
  EXPECT_NE(config.contents.find("[mcp_servers.honcho]"), std::string::npos) << config.contents;
  EXPECT_EQ(std::get<Write>(plan.steps[1]).contents, render::instruction(""));
  EXPECT_TRUE(std::is_sorted(plan.backups.begin(), plan.backups.end()));
  EXPECT_FALSE(plan.backups.empty());
  EXPECT_FALSE(plan.bridge);
  EXPECT_EQ(file_tree(homes.user.path()), before);  // planning writes nothing
}

TEST(ConnectPlan, SharedFilesAndRepeatedClis) {
  Homes homes;
  // Antigravity and Gemini CLI share .gemini/GEMINI.md: one instruction step,
  // named after the first. A CLI asked twice is planned twice, its second
  // MCP write rendered over the first.
  const Plan plan = planned(homes, "honcho", {"antigravity", "gemini", "codex", "codex"}, {});
  std::vector<std::string> labels;
  for (const auto& step : plan.steps) labels.push_back(std::visit([](const auto& s) { return s.label; }, step));
  int gemini_md = 0;
  for (const auto& step : plan.steps) {
    if (const auto* w = std::get_if<Write>(&step); w && w->path == homes / ".gemini/GEMINI.md") ++gemini_md;
  }
  EXPECT_EQ(gemini_md, 1) << preview(plan);
  // Clients are counted per request and not per distinct CLI, so the two codex entries give four
  // in all.
  EXPECT_EQ(plan.clients.size(), 4u) << preview(plan);
  // The pointers lead into plan.steps and stay valid because the plan is const and its steps are
  // not changed afterwards.
  std::vector<const Write*> codex_writes;
  for (const auto& step : plan.steps) {
    if (const auto* w = std::get_if<Write>(&step); w && w->path == homes / ".codex/config.toml") codex_writes.push_back(w);
  }
  ASSERT_EQ(codex_writes.size(), 2u);
  EXPECT_EQ(codex_writes[0]->contents, codex_writes[1]->contents);  // the same entry, merged over itself
  // adjacent_find sees only neighbouring duplicates, which is enough as long as the backups are
  // sorted. GEMINI.md and the Codex config are each wanted by two clients but may be listed once.
  EXPECT_EQ(std::adjacent_find(plan.backups.begin(), plan.backups.end()), plan.backups.end());
}

// A skipped CLI gives no steps, but that does not settle its backups. The four CLIs of the first
// plan leave the list empty, while the skipped claude of the second plan still adds files to it.
TEST(ConnectPlan, SkippedClisStillBackUpTheirFiles) {
  Homes homes;
  const Plan skipped = planned(homes, "claude-mem", {"kilo", "cline", "freebuff", "muse"}, {"npx"});
  EXPECT_TRUE(skipped.steps.empty());
  EXPECT_TRUE(skipped.health.empty());
  EXPECT_TRUE(skipped.clients.empty());
  EXPECT_TRUE(skipped.backups.empty());
  EXPECT_EQ(skipped.skipped.size(), 4u);

  const Plan grok = planned(homes, "instruction-files", {"claude"}, {});
  EXPECT_TRUE(grok.steps.empty());
  EXPECT_FALSE(grok.backups.empty());
  // The reason is taken from the plan itself, so this fixes the layout of the skip line and leaves
  // the wording free.
  EXPECT_EQ(preview(grok), "Memory tool: instruction-files\nskip claude: " + grok.skipped.at(0).reason);
}

// push_run adds a check that holds the index of its step, at first 0. Each of the three front
// writes moves the run step back by one, so the check must be moved along with it and ends at 3.
// The launcher check names a path and has no index to correct.
TEST(ConnectPlan, AddedStepsKeepTheirChecksPointingRight) {
  Plan plan;
  plan.tool = "claude-mem";
  EXPECT_EQ(preview(plan), "Memory tool: claude-mem");
  plan.push_run(CommandSpec{"/opt/my tools/npx", {"claude-mem@1.0.0", "doctor"}, {}, {}}, "claude-mem doctor");
  plan.health.push_back(FileExists{"/h/.local/bin/claude-mem", "launcher"});
  plan.push_front_write("/h/.claude-mem/settings.json", "{}", "claude-mem settings");
  plan.push_front_write("/h/.claude-mem/telemetry.json", "{}", "telemetry");
  plan.push_front_write("/h/.claude-mem/settings.json", "{}", "again");
  plan.notes.push_back("A note.");
  EXPECT_EQ(checks_of(plan), (std::vector<std::string>{"step 3 claude-mem doctor",
                                                       "exists /h/.local/bin/claude-mem launcher"}));
  // settings.json is written twice but backed up once, and the list is in path order, not in the
  // order of the calls.
  EXPECT_EQ(plan.backups, (std::vector<fs::path>{"/h/.claude-mem/settings.json", "/h/.claude-mem/telemetry.json"}));
  // Each front write goes before the earlier ones, so the last one added is shown first. Arguments
  // are joined with plain spaces and not quoted, as the path with a space shows, and notes follow
  // the steps.
  EXPECT_EQ(preview(plan), "Memory tool: claude-mem\n"
                           "write again: /h/.claude-mem/settings.json\n"
                           "write telemetry: /h/.claude-mem/telemetry.json\n"
                           "write claude-mem settings: /h/.claude-mem/settings.json\n"
                           "run claude-mem doctor: /opt/my tools/npx claude-mem@1.0.0 doctor\n"
                           "A note.");
}

// Within a command the secrets come by name, so A_KEY precedes Z_KEY although it is given second.
// Commands keep their step order, so B_KEY comes last even though it sorts before Z_KEY. The write
// step in front adds nothing.
TEST(ConnectPlan, SecretsAreCollectedInStepThenNameOrder) {
  Plan plan;
  plan.push_run(CommandSpec{"a", {}, {}, {{"Z_KEY", secrets::Secret("zzzzzzzz")}, {"A_KEY", secrets::Secret("aaaaaaaa")}}}, "a");
  plan.push_front_write("/h/x", "", "x");
  plan.push_run(CommandSpec{"b", {}, {}, {{"B_KEY", secrets::Secret("bbbbbbbb")}}}, "b");
  EXPECT_EQ(plan_secrets(plan.steps), (std::vector<secrets::Secret>{secrets::Secret("aaaaaaaa"), secrets::Secret("zzzzzzzz"),
                                                                    secrets::Secret("bbbbbbbb")}));
}

TEST(ConnectPlan, BridgeSettingsOnlyForAPlanWithClients) {
  Homes homes;
  Plan none = planned(homes, "claude-mem", {"kilo"}, {"npx"});
  // Having no clients is not an error: the call succeeds and leaves the bridge unset.
  ASSERT_TRUE(attach_bridge(homes.roots(), none, test::tool("claude-mem"), std::nullopt));
  EXPECT_FALSE(none.bridge);

  Plan plan = planned(homes, "claude-mem", {"claude"}, {"npx"});
  const auto assignment = attach_bridge(homes.roots(), plan, test::tool("claude-mem"), std::nullopt);
  ASSERT_TRUE(assignment) << assignment.error().full_message();
  // The assignment is both returned and stored in the plan. The file check after it shows that
  // attaching only plans the settings and does not create config.toml.
  EXPECT_EQ(plan.bridge, *assignment);
  EXPECT_FALSE(fs::exists(homes.corvandel.path() / "config.toml"));

  write_file(homes.corvandel.path() / "config.toml", "memory = 3\n");
  // A fresh plan is needed because the one above already holds a bridge, which would hide whether
  // the refused call had set one.
  Plan refused = planned(homes, "claude-mem", {"claude"}, {"npx"});
  EXPECT_FALSE(attach_bridge(homes.roots(), refused, test::tool("claude-mem"), std::nullopt));
  EXPECT_FALSE(refused.bridge);
  EXPECT_EQ(read_file(homes.corvandel.path() / "config.toml"), "memory = 3\n");
}

// One config that cannot be used makes plan_connect return an error instead of a plan that leaves
// Codex out. The two cases are a table header without its closing bracket and a symlink in place
// of the file.
TEST(ConnectPlan, UnreadableConfigFailsTheWholePlan) {
  Homes homes;
  write_file(homes / ".codex/config.toml", "[mcp_servers\n");
  EXPECT_FALSE(plan_connect(homes.roots(), test::tool("honcho"), test::catalogue(), {"codex"}, test::on_path({})));
  // create_symlink throws when the path already exists, so the broken file has to go first.
  fs::remove(homes / ".codex/config.toml");
  fs::create_symlink("/etc/hostname", homes / ".codex/config.toml");
  EXPECT_FALSE(plan_connect(homes.roots(), test::tool("honcho"), test::catalogue(), {"codex"}, test::on_path({})));
}

TEST(ConnectPlan, HttpServersReachPiAndKimiThroughThePinnedBridge) {
  Homes homes;
  const Plan plan = planned(homes, "supermemory", {"pi", "kimi"}, {});
  std::vector<std::string> writes;
  for (const auto& step : plan.steps) {
    // With no programs on the PATH each step must be a write. A run step would make std::get throw
    // and fail the test.
    const auto& write = std::get<Write>(step);
    // The home is a temporary folder with a changing name, so paths are compared relative to it.
    writes.push_back(write.path.lexically_relative(homes.user.path()).string());
    // The label tells the MCP config writes from the instruction writes, and only the former have
    // to name the bridge package.
    if (write.label.find("config") != std::string::npos) {
      EXPECT_NE(write.contents.find(std::string(render::kMcpRemote)), std::string::npos) << write.contents;
    }
  }
  EXPECT_EQ(writes, (std::vector<std::string>{".pi/agent/mcp.json", ".pi/agent/AGENTS.md", ".kimi-code/mcp.json",
                                              ".kimi-code/AGENTS.md"}))
      << preview(plan);
}

}  // namespace
}  // namespace corvandel::memory_connect::engine

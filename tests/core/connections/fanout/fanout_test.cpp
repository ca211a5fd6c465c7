// A registry server fanned out into the agents' own files: plans that write
// nothing, edits that keep what the user added, removals, blocked targets,
// outcomes in order, the registry afterwards and the plan as the window
// sends it back.
#include "core/connections/fanout/fanout.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/connections/codec/codec.h"
#include "tests/core/connections/connection_folders.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_registry::fanout {
namespace {

using connections::Source;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using nlohmann::json;
using nlohmann::ordered_json;

// Drives planning, applying and remembering with agent files written under the fixture's home. The
// usual path is a Server through plan_for to a Plan, through apply to a list of outcomes, and from
// there into remember or back to the files for comparison. A plan belongs to the file contents it
// was made from, so files are written before planning, and a change between plan and apply is a
// case of its own. The tests of source choice and of remember work on values built in memory
// instead.
constexpr const char* kUrl = "https://h.example/mcp";

// The agents' files as they look in a lived-in home.
constexpr const char* kClaudeJson =
    "{\n  \"numStartups\": 41,\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"git\": {\n      \"type\": "
    "\"stdio\",\n      \"command\": \"uvx\",\n      \"args\": [\"mcp-server-git\"]\n    }\n  },\n  \"projects\": "
    "{}\n}\n";
// The fs table sits between the top-level keys and another server's table, so removing it shows
// whether the text on both sides survives, the leading comment included.
constexpr const char* kCodexToml =
    "# my settings\nmodel = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", "
    "\"@modelcontextprotocol/server-filesystem\"]\n\n[mcp_servers.web]\nurl = \"https://w.example/mcp\"\n\n"
    "[profiles.fast]\nmodel = \"o4-mini\"\n";

// HOME points at the same folder that is passed as home, so code that reads the variable and code
// that takes the argument see one place. The base is constructed before its derived members, which
// is why home can be used in this initializer.
struct Fixture : connections::testing::Folders {
  corvandel::testing::ScopedEnv home_variable{"HOME", home.string()};

  // Leaving out previous means the server is new. With a previous server, targets that it lists
  // and the new one lacks become candidates for removal.
  Result<Plan> plan_for(const Server& server, const std::optional<Server>& previous = std::nullopt) const {
    return plan(project, home, server, previous);
  }
  // Looks the entry up by the source id and name that the step itself carries, so it checks the
  // place the plan chose. If reading fails, it records a failure and returns a null json, which
  // lets the caller's comparison run without dereferencing an error. After an add it is meaningful
  // only once the plan has been applied.
  json entry_in(const Step& step) const {
    auto entry = connections::raw_entry(project, home, step.change.source_id, step.change.name);
    EXPECT_TRUE(entry) << entry.error().full_message();
    return entry ? *entry : json();
  }
};

// The command and its argument are fixed, so expected entries differ only by name, targets and
// environment. The patches written out in the cases depend on these exact values.
Server stdio(std::string name, std::vector<std::string> targets, StringMap env = {}) {
  return Server{std::move(name), Stdio{"srv-mcp", {"--stdio"}, std::move(env)}, std::move(targets)};
}

// Carries no headers, which is why the expected http entries hold an address and no header member.
Server http(std::string name, std::vector<std::string> targets) {
  return Server{std::move(name), Http{kUrl, {}}, std::move(targets)};
}

// Gives one string such as "codex remove" for each step, in plan order. Blocked targets are not in
// it and have to be checked separately.
std::vector<std::string> targets_of(const Plan& plan) {
  std::vector<std::string> targets;
  for (const Step& step : plan.steps) targets.push_back(step.target + " " + step.change.action);
  return targets;
}

// Goes through ordered_json so that the text keeps the order target, ok, error, and a missing
// error shows up as null instead of vanishing.
std::string described(const std::vector<Outcome>& outcomes) {
  return util::to_compact(ordered_json(outcomes));
}

// The acp target has no step and is not reported as blocked either, so an empty plan here means
// nothing to do and not a failure.
TEST(Fanout, AnAcpOnlyServerPlansNothingAndStaysRegistered) {
  Fixture f;
  const Server server = stdio("chat", {"acp"});
  auto planned = f.plan_for(server);
  ASSERT_TRUE(planned) << planned.error().full_message();
  EXPECT_TRUE(planned->steps.empty());
  EXPECT_TRUE(planned->blocked.empty());
  const std::vector<Outcome> outcomes = apply(f.project, f.home, *planned);
  EXPECT_TRUE(outcomes.empty());
  Registry registry;
  // With no outcomes at all, no target counts as failed, so the server is stored with its target
  // list unchanged.
  remember(registry, server, std::nullopt, outcomes);
  EXPECT_EQ(registry.servers, std::vector<Server>{server});
}

// Neither file exists yet: each add creates its file; planning twice
// before the apply gives the same steps, and after it nothing is left.
TEST(Fanout, AddsCreateMissingFilesAndARepeatedPlanFindsNothingLeft) {
  Fixture f;
  const Server server = stdio("notes", {"claude", "codex"}, {{"NOTES_DIR", "/n"}});
  auto first = f.plan_for(server);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(targets_of(*first), (std::vector<std::string>{"claude add", "codex add"}));
  EXPECT_TRUE(first->blocked.empty());
  auto again = f.plan_for(server);
  ASSERT_TRUE(again);
  // Whatever equality compares in a plan must come out the same for unchanged files. A value that
  // varied from run to run would break this.
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(std::filesystem::exists(f.home / ".claude.json")) << "planning writes nothing";

  EXPECT_EQ(described(apply(f.project, f.home, *first)),
            R"([{"target":"claude","ok":true,"error":null},{"target":"codex","ok":true,"error":null}])");
  // The two agents get different shapes from one server: this entry has a type member and the
  // codex one below has none. Comparing parsed values leaves the order of keys in the files out of
  // the test.
  EXPECT_EQ(f.entry_in(first->steps[0]),
            json::parse(R"({"args":["--stdio"],"command":"srv-mcp","env":{"NOTES_DIR":"/n"},"type":"stdio"})"));
  EXPECT_EQ(f.entry_in(first->steps[1]),
            json::parse(R"({"args":["--stdio"],"command":"srv-mcp","env":{"NOTES_DIR":"/n"}})"));
  // The folder did not exist before the apply, so this is the mode given on creation: access for
  // the owner alone.
  EXPECT_EQ(corvandel::testing::mode_of(f.home / ".codex"), 0700u);

  // Planning compares against what the files now hold, so a target that already matches produces
  // no step, not an edit without effect.
  auto after = f.plan_for(server);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->steps.empty());
  EXPECT_TRUE(after->blocked.empty());
}

// The patch of an edit replaces the members an entry is made of and leaves
// the rest; applied, the agent's entry is the fresh one plus the user's own.
TEST(Fanout, AnEditReplacesTheEntrysOwnMembersAndKeepsTheUsers) {
  // The patch is compared as compact text, so its key order and its nulls count, while the
  // resulting entry is compared as parsed JSON. The relative path is taken from the fixture's
  // home, and before is the whole file, not just the entry.
  struct Case {
    const char* what;
    const char* relative;
    std::string before;
    Server server;
    const char* action;
    const char* patch;
    const char* after;
  } cases[] = {
      {"stdio to http keeps description", ".claude.json",
       R"({"numStartups":3,"mcpServers":{"web":{"type":"stdio","command":"old","args":["a"],"env":{"A":"1"},)"
       R"("description":"mine"}}})",
       http("web", {"claude"}), "edit",
       R"({"args":null,"command":null,"env":null,"type":"http","url":"https://h.example/mcp"})",
       R"({"description":"mine","type":"http","url":"https://h.example/mcp"})"},
      {"a dropped variable is removed", ".claude.json",
       R"({"mcpServers":{"web":{"type":"stdio","command":"srv-mcp","args":["--stdio"],"env":{"A":"1","B":"2"}}}})",
       stdio("web", {"claude"}, {{"A", "1"}}), "edit",
       R"({"args":["--stdio"],"command":"srv-mcp","env":{"A":"1","B":null},"type":"stdio"})",
       R"({"args":["--stdio"],"command":"srv-mcp","env":{"A":"1"},"type":"stdio"})"},
      {"goose turned back on under its name", ".config/goose/config.yaml",
       "GOOSE_PROVIDER: openai\nextensions:\n  web:\n    type: stdio\n    cmd: old-mcp\n    name: Web\n"
       "    enabled: false\n    timeout: 60\n    description: mine\n",
       stdio("web", {"goose"}), "edit",
       R"({"args":["--stdio"],"cmd":"srv-mcp","enabled":true,"name":"web","timeout":300,"type":"stdio"})",
       R"({"args":["--stdio"],"cmd":"srv-mcp","description":"mine","enabled":true,"name":"web","timeout":300,)"
       R"("type":"stdio"})"},
      {"goose add carries the name", ".config/goose/config.yaml", "GOOSE_PROVIDER: openai\n", http("web", {"goose"}),
       "add", R"({"enabled":true,"name":"web","timeout":300,"type":"streamable_http","uri":"https://h.example/mcp"})",
       R"({"enabled":true,"name":"web","timeout":300,"type":"streamable_http","uri":"https://h.example/mcp"})"},
  };
  // Each case gets its own fixture, so a file written for one agent cannot add sources or steps to
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    write_file(f.home / c.relative, c.before);
    auto planned = f.plan_for(c.server);
    ASSERT_TRUE(planned) << planned.error().full_message();
    // This has to stop the test when it fails, because the code below indexes the first step.
    ASSERT_EQ(planned->steps.size(), 1u);
    // The message is only evaluated when the check fails, and then there is at least one blocked
    // target to index.
    ASSERT_TRUE(planned->blocked.empty()) << planned->blocked[0].error.value_or("");
    const Step& step = planned->steps[0];
    EXPECT_EQ(step.change.action, c.action);
    // A null member in the patch means removal, also inside env: {"A":"1","B":null} turns
    // {"A":"1","B":"2"} into {"A":"1"}. Members the patch does not mention stay, which is how
    // description survives. For goose, enabled, name and timeout belong to the entry, so false,
    // Web and 60 are overwritten with true, web and 300.
    EXPECT_EQ(util::to_compact(step.change.patch), c.patch);
    ASSERT_EQ(described(apply(f.project, f.home, *planned)), "[{\"target\":\"" + c.server.targets[0] +
                                                                 "\",\"ok\":true,\"error\":null}]");
    // Read back from the file after the apply, so this covers the merge and the writing in the
    // agent's own format, YAML for goose.
    EXPECT_EQ(f.entry_in(step), json::parse(c.after));
  }
}

// Only an agent that has the server gets a removal, with a null patch;
// the rest of its file stays byte for byte.
TEST(Fanout, DroppedTargetsAreRemovedOnlyWhereTheAgentHasTheServer) {
  Fixture f;
  write_file(f.home / ".codex/config.toml", kCodexToml);
  write_file(f.home / ".claude.json", kClaudeJson);
  // Of the four dropped or kept targets only codex needs a step: the claude file holds git but not
  // fs, hermes has no file, and acp is still wanted by the new server.
  const Server previous = stdio("fs", {"claude", "codex", "hermes", "acp"});
  const Server server = stdio("fs", {"acp"});
  auto planned = f.plan_for(server, previous);
  ASSERT_TRUE(planned) << planned.error().full_message();
  EXPECT_EQ(targets_of(*planned), std::vector<std::string>{"codex remove"});
  EXPECT_TRUE(planned->steps[0].change.patch.is_null());
  EXPECT_TRUE(planned->blocked.empty());

  const std::vector<Outcome> outcomes = apply(f.project, f.home, *planned);
  EXPECT_EQ(described(outcomes), R"([{"target":"codex","ok":true,"error":null}])");
  // The table goes together with the blank line after it, so one blank line remains between the
  // model key and the web table. A removal that rewrote the file from parsed data would lose the
  // comment on top.
  EXPECT_EQ(read_file(f.home / ".codex/config.toml"),
            "# my settings\nmodel = \"o3\"\n\n[mcp_servers.web]\nurl = \"https://w.example/mcp\"\n\n"
            "[profiles.fast]\nmodel = \"o4-mini\"\n");
  EXPECT_EQ(read_file(f.home / ".claude.json"), kClaudeJson);
  Registry registry;
  registry.servers.push_back(previous);
  // Only codex has an outcome, and it succeeded. Claude and hermes have none, and that must not
  // bring them back as removals that failed: the stored targets are just acp.
  remember(registry, server, previous, outcomes);
  EXPECT_EQ(registry.servers, std::vector<Server>{server});
}

// One broken file must not fail the whole plan. Its target moves to the blocked list while the
// other target still gets its step.
TEST(Fanout, AnUnparsableUserFileBlocksItsTargetWithTheInventorysNote) {
  Fixture f;
  write_file(f.home / ".claude.json", "{\"mcpServers\": {");
  const std::string before = read_file(f.home / ".claude.json");
  auto inventory = connections::inventory(f.project, f.home);
  ASSERT_TRUE(inventory);
  std::optional<std::string> note;
  // Picks the note by provider, user scope and mcp kind, so the expected message is built from
  // what the inventory really reports and does not repeat the parser's wording here.
  for (const Source& source : inventory->sources) {
    if (source.provider == "claude" && source.scope == "user" && source.kind == "mcp") note = source.note;
  }
  ASSERT_TRUE(note) << "the inventory notes why the file cannot be read";
  const std::string message = "No editable config file: " + *note;

  auto planned = f.plan_for(stdio("notes", {"claude", "hermes"}));
  ASSERT_TRUE(planned) << planned.error().full_message();
  EXPECT_EQ(targets_of(*planned), std::vector<std::string>{"hermes add"});
  // A blocked target is already a complete outcome with ok false, so it can later be listed beside
  // the results of the steps without conversion.
  EXPECT_EQ(planned->blocked, (std::vector<Outcome>{{"claude", false, message}}));
  EXPECT_EQ(read_file(f.home / ".claude.json"), before);
}

// Which user-level source a target writes, and why one cannot be.
TEST(Fanout, TheWritableSourceIsTheTargetsUserMcpFile) {
  // Sets the fields that the cases vary and leaves the others at their defaults. No file is
  // touched, so exists and read_only can be combined freely.
  auto make = [](std::string id, std::string provider, std::string scope, std::string kind, bool exists,
                 bool read_only, std::optional<std::string> note = std::nullopt) {
    Source source;
    source.id = std::move(id);
    source.provider = std::move(provider);
    source.scope = std::move(scope);
    source.kind = std::move(kind);
    source.exists = exists;
    source.read_only = read_only;
    source.note = std::move(note);
    return source;
  };
  // One column serves both results because the check compares a single string, either the id of
  // the source found or the error message. The third case puts four unsuitable sources, all
  // existing, ahead of a missing but writable one, so existence alone must not win.
  struct Case {
    const char* what;
    std::vector<Source> sources;
    const char* result;  // the chosen id, or the error
  } cases[] = {
      {"an existing file is preferred",
       {make("json", "opencode", "user", "mcp", false, false), make("jsonc", "opencode", "user", "mcp", true, false)},
       "jsonc"},
      {"else the first writable",
       {make("json", "opencode", "user", "mcp", false, false), make("jsonc", "opencode", "user", "mcp", false, false)},
       "json"},
      {"read-only and other scopes, kinds and agents are passed over",
       {make("project", "opencode", "project", "mcp", true, false),
        make("plugin", "opencode", "user", "plugin", true, false), make("other", "codex", "user", "mcp", true, false),
        make("locked", "opencode", "user", "mcp", true, true), make("jsonc", "opencode", "user", "mcp", false, false)},
       "jsonc"},
      {"the note of the first user file",
       {make("project", "opencode", "project", "mcp", true, true, "project note"),
        make("json", "opencode", "user", "mcp", true, true, "Configuration exceeds 1 MiB"),
        make("jsonc", "opencode", "user", "mcp", true, true, "second note")},
       "No editable config file: Configuration exceeds 1 MiB"},
      {"read-only without a note",
       {make("json", "opencode", "user", "mcp", true, true)},
       "No editable config file: repair it in the provider, then try again"},
      {"no file at all", {make("other", "codex", "user", "mcp", true, false)},
       "No editable config file: repair it in the provider, then try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = writable(c.sources, "opencode");
    EXPECT_EQ(found ? (*found)->id : found.error().message(), c.result);
    // The second lookup has to agree with the first: the same source when there is one, and null
    // exactly when the other returns an error.
    const Source* preferred = source(c.sources, "opencode");
    EXPECT_EQ(preferred != nullptr, static_cast<bool>(found));
    if (preferred != nullptr) {
      EXPECT_EQ(preferred->id, c.result);
    }
  }
}

// The steps' outcomes first, then the blocked ones; one failing step
// stops nobody.
TEST(Fanout, OutcomesListTheStepsThenTheBlockedTargets) {
  Fixture f;
  write_file(f.home / ".claude.json", kClaudeJson);
  write_file(f.home / ".codex/config.toml", kCodexToml);
  // Copilot and agy get text that does not parse, so they are blocked, while the claude and codex
  // files are sound and can be planned.
  write_file(f.home / ".copilot/mcp-config.json", "{\"mcpServers\": ");
  write_file(f.home / ".gemini/config/mcp_config.json", "[not json");
  // Blocked and usable targets alternate on purpose. Each of the two lists must keep the order of
  // this one: claude before codex in the steps, copilot before agy in the blocked ones.
  auto planned = f.plan_for(stdio("notes", {"copilot", "claude", "agy", "codex"}));
  ASSERT_TRUE(planned) << planned.error().full_message();
  EXPECT_EQ(targets_of(*planned), (std::vector<std::string>{"claude add", "codex add"}));
  ASSERT_EQ(planned->blocked.size(), 2u);
  EXPECT_EQ(planned->blocked[0].target, "copilot");
  EXPECT_EQ(planned->blocked[1].target, "agy");

  // Written after planning, so the codex step rests on contents that are gone. The added line
  // keeps the file valid TOML, which means the refusal comes from the change and not from a parse
  // error.
  const std::string edited_since = std::string(kCodexToml) + "approval_policy = \"never\"\n";
  write_file(f.home / ".codex/config.toml", edited_since);
  const std::vector<Outcome> outcomes = apply(f.project, f.home, *planned);
  // Two steps and two blocked targets make four outcomes. The check must stop the test on failure
  // because each position is indexed below.
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], (Outcome{"claude", true, std::nullopt}));
  EXPECT_EQ(outcomes[1],
            (Outcome{"codex", false, "Configuration changed on disk. Refresh and review your edits again"}));
  // Blocked outcomes come through apply exactly as the plan held them, with the same message.
  EXPECT_EQ(outcomes[2], planned->blocked[0]);
  EXPECT_EQ(outcomes[3], planned->blocked[1]);
  // The refused step leaves the newer text alone, and the claude step before it stays written:
  // nothing is rolled back when a later step fails.
  EXPECT_EQ(read_file(f.home / ".codex/config.toml"), edited_since);
  EXPECT_NE(read_file(f.home / ".claude.json").find("\"notes\""), std::string::npos);
}

// A target listed twice is planned once, so its second step cannot fail
// against the file the first one wrote.
TEST(Fanout, ARepeatedTargetIsPlannedOnce) {
  Fixture f;
  // The repeats are in both lists, claude among the wanted targets and hermes among the previous
  // ones, since each list feeds steps of its own. The adds follow the first appearance of each
  // target and the removal comes after them.
  const Server server = stdio("notes", {"claude", "codex", "claude"});
  const Server previous = stdio("notes", {"hermes", "hermes"});
  // The file has to contain notes, or no removal would be planned for hermes and the repeat there
  // would go untested.
  write_file(f.home / ".hermes/config.yaml", "model: x\nmcp_servers:\n  notes:\n    command: srv-mcp\n");
  auto planned = f.plan_for(server, previous);
  ASSERT_TRUE(planned) << planned.error().full_message();
  EXPECT_EQ(targets_of(*planned), (std::vector<std::string>{"claude add", "codex add", "hermes remove"}));
  const std::vector<Outcome> outcomes = apply(f.project, f.home, *planned);
  // The error is dereferenced only when the check fails, because the message is not evaluated
  // otherwise.
  for (const Outcome& outcome : outcomes) EXPECT_TRUE(outcome.ok) << outcome.target << ": " << *outcome.error;
  Registry registry;
  remember(registry, server, previous, outcomes);
  // Repeats are skipped in the plan but not in the registry: the stored server equals the given
  // one, with claude still listed twice.
  EXPECT_EQ(registry.servers, std::vector<Server>{server});
}

// These mistakes concern the whole request, so the result is an error and not a plan with blocked
// targets. Agent names are matched by exact case, which makes Claude unknown, and the root folder
// counts as having chosen no project.
TEST(Fanout, APlanFailsBeforeReadingForABadServerOrNoProject) {
  Fixture f;
  struct Case {
    Server server;
    std::filesystem::path project;
    const char* message;
  } cases[] = {
      {stdio("bad name", {"claude"}), f.project, "Use a server name of 1-64 letters, digits, '_' or '-'"},
      {stdio("notes", {"Claude"}), f.project, "Unknown agent \"Claude\""},
      {stdio("notes", {"claude"}), "/", "Choose a project first"},
      {stdio("notes", {"claude"}), f.project / "missing", "Project is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Calls plan directly because plan_for passes the fixture's own project, and two of the cases
    // need another one.
    auto planned = plan(c.project, f.home, c.server, std::nullopt);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message(), c.message);
  }
}

// The registry afterwards: a target counts as failed when one of its
// outcomes failed.
TEST(Fanout, RememberKeepsWhatTheAgentsReallyHave) {
  const Outcome ok_claude{"claude", true, std::nullopt};
  auto failed = [](const char* target) { return Outcome{target, false, "Configuration changed on disk"}; };
  // An absent previous means a new server, and an absent stored means that it must not be in the
  // registry. In the first case goose failed and was never there, so it is dropped. Codex was
  // removed. Hermes failed to be removed, so it is still there and goes after the wanted targets:
  // claude, acp, hermes. Acp has no outcome and is kept.
  struct Case {
    const char* what;
    std::vector<std::string> targets;
    std::optional<std::vector<std::string>> previous;
    std::vector<Outcome> outcomes;
    std::optional<std::vector<std::string>> stored;  // none: removed
  } cases[] = {
      {"a failed new target is dropped, a failed removal kept",
       {"claude", "goose", "acp"},
       std::vector<std::string>{"hermes", "claude", "codex"},
       {ok_claude, failed("goose"), failed("hermes"), {"codex", true, std::nullopt}},
       std::vector<std::string>{"claude", "acp", "hermes"}},
      {"a failed edit of a kept target stays", {"claude"}, std::vector<std::string>{"claude"}, {failed("claude")},
       std::vector<std::string>{"claude"}},
      {"a blocked new server is not registered", {"claude"}, std::nullopt, {failed("claude")}, std::nullopt},
      {"every target removed", {}, std::vector<std::string>{"codex", "claude"},
       {{"codex", true, std::nullopt}, ok_claude}, std::nullopt},
      {"one removal failed", {}, std::vector<std::string>{"codex", "claude"},
       {{"codex", true, std::nullopt}, failed("claude")}, std::vector<std::string>{"claude"}},
      {"targets without outcomes keep their place", {"acp", "codex", "claude"}, std::nullopt, {ok_claude},
       std::vector<std::string>{"acp", "codex", "claude"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Server other = http("other", {"codex"});
    Registry registry;
    std::optional<Server> previous;
    // The neighbours before and after show that remember leaves other servers alone and whether
    // the entry keeps its position.
    registry.servers.push_back(other);
    if (c.previous) {
      previous = stdio("notes", *c.previous);
      registry.servers.push_back(*previous);
    }
    registry.servers.push_back(http("last", {"claude"}));
    // The new server is http while the previous one is stdio, but both are called notes, so the
    // entry to replace is the one of that name.
    remember(registry, http("notes", c.targets), previous, c.outcomes);

    std::vector<std::string> names;
    for (const Server& server : registry.servers) names.push_back(server.name);
    // Whether the server was removed or never registered, the neighbours must be all that is left.
    if (!c.stored) {
      EXPECT_EQ(names, (std::vector<std::string>{"other", "last"}));
      continue;
    }
    // A known server is replaced where it stood, between the two neighbours, and a new one goes to
    // the end.
    const std::vector<std::string> in_place = c.previous ? std::vector<std::string>{"other", "notes", "last"}
                                                         : std::vector<std::string>{"other", "last", "notes"};
    EXPECT_EQ(names, in_place);
    // The comparison of names above has already reported a missing notes entry, so this loop
    // cannot pass unnoticed by finding none.
    for (const Server& server : registry.servers) {
      if (server.name == "notes") {
        EXPECT_EQ(server.targets, *c.stored);
      }
    }
  }
}

TEST(Fanout, APlanTravelsAsCompactJsonAndComesBack) {
  Fixture f;
  // Cut off after the opening brace, this file makes copilot a blocked target, so the text below
  // has something in both lists.
  write_file(f.home / ".copilot/mcp-config.json", "{");
  auto planned = f.plan_for(stdio("notes", {"claude", "copilot"}));
  ASSERT_TRUE(planned) << planned.error().full_message();
  ASSERT_EQ(planned->steps.size(), 1u);
  const std::string text = util::to_compact(ordered_json(*planned));
  // Key order is part of what is checked here, since a sorted object would put blocked before
  // steps.
  EXPECT_TRUE(text.starts_with(R"({"steps":[{"target":"claude","change":{"sourceId":)")) << text;
  EXPECT_NE(text.find(R"(],"blocked":[{"target":"copilot","ok":false,"error":"No editable config file: )"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(,"review":{"token":)"), std::string::npos) << text;
  // Parsed into the sorting json type on purpose: reading a plan back must go by key and not by
  // position.
  auto back = read_plan(json::parse(text));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, *planned);
  EXPECT_EQ(util::to_compact(ordered_json(Outcome{"claude", true, std::nullopt})),
            R"({"target":"claude","ok":true,"error":null})");

  // What the window may send back, and what it must.
  json step = json::parse(text)["steps"][0];
  // Puts an unknown key inside a step as well. The first case adds another one at the top level,
  // and both must be ignored.
  step["shown"] = true;
  // In these braces, a list made up only of pairs that begin with a string becomes an object, and
  // other lists become arrays. Empty lists are spelled json::array() because empty braces would
  // not give an array.
  struct Case {
    const char* what;
    json plan;
    bool read;
  } cases[] = {
      {"unknown keys ignored", {{"steps", {step}}, {"blocked", json::array()}, {"selected", 1}}, true},
      {"error missing or null",
       {{"steps", json::array()},
        {"blocked", {{{"target", "a"}, {"ok", false}}, {{"target", "b"}, {"ok", true}, {"error", nullptr}}}}},
       true},
      {"steps required", {{"blocked", json::array()}}, false},
      {"blocked required", {{"steps", json::array()}}, false},
      {"a step's review required", {{"steps", {json{{"target", "claude"}, {"change", step["change"]}}}},
                                    {"blocked", json::array()}},
       false},
      {"an outcome's ok required", {{"steps", json::array()}, {"blocked", {{{"target", "a"}}}}}, false},
      {"an outcome's error is text", {{"steps", json::array()}, {"blocked", {{{"target", "a"}, {"ok", false},
                                                                              {"error", 3}}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<bool>(read_plan(c.plan)), c.read);
  }
  // Taken by position, so the case with the missing and the null error must stay second in the
  // table. Both forms have to read as no error.
  auto lenient = read_plan(cases[1].plan);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->blocked, (std::vector<Outcome>{{"a", false, std::nullopt}, {"b", true, std::nullopt}}));
}

}  // namespace
}  // namespace corvandel::mcp_registry::fanout

// Reviewed edits of agents' configuration files: checks in their order and
// words, edits that move only their entry's bytes in every dialect, stale
// reviews, links and oversize files, and writes that never interleave.
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/connections/codec/codec.h"
#include "core/connections/edits/edits.h"
#include "tests/core/connections/connection_folders.h"
#include "tests/support/test_support.h"

namespace corvandel::connections {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

// Ties the steps of an edit together for the tests: change looks up a source and fills in its id
// and present revision, prepare turns the change into a review with a token, and apply needs that
// token. Each instance has its own temporary project and home, so tests share no files.
struct EditFolders : testing::Folders {
  // A change against the source as it is on disk now.
  Change change(std::string_view provider, std::string_view scope, std::string_view relative, std::string name,
                std::string action, json patch, std::string_view kind = "mcp") const {
    auto list = sources(project, home);
    for (const Source& s : *list) {
      // The path alone does not pick a source: .claude.json serves both the user and the local
      // project scope, and .codex/config.toml holds both servers and plugins. All four values have
      // to match.
      if (s.provider != provider || s.scope != scope || s.relative != relative || s.kind != kind) continue;
      auto loaded = load(s);
      EXPECT_TRUE(loaded) << loaded.error().full_message();
      // The revision is taken at this moment, so a write to the file after this call makes the
      // returned change stale. StaleReviewsAreRefused depends on that.
      return {s.id, loaded->source.revision, std::move(name), std::move(action), std::move(patch)};
    }
    ADD_FAILURE() << "no source";
    return {};
  }

  // Prepares and applies as the window does.
  std::string run(const Change& change) const {
    // The first error ends the run, and its message stands in for the result. The token of this
    // very review goes on to apply, which refuses a token made for another change.
    auto prepared = prepare(project, home, change);
    if (!prepared) return prepared.error().message();
    auto applied = apply(project, home, change, prepared->review.token);
    return applied ? "ok" : applied.error().message();
  }
};

// Folds a result into one string, so a table can expect either "ok" or the exact words of a
// refusal.
std::string message(const Result<Prepared>& result) { return result ? "ok" : result.error().message(); }

// Every dialect: the file afterwards is the file before with only the
// entry's own bytes changed.
TEST(ConnectionEdits, AnEditMovesOnlyItsEntrysBytes) {
  // The patch is merged into the entry: arrays are replaced whole, which is why the args case
  // repeats mcp-git, and a removal takes null. Removing the TOML table web also takes one blank
  // line, so its neighbours stay one line apart. Removing the last YAML entry leaves {} because a
  // bare mcp_servers: would read as null, not as a mapping.
  struct Case {
    std::string provider, scope, relative;
    std::string before;
    std::string name, action;
    json patch;
    std::string after;
  } cases[] = {
      {"claude", "user", ".claude.json",
       "{\n  \"numStartups\": 12,\n  \"mcpServers\": {\n    \"git\": {\n      \"command\": \"uvx\",\n      "
       "\"args\": [\"mcp-git\"]\n    }\n  },\n  \"tipsHistory\": {\"x\": 1}\n}\n",
       "git", "edit", json{{"args", json::array({"mcp-git", "--ro"})}},
       "{\n  \"numStartups\": 12,\n  \"mcpServers\": {\n    \"git\": {\n      \"command\": \"uvx\",\n      "
       "\"args\": [\"mcp-git\", \"--ro\"]\n    }\n  },\n  \"tipsHistory\": {\"x\": 1}\n}\n"},
      {"codex", "user", ".codex/config.toml",
       "# mine\nmodel = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\n\n[mcp_servers.web]\nurl = "
       "\"https://a.example/mcp\"\n\n[profiles.fast]\nmodel = \"mini\"\n",
       "web", "remove", nullptr,
       "# mine\nmodel = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\n\n[profiles.fast]\nmodel = \"mini\"\n"},
      {"opencode", "user", ".config/opencode/opencode.jsonc",
       "{\n  // tools I use\n  \"mcp\": {\n    \"ctx\": {\"type\": \"local\", \"command\": [\"ctx\"]}, // keep\n  },\n"
       "  \"theme\": \"dark\",\n}\n",
       "ctx", "edit", json{{"enabled", false}},
       "{\n  // tools I use\n  \"mcp\": {\n    \"ctx\": {\"type\": \"local\", \"command\": [\"ctx\"], \"enabled\": "
       "false}, // keep\n  },\n  \"theme\": \"dark\",\n}\n"},
      {"goose", "user", ".config/goose/config.yaml",
       "GOOSE_PROVIDER: openai\nextensions:\n  # the shell\n  developer:\n    type: builtin\n    enabled: true\n"
       "GOOSE_MODEL: gpt\n",
       "developer", "edit", json{{"enabled", false}},
       "GOOSE_PROVIDER: openai\nextensions:\n  # the shell\n  developer:\n    type: builtin\n    enabled: false\n"
       "GOOSE_MODEL: gpt\n"},
      {"hermes", "user", ".hermes/config.yaml", "model: x\nmcp_servers:\n  notes:\n    command: notes-mcp\n",
       "notes", "remove", nullptr, "model: x\nmcp_servers: {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EditFolders f;
    write_file(f.home / c.relative, c.before);
    const Change change = f.change(c.provider, c.scope, c.relative, c.name, c.action, c.patch);
    auto prepared = prepare(f.project, f.home, change);
    ASSERT_TRUE(prepared) << prepared.error().full_message();
    EXPECT_EQ(read_file(f.home / c.relative), c.before) << "prepare writes nothing";
    ASSERT_TRUE(apply(f.project, f.home, change, prepared->review.token));
    EXPECT_EQ(read_file(f.home / c.relative), c.after);
    // The text in the prepared result is the complete new file, so what was reviewed and what
    // apply wrote must be the same bytes.
    EXPECT_EQ(prepared->text, c.after);
  }
}

TEST(ConnectionEdits, AnAddIntoAMissingFileCreatesPrivateFoldersAndTheFile) {
  EditFolders f;
  // The file does not exist yet, but its source is listed and loads with a revision, so an add can
  // be prepared against it.
  const Change change = f.change("codex", "user", ".codex/config.toml", "fs", "add",
                                 json{{"command", "npx"}, {"args", json::array({"-y", "fs"})}});
  auto prepared = prepare(f.project, f.home, change);
  ASSERT_TRUE(prepared) << prepared.error().full_message();
  EXPECT_FALSE(prepared->review.before);
  ASSERT_TRUE(prepared->review.after);
  // The names come sorted: command is given first in the patch, yet args leads here.
  EXPECT_EQ(prepared->review.changed_fields, (std::vector<std::string>{"args", "command"}));
  // The folder is made by apply, so a review that is dropped leaves no .codex behind.
  EXPECT_FALSE(fs::exists(f.home / ".codex"));
  ASSERT_TRUE(apply(f.project, f.home, change, prepared->review.token));
  // Configuration can hold secrets, so the new folder is open to its owner alone (0700), and the
  // file can be read and written by the owner alone (0600).
  EXPECT_EQ(corvandel::testing::mode_of(f.home / ".codex"), 0700u);
  EXPECT_EQ(corvandel::testing::mode_of(f.home / ".codex/config.toml"), 0600u);
  auto document = codec::parse(codec::ConfigFormat::Toml, read_file(f.home / ".codex/config.toml"));
  ASSERT_TRUE(document);
  // Compared as values after parsing, so the test does not fix the TOML layout of a new file.
  EXPECT_EQ(*document, json::parse(R"({"mcp_servers":{"fs":{"args":["-y","fs"],"command":"npx"}}})"));
}

// The review shows what the edit does with names only.
TEST(ConnectionEdits, TheReviewDescribesTheEntryBeforeAndAfter) {
  EditFolders f;
  write_file(f.home / ".claude.json",
             R"({"mcpServers":{"git":{"command":"uvx","env":{"TOKEN":"SECRET-1"},"description":"mine"}}})");
  // A null inside the patch deletes: TOKEN leaves env, KEY joins it, and description goes from the
  // entry.
  const Change change = f.change("claude", "user", ".claude.json", "git", "edit",
                                 json{{"env", {{"TOKEN", nullptr}, {"KEY", "SECRET-2"}}}, {"description", nullptr}});
  auto prepared = prepare(f.project, f.home, change);
  ASSERT_TRUE(prepared) << prepared.error().full_message();
  const Review& review = prepared->review;
  // The whole review is searched as JSON text, so a value leaking through a serialized member is
  // caught. SECRET is the shared start of the old and the new value.
  const std::string shown = util::to_compact(ordered_json(review));
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  // Changes are counted by top-level field: two keys change inside env, but env is named once, and
  // the untouched command is absent.
  EXPECT_EQ(review.changed_fields, (std::vector<std::string>{"description", "env"}));
  EXPECT_EQ(review.before->environment_keys, std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(review.after->environment_keys, std::vector<std::string>{"KEY"});
  EXPECT_EQ(review.after->fields, (std::vector<std::string>{"command", "env"}));
  EXPECT_EQ(review.path, (f.home / ".claude.json").string());
  EXPECT_EQ(review.token.size(), 16u);
  // Reading the printed review back must give an equal one, so no member may be lost or renamed on
  // the way.
  auto read_back = read_review(json::parse(shown));
  ASSERT_TRUE(read_back) << read_back.error().full_message();
  EXPECT_EQ(*read_back, review);

  const Change removal = f.change("claude", "user", ".claude.json", "git", "remove", nullptr);
  auto removed = prepare(f.project, f.home, removal);
  ASSERT_TRUE(removed);
  // A removal names no single fields; this fixed phrase stands for them.
  EXPECT_EQ(removed->review.changed_fields, std::vector<std::string>{"entire entry"});
  EXPECT_FALSE(removed->review.after);
  // The missing side is written as an explicit null instead of being left out, so a reader finds
  // the member in both cases.
  EXPECT_NE(util::to_compact(ordered_json(removed->review)).find("\"after\":null"), std::string::npos);
}

// Between the review and the apply, the file, the change or the program
// may have changed: each is refused and nothing is written.
TEST(ConnectionEdits, StaleReviewsAreRefused) {
  EditFolders f;
  const std::string original = R"({"mcpServers":{"a":{"command":"x"}}})";
  write_file(f.home / ".claude.json", original);
  const Change change = f.change("claude", "user", ".claude.json", "a", "edit", json{{"command", "y"}});
  auto prepared = prepare(f.project, f.home, change);
  ASSERT_TRUE(prepared);

  // The file and the revision are unchanged here; the patch differs from the reviewed one, so the
  // token no longer fits.
  Change other = change;
  other.patch = json{{"command", "z"}};
  auto differs = apply(f.project, f.home, other, prepared->review.token);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "Changes differ from the review; review again before saving");
  // The action is covered by the token too: a change reviewed as an edit cannot be applied as a
  // removal.
  Change renamed = change;
  renamed.action = "remove";
  EXPECT_EQ(apply(f.project, f.home, renamed, prepared->review.token).error().message(),
            "Changes differ from the review; review again before saving");
  EXPECT_EQ(read_file(f.home / ".claude.json"), original);

  // The entry a is the same as before and a member n is added beside its parent. The revision
  // covers the file, not just the entry, so even a change elsewhere makes the review stale.
  const std::string edited_elsewhere = R"({"mcpServers":{"a":{"command":"x"}},"n":1})";
  write_file(f.home / ".claude.json", edited_elsewhere);
  // Change and token agree this time, which leaves the changed file as the reason for the refusal.
  auto stale = apply(f.project, f.home, change, prepared->review.token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Configuration changed on disk. Refresh and review your edits again");
  EXPECT_EQ(read_file(f.home / ".claude.json"), edited_elsewhere);
}

// Two applies at once against one revision: the writer lock lets one
// finish, and the other then finds the file changed.
TEST(ConnectionEdits, WritesNeverInterleave) {
  EditFolders f;
  write_file(f.home / ".copilot/mcp-config.json", R"({"mcpServers":{}})");
  std::vector<Change> changes;
  std::vector<std::string> tokens;
  // Both changes are built and reviewed before either is applied. prepare writes nothing, so the
  // second one records the same revision as the first.
  for (const char* name : {"one", "two"}) {
    changes.push_back(f.change("copilot", "user", ".copilot/mcp-config.json", name, "add", json{{"command", name}}));
    tokens.push_back(prepare(f.project, f.home, changes.back())->review.token);
  }
  // Sized before the threads start: each thread writes its own element, so the vector needs no
  // lock.
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    // i is captured by value because the loop moves on while the thread runs; the rest outlives
    // the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto applied = apply(f.project, f.home, changes[i], tokens[i]);
      outcomes[i] = applied ? "ok" : applied.error().message();
    });
  }
  for (auto& thread : threads) thread.join();
  // Which thread wins is open. Sorted, the refusal comes first, as a capital C orders before a
  // small o.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"Configuration changed on disk. Refresh and review your edits again", "ok"}));
  auto document = codec::parse(codec::ConfigFormat::Json, read_file(f.home / ".copilot/mcp-config.json"));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["mcpServers"].size(), 1u);
}

TEST(ConnectionEdits, LinksOversizeFilesAndReadOnlySourcesAreRefused) {
  // In the first case the linked folder is empty, so the refusal comes from the folder on the way
  // to the file and not from the file. The oversize text is the 2 bytes of {} plus limit-1 line
  // breaks, which makes limit+1 bytes, the smallest size over the limit.
  struct Case {
    std::string name;
    std::function<void(const EditFolders&)> arrange;
    std::string provider, scope, relative, kind;
    std::string message;
  } cases[] = {
      {"project .codex is a link",
       [](const EditFolders& f) {
         fs::create_directories(f.home / "shared");
         fs::create_directory_symlink(f.home / "shared", f.project / ".codex");
       },
       "codex", "project", ".codex/config.toml", "mcp", "Linked configuration is read-only; edit it in its provider"},
      {"the file is a link",
       [](const EditFolders& f) {
         write_file(f.home / "real.json", "{}");
         fs::create_symlink(f.home / "real.json", f.home / ".claude.json");
       },
       "claude", "user", ".claude.json", "mcp", "Linked configuration is read-only; edit it in its provider"},
      {"over 1 MiB",
       [](const EditFolders& f) { write_file(f.home / ".claude.json", "{}" + std::string(kConfigurationLimit - 1, '\n')); },
       "claude", "user", ".claude.json", "mcp", "Configuration exceeds 1 MiB"},
      {"not writable on disk", [](const EditFolders& f) { write_file(f.home / ".claude.json", "{}", 0444); }, "claude",
       "user", ".claude.json", "mcp", "This configuration is read-only in Connections"},
      {"read-only by the table", [](const EditFolders&) {}, "opencode", "user", ".config/opencode/opencode.json", "plugin",
       "This configuration is read-only in Connections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditFolders f;
    c.arrange(f);
    // The id is looked up by hand because EditFolders::change also loads the source and fails the
    // test when loading does.
    std::string id;
    const auto list = sources(f.project, f.home);
    ASSERT_TRUE(list);
    for (const Source& s : *list) {
      if (s.provider == c.provider && s.scope == c.scope && s.relative == c.relative && s.kind == c.kind) id = s.id;
    }
    // An empty revision will do: the expected words refuse the source itself, not a stale copy of
    // it.
    const Change change{id, "", "srv", "add", json{{"command", "x"}}};
    EXPECT_EQ(message(prepare(f.project, f.home, change)), c.message);
  }
}

// The checks of prepare, each in its own words, in their order.
TEST(ConnectionEdits, PrepareRefusesInItsOwnWords) {
  EditFolders f;
  // projects is an array here, so the local project scope, whose servers lie below it, meets a
  // parent that is not an object.
  write_file(f.home / ".claude.json", R"({"mcpServers":{"a":{"command":"x"}},"projects":[]})");
  write_file(f.home / ".config/opencode/opencode.json", R"({"mcp":{"o":{"type":"local","command":["o"]}}})");
  write_file(f.home / ".copilot/mcp-config.json", R"({"mcpServers":{}})");
  write_file(f.home / ".claude/settings.json", R"({"enabledPlugins":{"p@m":false}})");
  write_file(f.home / ".codex/config.toml", "[plugins.lint]\nenabled = false\nsource = \"git\"\n");
  const std::string big_patch_value(kPatchLimit - 14, 'x');  // {"command":"…"} is 14 bytes around it
  struct Case {
    // The toggle cases turn on the key being present: copilot is refused for disabled even with
    // null, while opencode may set enabled in its file.
    std::string what;
    std::string provider, scope, relative, kind;
    std::string name, action;
    // Server rules are applied to the merged entry, not to the patch. Starting from
    // {"command":"x"}, the patch with a null command and url x leaves {"url":"x"}, which has no
    // type and so still needs a command. A patch that merges to the entry already on disk is
    // refused as no change.
    json patch;
    std::string message;
  } cases[] = {
      {"empty name", "claude", "user", ".claude.json", "mcp", "", "add", json{{"command", "x"}},
       "Use a server name of 1–256 characters without control characters"},
      {"257 bytes", "claude", "user", ".claude.json", "mcp", std::string(257, 'n'), "add", json{{"command", "x"}},
       "Use a server name of 1–256 characters without control characters"},
      {"300 bytes in 100 characters", "claude", "user", ".claude.json", "mcp",
       [] {
         std::string s;
         // The euro sign takes 3 bytes in UTF-8, so 100 of them make 300 bytes. The name is
         // refused with just 100 characters because the limit of 256 is counted in bytes.
         for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       "add", json{{"command", "x"}}, "Use a server name of 1–256 characters without control characters"},
      {"tab", "claude", "user", ".claude.json", "mcp", "a\tb", "add", json{{"command", "x"}},
       "Use a server name of 1–256 characters without control characters"},
      {"U+0085", "claude", "user", ".claude.json", "mcp", "a\xC2\x85", "add", json{{"command", "x"}},
       "Use a server name of 1–256 characters without control characters"},
      {"256 bytes pass", "claude", "user", ".claude.json", "mcp", std::string(256, 'n'), "add", json{{"command", "x"}},
       "ok"},
      {"patch of exactly 128 KiB", "claude", "user", ".claude.json", "mcp", "big", "add",
       json{{"command", big_patch_value}}, "ok"},
      {"patch one byte over", "claude", "user", ".claude.json", "mcp", "big", "add",
       json{{"command", big_patch_value + "x"}}, "Connection edits are limited to 128 KiB"},
      {"add of an existing server", "claude", "user", ".claude.json", "mcp", "a", "add", json{{"command", "y"}},
       "Server was added or removed; refresh before saving"},
      {"edit of a missing server", "claude", "user", ".claude.json", "mcp", "b", "edit", json{{"command", "y"}},
       "Server was added or removed; refresh before saving"},
      {"remove of a missing server", "claude", "user", ".claude.json", "mcp", "b", "remove", nullptr,
       "Server no longer exists"},
      {"patch not an object", "claude", "user", ".claude.json", "mcp", "a", "edit", json::array(),
       "Changes must be a JSON object"},
      {"unknown action", "claude", "user", ".claude.json", "mcp", "a", "rename", json::object(),
       "Unknown connection action"},
      {"claude toggle", "claude", "user", ".claude.json", "mcp", "a", "edit", json{{"enabled", false}},
       "Use /mcp in this provider to enable or disable servers"},
      {"copilot null toggle", "copilot", "user", ".copilot/mcp-config.json", "mcp", "a", "add",
       json{{"disabled", nullptr}}, "Use /mcp in this provider to enable or disable servers"},
      {"opencode toggle passes", "opencode", "user", ".config/opencode/opencode.json", "mcp", "o", "edit",
       json{{"enabled", false}}, "ok"},
      {"same values", "claude", "user", ".claude.json", "mcp", "a", "edit", json{{"command", "x"}},
       "No configuration changes to save"},
      {"merged entry breaks a rule", "claude", "user", ".claude.json", "mcp", "a", "edit",
       json{{"command", nullptr}, {"url", "x"}},
       "Provide the server command (remote servers also need their provider's transport type)"},
      {"parent not an object", "claude", "local project", ".claude.json", "mcp", "a", "add", json{{"command", "x"}},
       "Configuration parent must be an object"},
      {"plugin add", "claude", "user", ".claude/settings.json", "plugin", "q@m", "add", json{{"enabled", true}},
       "Manage plugin installation and removal in the provider"},
      {"plugin edit of a missing plugin", "claude", "user", ".claude/settings.json", "plugin", "q@m", "edit",
       json{{"enabled", true}}, "Manage plugin installation and removal in the provider"},
      {"plugin patch with more", "claude", "user", ".claude/settings.json", "plugin", "p@m", "edit",
       json{{"enabled", true}, {"x", 1}}, "Plugin edits accept only an enabled boolean"},
      {"plugin patch not boolean", "codex", "user", ".codex/config.toml", "plugin", "lint", "edit",
       json{{"enabled", "yes"}}, "Plugin edits accept only an enabled boolean"},
  };
  // One set of folders serves the whole table, since prepare does not write; a case that passes
  // leaves the files as they were for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Change change = f.change(c.provider, c.scope, c.relative, c.name, c.action, c.patch, c.kind);
    EXPECT_EQ(message(prepare(f.project, f.home, change)), c.message);
  }
  const Change unknown{"claude:/nowhere:[]", "", "a", "add", json{{"command", "x"}}};
  EXPECT_EQ(message(prepare(f.project, f.home, unknown)), "Configuration source is unavailable; refresh Connections");
}

TEST(ConnectionEdits, PluginEditsSetOnlyTheOnOffState) {
  EditFolders f;
  // Claude's file keeps a bare boolean under the plugin's name; the Codex file below keeps a table
  // with an enabled member. The same patch has to fit both, and the neighbours model and source
  // stay.
  write_file(f.home / ".claude/settings.json", "{\n  \"enabledPlugins\": {\"p@m\": false},\n  \"model\": \"x\"\n}\n");
  write_file(f.home / ".codex/config.toml", "[plugins.lint]\nenabled = false\nsource = \"git\"\n");
  EXPECT_EQ(f.run(f.change("claude", "user", ".claude/settings.json", "p@m", "edit", json{{"enabled", true}},
                           "plugin")),
            "ok");
  EXPECT_EQ(read_file(f.home / ".claude/settings.json"),
            "{\n  \"enabledPlugins\": {\"p@m\": true},\n  \"model\": \"x\"\n}\n");
  EXPECT_EQ(
      f.run(f.change("codex", "user", ".codex/config.toml", "lint", "edit", json{{"enabled", true}}, "plugin")), "ok");
  EXPECT_EQ(read_file(f.home / ".codex/config.toml"), "[plugins.lint]\nenabled = true\nsource = \"git\"\n");
}

TEST(ConnectionEdits, ServersMeetTheirProvidersRules) {
  struct Case {
    std::string provider;
    // Kept as JSON text, so an entry that is no object, such as "x", fits the same table.
    std::string entry;
    std::string message;
  } cases[] = {
      {"claude", R"("x")", "A server configuration must be a JSON object"},
      {"claude", R"({})", "Provide a command or HTTP endpoint"},
      {"codex", R"({"command":"x","enabled":"yes"})", "Enabled and disabled must be boolean values"},
      {"codex", R"({"command":"x","env":{"A":1}})", "Environment and header maps must contain strings"},
      {"codex", R"({"command":"x","env_http_headers":[]})", "Environment and header maps must contain strings"},
      {"codex", R"({"command":"x","args":["a",2]})", "Argument, tool and environment-key lists must contain strings"},
      {"goose", R"({"cmd":"x","env_keys":"A"})", "Argument, tool and environment-key lists must contain strings"},
      {"opencode", R"({"command":["x"]})", "OpenCode local servers need type local and a command array"},
      {"opencode", R"({"type":"local","command":["bun","x"]})", "ok"},
      {"opencode", R"({"type":"local","command":[" ","x"]})",
       "OpenCode local servers need type local and a command array"},
      {"opencode", R"({"type":"local","command":"bun"})", "OpenCode local servers need type local and a command array"},
      {"opencode", R"({"type":"remote","url":"{env:MCP_URL}"})", "ok"},
      {"goose", R"({"type":"builtin"})", "ok"},
      {"goose", R"({"type":"sse","url":"https://a.example"})", "Provide the server endpoint"},
      {"goose", R"({"type":"streamable_http","uri":"https://a.example"})", "ok"},
      {"goose", R"({"type":"stdio","cmd":"  "})",
       "Provide the server command (remote servers also need their provider's transport type)"},
      {"claude", R"({"type":"http","url":"${MCP_URL}"})", "ok"},
      {"claude", R"({"type":"http","url":"localhost:8080"})", "Use an HTTP endpoint or native environment reference"},
      {"copilot", R"({"type":"sse","url":"HTTPS://a.example"})",
       "Use an HTTP endpoint or native environment reference"},
      {"copilot", R"({"type":"streamable-http","url":""})", "Provide the server endpoint"},
      {"claude", R"({"type":"stdio","command":"npx"})", "ok"},
      {"agy", R"({"url":"https://a.example"})", "Provide the server endpoint"},
      {"agy", R"({"serverUrl":"https://a.example"})", "ok"},
      {"agy", R"({"serverUrl":7})", "Provide the server endpoint"},
      {"codex", R"({"serverUrl":"https://a.example"})", "Provide the server endpoint"},
      {"hermes", R"({"url":"http://127.0.0.1:9/mcp"})", "ok"},
      {"hermes", R"({"args":["x"]})",
       "Provide the server command (remote servers also need their provider's transport type)"},
  };
  for (const Case& c : cases) {
    auto result = validate_server(c.provider, json::parse(c.entry));
    EXPECT_EQ(result ? "ok" : result.error().message(), c.message) << c.provider << " " << c.entry;
  }
}

TEST(ConnectionEdits, MergeFollowsJsonMergePatch) {
  struct Case {
    // Objects merge key by key: {"b":1,"c":2} with {"b":null,"d":3} loses b, keeps c and gains d.
    // A patch value that is neither null nor an object replaces the old value whole, arrays
    // included, and an object patch on an array starts from an empty object. A null for an absent
    // key adds nothing, though the objects around it are created, hence {"bb":{}}. A null already
    // in the target stays.
    std::string target, patch, result;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b"})", R"({"x":null})", R"({"a":"b"})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":null,"d":3}})", R"({"a":{"c":2,"d":3}})"},
      {R"({"a":[1]})", R"({"a":[2]})", R"({"a":[2]})"},
      {R"(["a"])", R"({"a":"b"})", R"({"a":"b"})"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const Case& c : cases) {
    json target = json::parse(c.target);
    merge(target, json::parse(c.patch));
    EXPECT_EQ(util::to_compact(target), c.result) << c.target << " + " << c.patch;
  }
}

TEST(ConnectionEdits, ChangesAreReadStrictly) {
  // The id contains quotes and brackets, so the text also shows that it is escaped and read back
  // unharmed.
  const Change change{"claude:/h/.claude.json:[\"mcpServers\"]", "00000000000000ff", "a", "edit",
                      json{{"z", 1}, {"a", nullptr}}};
  // The outer members keep their written order in an ordered_json. The patch is a plain json
  // object, which sorts its keys, so z and a come out as a and z.
  const std::string text = util::to_compact(ordered_json(change));
  EXPECT_EQ(text,
            R"({"sourceId":"claude:/h/.claude.json:[\"mcpServers\"]","revision":"00000000000000ff","name":"a",)"
            R"("action":"edit","patch":{"a":null,"z":1}})");
  auto read = read_change(json::parse(text));
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, change);

  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"sourceId":"s","revision":"r","name":"a","action":"edit"})", "missing field `patch`"},
      {R"({"sourceId":"s","revision":"r","name":"a","action":"edit","patch":null,"x":1})",
       "unknown field `x`, expected one of `sourceId`, `revision`, `name`, `action`, `patch`"},
      {R"({"sourceId":"s","revision":1,"name":"a","action":"edit","patch":null})",
       "field `revision`: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto refused = read_change(json::parse(c.text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_message(), c.message);
  }
  // A patch that is present but null is accepted, as a removal sends it; a missing patch is
  // refused above. The two must stay distinct, or an incomplete request could pass for a removal.
  auto null_patch = read_change(json::parse(R"({"sourceId":"s","revision":"r","name":"a","action":"remove","patch":null})"));
  ASSERT_TRUE(null_patch);
  EXPECT_TRUE(null_patch->patch.is_null());
}

}  // namespace
}  // namespace corvandel::connections

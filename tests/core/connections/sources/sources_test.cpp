// The agents' configuration sources: the table per agent and scope, loading
// (links, size, parse failures listed read-only with their note), the
// inventory's entries, which name variables and headers but never carry
// their values, revisions, and raw entries.
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/process.h"
#include "core/connections/sources/sources.h"
#include "tests/core/connections/connection_folders.h"
#include "tests/support/test_support.h"

namespace corvandel::connections {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using corvandel::testing::write_file;

using connections::testing::Folders;

// Flattens a source into one line, so that the table test can compare a whole list of strings and
// a mismatch prints readably. A read-only source gains a trailing "|ro"; a writable one gains
// nothing, so a change of that flag shows up as a changed row.
std::string row(const Source& s) {
  // The key path is written as JSON so that its parts stay distinct even when one of them is a
  // file path; an empty path would appear as [].
  std::string keys = util::to_compact(json(s.key_path));
  return s.provider + "|" + s.scope + "|" + s.relative.string() + "|" + s.kind + "|" + keys +
         (s.read_only ? "|ro" : "");
}

// Returns the first match in inventory order, or nullptr. The pointer leads into inv.sources, so
// the inventory must outlive it. Some agents have two files for one scope and kind, such as
// opencode.json and opencode.jsonc; for those a caller must also look at the relative path or at
// exists.
const Source* find_source(const Inventory& inv, std::string_view provider, std::string_view scope,
                          std::string_view kind = "mcp") {
  for (const Source& s : inv.sources) {
    if (s.provider == provider && s.scope == scope && s.kind == kind) return &s;
  }
  return nullptr;
}

// Entries are tied to their source by id alone, since the inventory keeps one flat list for all
// sources. Names come back in inventory order with duplicates kept, which lets the tests check
// order and count as well as membership.
std::vector<std::string> names_of(const Inventory& inv, const Source& source) {
  std::vector<std::string> names;
  for (const Entry& e : inv.entries) {
    if (e.source_id == source.id) names.push_back(e.name);
  }
  return names;
}

TEST(ConnectionSources, TableListsEveryAgentAndScopeInOrder) {
  Folders f;
  // Only the profile's folder is made, without a config.yaml, and the "profile work" row is still
  // expected. The regular file beside it must not produce a row of its own.
  fs::create_directories(f.home / ".hermes/profiles/work");
  write_file(f.home / ".hermes/profiles/stray-file", "x");
  // Gives the "legacy user" row a real file. That row is expected last and marked read-only even
  // though the file is there and holds valid JSON.
  write_file(f.home / ".gemini/antigravity/mcp_config.json", "{}");
  auto list = sources(f.project, f.home);
  ASSERT_TRUE(list) << list.error().full_message();
  std::vector<std::string> rows;
  for (const Source& s : *list) rows.push_back(row(s));
  // The local project servers sit in the home folder's .claude.json under the project's absolute
  // path, so this key path has three parts. The path is pasted in without JSON escaping, which
  // matches row() only while it has no quotes, backslashes or control characters.
  const std::string project_key = "[\"projects\",\"" + f.project.string() + "\",\"mcpServers\"]";
  // Comparing the full vector pins the order and the number of rows. One file may fill several
  // rows that differ in provider, kind or key path: .mcp.json serves both claude and copilot, and
  // each codex config.toml holds both servers and plugins. The raw entry test below picks a row by
  // its index, so a row inserted early here also shifts that index.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "codex|project|.codex/config.toml|mcp|[\"mcp_servers\"]",
                      "codex|project|.codex/config.toml|plugin|[\"plugins\"]",
                      "claude|project|.mcp.json|mcp|[\"mcpServers\"]",
                      "claude|project|.claude/settings.json|plugin|[\"enabledPlugins\"]",
                      "opencode|project|opencode.json|mcp|[\"mcp\"]",
                      "opencode|project|opencode.json|plugin|[\"plugin\"]|ro",
                      "opencode|project|opencode.jsonc|mcp|[\"mcp\"]",
                      "opencode|project|opencode.jsonc|plugin|[\"plugin\"]|ro",
                      "agy|project|.agents/mcp_config.json|mcp|[\"mcpServers\"]",
                      "copilot|project|.mcp.json|mcp|[\"mcpServers\"]",
                      "copilot|project|.github/mcp.json|mcp|[\"mcpServers\"]",
                      "pi|project|.pi/settings.json|extension|[\"extensions\"]|ro",
                      "pi|project|.pi/settings.json|extension|[\"packages\"]|ro",
                      "codex|user|.codex/config.toml|mcp|[\"mcp_servers\"]",
                      "codex|user|.codex/config.toml|plugin|[\"plugins\"]",
                      "claude|user|.claude.json|mcp|[\"mcpServers\"]",
                      "claude|user|.claude/settings.json|plugin|[\"enabledPlugins\"]",
                      "opencode|user|.config/opencode/opencode.json|mcp|[\"mcp\"]",
                      "opencode|user|.config/opencode/opencode.json|plugin|[\"plugin\"]|ro",
                      "opencode|user|.config/opencode/opencode.jsonc|mcp|[\"mcp\"]",
                      "opencode|user|.config/opencode/opencode.jsonc|plugin|[\"plugin\"]|ro",
                      "agy|user|.gemini/config/mcp_config.json|mcp|[\"mcpServers\"]",
                      "copilot|user|.copilot/mcp-config.json|mcp|[\"mcpServers\"]",
                      "pi|user|.pi/agent/settings.json|extension|[\"extensions\"]|ro",
                      "pi|user|.pi/agent/settings.json|extension|[\"packages\"]|ro",
                      "claude|local project|.claude.json|mcp|" + project_key,
                      "goose|user|.config/goose/config.yaml|mcp|[\"extensions\"]",
                      "hermes|user|.hermes/config.yaml|mcp|[\"mcp_servers\"]",
                      "hermes|profile work|.hermes/profiles/work/config.yaml|mcp|[\"mcp_servers\"]",
                      "agy|legacy user|.gemini/antigravity/mcp_config.json|mcp|[\"mcpServers\"]|ro",
                  }));
  const Source& first = list->front();
  // An id is the provider, the full path and the key path as JSON, joined by colons. All three are
  // needed: the path alone would give claude and copilot the same id for .mcp.json, and without
  // the key path codex servers and plugins would collide.
  EXPECT_EQ(first.id, "codex:" + (f.project / ".codex/config.toml").string() + ":[\"mcp_servers\"]");
  EXPECT_EQ(first.path, (f.project / ".codex/config.toml").string());
  EXPECT_EQ(first.guidance,
            "Start a new Codex session to load changes. Use /mcp for tools and codex mcp login NAME for supported "
            "OAuth servers. Project trust and managed settings may override this file.");
  // No codex file was written, and listing the sources does not treat that as an error: the row is
  // there with an empty revision and exists unset.
  EXPECT_TRUE(first.revision.empty());
  EXPECT_FALSE(first.exists);
}

TEST(ConnectionSources, FoldersThatCannotServeAreRefused) {
  Folders f;
  // The root folder is refused with its own message, different from that of a missing folder, and
  // it is refused in either position. A missing project and a missing home are told apart.
  struct Case {
    fs::path project;
    fs::path home;
    std::string message;
  } cases[] = {
      {"/", f.home, "Choose a project first"},
      {f.project, "/", "Choose a project first"},
      {f.project / "missing", f.home, "Project is unavailable"},
      {f.project, f.home / "missing", "Home directory is unavailable"},
  };
  for (const Case& c : cases) {
    auto list = sources(c.project, c.home);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), c.message);
    // The inventory must report the same message as the plain listing, so that a caller sees one
    // reason whichever of the two it calls.
    auto inv = inventory(c.project, c.home);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().message(), c.message);
  }
}

// Real-shaped files of every agent and scope; the inventory names what the
// entries set but none of the values.
TEST(ConnectionInventory, ReadsEveryAgentsFilesWithoutTheirValues) {
  Folders f;
  write_file(f.project / ".mcp.json",
             R"({"mcpServers":{"docs":{"type":"http","url":"https://docs.example:8443/mcp?key=SECRET-Q",)"
             R"("headers":{"Authorization":"Bearer SECRET-H"}}}})");
  // Three args give an argumentCount of 3, and the env table contributes only the name TOKEN. The
  // fs server sets no enabled key but is expected as enabled, while lint is switched off
  // explicitly.
  write_file(f.project / ".codex/config.toml",
             "model = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"fs-server\", \"/srv\"]\n"
             "[mcp_servers.fs.env]\nTOKEN = \"SECRET-T\"\n\n[plugins.lint]\nenabled = false\nsource = \"x\"\n");
  // The git server spells its variables three ways: env has B, environment has A and envs has A
  // again. The expected environmentKeys are ["A","B"], so the three are merged, sorted and freed
  // of duplicates. The projects object in the same file feeds the separate "local project" source.
  write_file(f.home / ".claude.json",
             "{\n  \"numStartups\": 4,\n  \"mcpServers\": {\n    \"git\": {\"type\": \"stdio\", \"command\": "
             "\"uvx\", \"args\": [\"mcp-git\"], \"env\": {\"B\": \"SECRET-B\"}, \"environment\": {\"A\": \"1\"}, "
             "\"envs\": {\"A\": \"2\"}}\n  },\n  \"projects\": {\n    \"" +
                 f.project.string() + "\": {\"mcpServers\": {\"local\": {\"command\": \"./run\"}}}\n  }\n}\n");
  // A plugin here is a bare value rather than an object, which is why its toggleKey is "value".
  // The string "yes" is not a boolean, so that entry must be listed as not editable, with a
  // diagnostic and no enabled state.
  write_file(f.home / ".claude/settings.json", R"({"enabledPlugins":{"fmt@market":true,"odd@market":"yes"}})");
  // The comment and the trailing commas are legal only in the JSONC variant. The command is a
  // single list that includes the program, so three elements count as two arguments. The plugins
  // are plain list items and are named by position, the last one "plugin 3".
  write_file(f.home / ".config/opencode/opencode.jsonc",
             "{\n  // mine\n  \"mcp\": {\n    \"ctx\": {\"type\": \"local\", \"command\": [\"bun\", \"x\", \"ctx\"], "
             "\"enabled\": false,},\n    \"odd\": \"text\",\n  },\n  \"plugin\": [\"a\", \"b\", \"c\"],\n}\n");
  // An ftp address still counts as transport http but yields no origin. The switch is inverted for
  // this agent: "disabled": true must come out as enabled false with toggleKey "disabled".
  write_file(f.home / ".gemini/config/mcp_config.json",
             R"({"mcpServers":{"web":{"serverUrl":"ftp://files.example/x","disabled":true}}})");
  write_file(f.home / ".copilot/mcp-config.json", R"({"mcpServers":{"gh":{"command":"gh-mcp"}}})");
  write_file(f.home / ".config/goose/config.yaml",
             "extensions:\n  dev:\n    type: builtin\n    enabled: true\n  remote:\n    type: streamable_http\n"
             "    uri: http://localhost:80/mcp\n    headers:\n      X-Key: SECRET-G\n");
  write_file(f.home / ".hermes/config.yaml", "model: x\nmcp_servers:\n  notes:\n    command: notes-mcp\n");
  write_file(f.home / ".hermes/profiles/work/config.yaml", "mcp_servers:\n  w:\n    url: https://w.example/\n");
  write_file(f.home / ".pi/agent/settings.json", R"({"packages":["npm:one","npm:two"]})");
  // The header refers to a variable instead of holding a value. That reference is itself a header
  // value, so not even the variable's name may appear in the inventory.
  write_file(f.project / "opencode.json",
             R"({"$schema":"https://opencode.ai/config.json","mcp":{"team":{"type":"remote",)"
             R"("url":"https://mcp.team.example/v1","headers":{"Authorization":"Bearer {env:SECRET_NAME}"}}}})");
  // Without a disabled key the entry counts as enabled, and an empty args list gives an
  // argumentCount of 0.
  write_file(f.project / ".agents/mcp_config.json", R"({"mcpServers":{"kb":{"command":"kb","args":[]}}})");

  auto inv = inventory(f.project, f.home);
  ASSERT_TRUE(inv) << inv.error().full_message();
  // The planted secrets all contain the word SECRET, so one search over all serialized entries
  // covers every agent's format. A new fixture should keep to that word, or this check will miss
  // its values.
  const std::string shown = util::to_compact(ordered_json(inv->entries));
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  for (const Source& s : inv->sources) EXPECT_FALSE(s.note) << s.id << ": " << *s.note;

  // The json field is the exact serialized entry with "S" in place of the source id, which depends
  // on the test folders. A null toggleKey marks an entry without a switch, as for claude servers;
  // where an agent has a switch that is left out, as with codex fs, enabled is true rather than
  // null.
  struct Expect {
    std::string provider, scope, kind, name, json;
  } cases[] = {
      {"claude", "project", "mcp", "docs",
       R"({"sourceId":"S","name":"docs","transport":"http","enabled":null,"toggleKey":null,"environmentKeys":[],)"
       R"("headerKeys":["Authorization"],"fields":["headers","type","url"],"argumentCount":0,)"
       R"("endpointOrigin":"https://docs.example:8443","editable":true,"diagnostic":null})"},
      {"codex", "project", "mcp", "fs",
       R"({"sourceId":"S","name":"fs","transport":"stdio","enabled":true,"toggleKey":"enabled",)"
       R"("environmentKeys":["TOKEN"],"headerKeys":[],"fields":["args","command","env"],"argumentCount":3,)"
       R"("endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"codex", "project", "plugin", "lint",
       R"({"sourceId":"S","name":"lint","transport":"plugin","enabled":false,"toggleKey":"enabled",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":["enabled","source"],"argumentCount":0,)"
       R"("endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"claude", "user", "mcp", "git",
       R"({"sourceId":"S","name":"git","transport":"stdio","enabled":null,"toggleKey":null,)"
       R"("environmentKeys":["A","B"],"headerKeys":[],"fields":["args","command","env","environment","envs","type"],)"
       R"("argumentCount":1,"endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"claude", "local project", "mcp", "local",
       R"({"sourceId":"S","name":"local","transport":"stdio","enabled":null,"toggleKey":null,"environmentKeys":[],)"
       R"("headerKeys":[],"fields":["command"],"argumentCount":0,"endpointOrigin":null,"editable":true,)"
       R"("diagnostic":null})"},
      {"claude", "user", "plugin", "fmt@market",
       R"({"sourceId":"S","name":"fmt@market","transport":"plugin","enabled":true,"toggleKey":"value",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":[],"argumentCount":0,"endpointOrigin":null,)"
       R"("editable":true,"diagnostic":null})"},
      {"claude", "user", "plugin", "odd@market",
       R"({"sourceId":"S","name":"odd@market","transport":"plugin","enabled":null,"toggleKey":"value",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":[],"argumentCount":0,"endpointOrigin":null,)"
       R"("editable":false,"diagnostic":"Entry has an unsupported shape; use the provider's configuration editor"})"},
      {"opencode", "user", "mcp", "ctx",
       R"({"sourceId":"S","name":"ctx","transport":"stdio","enabled":false,"toggleKey":"enabled",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":["command","enabled","type"],"argumentCount":2,)"
       R"("endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"opencode", "user", "mcp", "odd",
       R"({"sourceId":"S","name":"odd","transport":"unknown","enabled":true,"toggleKey":"enabled",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":[],"argumentCount":0,"endpointOrigin":null,)"
       R"("editable":true,"diagnostic":null})"},
      {"opencode", "user", "plugin", "plugin 3",
       R"({"sourceId":"S","name":"plugin 3","transport":"plugin","enabled":null,"toggleKey":null,)"
       R"("environmentKeys":[],"headerKeys":[],"fields":[],"argumentCount":0,"endpointOrigin":null,)"
       R"("editable":false,"diagnostic":null})"},
      {"agy", "user", "mcp", "web",
       R"({"sourceId":"S","name":"web","transport":"http","enabled":false,"toggleKey":"disabled",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":["disabled","serverUrl"],"argumentCount":0,)"
       R"("endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"copilot", "user", "mcp", "gh",
       R"({"sourceId":"S","name":"gh","transport":"stdio","enabled":null,"toggleKey":null,"environmentKeys":[],)"
       R"("headerKeys":[],"fields":["command"],"argumentCount":0,"endpointOrigin":null,"editable":true,)"
       R"("diagnostic":null})"},
      {"goose", "user", "mcp", "dev",
       R"({"sourceId":"S","name":"dev","transport":"builtin","enabled":true,"toggleKey":"enabled",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":["enabled","type"],"argumentCount":0,)"
       R"("endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"goose", "user", "mcp", "remote",
       R"({"sourceId":"S","name":"remote","transport":"http","enabled":true,"toggleKey":"enabled",)"
       R"("environmentKeys":[],"headerKeys":["X-Key"],"fields":["headers","type","uri"],"argumentCount":0,)"
       R"("endpointOrigin":"http://localhost","editable":true,"diagnostic":null})"},
      {"hermes", "user", "mcp", "notes",
       R"({"sourceId":"S","name":"notes","transport":"stdio","enabled":null,"toggleKey":null,"environmentKeys":[],)"
       R"("headerKeys":[],"fields":["command"],"argumentCount":0,"endpointOrigin":null,"editable":true,)"
       R"("diagnostic":null})"},
      {"hermes", "profile work", "mcp", "w",
       R"({"sourceId":"S","name":"w","transport":"http","enabled":null,"toggleKey":null,"environmentKeys":[],)"
       R"("headerKeys":[],"fields":["url"],"argumentCount":0,"endpointOrigin":"https://w.example",)"
       R"("editable":true,"diagnostic":null})"},
      {"opencode", "project", "mcp", "team",
       R"({"sourceId":"S","name":"team","transport":"http","enabled":true,"toggleKey":"enabled",)"
       R"("environmentKeys":[],"headerKeys":["Authorization"],"fields":["headers","type","url"],"argumentCount":0,)"
       R"("endpointOrigin":"https://mcp.team.example","editable":true,"diagnostic":null})"},
      {"agy", "project", "mcp", "kb",
       R"({"sourceId":"S","name":"kb","transport":"stdio","enabled":true,"toggleKey":"disabled",)"
       R"("environmentKeys":[],"headerKeys":[],"fields":["args","command"],"argumentCount":0,)"
       R"("endpointOrigin":null,"editable":true,"diagnostic":null})"},
      {"pi", "user", "extension", "extension 2",
       R"({"sourceId":"S","name":"extension 2","transport":"extension","enabled":null,"toggleKey":null,)"
       R"("environmentKeys":[],"headerKeys":[],"fields":[],"argumentCount":0,"endpointOrigin":null,)"
       R"("editable":false,"diagnostic":null})"},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.scope + " " + c.name);
    const Source* source = nullptr;
    for (const Source& s : inv->sources) {
      // exists passes over the user's opencode.json, which this test does not write, so the
      // opencode cases land on opencode.jsonc. pi has two sources of the same kind in one
      // settings.json, extensions and packages, and only the key path tells them apart; the
      // fixture fills packages.
      if (s.exists && s.provider == c.provider && s.scope == c.scope && s.kind == c.kind &&
          (c.provider != "pi" || s.key_path == std::vector<std::string>{"packages"})) {
        source = &s;
        break;
      }
    }
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->exists);
    EXPECT_EQ(source->revision.size(), 16u);
    const Entry* found = nullptr;
    for (const Entry& e : inv->entries) {
      if (e.source_id == source->id && e.name == c.name) found = &e;
    }
    ASSERT_NE(found, nullptr);
    std::string expected = c.json;
    // sourceId is the first field, so the first "S" found is the placeholder; the 3 covers its two
    // quotes. The id goes through JSON because its key path contains quotes that must be escaped
    // inside a string.
    expected.replace(expected.find("\"S\""), 3, util::to_compact(json(source->id)));
    // Comparing text rather than parsed objects also fixes the order of the fields, which a json
    // comparison would ignore.
    EXPECT_EQ(util::to_compact(ordered_json(*found)), expected);
    // json::parse sorts the keys by name, so reading the entry back must not depend on the order
    // in which they were written. The result has to equal the inventory's entry, so serializing
    // loses nothing that equality compares.
    auto read_back = read_entry(json::parse(expected));
    ASSERT_TRUE(read_back) << read_back.error().full_message();
    EXPECT_EQ(*read_back, *found);
  }
}

// Files that cannot be read or understood are listed read-only with the
// reason, and every other source is still read.
TEST(ConnectionInventory, UnreadableSourcesAreListedReadOnlyWithANote) {
  // Each case breaks one file in its own way, and the note must match word for word. The cases
  // differ in how far the file gets: some fail on what lies at the path, some on size or encoding,
  // some on parsing, and the list case parses well but has an array where an object is needed.
  struct Case {
    std::string name;
    std::function<void(const Folders&)> arrange;
    std::string provider;
    std::string note;
  } cases[] = {
      {"linked file",
       [](const Folders& f) {
         // The target is valid configuration, so the link alone can be the reason for the note.
         write_file(f.home / "elsewhere.json", R"({"mcpServers":{}})");
         fs::create_directories(f.home / ".copilot");
         fs::create_symlink(f.home / "elsewhere.json", f.home / ".copilot/mcp-config.json");
       },
       "copilot", "Linked configuration is read-only; edit it in its provider"},
      {"linked folder",
       [](const Folders& f) {
         // Here the file itself is regular and only its parent folder is a link, so checking just
         // the last part of the path would miss it.
         write_file(f.home / "real/mcp-config.json", R"({"mcpServers":{}})");
         fs::create_directory_symlink(f.home / "real", f.home / ".copilot");
       },
       "copilot", "Linked configuration is read-only; edit it in its provider"},
      {"over 1 MiB",
       [](const Folders& f) {
         // Two bytes of "{}" plus limit - 1 spaces make limit + 1 bytes, one more than allowed.
         // The padding is whitespace, so the text remains valid JSON and only its size can be
         // refused.
         write_file(f.home / ".copilot/mcp-config.json", "{}" + std::string(kConfigurationLimit - 1, ' '));
       },
       "copilot", "Configuration exceeds 1 MiB"},
      {"not UTF-8",
       [](const Folders& f) { write_file(f.home / ".copilot/mcp-config.json", "{\"a\":\"\xff\"}"); }, "copilot",
       "Could not read configuration as UTF-8 text"},
      {"folder in place of the file",
       [](const Folders& f) { fs::create_directories(f.home / ".copilot/mcp-config.json"); }, "copilot",
       "Configuration location is not a regular file"},
      {"unparsable",
       [](const Folders& f) { write_file(f.home / ".copilot/mcp-config.json", "{\"mcpServers\": {,}"); }, "copilot",
       "Invalid JSON configuration; repair it in the provider"},
      {"list where servers belong",
       [](const Folders& f) { write_file(f.home / ".copilot/mcp-config.json", R"({"mcpServers":["a"]})"); },
       "copilot", "Configuration section has an unsupported shape"},
      {"bad YAML",
       [](const Folders& f) { write_file(f.home / ".hermes/config.yaml", "mcp_servers:\n  a: 1\n  a: 2\n"); },
       "hermes", "Invalid or duplicate YAML configuration; repair it in the provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    // A healthy file beside the broken one. Its entry is looked up at the end of each case to show
    // that one bad source does not stop the others from being read.
    write_file(f.home / ".claude.json", R"({"mcpServers":{"kept":{"command":"x"}}})");
    c.arrange(f);
    auto inv = inventory(f.project, f.home);
    ASSERT_TRUE(inv) << inv.error().full_message();
    const Source* broken = find_source(*inv, c.provider, "user");
    ASSERT_NE(broken, nullptr);
    // A failed source stays in the list, so it can be shown with its reason. It reports exists as
    // false and has no revision even where something does lie at the path, so exists must not be
    // taken to mean that the path is free.
    EXPECT_TRUE(broken->read_only);
    EXPECT_EQ(broken->note, c.note);
    EXPECT_TRUE(broken->revision.empty());
    EXPECT_FALSE(broken->exists);
    EXPECT_TRUE(names_of(*inv, *broken).empty());
    EXPECT_EQ(names_of(*inv, *find_source(*inv, "claude", "user")), std::vector<std::string>{"kept"});
  }
}

TEST(ConnectionInventory, ASectionListsAtMostAThousandEntries) {
  // Both sides of the limit: exactly 1,000 entries are complete and carry no note, while with
  // 1,001 the last is dropped and the note says so.
  for (const std::size_t count : {std::size_t{1000}, std::size_t{1001}}) {
    Folders f;
    json servers = json::object();
    // Starting at 10000 gives every name the same width, so the sorted order of the JSON object
    // equals the numeric order. The thousandth name is then s10999 in both runs, and s11000 is the
    // one cut off.
    for (std::size_t i = 0; i < count; ++i) servers["s" + std::to_string(10000 + i)] = {{"command", "x"}};
    write_file(f.home / ".copilot/mcp-config.json", json{{"mcpServers", servers}}.dump());
    auto inv = inventory(f.project, f.home);
    ASSERT_TRUE(inv) << inv.error().full_message();
    const Source* source = find_source(*inv, "copilot", "user");
    const auto names = names_of(*inv, *source);
    ASSERT_EQ(names.size(), 1000u);
    EXPECT_EQ(names.back(), "s10999");
    if (count == 1000) {
      EXPECT_FALSE(source->note);
    } else {
      EXPECT_EQ(source->note, "Inventory limited to the first 1,000 entries in this section");
    }
  }
}

// The table lists both files with the key path ["mcpServers"], so it is the loading that may
// change it. A file with servers directly at its root ends up with an empty key path, while an
// empty object gives no reason to change and keeps the usual one.
TEST(ConnectionInventory, CopilotProjectFilesMayHoldTheirServersAtTheRoot) {
  Folders f;
  write_file(f.project / ".github/mcp.json", R"({"a":{"command":"x"}})");
  write_file(f.project / ".mcp.json", "{}");
  auto inv = inventory(f.project, f.home);
  ASSERT_TRUE(inv) << inv.error().full_message();
  const Source* github = nullptr;
  const Source* dot_mcp = nullptr;
  // The conditional below chooses which of the two pointers is assigned. Any copilot project
  // source other than .github/mcp.json goes to dot_mcp, which works because the table has exactly
  // two such rows.
  for (const Source& s : inv->sources) {
    if (s.provider != "copilot" || s.scope != "project") continue;
    (s.relative == ".github/mcp.json" ? github : dot_mcp) = &s;
  }
  EXPECT_TRUE(github->key_path.empty());
  EXPECT_EQ(names_of(*inv, *github), std::vector<std::string>{"a"});
  EXPECT_EQ(dot_mcp->key_path, std::vector<std::string>{"mcpServers"});
  EXPECT_TRUE(names_of(*inv, *dot_mcp).empty());
}

TEST(ConnectionSources, RevisionsFollowTheTextAndDifferBetweenSourcesOfOneFile) {
  Folders f;
  // The list is taken once, before any file is written. The later loads reuse these same rows, so
  // each difference in the results comes from reading the file again.
  auto list = sources(f.project, f.home);
  ASSERT_TRUE(list);
  // The provider has to be given because claude and copilot both have a project row for .mcp.json.
  // The trailing failure makes a missing row show up as a failed assertion in the caller.
  auto loaded_of = [&](std::string_view provider) {
    for (const Source& s : *list) {
      if (s.provider == provider && s.scope == "project" && s.relative == ".mcp.json") return load(s);
    }
    return Result<Loaded>(fail("no source"));
  };
  auto absent = loaded_of("claude");
  ASSERT_TRUE(absent) << absent.error().full_message();
  // A missing file loads successfully. The text is unset rather than empty, which keeps it apart
  // from a file that exists with no content; the document is empty either way of asking for
  // entries.
  EXPECT_FALSE(absent->source.exists);
  EXPECT_FALSE(absent->text);
  EXPECT_TRUE(absent->document.empty());

  write_file(f.project / ".mcp.json", "");
  auto empty = loaded_of("claude");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->source.exists);
  // Creating an empty file must change the revision, otherwise a change based on "no file yet"
  // could not be told from one based on the empty file.
  EXPECT_NE(empty->source.revision, absent->source.revision);

  write_file(f.project / ".mcp.json", "{}");
  auto claude = loaded_of("claude");
  auto copilot = loaded_of("copilot");
  ASSERT_TRUE(claude && copilot);
  EXPECT_NE(claude->source.revision, empty->source.revision);
  // Both providers read the same "{}" from the same path, yet ids and revisions differ. A revision
  // therefore depends on more than the text and cannot be carried over from one source to another.
  EXPECT_NE(claude->source.id, copilot->source.id);
  EXPECT_NE(claude->source.revision, copilot->source.revision);
  // Loading the unchanged file again gives the same revision, so a difference means a real change
  // within this run.
  EXPECT_EQ(loaded_of("claude")->source.revision, claude->source.revision);
  // isxdigit also accepts A to F, so the second condition is what limits revisions to lowercase
  // hex.
  for (char c : claude->source.revision) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));
}

TEST(ConnectionSources, RawEntriesAreTheFilesOwnValues) {
  // The opposite of the inventory's rule: a raw entry carries the values themselves, including the
  // variable's content, so its result must not be passed on where only names may be shown.
  Folders f;
  write_file(f.home / ".claude.json", R"({"mcpServers":{"git":{"command":"uvx","env":{"TOKEN":"s3cret"}}}})");
  auto list = sources(f.project, f.home);
  ASSERT_TRUE(list);
  const std::string id = (*list)[15].id;
  // The index 15 comes from the order fixed in the table test. Checking the row first makes a
  // shifted table fail here, instead of in a confusing lookup further down.
  ASSERT_EQ(row((*list)[15]), "claude|user|.claude.json|mcp|[\"mcpServers\"]");
  auto raw = raw_entry(f.project, f.home, id, "git");
  ASSERT_TRUE(raw) << raw.error().full_message();
  EXPECT_EQ(*raw, json::parse(R"({"command":"uvx","env":{"TOKEN":"s3cret"}})"));

  auto missing = raw_entry(f.project, f.home, id, "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Server no longer exists");
  // An id that belongs to no listed source fails with a different message from a known source that
  // lacks the name, so a caller can tell a stale list from a removed server.
  auto unknown = raw_entry(f.project, f.home, "claude:/nowhere:[]", "git");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Configuration source is unavailable; refresh Connections");
}

TEST(ConnectionSources, SafePathCreatesOnlyPrivateFoldersAndNeverFollowsLinks) {
  Folders f;
  auto list = sources(f.project, f.home);
  ASSERT_TRUE(list);
  // A copy, because its relative path is altered at the end of the test.
  Source codex = list->front();
  // With false the call only checks: it succeeds although .codex is missing, and leaves it
  // missing. With true it creates the parent folder for the owner alone, but never the file
  // itself.
  ASSERT_TRUE(safe_path(codex, false));
  EXPECT_FALSE(fs::exists(f.project / ".codex"));
  ASSERT_TRUE(safe_path(codex, true));
  EXPECT_EQ(corvandel::testing::mode_of(f.project / ".codex"), 0700u);
  EXPECT_FALSE(fs::exists(f.project / ".codex/config.toml"));

  fs::remove(f.project / ".codex");
  // The link leads to an existing folder, so the refusal below is caused by the link and not by a
  // missing target.
  fs::create_directory(f.home / "elsewhere");
  fs::create_directory_symlink(f.home / "elsewhere", f.project / ".codex");
  auto linked = safe_path(codex, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Linked configuration is read-only; edit it in its provider");

  // Only the relative path changes while the stored full path keeps its old value, so the refusal
  // shows that the check looks at the relative path. A step up out of the project is an invalid
  // location, not a link.
  codex.relative = "../x.toml";
  auto outside = safe_path(codex, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "Invalid configuration location");
}

// Runs the helper program with the text as its one argument and returns its output, line break
// included. The exit code uses EXPECT because the ASSERT macros cannot be used in a function that
// returns a value.
std::string fingerprint_in_another_run(const std::string& text) {
  util::Command command(CORVANDEL_CONNECTIONS_FINGERPRINT);
  command.args({text}).stdout_mode(util::Stdio::Piped);
  util::Child child = util::spawn(command).value();
  // The pipe is read to its end before waiting. The other order could hang if a child filled the
  // pipe and blocked while the parent waited for it to exit.
  std::string output = util::read_all(child.stdout_pipe().get()).value();
  EXPECT_EQ(util::exit_code(child.wait().value()), 0);
  return output;
}

// Equal within one run, never across runs: no revision or review of an
// earlier run of the program can be applied.
TEST(ConnectionSources, FingerprintsAreKeyedOncePerProcess) {
  EXPECT_EQ(fingerprint("a"), fingerprint("a"));
  EXPECT_NE(fingerprint("a"), fingerprint("b"));
  EXPECT_EQ(fingerprint("").size(), 16u);
  const std::string first = fingerprint_in_another_run("a");
  const std::string second = fingerprint_in_another_run("a");
  // 16 digits plus the line break that puts adds.
  EXPECT_EQ(first.size(), 17u) << first;  // with its line break
  EXPECT_NE(first, second);
  // The line break is added so that both sides have the same form; without it they would differ in
  // length and the check would pass even with equal fingerprints.
  EXPECT_NE(first, fingerprint("a") + "\n");
}

}  // namespace
}  // namespace corvandel::connections

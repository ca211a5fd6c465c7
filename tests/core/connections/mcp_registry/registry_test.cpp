// mcp.json: the strict reader, the exact writer, validation, the list
// operations, the secret refusal, and load-change-save cycles that run at
// once in threads and processes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/connections/mcp_registry/mcp_registry.h"
#include "tests/support/endless_files.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_registry {
namespace {

using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Command and arguments are fixed and valid, so whether a server from here passes validation
// depends on the name and targets a test hands in.
Server stdio_server(std::string name, std::vector<std::string> targets = {"claude"}) {
  return {std::move(name), Stdio{"npx", {"-y", "pkg"}, {}}, std::move(targets)};
}

// The URL is taken as given, which lets tests pass broken ones. The target is "codex", so
// replacing a default stdio_server with one of these changes its targets too.
Server http_server(std::string name, std::string url) {
  return {std::move(name), Http{std::move(url), {}}, {"codex"}};
}

// Uses full_message(), which joins the causes behind the message: an empty host reads "Enter a
// valid URL: empty host", where message() alone would give just "Enter a valid URL".
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().full_message(); }

// A first start has no file yet, so this must count as success with version 1 and no servers, not
// as an error.
TEST(McpRegistryFile, MissingFileIsTheEmptyRegistryAndNothingIsCreated) {
  TempDir dir;
  const auto file = dir / "home" / "mcp.json";
  auto registry = load_at(file);
  ASSERT_TRUE(registry) << registry.error().full_message();
  EXPECT_EQ(registry->version, 1u);
  EXPECT_TRUE(registry->servers.empty());
  EXPECT_TRUE(registry->for_target("claude").empty());
  // Checks the parent folder and not just the file, so a load that prepared the folder or left a
  // lock file in it would fail here too.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

// Goes through a load and a save, so reader and writer are tested together: the input has its
// members in a different order, and the output has to follow the writer's fixed one.
TEST(McpRegistryFile, WritesTheExactLayoutWithoutAFinalNewline) {
  TempDir dir;
  const auto file = dir / "new-home" / "mcp.json";
  // Unknown members (also of the other transport kind) are dropped, env is
  // sorted, missing args and env are written empty, version 7 stays 7.
  write_file(file,
             R"({"servers":[{"name":"fire","targets":["claude","acp"],"env":{"Z":"2","A":"1"},"command":"npx",)"
             R"("transport":"stdio","url":"http://x","extra":true},{"name":"docs","transport":"http",)"
             R"("url":"https://mcp.example/mcp","targets":[]},{"name":"quote","transport":"stdio","command":"c",)"
             R"("args":["\u00e9","\\","\t"],"targets":["codex"]}],"version":7,"note":"dropped"})");
  auto registry = load_at(file);
  ASSERT_TRUE(registry) << registry.error().full_message();
  // Removes the folder along with the input file. The save then has to create both, and the modes
  // checked below are those save_at gives them, not leftovers of the test's own write_file.
  std::filesystem::remove_all(dir / "new-home");

  ASSERT_TRUE(save_at(file, *registry));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"version\": 7,\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"fire\",\n"
            "      \"transport\": \"stdio\",\n"
            "      \"command\": \"npx\",\n"
            "      \"args\": [],\n"
            "      \"env\": {\n"
            "        \"A\": \"1\",\n"
            "        \"Z\": \"2\"\n"
            "      },\n"
            "      \"targets\": [\n"
            "        \"claude\",\n"
            "        \"acp\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"docs\",\n"
            "      \"transport\": \"http\",\n"
            "      \"url\": \"https://mcp.example/mcp\",\n"
            "      \"headers\": {},\n"
            "      \"targets\": []\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"quote\",\n"
            "      \"transport\": \"stdio\",\n"
            "      \"command\": \"c\",\n"
            "      \"args\": [\n"
            "        \"\xC3\xA9\",\n"
            "        \"\\\\\",\n"
            "        \"\\t\"\n"
            "      ],\n"
            "      \"env\": {},\n"
            "      \"targets\": [\n"
            "        \"codex\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  // The file is readable and writable by its owner alone, and the folder can be entered by its
  // owner alone. The process umask must not widen either of them.
  EXPECT_EQ(corvandel::testing::mode_of(file), 0600u);
  EXPECT_EQ(corvandel::testing::mode_of(dir / "new-home"), 0700u);
  EXPECT_EQ(load_at(file)->servers, registry->servers) << "the written form reads back the same";
}

// The version must be a whole number that fits 32 bits: 4294967295 loads, 4294967296 does not, and
// 1.0 and 1e0 are refused although they equal 1. A repeated member is refused instead of letting
// one of the two win. "args" may be missing, but an explicit null is not the same as missing.
// Whitespace after the document is accepted; a byte order mark before it is not.
TEST(McpRegistryFile, RefusesDocumentsThatAreNotExactlyARegistry) {
  TempDir dir;
  const auto file = dir / "mcp.json";
  // The smallest stdio server that loads. Most refused server rows further down differ from it in
  // one detail, so a refusal there can be put down to that detail.
  const std::string stdio = R"({"name":"a","transport":"stdio","command":"c","targets":[]})";
  const std::string corrupt = "corrupt MCP registry at " + util::path_text(file);
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {R"({"version":1,"servers":[]})", true},
      {R"({"version":4294967295,"servers":[]} )" "\n\t\r", true},
      {R"({"servers":[],"version":1})", true},
      {"", false},
      {"{}", false},
      {R"({"version":1})", false},
      {R"({"servers":[]})", false},
      {"\xEF\xBB\xBF" R"({"version":1,"servers":[]})", false},
      {R"({"version":1,"servers":[]} x)", false},
      {R"({"version":1,"servers":[]}{})", false},
      {R"({"version":-1,"servers":[]})", false},
      {R"({"version":4294967296,"servers":[]})", false},
      {R"({"version":1.0,"servers":[]})", false},
      {R"({"version":1e0,"servers":[]})", false},
      {R"({"version":"1","servers":[]})", false},
      {R"({"version":1,"version":1,"servers":[]})", false},
      {R"({"version":1,"servers":{}})", false},
      {R"({"version":1,"servers":[)" + stdio + "]}", true},
      {R"({"version":1,"servers":[{"name":"a","transport":"stdio","command":"c"}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"stdio","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"http","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"http","command":"c","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"STDIO","command":"c","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","command":"c","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"stdio","command":"c","targets":[],"args":null}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"stdio","command":"c","targets":[],"args":[1]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"stdio","command":"c","targets":[],"env":{"A":1}}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"http","url":"u","targets":[],"headers":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","name":"b","transport":"stdio","command":"c","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":1,"transport":"stdio","command":"c","targets":[]}]})", false},
      {R"({"version":1,"servers":[{"name":"a","transport":"stdio","command":"c","targets":"claude"}]})", false},
  };
  // The rows reuse one path, so each write replaces the text of the row before it, and the
  // "corrupt" message can be built once up front.
  for (const Case& c : cases) {
    write_file(file, c.text);
    auto registry = load_at(file);
    if (c.loads) {
      EXPECT_TRUE(registry) << c.text << ": " << registry.error().full_message();
      continue;
    }
    // This must be an ASSERT: the lines after it call error(), which has a meaning just for a
    // failed result.
    ASSERT_FALSE(registry) << c.text;
    EXPECT_EQ(registry.error().message(), corrupt) << c.text;
    // The chain holds the outer message and its causes. More than one link means the parser's or
    // reader's own reason was wrapped and not thrown away.
    EXPECT_GT(registry.error().chain().size(), 1u) << "the reader's reason stays below: " << c.text;
    EXPECT_EQ(read_file(file), c.text) << "a corrupt file is left alone";
  }
  write_file(file, "{\n  \"version\": 1,\n  \"servers\": [,]\n}");
  const std::string cause = load_at(file).error().full_message();
  EXPECT_NE(cause.find("line 3"), std::string::npos) << cause;
}

// Bytes that are not UTF-8 count as a failure to read, not as a corrupt registry, and so does a
// directory in the file's place. Callers can tell the two apart by the message.
TEST(McpRegistryFile, UnreadableFilesAreNotCorrupt) {
  TempDir dir;
  write_file(dir / "mcp.json", "{\"version\":1,\"servers\":[{\"name\":\"\xff\"}]}");
  EXPECT_EQ(load_at(dir / "mcp.json").error().message(), "could not read " + util::path_text(dir / "mcp.json"));
  std::filesystem::create_directories(dir / "folder" / "mcp.json");
  EXPECT_EQ(load_at(dir / "folder" / "mcp.json").error().message(),
            "could not read " + util::path_text(dir / "folder" / "mcp.json"));
}

// A FIFO or a link to /dev/zero in the registry's place is refused at once,
// naming the file: never waited on, never read without end.
TEST(McpRegistryFile, WhatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  corvandel::testing::WaitingFifo fifo(dir / "fifo" / "mcp.json", R"({"version":1,"servers":[]})");
  corvandel::testing::link_to_zero(dir / "zero" / "mcp.json");
  for (const char* folder : {"fifo", "zero"}) {
    const auto file = dir / folder / "mcp.json";
    auto registry = load_at(file);
    ASSERT_FALSE(registry) << folder;
    // Comparing the full message shows that both kinds are turned down by the same check on the
    // file type, before any attempt to parse content.
    EXPECT_EQ(registry.error().full_message(), "could not read " + util::path_text(file) + ": is not a regular file");
  }
}

// The invalid server stands last, behind two valid ones. Validation has to cover the whole list
// before anything is written; checking while writing could leave part of a registry on disk.
TEST(McpRegistryFile, AnInvalidServerRefusesTheWholeSave) {
  TempDir dir;
  const auto file = dir / "mcp.json";
  Registry registry;
  registry.servers = {stdio_server("one"), stdio_server("two"), stdio_server("bad name")};
  EXPECT_EQ(outcome(save_at(file, registry)), "Use a server name of 1-64 letters, digits, '_' or '-'");
  EXPECT_FALSE(std::filesystem::exists(file));

  registry.servers.pop_back();
  ASSERT_TRUE(save_at(file, registry));
  const std::string saved = read_file(file);
  // The second round runs against an existing file: a refused save has to leave the earlier
  // content byte for byte, not empty or shortened.
  registry.servers.push_back(http_server("web", "ftp://example.com"));
  EXPECT_EQ(outcome(save_at(file, registry)), "Use an http or https URL");
  EXPECT_EQ(read_file(file), saved);
}

// An empty registry has no server that validation could refuse, so the failure here comes from the
// link itself. The link's target must keep its content.
TEST(McpRegistryFile, SaveRefusesToWriteThroughALink) {
  TempDir dir;
  write_file(dir / "elsewhere.json", "keep");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "mcp.json");
  EXPECT_FALSE(save_at(dir / "mcp.json", Registry{}));
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "keep");
}

// Just the path is computed: the folder "h" is not created by the test, so path() must not depend
// on its existence.
TEST(McpRegistryFile, PathIsInTheCorvandelHome) {
  TempDir dir;
  corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (dir / "h").string());
  EXPECT_EQ(path(), dir / "h" / "mcp.json");
}

// The first broken rule decides the message: "bad name" with the target "nobody" reports the name.
// Lengths are tested on both sides of the limit, 64 and 65. Letters are ASCII, so é is refused.
// Targets may be empty or repeat, and "pi" is unknown here although native() writes an entry for
// it. A command of whitespace alone counts as missing, including the Unicode em space, but spaces
// around a real command are accepted.
TEST(McpRegistryServer, ValidationChecksNameTargetsThenTransport) {
  const std::string name_message = "Use a server name of 1-64 letters, digits, '_' or '-'";
  struct Case {
    Server server;
    // An unknown agent's name is quoted with escapes, so quotes, backslashes and line breaks in it
    // cannot break up the message. For URLs, a text that does not parse gives "Enter a valid URL"
    // with the parser's reason, such as port 99999 exceeding 65535, while one that parses under
    // another scheme, like mailto, gives the http or https message.
    std::string outcome;
  } cases[] = {
      {stdio_server(std::string(64, 'a')), "ok"},
      {stdio_server("A-z_09"), "ok"},
      {stdio_server(std::string(65, 'a')), name_message},
      {stdio_server(""), name_message},
      {stdio_server("has space"), name_message},
      {stdio_server(" lead"), name_message},
      {stdio_server("caf\xC3\xA9"), name_message},
      {stdio_server("bad name", {"nobody"}), name_message},
      {stdio_server("a", {}), "ok"},
      {stdio_server("a", {"claude", "codex", "opencode", "agy", "copilot", "goose", "hermes", "acp", "acp"}), "ok"},
      {stdio_server("a", {"claude", "Claude"}), "Unknown agent \"Claude\""},
      {stdio_server("a", {"pi"}), "Unknown agent \"pi\""},
      {stdio_server("a", {"x\"y\\z\n"}), "Unknown agent \"x\\\"y\\\\z\\n\""},
      {stdio_server("a", {"nobody"}), "Unknown agent \"nobody\""},
      {{"a", Stdio{"   ", {}, {}}, {}}, "Provide the server command"},
      {{"a", Stdio{"\xE2\x80\x83\t", {}, {}}, {}}, "Provide the server command"},
      {{"a", Stdio{" npx ", {}, {}}, {}}, "ok"},
      {http_server("a", "https://mcp.example/mcp"), "ok"},
      {http_server("a", "HTTPS://MCP.example/mcp"), "ok"},
      {http_server("a", "  http://127.0.0.1:8765/mcp\n"), "ok"},
      {http_server("a", "http://b\xC3\xBC" "cher.de/mcp"), "ok"},
      {http_server("a", ""), "Enter a valid URL: relative URL without a base"},
      {http_server("a", "http://"), "Enter a valid URL: empty host"},
      {http_server("a", "mcp.example/mcp"), "Enter a valid URL: relative URL without a base"},
      {http_server("a", "http://mcp.example:99999/"), "Enter a valid URL: invalid port number"},
      {http_server("a", "ftp://mcp.example/"), "Use an http or https URL"},
      {http_server("a", "ws://mcp.example/"), "Use an http or https URL"},
      {http_server("a", "mailto:someone@example.com"), "Use an http or https URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.server.validate()), c.outcome) << c.server.name;
  }
  // message() gives the outer sentence without the cause, so code that shows just this part gets a
  // complete sentence.
  EXPECT_EQ(http_server("a", "").validate().error().message(), "Enter a valid URL");
}

// A hand-edited file may hold two servers of one name, and the operations treat that differently:
// upsert replaces the first match, remove takes out every match.
TEST(McpRegistryServer, UpsertRemoveAndForTargetWithRepeatedNames) {
  Registry registry;
  registry.servers = {stdio_server("twin", {"claude"}), stdio_server("other", {"codex"}),
                      stdio_server("twin", {"claude", "claude"})};
  // Writes a server as its name and its number of targets, because the twins share a name and
  // could not be told apart otherwise. "twin:2" also shows that a server listing "claude" twice is
  // returned once.
  auto names = [&](const std::vector<const Server*>& servers) {
    std::vector<std::string> out;
    for (const Server* server : servers) out.push_back(server->name + ":" + std::to_string(server->targets.size()));
    return out;
  };
  EXPECT_EQ(names(registry.for_target("claude")), (std::vector<std::string>{"twin:1", "twin:2"}));
  EXPECT_TRUE(registry.for_target("Claude").empty());

  // The replacement differs in transport and targets as well as URL, so a merge of old and new
  // fields would be noticed. The size stays 3 because an existing name is replaced, not appended.
  registry.upsert(http_server("twin", "https://a.example/"));
  ASSERT_EQ(registry.servers.size(), 3u);
  EXPECT_EQ(registry.servers[0], http_server("twin", "https://a.example/")) << "replaced whole, in place";
  EXPECT_EQ(registry.servers[2], stdio_server("twin", {"claude", "claude"})) << "the second twin stays";
  registry.upsert(stdio_server("Twin"));
  EXPECT_EQ(registry.servers.back().name, "Twin") << "names compare with case";

  // Both remaining "twin" entries go, at index 0 and index 2, which leaves 2 of the 4 servers.
  // "Twin" stays since its first letter differs in case.
  registry.remove("twin");
  ASSERT_EQ(registry.servers.size(), 2u);
  EXPECT_EQ(registry.servers[0].name, "other");
  EXPECT_EQ(registry.servers[1].name, "Twin");
  // Removing a name that is not there is no error and changes nothing.
  registry.remove("missing");
  EXPECT_EQ(registry.servers.size(), 2u);
}

// The text is given in the order server_json writes. json::parse sorts members by key, so getting
// the same text back shows that the order comes from the writer and not from the input.
TEST(McpRegistryServer, TheWindowExchangesTheCompactRecord) {
  const std::string text =
      R"({"name":"gh","transport":"http","url":"https://api.example/mcp/","headers":)"
      R"({"Authorization":"Bearer ${GH_MCP_TOKEN}"},"targets":["claude"]})";
  auto server = read_server(nlohmann::json::parse(text));
  ASSERT_TRUE(server) << server.error().full_message();
  EXPECT_EQ(util::to_compact(server_json(*server)), text);
  EXPECT_EQ(util::to_compact(transport_json(Stdio{"corvandel", {"mcp"}, {}})),
            R"({"transport":"stdio","command":"corvandel","args":["mcp"],"env":{}})");
  EXPECT_FALSE(read_server(nlohmann::json::parse(R"({"name":"a","transport":"sse","url":"u","targets":[]})")));
}

// A value is refused because of the name it stands under, whatever it contains: even an empty
// DB_PASSWORD is turned down. Names match without regard to case. A reference passes in either
// form, ${NAME} or {env:NAME}, also after a scheme word such as Bearer.
TEST(McpRegistrySecrets, ValuesThatBelongInTheSecretStoreAreRefused) {
  auto with_env = [](StringMap env) { return Server{"s", Stdio{"npx", {}, std::move(env)}, {}}; };
  auto with_headers = [](StringMap headers) { return Server{"s", Http{"https://x.example/", std::move(headers)}, {}}; };
  // The escaped bytes are the UTF-8 form of the ellipsis character, so the message shows a dollar
  // sign with an ellipsis in braces.
  auto refused = [](const std::string& name) {
    return name + " holds a secret; keep it in the secret store and write a ${\xE2\x80\xA6} reference instead";
  };
  struct Case {
    // With several variables, the message names the one at fault: A_SECRET holds a reference and
    // passes, so B_TOKEN is reported.
    Server server;
    std::string outcome;
  } cases[] = {
      {with_env({{"FIRECRAWL_API_KEY", "fc-123"}}), refused("FIRECRAWL_API_KEY")},
      {with_env({{"github_token", "ghp_x"}}), refused("github_token")},
      {with_env({{"DB_PASSWORD", ""}}), refused("DB_PASSWORD")},
      {with_env({{"FIRECRAWL_API_KEY", "${FIRECRAWL_API_KEY}"}}), "ok"},
      {with_env({{"FIRECRAWL_API_KEY", "{env:FIRECRAWL_API_KEY}"}}), "ok"},
      {with_env({{"LOG_LEVEL", "debug"}, {"REGION", "eu"}}), "ok"},
      {with_env({{"A_SECRET", "${A}"}, {"B_TOKEN", "plain"}}), refused("B_TOKEN")},
      {with_headers({{"Authorization", "Bearer abc"}}), refused("Authorization")},
      {with_headers({{"authorization", "Bearer abc"}}), refused("authorization")},
      {with_headers({{"Proxy-Authorization", "Basic abc"}}), refused("Proxy-Authorization")},
      {with_headers({{"Cookie", "session=abc"}}), refused("Cookie")},
      {with_headers({{"Authorization", "Bearer ${GITHUB_MCP_TOKEN}"}}), "ok"},
      {with_headers({{"Authorization", "Bearer {env:GITHUB_MCP_TOKEN}"}}), "ok"},
      {with_headers({{"Accept", "text/event-stream"}}), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(refuse_secrets_in_clear(c.server)), c.outcome) << c.outcome;
}

// Masking has to follow the same rule as the refusal above, so that the window hides exactly the
// values a save would refuse and shows references and ordinary settings unchanged.
TEST(McpRegistrySecrets, TheWindowGetsWhatWouldBeRefusedMaskedAndTheRestAsItIs) {
  const Server stdio{"s",
                     Stdio{"npx",
                           {"--key", "arg-stays"},
                           {{"FIRECRAWL_API_KEY", "fc-123"},
                            {"github_token", "ghp_x"},
                            {"DB_PASSWORD", ""},
                            {"A_SECRET", "${A}"},
                            {"LOG_LEVEL", "debug"}}},
                     {"claude"}};
  // "Authorization" and "authorization" are two separate keys of the map, which compares with
  // case. One holds a plain value and is masked, the other holds a reference and stays.
  const Server http{"h",
                    Http{"https://x.example/",
                         {{"Authorization", "Bearer abc"},
                          {"Proxy-Authorization", "Basic dXNlcjpwdw=="},
                          {"Cookie", "session=abc; theme=dark"},
                          {"authorization", "Bearer ${GITHUB_MCP_TOKEN}"},
                          {"X-Authorization", "token"},
                          {"Accept", "text/event-stream"}}},
                    {}};
  const Server masked_stdio{"s",
                            Stdio{"npx",
                                  {"--key", "arg-stays"},
                                  {{"FIRECRAWL_API_KEY", "[REDACTED]"},
                                   {"github_token", "[REDACTED]"},
                                   {"DB_PASSWORD", "[REDACTED]"},
                                   {"A_SECRET", "${A}"},
                                   {"LOG_LEVEL", "debug"}}},
                            {"claude"}};
  // Authorization values keep their scheme word, so "Basic dXNlcjpwdw==" becomes "Basic
  // [REDACTED]" and the kind of login remains visible. A cookie has no such word and is masked
  // whole.
  const Server masked_http{"h",
                           Http{"https://x.example/",
                                {{"Authorization", "Bearer [REDACTED]"},
                                 {"Proxy-Authorization", "Basic [REDACTED]"},
                                 {"Cookie", "[REDACTED]"},
                                 {"authorization", "Bearer ${GITHUB_MCP_TOKEN}"},
                                 {"X-Authorization", "token"},
                                 {"Accept", "text/event-stream"}}},
                           {}};
  EXPECT_EQ(masked_for_window(stdio), masked_stdio);
  EXPECT_EQ(masked_for_window(http), masked_http);
  // The scheme word survives if the value starts with letters, then a space, then something to
  // hide. "Bearer " has nothing after the space, "B3arer x" has a digit in the word and " Bearer
  // x" starts with a space, so these are masked whole. In "Bearer two words" all that follows the
  // first space is hidden.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Bearer ", "[REDACTED]"}, {"Bearer", "[REDACTED]"}, {"Bearer two words", "Bearer [REDACTED]"},
      {"B3arer x", "[REDACTED]"}, {" Bearer x", "[REDACTED]"}};
  for (const auto& [value, masked] : headers) {
    const Server one{"h", Http{"https://x.example/", {{"Authorization", value}}}, {}};
    EXPECT_EQ(std::get<Http>(masked_for_window(one).transport).headers.at("Authorization"), masked) << value;
  }
  // The overload for a whole registry has to give the same result as masking its servers one at a
  // time, in the same order.
  Registry registry;
  registry.servers = {stdio, http};
  EXPECT_EQ(masked_for_window(registry).servers, (std::vector<Server>{masked_stdio, masked_http}));
}

// Each writer adds its own servers, one cycle at a time.
void add_servers(const std::filesystem::path& file, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    // change_at hands the callback the registry as just loaded, so the upsert adds to what other
    // writers have saved in the meantime. Loading, changing and saving with separate calls would
    // leave gaps in which another writer's servers could be overwritten.
    auto changed = change_at(file, [&](Registry& registry) -> Result<void> {
      registry.upsert(stdio_server(prefix + std::to_string(i)));
      return {};
    });
    // ASSERT leaves this helper, not the test that called it. A writer that stops early is still
    // noticed there, by the final count of servers.
    ASSERT_TRUE(changed) << changed.error().full_message();
  }
}

// Threads of one process and a second process are mixed because a lock can work between processes
// and still fail between threads, or the other way round. The folder does not exist at first, so
// the writers also compete to create it.
TEST(McpRegistryChange, CyclesOfThreadsAndProcessesLoseNothing) {
  TempDir dir;
  const auto file = dir / "home" / "mcp.json";
  constexpr int kEach = 40;
  // The fork comes before the threads start. A child of a process with several threads gets just
  // the calling thread, and a lock held by another one at that moment would stay locked in the
  // child for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status, since a failed gtest check in it would not reach
    // the parent. It leaves by _exit, which runs no destructors, so its copy of TempDir cannot
    // remove the folder the parent still uses.
    bool ok = true;
    for (int i = 0; i < kEach && ok; ++i) {
      ok = static_cast<bool>(change_at(file, [&](Registry& registry) -> Result<void> {
        registry.upsert(stdio_server("process" + std::to_string(i)));
        return {};
      }));
    }
    ::_exit(ok ? 0 : 1);
  }
  std::thread first([&] { add_servers(file, "first", kEach); });
  std::thread second([&] { add_servers(file, "second", kEach); });
  first.join();
  second.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning just after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto registry = load_at(file);
  ASSERT_TRUE(registry) << registry.error().full_message();
  // The three writers use different prefixes, so no upsert replaces another's server and the count
  // must be 3 times 40, or 120. A single lost cycle would make it smaller.
  EXPECT_EQ(registry->servers.size(), 3u * kEach);
  EXPECT_EQ(corvandel::testing::mode_of(dir / "home"), 0700u);
  // The lock is a separate file beside mcp.json, and it is still there after the last cycle.
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / "mcp.json.lock"));
}

// The first change puts a known file in place, so that "nothing saved" below can be checked
// against real content and not against a missing file.
TEST(McpRegistryChange, AFailedChangeOrLoadSavesNothing) {
  TempDir dir;
  const auto file = dir / "mcp.json";
  ASSERT_TRUE(change_at(file, [](Registry& registry) -> Result<void> {
    registry.upsert(stdio_server("kept"));
    return {};
  }));
  const std::string saved = read_file(file);
  // The callback alters the registry in memory before it fails. That change has to be dropped with
  // the error, and the error reaches the caller as it was, without words added in front.
  auto refused = change_at(file, [](Registry& registry) -> Result<void> {
    registry.upsert(stdio_server("dropped"));
    return fail("refused");
  });
  EXPECT_EQ(outcome(refused), "refused");
  EXPECT_EQ(read_file(file), saved);

  write_file(file, "{not json");
  bool ran = false;
  auto corrupt = change_at(file, [&](Registry&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "corrupt MCP registry at " + util::path_text(file));
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(file), "{not json");
}

}  // namespace
}  // namespace corvandel::mcp_registry

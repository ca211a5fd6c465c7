// A registry server as each agent's entry and back, as the Hermes snippet
// and as the ACP session entry.
#include "core/connections/mcp_registry/native.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::mcp_registry::native {
namespace {

using nlohmann::json;

// The expected strings below show what these empty lists turn into. For "claude" this fixture
// gives {"command":"srv","type":"stdio"}, with no "args" or "env" member at all, while the ACP
// form further down writes both as empty arrays.
const Stdio kBareStdio{"srv", {}, {}};
// B is listed before A on purpose. The expected entries have A first, because object members come
// out in key order, so the order in this initializer must not show up in the output.
const Stdio kFullStdio{"npx", {"-y", "pkg"}, {{"B", "2"}, {"A", "1"}}};
const Http kBareHttp{"https://h.example/mcp", {}};
const Http kFullHttp{"https://h.example/mcp", {{"X-Team", "t"}}};

// Folds "nothing was read" and "this transport was read" into one string, so a table can hold
// either result as plain text. transport_json writes empty args, env and headers too, which is why
// expected transports below spell out "args":[] and "env":{} even when the entry had neither.
std::string described(const std::optional<Transport>& transport) {
  return transport ? util::to_compact(transport_json(*transport)) : "none";
}

// The agents differ in member names and in shape. Claude and Copilot entries carry a "type",
// Codex, Agy and Hermes entries do not; Agy calls the address "serverUrl"; OpenCode joins command
// and arguments into one array, so npx with -y pkg becomes ["npx","-y","pkg"]; Goose uses "cmd",
// "uri" and "envs" and adds "enabled" and "timeout". Target names compare with case: "Claude" is
// not "claude" and gets the plain entry without a type.
TEST(McpNative, EachTargetGetsItsOwnEntry) {
  struct Case {
    const char* target;
    Transport transport;
    const char* entry;
  } cases[] = {
      {"claude", kBareStdio, R"({"command":"srv","type":"stdio"})"},
      {"claude", kFullStdio, R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"},"type":"stdio"})"},
      {"claude", kBareHttp, R"({"type":"http","url":"https://h.example/mcp"})"},
      {"claude", kFullHttp, R"({"headers":{"X-Team":"t"},"type":"http","url":"https://h.example/mcp"})"},
      {"copilot", kFullStdio, R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"},"type":"stdio"})"},
      {"copilot", kFullHttp, R"({"headers":{"X-Team":"t"},"type":"http","url":"https://h.example/mcp"})"},
      {"codex", kBareStdio, R"({"command":"srv"})"},
      {"codex", kFullStdio, R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"}})"},
      {"codex", kBareHttp, R"({"url":"https://h.example/mcp"})"},
      {"codex", kFullHttp, R"({"http_headers":{"X-Team":"t"},"url":"https://h.example/mcp"})"},
      {"agy", kFullStdio, R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"}})"},
      {"agy", kBareHttp, R"({"serverUrl":"https://h.example/mcp"})"},
      {"agy", kFullHttp, R"({"headers":{"X-Team":"t"},"serverUrl":"https://h.example/mcp"})"},
      {"hermes", kFullStdio, R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"}})"},
      {"hermes", kFullHttp, R"({"headers":{"X-Team":"t"},"url":"https://h.example/mcp"})"},
      {"opencode", kBareStdio, R"({"command":["srv"],"type":"local"})"},
      {"opencode", kFullStdio, R"({"command":["npx","-y","pkg"],"environment":{"A":"1","B":"2"},"type":"local"})"},
      {"opencode", kBareHttp, R"({"type":"remote","url":"https://h.example/mcp"})"},
      {"opencode", kFullHttp, R"({"headers":{"X-Team":"t"},"type":"remote","url":"https://h.example/mcp"})"},
      {"goose", kBareStdio, R"({"cmd":"srv","enabled":true,"timeout":300,"type":"stdio"})"},
      {"goose", kFullStdio,
       R"({"args":["-y","pkg"],"cmd":"npx","enabled":true,"envs":{"A":"1","B":"2"},"timeout":300,"type":"stdio"})"},
      {"goose", kBareHttp, R"({"enabled":true,"timeout":300,"type":"streamable_http","uri":"https://h.example/mcp"})"},
      {"goose", kFullHttp,
       R"({"enabled":true,"headers":{"X-Team":"t"},"timeout":300,"type":"streamable_http","uri":"https://h.example/mcp"})"},
      {"pi", kFullStdio, R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"}})"},
      {"pi", kFullHttp, R"({"headers":{"X-Team":"t"},"url":"https://h.example/mcp"})"},
      {"Claude", kBareHttp, R"({"url":"https://h.example/mcp"})"},
  };
  // The compact text is compared whole, so an extra, missing or renamed member fails the case.
  // EXPECT_EQ lets the remaining rows run after a failure, and the streamed target and entry tell
  // which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(util::to_compact(native(c.transport, c.target)), c.entry) << c.target << " " << c.entry;
  }
}

// Transports hold references as ${NAME}. OpenCode gets them rewritten in place as {env:NAME}.
// Codex and Goose instead get a separate member listing variable names, but just where the whole
// value can be expressed that way; otherwise the text stays as written. Claude, Copilot and Hermes
// keep the ${NAME} text.
TEST(McpNative, ReferencesAreWrittenInEachAgentsOwnForm) {
  // Covers where a rewrite must stop. "${not valid}" has a space in the name and "${Y:-z}" carries
  // a default, so both stay as they are. In "$${X}" the first dollar sign is plain text and the
  // rest is a reference, which gives "${env:X}". "a${X}b${Y:-z}" shows both outcomes within one
  // value.
  const Stdio opencode_stdio{"${BIN}",
                             {"--key=${API_TOKEN}", "${not valid}", "$${X}"},
                             {{"API_TOKEN", "${API_TOKEN}"}, {"MIX", "a${X}b${Y:-z}"}}};
  // API_TOKEN refers to a variable of its own name, so Codex can list it in "env_vars" and Goose
  // in "env_keys", and it leaves the map. OTHER refers to RENAMED, and a bare list of names cannot
  // express that renaming, so it stays in the map beside the literal PLAIN. References inside
  // arguments are left alone for both agents.
  const Stdio stdio{
      "npx", {"--key=${API_TOKEN}"}, {{"API_TOKEN", "${API_TOKEN}"}, {"OTHER", "${RENAMED}"}, {"PLAIN", "x"}}};
  // The three headers take three routes for Codex. "Bearer ${GITHUB_MCP_TOKEN}" under
  // Authorization becomes "bearer_token_env_var", a value that is one whole reference goes to
  // "env_http_headers" as the bare name ORG_ID, and "t${ORG_ID}", which mixes text and reference,
  // stays in "http_headers" unchanged.
  const Http http{"https://h.example/${PART}",
                  {{"Authorization", "Bearer ${GITHUB_MCP_TOKEN}"}, {"X-Org", "${ORG_ID}"}, {"X-Team", "t${ORG_ID}"}}};
  // Shared by the Claude and Copilot rows, which must produce the same text. It is a std::string,
  // so the table's entry field is one as well, unlike the const char* of the test above.
  const std::string claude_http =
      R"({"headers":{"Authorization":"Bearer ${GITHUB_MCP_TOKEN}","X-Org":"${ORG_ID}","X-Team":"t${ORG_ID}"},)"
      R"("type":"http","url":"https://h.example/${PART}"})";
  struct Case {
    const char* target;
    Transport transport;
    std::string entry;
  } cases[] = {
      {"opencode", opencode_stdio,
       R"({"command":["{env:BIN}","--key={env:API_TOKEN}","${not valid}","${env:X}"],)"
       R"("environment":{"API_TOKEN":"{env:API_TOKEN}","MIX":"a{env:X}b${Y:-z}"},"type":"local"})"},
      {"opencode", http,
       R"({"headers":{"Authorization":"Bearer {env:GITHUB_MCP_TOKEN}","X-Org":"{env:ORG_ID}","X-Team":"t{env:ORG_ID}"},)"
       R"("type":"remote","url":"https://h.example/{env:PART}"})"},
      {"codex", stdio,
       R"({"args":["--key=${API_TOKEN}"],"command":"npx","env":{"OTHER":"${RENAMED}","PLAIN":"x"},)"
       R"("env_vars":["API_TOKEN"]})"},
      {"codex", http,
       R"({"bearer_token_env_var":"GITHUB_MCP_TOKEN","env_http_headers":{"X-Org":"ORG_ID"},)"
       R"("http_headers":{"X-Team":"t${ORG_ID}"},"url":"https://h.example/${PART}"})"},
      {"goose", stdio,
       R"({"args":["--key=${API_TOKEN}"],"cmd":"npx","enabled":true,"env_keys":["API_TOKEN"],)"
       R"("envs":{"OTHER":"${RENAMED}","PLAIN":"x"},"timeout":300,"type":"stdio"})"},
      {"claude", stdio,
       R"({"args":["--key=${API_TOKEN}"],"command":"npx","env":{"API_TOKEN":"${API_TOKEN}","OTHER":"${RENAMED}",)"
       R"("PLAIN":"x"},"type":"stdio"})"},
      {"claude", http, claude_http},
      {"copilot", http, claude_http},
      {"hermes", http,
       R"({"headers":{"Authorization":"Bearer ${GITHUB_MCP_TOKEN}","X-Org":"${ORG_ID}",)"
       R"("X-Team":"t${ORG_ID}"},"url":"https://h.example/${PART}"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::to_compact(native(c.transport, c.target)), c.entry) << c.target;
}

// A "url" string decides for http even beside a "command" or a "type" of "stdio"; a "url" of 5 is
// ignored and the command is used. Elements of the wrong type are skipped one by one, so args
// ["a",2,"b"] read as a and b, while args that are no list read as empty. A "type" that is unknown
// or not a string gives nothing. Goose and Pi entries give nothing even when well formed.
TEST(McpNative, ReadsAnAgentsEntryBackOrNothing) {
  struct Case {
    // The target also decides which members count. "headers" is ignored for Codex, which reads
    // "http_headers", and "env_vars" is ignored for Claude. For Codex, a name in "env_vars" comes
    // back as a reference, B as "${B}", but a value already in "env" wins: A stays "1".
    const char* target;
    const char* entry;
    // For OpenCode the first string of the command array is the command and later strings are
    // arguments: ["c",1,"d"] reads as c with argument d, and [1,2] holds no string and gives
    // "none". An empty command is accepted there, whereas Hermes gives "none" for an empty
    // "command" and yet accepts an empty "url".
    const char* transport;
  } cases[] = {
      {"goose", R"({"cmd":"srv","enabled":true,"timeout":300,"type":"stdio"})", "none"},
      {"pi", R"({"command":"srv"})", "none"},
      {"claude", R"({"type":"sse","url":"u"})", "none"},
      {"claude", R"({"type":5,"command":"c"})", "none"},
      {"claude", R"(["command","c"])", "none"},
      {"claude", R"({"type":"stdio","url":"u"})", R"({"transport":"http","url":"u","headers":{}})"},
      {"claude", R"({"type":"streamable-http","url":"u","command":"c"})",
       R"({"transport":"http","url":"u","headers":{}})"},
      {"claude", R"({"command":"c","args":["a",2,"b"],"env":{"A":1,"B":"2","C":true},"enabled":false})",
       R"({"transport":"stdio","command":"c","args":["a","b"],"env":{"B":"2"}})"},
      {"claude", R"({"command":"c","args":"a","env":["A"]})",
       R"({"transport":"stdio","command":"c","args":[],"env":{}})"},
      {"copilot", R"({"type":"http","url":"u","headers":{"A":"1"}})",
       R"({"transport":"http","url":"u","headers":{"A":"1"}})"},
      {"codex", R"({"url":"u","headers":{"A":"1"}})", R"({"transport":"http","url":"u","headers":{}})"},
      {"codex", R"({"url":"u","http_headers":{"A":"1","B":2}})",
       R"({"transport":"http","url":"u","headers":{"A":"1"}})"},
      {"codex", R"({"command":"c","env":{"A":"1"},"env_vars":["B","not valid",3,"A"]})",
       R"({"transport":"stdio","command":"c","args":[],"env":{"A":"1","B":"${B}"}})"},
      {"codex", R"({"url":"u","bearer_token_env_var":"T","env_http_headers":{"X":"V","Y":5,"Z":"no name"}})",
       R"({"transport":"http","url":"u","headers":{"Authorization":"Bearer ${T}","X":"${V}"}})"},
      {"claude", R"({"command":"c","env_vars":["B"]})", R"({"transport":"stdio","command":"c","args":[],"env":{}})"},
      {"agy", R"({"url":"u"})", "none"},
      {"agy", R"({"serverUrl":"u","headers":{"A":"1"}})", R"({"transport":"http","url":"u","headers":{"A":"1"}})"},
      {"hermes", R"({"command":""})", "none"},
      {"hermes", R"({"url":""})", R"({"transport":"http","url":"","headers":{}})"},
      {"hermes", R"({"url":5,"command":"c"})", R"({"transport":"stdio","command":"c","args":[],"env":{}})"},
      {"opencode", R"({"type":"stdio","command":["c"]})", "none"},
      {"opencode", R"({"type":"http","url":"u"})", "none"},
      {"opencode", R"({"type":"local","command":"c"})", "none"},
      {"opencode", R"({"type":"local","command":[1,2]})", "none"},
      {"opencode", R"({"type":"local","command":["c",1,"d"]})",
       R"({"transport":"stdio","command":"c","args":["d"],"env":{}})"},
      {"opencode", R"({"command":["","x"]})", R"({"transport":"stdio","command":"","args":["x"],"env":{}})"},
      {"opencode", R"({"type":"local","command":["{env:BIN}","${env:X}"],"environment":{"K":"{env:K}","N":3}})",
       R"({"transport":"stdio","command":"${BIN}","args":["${env:X}"],"env":{"K":"${K}"}})"},
      {"opencode", R"({"type":"remote","url":"https://x/{env:P}","headers":{"Authorization":"Bearer {env:T}"}})",
       R"({"transport":"http","url":"https://x/${P}","headers":{"Authorization":"Bearer ${T}"}})"},
  };
  // json::parse throws on malformed text, so each entry in the table has to be valid JSON; what is
  // under test is the handling of valid JSON with the wrong shape.
  for (const Case& c : cases) {
    EXPECT_EQ(described(from_native(c.target, json::parse(c.entry))), c.transport) << c.target << " " << c.entry;
  }
}

// Writing and reading must be inverse for these targets, or a server read from an agent's
// configuration would differ from the one that was written. Goose and Pi are left out because
// from_native returns nothing for them.
TEST(McpNative, EveryReadableTargetReadsItsOwnEntryBack) {
  // The last two transports hold references, so the trip also covers the rewriting: OpenCode has
  // to turn {env:BIN} back into ${BIN}, and Codex has to rebuild the Authorization header from
  // "bearer_token_env_var" and X-Org from "env_http_headers".
  const Transport transports[] = {
      kBareStdio,
      kFullStdio,
      kBareHttp,
      kFullHttp,
      Stdio{"${BIN}", {"--key=${API_TOKEN}"}, {{"API_TOKEN", "${API_TOKEN}"}}},
      Http{"https://h.example/${PART}", {{"Authorization", "Bearer ${TOKEN}"}, {"X-Org", "${ORG}"}}},
  };
  for (const char* target : {"claude", "codex", "agy", "copilot", "hermes", "opencode"}) {
    for (const Transport& transport : transports) {
      EXPECT_EQ(described(from_native(target, native(transport, target))), described(transport)) << target;
    }
  }
}

// Unquoted, YAML could read true as a boolean and 123 as a number, although both are string
// arguments here. Values are therefore quoted without exception, and keys just where the plain
// form would be ambiguous: fire and API_KEY stay bare, "on" and "123" do not.
TEST(McpNative, HermesSnippetQuotesEveryValue) {
  const Server stdio{
      "fire", Stdio{"npx", {"-y", "true", "123", "line\nbreak \"q\""}, {{"API_KEY", "${FIRECRAWL_API_KEY}"}}}, {}};
  EXPECT_EQ(hermes_yaml(stdio),
            "mcp_servers:\n"
            "  fire:\n"
            "    args:\n"
            "      - \"-y\"\n"
            "      - \"true\"\n"
            "      - \"123\"\n"
            "      - \"line\\u000Abreak \\\"q\\\"\"\n"
            "    command: \"npx\"\n"
            "    env:\n"
            "      API_KEY: \"${FIRECRAWL_API_KEY}\"\n");
  // The header value ends in U+0085, a control character that YAML 1.1 counts as a line break, so
  // it is escaped while the é before it stays as UTF-8. The key "123" comes first because digits
  // sort before letters.
  const Server http{"on", Http{"https://mcp.example/mcp", {{"X-Team", "caf\xC3\xA9\xC2\x85"}, {"123", "n"}}}, {}};
  EXPECT_EQ(hermes_yaml(http),
            "mcp_servers:\n"
            "  \"on\":\n"
            "    headers:\n"
            "      \"123\": \"n\"\n"
            "      X-Team: \"caf\xC3\xA9\\u0085\"\n"
            "    url: \"https://mcp.example/mcp\"\n");
  // With no arguments and no environment, the snippet has no "args:" or "env:" line rather than an
  // empty one.
  EXPECT_EQ(hermes_yaml(Server{"bare", kBareStdio, {}}), "mcp_servers:\n  bare:\n    command: \"srv\"\n");
}

// Unlike the agents' own entries, empty lists are written here. Maps become arrays of name and
// value objects, so {"A":"1"} turns into [{"name":"A","value":"1"}]. The http form carries a
// "type" and the stdio form has none.
TEST(McpNative, AcpEntriesAlwaysCarryTheirLists) {
  struct Case {
    Server server;
    const char* entry;
  } cases[] = {
      {{"srv", kBareStdio, {}}, R"({"args":[],"command":"srv","env":[],"name":"srv"})"},
      {{"fire", kFullStdio, {}},
       R"({"args":["-y","pkg"],"command":"npx","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"fire"})"},
      {{"docs", kBareHttp, {}}, R"({"headers":[],"name":"docs","type":"http","url":"https://h.example/mcp"})"},
      {{"docs", kFullHttp, {}},
       R"({"headers":[{"name":"X-Team","value":"t"}],"name":"docs","type":"http","url":"https://h.example/mcp"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::to_compact(acp(c.server)), c.entry);
}

// Emptiness is judged by kind: an empty array or object is left out, but an empty string and a
// zero are real values and stay.
TEST(McpNative, PutDropsOnlyEmptyListsAndMaps) {
  json object = json::object();
  put(object, "empty_array", json::array());
  put(object, "empty_object", json::object());
  put(object, "empty_string", "");
  put(object, "zero", 0);
  put(object, "list", json::array({"a"}));
  // The second put under the same key replaces the first value instead of appending to it, so the
  // result is ["b"].
  put(object, "list", json::array({"b"}));
  EXPECT_EQ(util::to_compact(object), R"({"empty_string":"","list":["b"],"zero":0})");
}

// An edit replaces the members an entry is made of, the variable-name
// members of Codex and Goose among them, and keeps every other member.
TEST(McpNative, AnEditPatchDropsOnlyTheReplacedMembersTheFreshEntryLacks) {
  struct Case {
    const char* what;
    const char* existing;
    const char* fresh;
    // A null marks a member to remove: one the existing entry has and the fresh one lacks. This
    // also works one level down, where env {"A","B"} edited to {"A"} gives "B":null. Members
    // outside the replaced set, such as "description" or "startup_timeout_sec", do not appear in
    // the patch and so remain untouched. Goose's "timeout" of 9 becomes 300 because the fresh
    // entry carries it.
    const char* patch;
  } cases[] = {
      {"stdio to http keeps the user's own members",
       R"({"type":"stdio","command":"x","args":["a"],"env":{"A":"1"},"description":"mine"})",
       R"({"type":"http","url":"https://h.example/mcp"})",
       R"({"args":null,"command":null,"env":null,"type":"http","url":"https://h.example/mcp"})"},
      {"a variable left out of a map", R"({"command":"x","env":{"A":"1","B":"2"}})", R"({"command":"x","env":{"A":"1"}})",
       R"({"command":"x","env":{"A":"1","B":null}})"},
      {"codex references no longer passed",
       R"({"url":"https://h.example","bearer_token_env_var":"TOKEN","env_http_headers":{"X-Key":"KEY","X-Old":"OLD"},)"
       R"("env_vars":["A"],"startup_timeout_sec":30})",
       R"({"url":"https://h.example","env_http_headers":{"X-Key":"KEY"}})",
       R"({"bearer_token_env_var":null,"env_http_headers":{"X-Key":"KEY","X-Old":null},"env_vars":null,)"
       R"("url":"https://h.example"})"},
      {"goose variable names", R"({"type":"stdio","cmd":"x","env_keys":["A"],"enabled":false,"timeout":9})",
       R"({"type":"stdio","cmd":"x","enabled":true,"timeout":300})",
       R"({"cmd":"x","enabled":true,"env_keys":null,"timeout":300,"type":"stdio"})"},
      {"an empty entry", R"({})", R"({"command":"x"})", R"({"command":"x"})"},
      {"an entry that is no object", R"("text")", R"({"command":"x"})", R"({"command":"x"})"},
  };
  // In the last two rows there is nothing to remove, neither from an empty object nor from a text
  // value, so the patch equals the fresh entry.
  for (const Case& c : cases) {
    EXPECT_EQ(util::to_compact(edit_patch(json::parse(c.existing), json::parse(c.fresh))), c.patch) << c.what;
  }
}

}  // namespace
}  // namespace corvandel::mcp_registry::native

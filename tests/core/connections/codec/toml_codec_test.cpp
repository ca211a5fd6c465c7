/*
 * Runs small TOML texts through the codec's reader, editor and value writer and compares the
 * outcome with exact strings. The edit rows pair a text with a change to its document and the
 * whole file expected afterwards, so a stray byte anywhere fails the row. The helpers `parsed` and
 * `edited` give a string for success and failure alike, which lets one `expected` column hold
 * either a result or an error message. The rows do not depend on each other, and the only data the
 * tests share is a constant sample file.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "core/connections/codec/codec_internal.h"
#include "tests/core/connections/codec/codec_test_support.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;
using testing::edited;
using testing::parsed;

// The order of sections is what the edits lean on: `docs` is spread over two sections, a comment
// stands over `search`, and a table unrelated to the servers comes last, so a misplaced insertion
// shows up.
constexpr const char* kCodexToml = R"(model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]

[mcp_servers.docs.env]
DOCS_TOKEN = "${DOCS_TOKEN}"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[profiles.fast]
model = "o4-mini"
)";

TEST(TomlCodec, ReadsTablesDottedKeysAndNumbersAsJson) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // The second `[[x]]` has no keys and becomes `{}`, and the date-time becomes a string. A
  // repeated key, a missing value, a table defined twice and nan, for which JSON has no number,
  // all give the same message.
  const Case cases[] = {
      {kCodexToml,
       R"({"approval_policy":"on-request","mcp_servers":{"docs":{"args":["-y","docs-mcp"],"command":"npx","env":{"DOCS_TOKEN":"${DOCS_TOKEN}"}},)"
       R"("search":{"startup_timeout_sec":20,"url":"https://search.example/mcp"}},"model":"gpt-5-codex","profiles":{"fast":{"model":"o4-mini"}}})"},
      {"a.b = -1\nf = 1.5\nt = true\n[[x]]\ny = 1\n[[x]]\n", R"({"a":{"b":-1},"f":1.5,"t":true,"x":[{"y":1},{}]})"},
      {"d = 1979-05-27T07:32:00Z\n", R"({"d":"1979-05-27T07:32:00Z"})"},
      {"a = 1\na = 2\n", "Invalid TOML configuration; repair it in the provider"},
      {"a = \n", "Invalid TOML configuration; repair it in the provider"},
      {"[a]\n[a]\n", "Invalid TOML configuration; repair it in the provider"},
      {"x = nan\n", "Invalid TOML configuration; repair it in the provider"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(ConfigFormat::Toml, c.text), c.expected) << c.text;
  // Dumped JSON prints 1 alike whether it is stored signed or unsigned, so the table above cannot
  // tell them apart; the stored kind is checked on the values themselves.
  auto document = parse(ConfigFormat::Toml, "u = 1\ni = -1\n");
  ASSERT_TRUE(document);
  EXPECT_TRUE((*document)["u"].is_number_unsigned());
  EXPECT_FALSE((*document)["i"].is_number_unsigned());
}

TEST(TomlCodec, EditsCodexServersAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // A new server goes after the last `mcp_servers` section and before `[profiles.fast]`, with
  // `args` ahead of `command` since nlohmann's default objects are sorted by key. Turning `docs`
  // into a plain value needs a `[mcp_servers]` header, as the sample has none. In the last row
  // `a.b` is quoted, because a bare dot would nest.
  const Case cases[] = {
      {"new server beside sections",
       [](json& d) { d["mcp_servers"]["new"] = {{"command", "uvx"}, {"args", {"x"}}}; },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]

[mcp_servers.docs.env]
DOCS_TOKEN = "${DOCS_TOKEN}"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[mcp_servers.new]
args = ["x"]
command = "uvx"

[profiles.fast]
model = "o4-mini"
)"},
      {"new table of tables and a new root key",
       [](json& d) {
         // `tools` holds only tables, so it gets no header of its own. Within `shell`, `on` is
         // written before `[tools.shell.env]`; after that header it would belong to `env`.
         d["tools"] = {{"web", {{"on", true}}}, {"shell", {{"on", false}, {"env", {{"A", "1"}}}}}};
         d["sandbox"] = "none";
       },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"
sandbox = "none"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]

[mcp_servers.docs.env]
DOCS_TOKEN = "${DOCS_TOKEN}"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[profiles.fast]
model = "o4-mini"

[tools.shell]
on = false

[tools.shell.env]
A = "1"

[tools.web]
on = true
)"},
      {"one field of a section server", [](json& d) { d["mcp_servers"]["search"]["startup_timeout_sec"] = 30; },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]

[mcp_servers.docs.env]
DOCS_TOKEN = "${DOCS_TOKEN}"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 30

[profiles.fast]
model = "o4-mini"
)"},
      {"fields of a server spread over two sections",
       [](json& d) {
         // The two keys end different sections: `cwd` written after `DOCS_TOKEN` would read back
         // as part of `env`.
         d["mcp_servers"]["docs"]["cwd"] = "/srv/docs";
         d["mcp_servers"]["docs"]["env"]["LEVEL"] = "debug";
       },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]
cwd = "/srv/docs"

[mcp_servers.docs.env]
DOCS_TOKEN = "${DOCS_TOKEN}"
LEVEL = "debug"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[profiles.fast]
model = "o4-mini"
)"},
      {"server removed with its sub-section", [](json& d) { d["mcp_servers"].erase("docs"); },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[profiles.fast]
model = "o4-mini"
)"},
      {"section replaced by a plain value", [](json& d) { d["mcp_servers"]["docs"] = "off"; },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers]
docs = "off"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[profiles.fast]
model = "o4-mini"
)"},
      {"quoted names", [](json& d) { d["mcp_servers"]["search"]["env"] = {{"my var", "1"}, {"a.b", "\"q\"\n"}}; },
       R"(model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]

[mcp_servers.docs.env]
DOCS_TOKEN = "${DOCS_TOKEN}"

# the search server
[mcp_servers.search]
url = "https://search.example/mcp"
startup_timeout_sec = 20

[mcp_servers.search.env]
"a.b" = "\"q\"\n"
"my var" = "1"

[profiles.fast]
model = "o4-mini"
)"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(ConfigFormat::Toml, kCodexToml, c.change), c.expected) << c.name;
  EXPECT_EQ(edited(ConfigFormat::Toml, kCodexToml, [](json&) {}), kCodexToml);
}

TEST(TomlCodec, EditsDottedKeysInlineTablesAndCrlfFilesInTheirOwnForm) {
  struct Case {
    const char* text;
    std::function<void(json&)> change;
    std::string expected;
  };
  // `a = 1` without a final line break gets one before `b` is added. Erasing the first or last
  // inline entry takes one comma with it. A comment followed by a blank line stays with the
  // section above, while one touching a header stays with that header. Removing `x` also drops its
  // trailing `# one`, and the new `z` takes the two-space indent.
  const Case cases[] = {
      {"mcp_servers.tiny.command = \"tiny\"\nmcp_servers.tiny.args = []\nmodel = \"o3\"\n",
       [](json& d) {
         // Where servers are written as dotted keys, the additions are too: a table becomes an
         // inline value, and both new lines go after the last `mcp_servers` line, ahead of
         // `model`.
         d["mcp_servers"]["tiny"]["env"] = {{"A", "1"}};
         d["mcp_servers"]["other"] = {{"command", "o"}};
       },
       "mcp_servers.tiny.command = \"tiny\"\nmcp_servers.tiny.args = []\nmcp_servers.tiny.env = { A = \"1\" }\n"
       "mcp_servers.other = { command = \"o\" }\nmodel = \"o3\"\n"},
      {"[mcp_servers]\nfs = { command = \"npx\", args = [\"fs\"] }\n",
       [](json& d) {
         d["mcp_servers"]["fs"]["command"] = "bunx";
         d["mcp_servers"]["fs"]["env"] = {{"A", "1"}};
       },
       "[mcp_servers]\nfs = { command = \"bunx\", args = [\"fs\"], env = { A = \"1\" } }\n"},
      {"[mcp_servers]\nfs = { command = \"npx\", args = [\"fs\"] }\n", [](json& d) { d["mcp_servers"]["fs"].erase("args"); },
       "[mcp_servers]\nfs = { command = \"npx\" }\n"},
      {"[mcp_servers]\nfs = { command = \"npx\", args = [\"fs\"] }\n", [](json& d) { d["mcp_servers"]["fs"].erase("command"); },
       "[mcp_servers]\nfs = { args = [\"fs\"] }\n"},
      {"[mcp_servers]\nfs = {}\n", [](json& d) { d["mcp_servers"]["fs"]["url"] = "u"; },
       "[mcp_servers]\nfs = { url = \"u\" }\n"},
      {"model = \"o3\"\r\n\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\n",
       [](json& d) {
         // In a file with CRLF line ends, the added lines and the blank line between sections must
         // end the same way.
         d["mcp_servers"]["a"]["args"] = {"x"};
         d["mcp_servers"]["b"] = {{"command", "b"}};
       },
       "model = \"o3\"\r\n\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\nargs = [\"x\"]\r\n\r\n[mcp_servers.b]\r\ncommand = \"b\"\r\n"},
      {"", [](json& d) { d["mcp_servers"] = {{"x", {{"command", "x"}}}}; }, "[mcp_servers.x]\ncommand = \"x\"\n"},
      {"a = 1", [](json& d) { d["b"] = 2; d["t"] = json::object(); }, "a = 1\nb = 2\n\n[t]\n"},
      {"[mcp_servers]\nold = { command = \"o\" }\n# about tui\n\n# tui\n[tui]\nx = 1\n",
       [](json& d) { d["mcp_servers"]["new"] = {{"command", "n"}}; },
       "[mcp_servers]\nold = { command = \"o\" }\n# about tui\n\n[mcp_servers.new]\ncommand = \"n\"\n\n# tui\n[tui]\nx = 1\n"},
      {"[mcp_servers.a]\ncommand = \"a\"\n[tui]\nx = 1\n", [](json& d) { d["mcp_servers"]["b"] = {{"command", "b"}}; },
       "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\n\n[tui]\nx = 1\n"},
      {"mcp_servers = { a = { command = \"a\" } }\n", [](json& d) { d["mcp_servers"]["b"] = {{"command", "b"}}; },
       "mcp_servers = { a = { command = \"a\" }, b = { command = \"b\" } }\n"},
      {"# only a comment", [](json& d) { d["a"] = 1; }, "# only a comment\na = 1\n"},
      {"# settings\n[tui]\nx = 1\n", [](json& d) { d["model"] = "o3"; }, "# settings\nmodel = \"o3\"\n\n[tui]\nx = 1\n"},
      {"  [tui]\n  x = 1 # one\n  y = 2\n", [](json& d) { d["tui"].erase("x"); d["tui"]["z"] = {1, 2}; },
       "  [tui]\n  y = 2\n  z = [1, 2]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(ConfigFormat::Toml, c.text, c.change), c.expected) << c.text;
}

TEST(TomlCodec, ConvertsValuesAndRefusesNull) {
  struct Case {
    json value;
    std::string expected;
  };
  // 9223372036854775807 is the largest signed 64-bit integer and is written as it is; one more no
  // longer fits and becomes a float. 1.0 keeps its `.0`, or it would read back as an integer. The
  // control bytes 01 and 7F are escaped, while the UTF-8 bytes of é pass through. A null is
  // refused alone and also when nested in a list or a table.
  const Case cases[] = {
      {json(true), "true"},
      {json(9223372036854775807ULL), "9223372036854775807"},
      {json(9223372036854775808ULL), "9.223372036854776e+18"},
      {json(18446744073709551615ULL), "1.8446744073709552e+19"},
      {json(std::int64_t{-5}), "-5"},
      {json(1.0), "1.0"},
      {json("a\"b\\c\x01\x7F\xC3\xA9"), "\"a\\\"b\\\\c\\u0001\\u007F\xC3\xA9\""},
      {json::array({1, "x", json::array()}), "[1, \"x\", []]"},
      {json{{"b", 1}, {"a", json::object()}}, "{ a = {}, b = 1 }"},
      {json(nullptr), "TOML does not support null values in lists"},
      {json::array({1, nullptr}), "TOML does not support null values in lists"},
      {json{{"a", {{"b", nullptr}}}}, "TOML does not support null values in lists"},
  };
  for (const auto& c : cases) {
    auto text = detail::toml_value(c.value);
    EXPECT_EQ(text ? *text : text.error().message(), c.expected) << c.value.dump();
  }
}

TEST(TomlCodec, RefusesEditsThatWouldChangeMeaning) {
  struct Case {
    const char* text;
    std::function<void(json&)> change;
    std::string expected;
  };
  // The value writer turns 18446744073709551615 into a float, which is not the number asked for,
  // so the whole edit is refused. The largest signed value still goes through.
  const Case cases[] = {
      {"a = 1\n", [](json& d) { d["big"] = 18446744073709551615ULL; },
       "error: Could not preserve configuration semantics; no file was changed"},
      {"a = 1\n", [](json& d) { d["args"] = {"x", nullptr}; }, "error: TOML does not support null values in lists"},
      {"a = 1\n", [](json& d) { d["env"] = {{"X", nullptr}}; }, "error: TOML does not support null values in lists"},
      {"a = 1\n", [](json& d) { d["ok"] = 9223372036854775807ULL; }, "a = 1\nok = 9223372036854775807\n"},
      {"a = 1\n", [](json& d) { d["f"] = 2.0; }, "a = 1\nf = 2.0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(ConfigFormat::Toml, c.text, c.change), c.expected) << c.text;
  // This text cannot be read, so there is no document to start from, and edit is called directly
  // with an empty one; it must fail and not write `a`.
  auto broken = edit(ConfigFormat::Toml, "a = [", json::object(), json{{"a", 1}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Could not edit TOML configuration");
}

}  // namespace
}  // namespace corvandel::connections::codec

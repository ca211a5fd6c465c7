/*
 * Pins how the JSON and JSONC dialects are read, compared and rewritten. Most tests are tables of
 * cases: parsed covers the reading rules, and edited applies a lambda to the document read from a
 * text and returns the new text, so an expectation is the complete file, byte for byte. Failures
 * share the string column with successes and are compared by their outermost message.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "tests/core/connections/codec/codec_test_support.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;
using testing::edited;
using testing::parsed;

constexpr const char* kInvalidJson = "Invalid JSON configuration; repair it in the provider";

TEST(JsonCodec, ParsesOnlyWhatEachDialectAllows) {
  struct Case {
    ConfigFormat format;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {ConfigFormat::Json, R"({"a": 1} )", R"({"a":1})"},
      {ConfigFormat::Json, "{\"a\": 1 // note\n}", kInvalidJson},
      {ConfigFormat::Json, R"({"a": 1,})", kInvalidJson},
      {ConfigFormat::Json, R"({"a": [1,]})", kInvalidJson},
      {ConfigFormat::Jsonc, "// head\n{\"a\": /* x */ [1,], \"b\": 2,}\n", R"({"a":[1],"b":2})"},
      {ConfigFormat::Jsonc, R"({'a': 1})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": 'x'})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({a: 1})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": 1 "b": 2})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": 0x10})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": +1})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": 01})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": 1,,})", kInvalidJson},
      {ConfigFormat::Jsonc, "{\"a\": 1} /* open", kInvalidJson},
      {ConfigFormat::Json, "{\"a\": \"\xff\"}", kInvalidJson},
      {ConfigFormat::Json, "{\"a\": \"tab\there\"}", kInvalidJson},
      {ConfigFormat::Json, R"([1, 2])", "Configuration must be an object"},
      {ConfigFormat::Jsonc, "// nothing but a comment\n", "Configuration must be an object"},
      {ConfigFormat::Json, R"("text")", "Configuration must be an object"},
      {ConfigFormat::Json, R"({"a": 1, "\u0061": 2})", "Duplicate configuration keys; repair the file before editing"},
      {ConfigFormat::Jsonc, R"({"x": {"k": 1, "k": 2}})", "Duplicate configuration keys; repair the file before editing"},
      {ConfigFormat::Json, R"({"x": {"k": 1}, "y": {"k": 2}})", R"({"x":{"k":1},"y":{"k":2}})"},
      {ConfigFormat::Json, R"({"l": [{"k": 1}, {"k": 2, "k": 3}]})", "Duplicate configuration keys; repair the file before editing"},
      // A repeated name is named first, even after a string that does not decode.
      {ConfigFormat::Json, R"({"a": "\udc00", "b": 1, "b": 2})", "Duplicate configuration keys; repair the file before editing"},
      {ConfigFormat::Json, R"({"\ud800": 1})", "Invalid configuration key"},
      {ConfigFormat::Json, R"({"a": "\udc00"})", kInvalidJson},
      {ConfigFormat::Jsonc, R"({"a": "\ud800x"})", "Invalid JSONC configuration; repair it in the provider"},
      {ConfigFormat::Json, R"({"a": "\ud83d\ude00 \u00e9 \n"})", "{\"a\":\"\xF0\x9F\x98\x80 \xC3\xA9 \\n\"}"},
      {ConfigFormat::Json, "\xEF\xBB\xBF{\"a\": true}", R"({"a":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.format, c.text), c.expected) << c.text;
}

TEST(JsonCodec, ReadsNumbersAsTheJsonReaderDoes) {
  // The values sit on the borders of the 64-bit kinds: u is 2^64 - 1, the largest unsigned value,
  // i is -2^63, the smallest signed one, and big is one above u, so it fits neither and becomes a
  // double.
  auto document = parse(ConfigFormat::Json,
                        R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 1.0,
                            "big": 18446744073709551616, "e": 2e3, "z": -0})");
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_TRUE((*document)["u"].is_number_unsigned());
  EXPECT_EQ((*document)["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  // is_number_integer is also true for unsigned values, so the second half is what proves the
  // signed kind.
  EXPECT_TRUE((*document)["i"].is_number_integer() && !(*document)["i"].is_number_unsigned());
  EXPECT_TRUE((*document)["f"].is_number_float());
  EXPECT_TRUE((*document)["big"].is_number_float());
  EXPECT_DOUBLE_EQ((*document)["e"].get<double>(), 2000.0);
  EXPECT_EQ((*document)["z"].get<std::int64_t>(), 0);
}

TEST(Codec, SameValueKeepsNumberKindsApart) {
  struct Case {
    json a;
    json b;
    bool same;
  };
  // The library's own == converts number kinds before comparing and would call 1 and 1.0 equal. In
  // the first pair the double is exactly 2^64, one above the integer, and converting the integer
  // to double rounds it to that same number. Signedness alone makes no difference, as the two 5s
  // show.
  const Case cases[] = {
      {json(18446744073709551615ULL), json(1.8446744073709552e19), false},
      {json(1), json(1.0), false},
      {json(std::uint64_t{5}), json(std::int64_t{5}), true},
      {json(std::int64_t{-1}), json(18446744073709551615ULL), false},
      {json(0.5), json(0.5), true},
      {json{{"a", {1, 2}}}, json{{"a", {1, 2}}}, true},
      {json{{"a", {1, 2}}}, json{{"a", {1, 2.0}}}, false},
      {json{{"a", 1}}, json{{"b", 1}}, false},
      {json("1"), json(1), false},
      {json(nullptr), json(nullptr), true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_value(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
}

// The keys are not in sorted order, and short lists share a line with their key. Writing the whole
// file anew from the document would lose both, so the expectations below would catch it.
constexpr const char* kClaudeJson = R"({
  "numStartups": 42,
  "theme": "dark",
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://api.githubcopilot.com/mcp/",
      "headers": {
        "Authorization": "Bearer ${GITHUB_TOKEN}"
      }
    },
    "memory": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-memory"]
    }
  },
  "projects": {
    "/home/u/app": {
      "allowedTools": [],
      "mcpServers": {}
    }
  }
}
)";

TEST(JsonCodec, EditsOneClaudeServerAndKeepsEveryOtherByte) {
  // The new server goes after the last one, though docs would sort before github, and the comma it
  // needs lands behind the closing brace of memory. Its own fields come out as args, command, env
  // because the json object keeps its keys sorted.
  std::string added = edited(ConfigFormat::Json, kClaudeJson, [](json& d) {
    d["mcpServers"]["docs"] = {{"command", "uvx"}, {"args", {"docs-mcp"}}, {"env", {{"DOCS_TOKEN", "${DOCS_TOKEN}"}}}};
  });
  EXPECT_EQ(added, R"({
  "numStartups": 42,
  "theme": "dark",
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://api.githubcopilot.com/mcp/",
      "headers": {
        "Authorization": "Bearer ${GITHUB_TOKEN}"
      }
    },
    "memory": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-memory"]
    },
    "docs": {
      "args": ["docs-mcp"],
      "command": "uvx",
      "env": {
        "DOCS_TOKEN": "${DOCS_TOKEN}"
      }
    }
  },
  "projects": {
    "/home/u/app": {
      "allowedTools": [],
      "mcpServers": {}
    }
  }
}
)");

  // The new value has no headers, so that member goes, along with the comma after the url, which
  // strict JSON would reject.
  std::string replaced = edited(ConfigFormat::Json, kClaudeJson, [](json& d) {
    d["mcpServers"]["github"] = {{"type", "http"}, {"url", "https://example.com/mcp"}};
  });
  EXPECT_EQ(replaced, R"({
  "numStartups": 42,
  "theme": "dark",
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://example.com/mcp"
    },
    "memory": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-memory"]
    }
  },
  "projects": {
    "/home/u/app": {
      "allowedTools": [],
      "mcpServers": {}
    }
  }
}
)");

  // Removing the last member must also take the comma in front of it, here the one after github.
  std::string removed = edited(ConfigFormat::Json, kClaudeJson, [](json& d) { d["mcpServers"].erase("memory"); });
  EXPECT_EQ(removed, R"({
  "numStartups": 42,
  "theme": "dark",
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://api.githubcopilot.com/mcp/",
      "headers": {
        "Authorization": "Bearer ${GITHUB_TOKEN}"
      }
    }
  },
  "projects": {
    "/home/u/app": {
      "allowedTools": [],
      "mcpServers": {}
    }
  }
}
)");

  std::string first_removed = edited(ConfigFormat::Json, kClaudeJson, [](json& d) { d["mcpServers"].erase("github"); });
  EXPECT_EQ(first_removed, R"({
  "numStartups": 42,
  "theme": "dark",
  "mcpServers": {
    "memory": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-memory"]
    }
  },
  "projects": {
    "/home/u/app": {
      "allowedTools": [],
      "mcpServers": {}
    }
  }
}
)");

  // The key holds slashes but is one name: operator[] takes the string as a key and not as a JSON
  // pointer. The target is an empty object on one line, which opens over several lines like the
  // objects around it.
  std::string local = edited(ConfigFormat::Json, kClaudeJson, [](json& d) {
    d["projects"]["/home/u/app"]["mcpServers"]["x"] = {{"command", "x"}};
  });
  EXPECT_EQ(local, R"({
  "numStartups": 42,
  "theme": "dark",
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://api.githubcopilot.com/mcp/",
      "headers": {
        "Authorization": "Bearer ${GITHUB_TOKEN}"
      }
    },
    "memory": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-memory"]
    }
  },
  "projects": {
    "/home/u/app": {
      "allowedTools": [],
      "mcpServers": {
        "x": {
          "command": "x"
        }
      }
    }
  }
}
)");
}

// Each multi-line object ends in a trailing comma, and comments stand before and after members.
// The // inside the URLs belongs to strings and must not start a comment.
constexpr const char* kOpenCodeJsonc = R"(// OpenCode settings
{
  "$schema": "https://opencode.ai/config.json",
  /* servers the team shares */
  "mcp": {
    "context7": {
      "type": "remote",
      "url": "https://mcp.context7.com/mcp", // public
    },
    // local tools
    "fs": {
      "type": "local",
      "command": ["npx", "-y", "@modelcontextprotocol/server-filesystem", "."],
      "enabled": true,
    },
  },
}
)";

TEST(JsonCodec, EditsOpenCodeJsoncKeepingCommentsAndTrailingCommas) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // The added server needs no new comma before it, as fs already ends in one, and search itself
  // closes without one. Removing context7 takes the comment inside it, but leaves the one that
  // stands in front of fs. A replaced value changes only its own bytes, so the comma and comment
  // after the url stay.
  const Case cases[] = {
      {"one field", [](json& d) { d["mcp"]["fs"]["enabled"] = false; },
       R"(// OpenCode settings
{
  "$schema": "https://opencode.ai/config.json",
  /* servers the team shares */
  "mcp": {
    "context7": {
      "type": "remote",
      "url": "https://mcp.context7.com/mcp", // public
    },
    // local tools
    "fs": {
      "type": "local",
      "command": ["npx", "-y", "@modelcontextprotocol/server-filesystem", "."],
      "enabled": false,
    },
  },
}
)"},
      {"new server", [](json& d) { d["mcp"]["search"] = {{"type", "remote"}, {"url", "https://search.example/mcp"}}; },
       R"(// OpenCode settings
{
  "$schema": "https://opencode.ai/config.json",
  /* servers the team shares */
  "mcp": {
    "context7": {
      "type": "remote",
      "url": "https://mcp.context7.com/mcp", // public
    },
    // local tools
    "fs": {
      "type": "local",
      "command": ["npx", "-y", "@modelcontextprotocol/server-filesystem", "."],
      "enabled": true,
    },
    "search": {
      "type": "remote",
      "url": "https://search.example/mcp"
    }
  },
}
)"},
      {"first server removed", [](json& d) { d["mcp"].erase("context7"); },
       R"(// OpenCode settings
{
  "$schema": "https://opencode.ai/config.json",
  /* servers the team shares */
  "mcp": {
    // local tools
    "fs": {
      "type": "local",
      "command": ["npx", "-y", "@modelcontextprotocol/server-filesystem", "."],
      "enabled": true,
    },
  },
}
)"},
      {"field with a trailing comment replaced", [](json& d) { d["mcp"]["context7"]["url"] = "https://other/mcp"; },
       R"(// OpenCode settings
{
  "$schema": "https://opencode.ai/config.json",
  /* servers the team shares */
  "mcp": {
    "context7": {
      "type": "remote",
      "url": "https://other/mcp", // public
    },
    // local tools
    "fs": {
      "type": "local",
      "command": ["npx", "-y", "@modelcontextprotocol/server-filesystem", "."],
      "enabled": true,
    },
  },
}
)"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(ConfigFormat::Jsonc, kOpenCodeJsonc, c.change), c.expected) << c.name;
}

TEST(JsonCodec, LaysOutNewMembersInTheObjectsOwnStyle) {
  struct Case {
    ConfigFormat format;
    const char* text;
    std::function<void(json&)> change;
    std::string expected;
  };
  auto add_b = [](json& d) { d["b"] = {{"x", 1}}; };
  // With CRLF and tabs, n lands at two tabs and its field y at three. Removing c and adding b in
  // one edit leaves a single comma between a and b. Where a line comment follows the last value,
  // the new comma goes before it, since behind it the comma would be part of the comment. A scalar
  // that becomes an object opens over several lines inside a multi-line parent, but {"k": 1} stays
  // on one line when it gains l.
  const Case cases[] = {
      {ConfigFormat::Json, "", add_b, "{\"b\": {\"x\": 1}}\n"},
      {ConfigFormat::Json, " \n", [](json& d) { d["a"] = 1; }, "{\"a\": 1}\n"},
      {ConfigFormat::Json, R"({"a": 1})", add_b, R"({"a": 1, "b": {"x": 1}})"},
      {ConfigFormat::Json, R"({ "a": 1 })", add_b, R"({ "a": 1, "b": {"x": 1} })"},
      {ConfigFormat::Json, R"({"a": 1, "c": 3})", [](json& d) { d.erase("c"); }, R"({"a": 1})"},
      {ConfigFormat::Json, R"({"a": 1, "c": 3, "d": 4})", [](json& d) { d.erase("c"); }, R"({"a": 1, "d": 4})"},
      {ConfigFormat::Json, R"({"a": 1, "c": 3})", [](json& d) { d.erase("c"); d["b"] = 2; }, R"({"a": 1, "b": 2})"},
      {ConfigFormat::Json, "{}", add_b, R"({"b": {"x": 1}})"},
      {ConfigFormat::Json, "{\r\n\t\"a\": {\r\n\t\t\"k\": 1\r\n\t}\r\n}\r\n", [](json& d) { d["a"]["n"] = {{"y", true}}; },
       "{\r\n\t\"a\": {\r\n\t\t\"k\": 1,\r\n\t\t\"n\": {\r\n\t\t\t\"y\": true\r\n\t\t}\r\n\t}\r\n}\r\n"},
      {ConfigFormat::Json, "{\n  \"a\": 1\n}\n", [](json& d) { d.erase("a"); }, "{\n}\n"},
      {ConfigFormat::Json, "{\n  \"a\": 1,\n  \"b\": 2\n}\n", [](json& d) { d.erase("b"); d["c"] = {1, 2}; },
       "{\n  \"a\": 1,\n  \"c\": [1, 2]\n}\n"},
      {ConfigFormat::Jsonc, "{\n  \"a\": 1 // one\n}\n", [](json& d) { d["b"] = "two"; },
       "{\n  \"a\": 1, // one\n  \"b\": \"two\"\n}\n"},
      {ConfigFormat::Json, "{\n  \"a\": {\"k\": 1}\n}\n", [](json& d) { d["a"] = {{"k", 2}, {"l", {{"m", nullptr}}}}; },
       "{\n  \"a\": {\"k\": 2, \"l\": {\"m\": null}}\n}\n"},
      {ConfigFormat::Json, "{\n  \"a\": 1\n}\n", [](json& d) { d["a"] = {{"k", {{"m", "\xC3\xA9"}}}}; },
       "{\n  \"a\": {\n    \"k\": {\n      \"m\": \"\xC3\xA9\"\n    }\n  }\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(c.format, c.text, c.change), c.expected) << c.text;
}

TEST(JsonCodec, EqualDocumentsGiveTheTextBack) {
  for (auto format : {ConfigFormat::Json, ConfigFormat::Jsonc}) {
    std::string text = format == ConfigFormat::Json ? kClaudeJson : kOpenCodeJsonc;
    // The lambda changes nothing, so before and after are equal and the text must come back with
    // its comments and trailing commas.
    EXPECT_EQ(edited(format, text, [](json&) {}), text);
  }
}

TEST(JsonCodec, EditRefusesWhatCannotBeWritten) {
  auto document = parse(ConfigFormat::Json, "{}");
  ASSERT_TRUE(document);
  struct Case {
    // Set apart from before, which edited cannot do, as it takes before from parsing the text.
    const char* text;
    json before;
    json after;
    std::string expected;
  };
  // The first text cannot be read, although both documents are objects. In the next two the root
  // has the wrong type, once in after and once in before. The last value holds a lone byte FF,
  // which is not UTF-8.
  const Case cases[] = {
      {"{", json::object(), json{{"a", 1}}, "Could not edit JSON configuration"},
      {"{}", json::object(), json::array(), "Configuration must be an object"},
      {"{}", json::array(), json::object(), "Configuration must be an object"},
      {"{}", json::object(), json{{"a", "\xff"}}, "Could not preserve configuration semantics; no file was changed"},
  };
  for (const auto& c : cases) {
    auto result = edit(ConfigFormat::Json, c.text, c.before, c.after);
    // A plain dump throws on the FF byte, so a mismatch in that case would surface as an exception
    // in place of the two messages.
    EXPECT_EQ(result ? *result : result.error().message(), c.expected) << c.after.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace corvandel::connections::codec

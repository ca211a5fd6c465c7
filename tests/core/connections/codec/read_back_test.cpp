// The quick read back an edit uses instead of reading the whole edited
// text again: it must say yes only where the whole text reads back as the
// document asked for, and no to splices that change the meaning of text
// they do not touch.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec {
namespace {

using detail::Splice;
using nlohmann::json;

struct Case {
  const char* name;
  ConfigFormat format;
  std::string text;
  // Places found by text: `before` the first `at`, replaced by `with`.
  std::string at;
  std::string with;
  bool replace;  // false: `with` is inserted before `at`
  std::function<void(json&)> change;
  bool quick;
};

bool reads_back(const Case& c, const std::vector<Splice>& splices, const json& after) {
  switch (c.format) {
    case ConfigFormat::Json: return detail::json_reads_back(c.text, false, splices, after);
    case ConfigFormat::Jsonc: return detail::json_reads_back(c.text, true, splices, after);
    case ConfigFormat::Toml: return detail::toml_reads_back(c.text, splices, after);
    case ConfigFormat::Yaml: return detail::yaml_reads_back(c.text, splices, after);
  }
  return false;
}

const std::string kToml = R"(model = "o3"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]
note = 'has """ inside'

[mcp_servers.docs.env]
LEVEL = "info"

[mcp_servers.search]
url = "https://search.example/mcp"
)";

const std::string kJsonc = R"({
  // servers
  "mcpServers": {
    "docs": {"command": "npx", "args": ["-y"], "env": {"LEVEL": "info"}},
    "search": {"url": "https://search.example/mcp"}
  }
}
)";

const std::string kYaml = R"(provider: openai
extensions:
  docs:
    cmd: npx
    args:
    - -y
    envs:
      LEVEL: info
  search:
    uri: https://search.example/mcp
)";

TEST(QuickReadBack, AgreesWithTheWholeReadBackAndRefusesSplicesThatChangeUntouchedText) {
  const std::vector<Case> cases = {
      {"toml value", ConfigFormat::Toml, kToml, "\"info\"", "\"debug\"", true,
       [](json& d) { d["mcp_servers"]["docs"]["env"]["LEVEL"] = "debug"; }, true},
      {"toml new key", ConfigFormat::Toml, kToml, "\n[mcp_servers.search]", "EXTRA = \"1\"\n", false,
       [](json& d) { d["mcp_servers"]["docs"]["env"]["EXTRA"] = "1"; }, true},
      {"toml table defined twice", ConfigFormat::Toml, kToml, "[mcp_servers.search]", "[mcp_servers.docs]\nx = 1\n\n",
       false, [](json& d) { d["mcp_servers"]["docs"]["x"] = 1; }, false},
      {"toml header moves untouched keys", ConfigFormat::Toml, kToml, "command = \"npx\"", "[other]\n", false,
       [](json& d) {
         json& docs = d["mcp_servers"]["docs"];
         d["other"] = {{"command", docs["command"]}, {"args", docs["args"]}, {"note", docs["note"]}};
         docs.erase("command");
         docs.erase("args");
         docs.erase("note");
       },
       true},
      {"toml header moves untouched keys the document keeps", ConfigFormat::Toml, kToml, "command = \"npx\"",
       "[other]\n", false, [](json& d) { d["other"] = json::object(); }, false},
      {"toml string opened over untouched lines", ConfigFormat::Toml, kToml, "command = \"npx\"", "text = \"\"\"\n",
       false, [](json& d) { d["mcp_servers"]["docs"]["text"] = "command = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\nnote = 'has "; },
       false},
      {"toml value changed behind the document's back", ConfigFormat::Toml, kToml, "\"o3\"", "\"o4\"", true,
       [](json&) {}, false},
      {"jsonc value", ConfigFormat::Jsonc, kJsonc, "\"info\"", "\"debug\"", true,
       [](json& d) { d["mcpServers"]["docs"]["env"]["LEVEL"] = "debug"; }, true},
      {"jsonc name twice", ConfigFormat::Jsonc, kJsonc, "\"args\"", "\"command\": \"uvx\", ", false,
       [](json&) {}, false},
      {"jsonc value split in two", ConfigFormat::Jsonc, kJsonc, "\"LEVEL\"", "}, \"more\": {", false,
       [](json&) {}, false},
      {"jsonc comment swallows the close", ConfigFormat::Jsonc, kJsonc, "}},\n", "// ", false,
       [](json&) {}, false},
      {"yaml value", ConfigFormat::Yaml, kYaml, "LEVEL: info", "LEVEL: debug", true,
       [](json& d) { d["extensions"]["docs"]["envs"]["LEVEL"] = "debug"; }, true},
      {"yaml key dedented out of its mapping", ConfigFormat::Yaml, kYaml, "      LEVEL: info", "    LEVEL: info", true,
       [](json& d) { d["extensions"]["docs"]["envs"]["LEVEL"] = "info"; }, false},
      {"yaml key twice", ConfigFormat::Yaml, kYaml, "    args:", "    cmd: uvx\n", false,
       [](json& d) { d["extensions"]["docs"]["cmd"] = "uvx"; }, false},
      {"yaml anchors are read whole", ConfigFormat::Yaml, kYaml + "shared: &level info\nagain: *level\n", "LEVEL: info",
       "LEVEL: debug", true, [](json& d) { d["extensions"]["docs"]["envs"]["LEVEL"] = "debug"; }, false},
      {"yaml directives are read whole", ConfigFormat::Yaml, "\xEF\xBB\xBF%YAML 1.2\n---\n" + kYaml, "LEVEL: info",
       "LEVEL: debug", true, [](json& d) { d["extensions"]["docs"]["envs"]["LEVEL"] = "debug"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = c.text.find(c.at);
    ASSERT_NE(at, std::string::npos);
    const std::vector<Splice> splices = {{at, c.replace ? at + c.at.size() : at, c.with}};
    json after = parse(c.format, c.text).value();
    c.change(after);
    const bool quick = reads_back(c, splices, after);
    EXPECT_EQ(quick, c.quick);
    if (!quick) continue;
    auto edited = detail::apply_splices(c.text, splices, "splices overlap");
    ASSERT_TRUE(edited);
    auto read_back = parse(c.format, *edited);
    ASSERT_TRUE(read_back) << read_back.error().message();
    EXPECT_TRUE(same_value(*read_back, after)) << read_back->dump();
  }
}

}  // namespace
}  // namespace corvandel::connections::codec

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

// One splice into `text`, paired with the document change it is supposed to bring about. The two
// may disagree on purpose: `with` is what gets written, `change` is what was asked for, and a
// mismatch has to be noticed.
struct Case {
  const char* name;
  ConfigFormat format;
  std::string text;
  // Places found by text: `before` the first `at`, replaced by `with`.
  std::string at;
  std::string with;
  bool replace;  // false: `with` is inserted before `at`
  std::function<void(json&)> change;
  // Answer expected from the quick check. In the first test a no may also mean that the check
  // declined, as with YAML anchors; in the sections test it has to match the whole read as well.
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

// The three double quotes in `note` sit in a literal string, where they are ordinary text. Once a
// splice opens a multi-line string further up, those same quotes close it, and the rest of the
// `note` line is left over as broken syntax.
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

// Each server fills one line, so `}},` followed by a line break occurs once. A `//` put before it
// hides the close of `env`, the close of `docs` and the comma.
const std::string kJsonc = R"({
  // servers
  "mcpServers": {
    "docs": {"command": "npx", "args": ["-y"], "env": {"LEVEL": "info"}},
    "search": {"url": "https://search.example/mcp"}
  }
}
)";

// Nesting is indentation alone here: moving `LEVEL` from six spaces to four makes it a sibling of
// `envs` instead of its child, with no other character changed.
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
  // In the YAML anchor and directive rows the splice does what was asked, yet the answer is no,
  // because the quick check leaves such texts to a whole read. The two `[other]` rows use the same
  // splice and differ only in the requested document, so it is the document that turns the answer.
  const std::vector<Case> cases = {
      {"toml value", ConfigFormat::Toml, kToml, "\"info\"", "\"debug\"", true,
       [](json& d) { d["mcp_servers"]["docs"]["env"]["LEVEL"] = "debug"; }, true},
      {"toml new key", ConfigFormat::Toml, kToml, "\n[mcp_servers.search]", "EXTRA = \"1\"\n", false,
       [](json& d) { d["mcp_servers"]["docs"]["env"]["EXTRA"] = "1"; }, true},
      {"toml table defined twice", ConfigFormat::Toml, kToml, "[mcp_servers.search]", "[mcp_servers.docs]\nx = 1\n\n",
       false, [](json& d) { d["mcp_servers"]["docs"]["x"] = 1; }, false},
      {"toml header moves untouched keys", ConfigFormat::Toml, kToml, "command = \"npx\"", "[other]\n", false,
       [](json& d) {
         // Inserting `[other]` above `command` hands the three keys below it to the new table,
         // while `docs` lives on through its `env` header. This reference stays good when `other`
         // is added, since nlohmann's default object is a std::map.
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
    // A splice is a start, an end just past the last replaced byte, and the new text; equal
    // offsets insert. For `"o3"` in the TOML text the start is 8 and the end is 12.
    const std::vector<Splice> splices = {{at, c.replace ? at + c.at.size() : at, c.with}};
    json after = parse(c.format, c.text).value();
    c.change(after);
    const bool quick = reads_back(c, splices, after);
    EXPECT_EQ(quick, c.quick);
    // A no claims nothing about the edited text, so only a yes is tested against a real read of
    // it.
    if (!quick) continue;
    auto edited = detail::apply_splices(c.text, splices, "splices overlap");
    ASSERT_TRUE(edited);
    auto read_back = parse(c.format, *edited);
    ASSERT_TRUE(read_back) << read_back.error().message();
    EXPECT_TRUE(same_value(*read_back, after)) << read_back->dump();
  }
}

// An edit of whole sections is read back through those sections alone; the
// rest of the file must then read as it did.
TEST(QuickReadBack, TomlSectionsAloneSayYesOnlyWhereTheWholeTextAgrees) {
  // The parent's own header comes after its child's, which TOML permits. A server put between them
  // reads correctly as a whole, but the sections check is expected to decline.
  const std::string kLaterParent = "[mcp_servers.docs]\ncommand = \"npx\"\n\n[mcp_servers]\ntimeout = 5\n";
  // `mcp_servers` exists here only through the `docs` header. Cutting that section removes the
  // parent from the text, whereas erasing `docs` from the document leaves an empty `mcp_servers`
  // object, so the two differ.
  const std::string kOnlyServer = "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  // With the first header cut, `docs` is still implied by `[mcp_servers.docs.env]`, so the
  // document keeps it with `env` alone.
  const std::string kSubTable = "[mcp_servers.docs]\ncommand = \"npx\"\n\n[mcp_servers.docs.env]\nLEVEL = \"info\"\n";
  struct SectionsCase {
    Case edit;
    // Answer expected from the sections check. In this table it is yes only where `quick` is yes
    // too; the reverse does not hold, as the array of tables shows.
    bool sections;
  };
  const std::vector<SectionsCase> cases = {
      {{"new key in a sub-table", ConfigFormat::Toml, kToml, "\n[mcp_servers.search]", "EXTRA = \"1\"\n", false,
        [](json& d) { d["mcp_servers"]["docs"]["env"]["EXTRA"] = "1"; }, true},
       true},
      {{"new key right before the next header", ConfigFormat::Toml, kSubTable, "[mcp_servers.docs.env]", "args = []\n",
        false, [](json& d) { d["mcp_servers"]["docs"]["args"] = json::array(); }, true},
       true},
      {{"new server at the end", ConfigFormat::Toml, kToml, "", "\n[mcp_servers.mem]\ncommand = \"npx\"\n", false,
        [](json& d) { d["mcp_servers"]["mem"] = {{"command", "npx"}}; }, true},
       true},
      {{"new top-level table at the end", ConfigFormat::Toml, kToml, "", "\n[tools.mem]\non = true\n", false,
        [](json& d) { d["tools"]["mem"] = {{"on", true}}; }, true},
       true},
      {{"server and its sub-table's header removed", ConfigFormat::Toml, kSubTable,
        "[mcp_servers.docs]\ncommand = \"npx\"\n\n", "", true,
        [](json& d) { d["mcp_servers"]["docs"].erase("command"); }, true},
       false},
      {{"server removed", ConfigFormat::Toml, kToml, "[mcp_servers.search]\nurl = \"https://search.example/mcp\"\n", "",
        true, [](json& d) { d["mcp_servers"].erase("search"); }, true},
       true},
      {{"server with a sub-table removed", ConfigFormat::Toml, kSubTable, kSubTable, "", true,
        [](json& d) { d["mcp_servers"].erase("docs"); }, false},
       false},
      {{"removing the last server drops its parent", ConfigFormat::Toml, kOnlyServer,
        "[mcp_servers.docs]\ncommand = \"npx\"\n", "", true, [](json& d) { d["mcp_servers"].erase("docs"); }, false},
       false},
      {{"new server above the parent's own header", ConfigFormat::Toml, kLaterParent, "[mcp_servers]",
        "[mcp_servers.mem]\ncommand = \"uvx\"\n\n", false,
        [](json& d) { d["mcp_servers"]["mem"] = {{"command", "uvx"}}; }, true},
       false},
      {{"key a later header also defines", ConfigFormat::Toml, kSubTable, "\n[mcp_servers.docs.env]", "env = \"x\"\n",
        false, [](json& d) { d["mcp_servers"]["docs"]["env"] = "x"; }, false},
       false},
      {{"server defined twice", ConfigFormat::Toml, kToml, "[mcp_servers.search]", "[mcp_servers.docs]\nx = 1\n\n",
        false, [](json& d) { d["mcp_servers"]["docs"]["x"] = 1; }, false},
       false},
      {{"keys before the new header join the section above", ConfigFormat::Toml, kToml, "[mcp_servers.search]",
        "x = 1\n[mcp_servers.mem]\ny = 2\n\n", false,
        [](json& d) {
          // The inserted `x = 1` precedes the new header, so TOML counts it as part of
          // `[mcp_servers.docs.env]`, the section above, and only `y` goes to `mem`.
          d["mcp_servers"]["docs"]["env"]["x"] = 1;
          d["mcp_servers"]["mem"] = {{"y", 2}};
        },
        true},
       false},
      {{"section left without its line break", ConfigFormat::Toml, "[a]\nx = 1\n[b]\ny = 2\n", "x = 1\n", "x = 1 ", true,
        [](json&) {}, false},
       false},
      {{"array of tables", ConfigFormat::Toml, kToml + "\n[[hooks]]\nrun = \"a\"\n", "run = \"a\"", "run = \"b\"", true,
        [](json& d) { d["hooks"][0]["run"] = "b"; }, true},
       false},
      {{"string opened over the next sections", ConfigFormat::Toml, kToml, "LEVEL = \"info\"\n", "LEVEL = \"\"\"\n",
        true, [](json&) {}, false},
       false},
  };
  for (const SectionsCase& c : cases) {
    SCOPED_TRACE(c.edit.name);
    // Nothing to find: at the end.
    const size_t at = c.edit.at.empty() ? c.edit.text.size() : c.edit.text.find(c.edit.at);
    ASSERT_NE(at, std::string::npos);
    const std::vector<Splice> splices = {{at, c.edit.replace ? at + c.edit.at.size() : at, c.edit.with}};
    json after = parse(c.edit.format, c.edit.text).value();
    c.edit.change(after);
    const bool sections = detail::toml_sections_read_back(c.edit.text, splices, after);
    EXPECT_EQ(sections, c.sections);
    EXPECT_EQ(reads_back(c.edit, splices, after), c.edit.quick);
    auto edited = detail::apply_splices(c.edit.text, splices, "splices overlap");
    ASSERT_TRUE(edited);
    auto read_back = parse(c.edit.format, *edited);
    // Unlike the first test, the whole read is done for refusals too. Text that no longer reads
    // makes the left side false before same_value is called, so `quick` is held to the real
    // verdict both ways.
    EXPECT_EQ(read_back && same_value(*read_back, after), c.edit.quick) << *edited;
  }
}

}  // namespace
}  // namespace corvandel::connections::codec

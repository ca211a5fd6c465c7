/*
 * Holds two ways of adding one server table to a TOML text against each other: the quick one,
 * which may decline, and the full one, which reads the document, changes it and edits the text.
 * Both are flattened to strings, errors included, so an answer from the quick route must equal the
 * full result exactly. One test uses a table of texts that also fixes when the quick route
 * declines; the other damages texts at random.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;

const std::vector<std::string> kPath = {"mcp_servers", "claude-mem"};

// Similar braces give different JSON: two plain strings make `args` a list, whereas the extra pair
// around `TOKEN` makes `env` an object.
json server_table() {
  return {{"command", "npx"}, {"args", {"-y", "claude-mem@13.25.3"}}, {"env", {{"TOKEN", "${TOKEN}"}}}};
}

// The full route: read the whole document, add the table, edit. "invalid"
// when the text does not read.
std::string full_route(std::string_view text, const json& table) {
  auto before = parse(ConfigFormat::Toml, text);
  if (!before) return "invalid";
  json after = *before;
  // Indexing creates `mcp_servers` where it is absent but throws where it is a plain value, as in
  // `mcp_servers = 1`. The tests call this only after the quick route has answered.
  after[kPath[0]][kPath[1]] = table;
  auto written = edit(ConfigFormat::Toml, text, *before, after);
  return written ? *written : "error: " + written.error().message();
}

// The quick route's text or "error: …"; none when it leaves the text to
// the full route.
std::optional<std::string> quick_route(std::string_view text, const json& table) {
  // Two layers come back: a failure outside, and inside it an optional that is empty when the
  // quick route declines. An error counts as an answer.
  auto added = add_toml_table(text, kPath, table);
  if (!added) return "error: " + added.error().message();
  return *added;
}

// With 1999 servers the added one makes 2000 and is written; with 2000 it would be the 2001st, and
// both routes must give the same error.
std::string many_servers(int count) {
  std::string text = "model = \"o3\"\n";
  for (int i = 0; i < count; ++i) text += "\n[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"npx\"\n";
  return text;
}

TEST(AddTomlTable, WritesWhatTheFullEditWritesOrLeavesTheTextToIt) {
  struct Case {
    std::string text;
    bool quick;  // whether the quick route answers
  };
  const Case cases[] = {
      {"model = \"o3\"\napproval_policy = \"on-request\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs\"]\n\n"
       "[mcp_servers.docs.env]\nTOKEN = \"${T}\"\n\n# the profiles\n# more\n[profiles.fast]\nmodel = \"mini\" # fast\n",
       true},
      {"model = \"o3\"\n", true},
      {"model = \"o3\"", true},
      {"model = 1\n# the end", true},
      {"[profiles.fast]\nmodel = \"m\"\n\n# the end\n", true},
      {"model = \"o3\"\r\n\r\n[mcp_servers.docs]\r\ncommand = \"npx\"\r\n\r\n[other]\r\nx = 1\r\n", true},
      {"[mcp_servers]\n\n[profiles]\nx = 1\n", true},
      {"[mcp_servers.a]\nx = 1\n[profiles]\ny = 2\n[mcp_servers.b]\nz = 3\n# trailing\n", true},
      {"[mcp_servers.a]\nargs = [\n  \"-y\", # first\n  'pkg',\n]\nn = [[1, 2], [], [-3_000]]\n[z]\n", true},
      {"[mcp_servers.a]\nenv = { A = \"1\", B = 'two', C = {}, D = [true, false] }\n[z]\nq = true\n", true},
      {"a = \"tab\\there \\\"q\\\" back\\\\slash\"\nb = +0\nc = -12\n\n[mcp_servers.x]\n", true},
      {"name = \"caf\xC3\xA9\" # \xC3\xBCnicode\n[mcp_servers.\"my server\"]\ncommand = \"x\"\n\n[z]\n", true},
      {"  [mcp_servers.a]\n\tcommand=\"x\"   \n# lead\n\n[z]\n", true},
      {"[ mcp_servers . a ]\nx = 1\n\n\n# c\n\n[z]\n", true},
      {many_servers(1999), true},
      {many_servers(2000), true},  // one server too many: the limit's error
      {"mcp_servers = { a = { command = \"x\" } }\n", false},
      {"mcp_servers.a.command = \"x\"\n", false},
      {"[[profiles]]\nx = 1\n", false},
      {"[mcp_servers.claude-mem]\ncommand = \"old\"\n", false},
      {"[mcp_servers.claude-mem.env]\nA = \"1\"\n", false},
      {"[mcp_servers.a]\nx = 1\n[mcp_servers]\ny = 2\n", false},
      {"mcp_servers = 1\n", false},
      {"t = 1.5\n", false},
      {"d = 1979-05-27\n", false},
      {"u = \"\\u00e9\"\n", false},
      {"m = \"\"\"x\"\"\"\n", false},
      {"\xEF\xBB\xBFx = 1\n", false},
      // Damaged files: left to the full route, which refuses them.
      {"[mcp_servers.a]\n[mcp_servers.a]\n", false},
      {"a = 1\na = 2\n", false},
      {"[mcp_servers\n", false},
      {"a = \"unterminated\n", false},
      {"a = [1, 2\n", false},
      {"a = 1\r[b]\n", false},
      {"# a\x01z\n", false},
      {"a = 01\n", false},
      {"a = 1 b = 2\n", false},
      {"a = { x = 1, }\n", false},
      {"a = 1\n[a.b]\n", false},
      {"a = \"\xC3\"\n", false},
  };
  for (const auto& c : cases) {
    const auto quick = quick_route(c.text, server_table());
    EXPECT_EQ(quick.has_value(), c.quick) << c.text;
    if (quick) {
      EXPECT_EQ(*quick, full_route(c.text, server_table())) << c.text;
    }
  }
  // The loop only shows that the routes agree, so the error itself is fixed here.
  EXPECT_EQ(quick_route(many_servers(2000), server_table()), "error: Configuration has too many fields");
}

// Random damage to plain files: wherever the quick look answers, the full
// reader reads the text too, and the full edit writes the same.
TEST(AddTomlTable, AnswersOnlyForTextsTheFullReaderReadsTheSame) {
  const std::string seeds[] = {
      "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", 'd']\n# c\n[p.q]\nx = { a = 1 }\n",
      "a = [\n  1, # one\n  [true],\n]\n[mcp_servers]\n\"k\" = \"v\\n\"\n[mcp_servers.b.c]\n",
      "x = { \"q k\" = -1_0, e = {}, l = [[], ['a']] }\r\n[ mcp_servers . \"s 1\" ]\r\n\r\n# c\r\n[z]\r\n",
  };
  // Characters with a role in TOML, plus a control byte and the two bytes of é, which make invalid
  // UTF-8 when one lands alone.
  const std::string alphabet = "\"'[]{}=.,#\n\r\t \\0123456789abtrue-_+\x01\xC3\xA9";
  // A fixed seed and plain remainders, without library distributions, give the same sequence of
  // damage on each run.
  std::mt19937 random(20261216);
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The offset may equal the size: an insertion then appends, while erasing and overwriting
      // are guarded and do nothing.
      const size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c;
      }
    }
    const auto quick = quick_route(text, server_table());
    if (!quick) continue;
    ++answered;
    ASSERT_EQ(*quick, full_route(text, server_table())) << text;
  }
  // Without this floor the test would also pass if the quick route declined every text.
  EXPECT_GT(answered, 1000);
}

}  // namespace
}  // namespace corvandel::connections::codec

#include "core/dot/turn_usage/turn_usage.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvandel::dot::turn_usage {
namespace {

using model::AgentName;
using turns::TurnUsage;

std::string shown(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; }

// One line per usage, so a table's mismatch shows every field.
std::string describe(const TurnUsage& u) {
  return fmt::format("in={} out={} cache_read={} cache_write={} cost={} model={} source={}", shown(u.input_tokens),
                     shown(u.output_tokens), shown(u.cache_read_tokens), shown(u.cache_write_tokens), shown(u.cost),
                     u.model.value_or("-"), opencode::usage::usage_source_word(u.source));
}

struct Case {
  const char* name;
  std::string output;
  const char* usage;
};

void expect_usages(AgentName agent, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(describe(parse(agent, c.output)), c.usage) << c.name;
}

constexpr const char* kEmpty = "in=- out=- cache_read=- cache_write=- cost=- model=- source=none";

TEST(TurnUsage, Claude) {
  expect_usages(
      AgentName::Claude,
      {
          {"print mode document",
           R"({"type":"result","result":"ok","total_cost_usd":0.0123456,)"
           R"("usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":5,"cache_creation_input_tokens":3},)"
           R"("modelUsage":{"claude-sonnet":{"costUSD":0.0123456}}})",
           "in=10 out=20 cache_read=5 cache_write=3 cost=12346 model=claude-sonnet source=stdout"},
          {"stream whose last line is no JSON",
           "{\"type\":\"assistant\",\"usage\":{\"input_tokens\":1}}\n"
           "{\"type\":\"result\",\"usage\":{\"input_tokens\":7,\"output_tokens\":8}}\n"
           "trailing text\n",
           "in=7 out=8 cache_read=- cache_write=- cost=- model=- source=stdout"},
          {"stream without a result event",
           "{\"type\":\"assistant\",\"usage\":{\"input_tokens\":1}}\n{\"type\":\"assistant\"}\n", kEmpty},
          // A single document is the usage document whatever its type.
          {"one document of another type", "{\"type\":\"assistant\",\"usage\":{\"input_tokens\":1}}\n",
           "in=1 out=- cache_read=- cache_write=- cost=- model=- source=stdout"},
          {"negative cost without tokens", R"({"type":"result","total_cost_usd":-0.5})", kEmpty},
          {"cost as text", R"({"type":"result","total_cost_usd":"0.5","usage":{"cache_read_input_tokens":4}})",
           "in=- out=- cache_read=4 cache_write=- cost=- model=- source=none"},
          {"a zero cost is a cost", R"({"type":"result","total_cost_usd":-0.0})",
           "in=- out=- cache_read=- cache_write=- cost=0 model=- source=stdout"},
          {"an integer cost", R"({"type":"result","total_cost_usd":2})",
           "in=- out=- cache_read=- cache_write=- cost=2000000 model=- source=stdout"},
          {"a cost past the signed range", R"({"type":"result","total_cost_usd":1e300})",
           "in=- out=- cache_read=- cache_write=- cost=9223372036854775807 model=- source=stdout"},
          {"counts that are no signed 64-bit integers",
           R"({"type":"result","usage":{"input_tokens":1.5,"output_tokens":9223372036854775808,)"
           R"("cache_read_input_tokens":"3","cache_creation_input_tokens":-2}})",
           "in=- out=- cache_read=- cache_write=-2 cost=- model=- source=none"},
          {"equal model costs name the last key",
           R"({"type":"result","modelUsage":{"b-model":{"costUSD":0.5},"a-model":{"costUSD":0.5}}})",
           "in=- out=- cache_read=- cache_write=- cost=- model=b-model source=none"},
          {"the costliest model",
           R"({"type":"result","modelUsage":{"a":{"costUSD":2},"b":{"costUSD":1.5},"c":{"costUSD":"9"},"d":{}}})",
           "in=- out=- cache_read=- cache_write=- cost=- model=a source=none"},
          {"a missing cost outranks a negative zero",
           R"({"type":"result","modelUsage":{"a":{},"b":{"costUSD":-0.0}}})",
           "in=- out=- cache_read=- cache_write=- cost=- model=a source=none"},
          {"one model without a cost", R"({"type":"result","modelUsage":{"only":{}}})",
           "in=- out=- cache_read=- cache_write=- cost=- model=only source=none"},
          {"plain text", "Done.\n", kEmpty},
      });
}

TEST(TurnUsage, Codex) {
  auto completed = [](const char* usage) { return fmt::format(R"({{"type":"turn.completed","usage":{}}})", usage); };
  expect_usages(
      AgentName::Codex,
      {
          {"two turns are summed",
           completed(R"({"input_tokens":100,"cached_input_tokens":40,"output_tokens":10})") + "\n" +
               R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})" + "\n" +
               completed(R"({"input_tokens":50,"cached_input_tokens":10,"output_tokens":5,"cache_write_input_tokens":7})") +
               "\n",
           "in=100 out=15 cache_read=50 cache_write=7 cost=- model=- source=stdout"},
          {"more cached than input", completed(R"({"input_tokens":100,"cached_input_tokens":150})"),
           "in=0 out=0 cache_read=150 cache_write=0 cost=- model=- source=stdout"},
          {"values that are no counts add nothing",
           completed(R"({"input_tokens":"5","output_tokens":2.5,"cached_input_tokens":null})") + "\n" +
               R"({"type":"turn.completed"})",
           "in=0 out=0 cache_read=0 cache_write=0 cost=- model=- source=stdout"},
          {"sums stay in range",
           completed(R"({"input_tokens":9223372036854775807,"output_tokens":9223372036854775807})") + "\n" +
               completed(R"({"input_tokens":9223372036854775807,"output_tokens":1,"cached_input_tokens":-9223372036854775808})"),
           "in=9223372036854775807 out=9223372036854775807 cache_read=-9223372036854775808 cache_write=0 cost=- "
           "model=- source=stdout"},
          {"no completed turn", R"({"type":"turn.failed","usage":{"input_tokens":3}})", kEmpty},
      });
}

TEST(TurnUsage, OtherAgentsHaveNone) {
  const std::string claude_like =
      R"({"type":"result","total_cost_usd":1,"usage":{"input_tokens":1,"output_tokens":2}})";
  for (AgentName agent : {AgentName::Kilo, AgentName::Copilot, AgentName::Goose, AgentName::Hermes}) {
    EXPECT_EQ(describe(parse(agent, claude_like)), kEmpty) << model::id(agent);
  }
}

}  // namespace
}  // namespace corvandel::dot::turn_usage

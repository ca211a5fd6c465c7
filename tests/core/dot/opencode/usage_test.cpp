#include "core/dot/opencode/usage.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dot/turn_usage/turn_usage.h"
#include "tests/core/dot/opencode/opencode_db.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::opencode::usage {
namespace {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using testing::OpenCodeDb;

template <class T>
std::string shown(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "-";
}

std::string describe(const Step& s) {
  return fmt::format("in={} out={} cache_read={} cache_write={} cost={} model={}", shown(s.input_tokens),
                     shown(s.output_tokens), shown(s.cache_read_tokens), shown(s.cache_write_tokens), shown(s.cost),
                     shown(s.model));
}

std::string describe(const std::optional<Usage>& u) {
  if (!u) return "nothing";
  return fmt::format("in={} out={} cache_read={} cache_write={} cost={} model={} source={}", shown(u->input_tokens),
                     shown(u->output_tokens), shown(u->cache_read_tokens), shown(u->cache_write_tokens),
                     shown(u->cost), shown(u->model), usage_source_word(u->source));
}

TEST(OpenCodeStep, ReadsTokensCostAndModel) {
  struct Case {
    const char* json;
    const char* step;
  };
  const Case cases[] = {
      {R"({"tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":3,"write":1}},"cost":0.25,)"
       R"("model":{"providerID":"acme","id":"coder-1"}})",
       "in=10 out=7 cache_read=3 cache_write=1 cost=0.25 model=acme/coder-1"},
      {R"({"tokens":{"input":10,"output":5}})", "in=10 out=- cache_read=- cache_write=- cost=- model=-"},
      {R"({"tokens":{"input":-1,"output":1.5,"reasoning":0,"cache":{"read":"3","write":18446744073709551615}}})",
       "in=- out=- cache_read=- cache_write=18446744073709551615 cost=- model=-"},
      {R"({"tokens":{"output":18446744073709551615,"reasoning":1}})",
       "in=- out=18446744073709551615 cache_read=- cache_write=- cost=- model=-"},
      {R"({"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}},"cost":0,)"
       R"("model":{"providerID":"p","id":"m"}})",
       "in=- out=- cache_read=- cache_write=- cost=0 model=p/m"},
      {R"({"tokens":{"input":0,"cache":{"read":4}},"cost":2})",
       "in=0 out=- cache_read=4 cache_write=- cost=2 model=-"},
      {R"({"model":{"providerID":"p"},"cost":"0.1"})", "in=- out=- cache_read=- cache_write=- cost=- model=-"},
      {R"({"model":{"providerID":1,"id":"m"}})", "in=- out=- cache_read=- cache_write=- cost=- model=-"},
      {R"([1,2])", "in=- out=- cache_read=- cache_write=- cost=- model=-"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(step(nlohmann::json::parse(c.json))), c.step) << c.json;
}

// OpenCode's printed events for one step of message `id`.
std::string step_events(const std::string& session, const std::string& id, const std::string& finish_part) {
  return fmt::format(
      R"({{"type":"step_start","sessionID":"{0}","part":{{"type":"step-start","messageID":"{1}","sessionID":"{0}"}}}})"
      "\n"
      R"({{"type":"text","sessionID":"{0}","part":{{"type":"text","messageID":"{1}","text":"working"}}}})"
      "\n"
      R"({{"type":"step_finish","sessionID":"{0}","part":{{"type":"step-finish","messageID":"{1}",{2}}}}})"
      "\n",
      session, id, finish_part);
}

// Every test gets an empty data folder, so no real OpenCode database of
// the machine is ever read.
class OpenCodeUsage : public ::testing::Test {
 protected:
  std::filesystem::path default_db() const { return data_ / "opencode" / "opencode.db"; }

  TempDir data_dir_;
  std::filesystem::path data_ = data_dir_.path();
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.string()};
  ScopedEnv db_{"OPENCODE_DB", std::nullopt};
};

TEST_F(OpenCodeUsage, SumsPrintedStepsWhenThereIsNoDatabase) {
  const std::string output =
      "opencode v1 starting\n" +
      step_events("ses_1", "msg_1",
                  R"("tokens":{"input":100,"output":20,"reasoning":5,"cache":{"read":10,"write":0}},"cost":0.5)") +
      step_events("ses_1", "msg_2",
                  R"("tokens":{"input":50,"output":10,"reasoning":0,"cache":{"read":0,"write":3}},"cost":0.25)");
  EXPECT_EQ(describe(usage(output)), "in=150 out=35 cache_read=10 cache_write=3 cost=0.75 model=- source=stdout");
}

TEST_F(OpenCodeUsage, PrintedStepsCutShortGiveNothing) {
  const std::string finished = step_events("ses_1", "msg_1", R"("tokens":{"input":1,"output":1,"reasoning":0})");
  const std::string started_only =
      R"({"type":"step_start","sessionID":"ses_1","part":{"type":"step-start","messageID":"msg_2"}})" "\n";
  EXPECT_EQ(describe(usage(finished + started_only)), "nothing");
  EXPECT_EQ(describe(usage(started_only)), "nothing");
  EXPECT_EQ(describe(usage("plain text only\n")), "nothing");
  EXPECT_EQ(describe(usage("")), "nothing");
}

TEST_F(OpenCodeUsage, ZeroCostsAreNoCostButTokensStay) {
  const std::string output =
      step_events("ses_1", "msg_1", R"("tokens":{"input":7,"output":1,"reasoning":1},"cost":0)") +
      step_events("ses_1", "msg_2", R"("tokens":{"input":3,"output":1,"reasoning":0},"cost":0)");
  EXPECT_EQ(describe(usage(output)), "in=10 out=3 cache_read=- cache_write=- cost=- model=- source=stdout");
}

TEST_F(OpenCodeUsage, DatabaseMessagesOfTheSessionWin) {
  OpenCodeDb db(default_db());
  const char* message =
      R"({{"role":"assistant","tokens":{{"input":{},"output":{},"reasoning":1,"cache":{{"read":2,"write":0}}}},)"
      R"("cost":{},"model":{{"providerID":"{}","id":"coder-1"}}}})";
  db.add("ses_1", "assistant", 1, fmt::format(fmt::runtime(message), 1000, 100, 0.25, "acme"));
  db.add("ses_1", "user", 2, R"({"role":"user"})");
  db.add("ses_1", "assistant", 3, fmt::format(fmt::runtime(message), 2000, 200, 0.5, "acme"));
  db.add("ses_2", "assistant", 1, fmt::format(fmt::runtime(message), 5, 5, 5.0, "other"));
  db.add("ses_2", "assistant", 2, fmt::format(fmt::runtime(message), 5, 5, 5.0, "acme"));
  const std::string printed = step_events("ses_1", "msg_1", R"("tokens":{"input":1,"output":1,"reasoning":0})");
  const std::string other_session = step_events("ses_2", "msg_9", R"("tokens":{"input":1,"output":1,"reasoning":0})");

  EXPECT_EQ(describe(usage(printed)),
            "in=3000 out=302 cache_read=4 cache_write=0 cost=0.75 model=acme/coder-1 source=session_file");
  // Two models in one session name none.
  EXPECT_EQ(describe(usage(other_session)),
            "in=10 out=12 cache_read=4 cache_write=0 cost=10 model=- source=session_file");
  // Without a session id the printed events are all there is.
  const std::string no_session =
      R"({"type":"step_finish","part":{"messageID":"m","tokens":{"input":4,"output":4,"reasoning":0}}})";
  EXPECT_EQ(describe(usage(no_session)), "in=4 out=4 cache_read=- cache_write=- cost=- model=- source=stdout");
  // A session the database does not hold falls back as well.
  EXPECT_EQ(describe(usage(step_events("ses_9", "m", R"("tokens":{"input":6,"output":0,"reasoning":0})"))),
            "in=6 out=0 cache_read=- cache_write=- cost=- model=- source=stdout");
}

TEST_F(OpenCodeUsage, DatabaseFallsBackToPrintedSteps) {
  const std::string printed = step_events("ses_1", "msg_1", R"("tokens":{"input":1,"output":1,"reasoning":0})");
  const char* from_stdout = "in=1 out=1 cache_read=- cache_write=- cost=- model=- source=stdout";
  {
    OpenCodeDb db(default_db());
    db.add("ses_1", "assistant", 1, R"({"tokens":{"input":500}})");
    db.add("ses_1", "assistant", 2, "{truncated");
  }
  EXPECT_EQ(describe(usage(printed)), from_stdout) << "an unreadable message";

  std::filesystem::remove(default_db());
  {
    OpenCodeDb db(default_db());
    db.add("ses_1", "assistant", 1, R"({"tokens":{"input":500}})");
  }
  {
    ScopedEnv memory("OPENCODE_DB", ":memory:");
    EXPECT_EQ(describe(usage(printed)), from_stdout) << ":memory:";
  }
  {
    ScopedEnv moved("OPENCODE_DB", (data_ / "elsewhere.db").string());
    EXPECT_EQ(describe(usage(printed)), from_stdout) << "a database that does not exist";
    OpenCodeDb db(data_ / "elsewhere.db");
    db.add("ses_1", "assistant", 1, R"({"tokens":{"input":800}})");
    EXPECT_EQ(describe(usage(printed)), "in=800 out=- cache_read=- cache_write=- cost=- model=- source=session_file")
        << "an absolute OPENCODE_DB";
  }
  EXPECT_EQ(describe(usage(printed)), "in=500 out=- cache_read=- cache_write=- cost=- model=- source=session_file");
}

TEST_F(OpenCodeUsage, TurnUsageOfAnOpenCodeRun) {
  auto turn = [](const std::string& output) {
    auto u = turn_usage::parse(model::AgentName::OpenCode, output);
    return fmt::format("in={} out={} cache_read={} cache_write={} cost={} model={} source={}", shown(u.input_tokens),
                       shown(u.output_tokens), shown(u.cache_read_tokens), shown(u.cache_write_tokens), shown(u.cost),
                       shown(u.model), usage_source_word(u.source));
  };
  EXPECT_EQ(turn(step_events("ses_1", "m",
                             R"("tokens":{"input":10,"output":2,"reasoning":1,"cache":{"read":4,"write":0}},)"
                             R"("cost":0.0123456)")),
            "in=10 out=3 cache_read=4 cache_write=0 cost=12346 model=- source=stdout");
  // A count past the signed range is dropped; a cost past it is held.
  EXPECT_EQ(turn(step_events("ses_1", "m", R"("tokens":{"input":18446744073709551615,"output":1,"reasoning":0},"cost":1e300)")),
            "in=- out=1 cache_read=- cache_write=- cost=9223372036854775807 model=- source=stdout");
  EXPECT_EQ(turn("no events"), "in=- out=- cache_read=- cache_write=- cost=- model=- source=none");

  OpenCodeDb db(default_db());
  db.add("ses_1", "assistant", 1, R"({"tokens":{"input":9},"cost":0.000001,"model":{"providerID":"p","id":"m"}})");
  EXPECT_EQ(turn(step_events("ses_1", "m", R"("tokens":{"input":1})")),
            "in=9 out=- cache_read=- cache_write=- cost=1 model=p/m source=session_file");
}

}  // namespace
}  // namespace corvandel::dot::opencode::usage

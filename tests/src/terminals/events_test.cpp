/*
 * Checks the JSON text written for each kind of terminal event, the notice shown when draining
 * output times out, and the sink that delivers events. The sink writes an event as JSON and passes
 * it to a send callback; for an exit with a token it first calls a second callback to close the
 * binding. Sending may fail, and several threads may use one sink.
 */
#include "src/terminals/events.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::terminals {
namespace {

TEST(TerminalEvents, EachEventIsWrittenInItsExactForm) {
  // The fields not set here still appear in the expected text: the reset time as null, and the
  // kind, source and confidence with values.
  limits::LimitEvent limit;
  limit.agent = model::AgentName::Codex;
  limit.matched = "limit reached";
  limit.detected_at_unix = 7;
  struct Case {
    TerminalEvent event;
    std::string json;
  };
  // Output data is base64: the bytes 61 01 62 ff become "YQFi/w==". The literal is split after
  // \x01 because the "b" would otherwise be read as part of the hex escape. The first exit carries
  // a token, which must not show in its JSON.
  const std::vector<Case> cases = {
      // Bytes travel exactly, also those that are no text.
      {TerminalOutput{"s1", std::string("a\x01" "b\xff", 4)},
       R"({"event":"terminal-output","payload":{"sessionId":"s1","data":"YQFi/w=="}})"},
      {TerminalOutput{"s\"1", ""}, R"({"event":"terminal-output","payload":{"sessionId":"s\"1","data":""}})"},
      {TerminalExit{"s1", 4, false, "token-1"},
       R"({"event":"terminal-exit","payload":{"sessionId":"s1","code":4,"detached":false}})"},
      {TerminalExit{"s1", std::nullopt, true, std::nullopt},
       R"({"event":"terminal-exit","payload":{"sessionId":"s1","code":null,"detached":true}})"},
      {TaskHistoryError{"Could not record run"}, R"({"event":"task-history-error","payload":"Could not record run"})"},
      {AgentLimit{"s1", limit},
       R"({"event":"agent-limit","payload":{"sessionId":"s1","event":{"agent":"codex","kind":"usage_limit",)"
       R"("source":"pty_pattern","confidence":"medium","resetsAtUnix":null,"matched":"limit reached",)"
       R"("detectedAtUnix":7}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_event_json(c.event), c.json);
}

TEST(TerminalEvents, DrainNoticeIsADimmedLineOfItsOwn) {
  EXPECT_EQ(drain_notice(), "\r\n\x1b[2m[Output drain timed out; later output was omitted]\x1b[0m\r\n");
  // 2 for the line break, 4 for the dim code, 50 for the text, 4 for the reset and 2 for the last
  // break.
  EXPECT_EQ(drain_notice().size(), 62u);
}

TEST(EventSink, AnExitClosesItsBindingBeforeItIsSent) {
  std::vector<std::string> steps;
  EventSink sink = make_event_sink(
      [&](std::string json) {
        // Both callbacks append to the same list, so it shows their order. The exit with a token
        // adds two steps and the one without adds one, three in all.
        steps.push_back(json);
        return true;
      },
      [&](const std::string& token) { steps.push_back("close " + token); });
  sink(TerminalExit{"s1", 0, false, "token-1"});
  sink(TerminalExit{"s1", 0, true, std::nullopt});
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], "close token-1");
  EXPECT_EQ(steps[1].find("token-1"), std::string::npos);
  EXPECT_NE(steps[2].find("\"detached\":true"), std::string::npos);
}

TEST(EventSink, OnlyItsFirstFailedDeliveryIsLogged) {
  // No close callback is needed here, as none of the events sent carries a token.
  EventSink sink = make_event_sink([](std::string) { return false; }, nullptr);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> senders;
  // The four failures may happen at once, yet just one of them may write the log line.
  for (int i = 0; i < 4; ++i) senders.emplace_back([&] { sink(TaskHistoryError{"x"}); });
  for (auto& sender : senders) sender.join();
  // Sent after the joins and of another kind, so the line in the log must still be the earlier
  // one.
  sink(TerminalOutput{"s1", "later"});
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("corvandel terminal channel send failed pid=" + std::to_string(::getpid()) +
                        " event=task-history-error\n"),
            std::string::npos)
      << logged;
  // The second search starts one character past the first match, so it finds only a further line.
  EXPECT_EQ(logged.find("send failed", logged.find("send failed") + 1), std::string::npos) << logged;
}

}  // namespace
}  // namespace corvandel::terminals

// A Codex turn driven by hand: the app-server's lines go in as text, the
// protocol's queued messages come out as compact JSON text.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/conversations/codex/codex.h"
#include "tests/support/test_support.h"

namespace corvandel::conversations {

inline void PrintTo(const Item& item, std::ostream* out) {
  *out << nlohmann::json{{"id", item.id}, {"kind", item.kind}, {"title", item.title}, {"text", item.text},
                         {"status", item.status}}
              .dump();
}

}  // namespace corvandel::conversations

namespace corvandel::conversations::protocol::test {

inline constexpr std::string_view kThread = "0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c";
inline constexpr std::string_view kTurn = "turn-7";

// Turn 3 of a conversation whose worktree is `worktree`, just claimed.
inline Conversation claimed_turn(const std::filesystem::path& worktree) {
  Conversation conversation;
  conversation.id = "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88";
  conversation.workspace = "/project";
  conversation.turn = 3;
  conversation.status = "starting";
  conversation.worktree = worktree.string();
  return conversation;
}

// Hands one line to the protocol: "ok" or the error's full text.
inline std::string feed(Protocol& protocol, std::string_view line) {
  auto message = util::parse_strict(line);
  if (!message) return "parse: " + message.error().full_message();
  auto received = protocol.receive(*message);
  return received ? "ok" : received.error().full_message();
}

inline std::vector<std::string> sent(Protocol& protocol) {
  std::vector<std::string> lines;
  for (const auto& message : protocol.take_outbox()) lines.push_back(util::to_compact(message));
  return lines;
}

inline std::string thread_response(std::string_view thread, const std::string& cwd) {
  nlohmann::json response = {{"id", 2}, {"result", {{"thread", {{"id", thread}, {"cwd", cwd}}}}}};
  return response.dump();
}

// A started turn: the handshake done with kThread and kTurn, outbox empty.
struct RunningTurn {
  corvandel::testing::TempDir dir;
  std::filesystem::path worktree = std::filesystem::canonical(dir.path());
  Protocol protocol = Protocol::create(claimed_turn(worktree), "hello").value();

  RunningTurn() {
    EXPECT_EQ(feed(R"({"id":1,"result":{}})"), "ok");
    EXPECT_EQ(feed(thread_response(kThread, worktree.string())), "ok");
    EXPECT_EQ(feed(R"({"id":3,"result":{"turn":{"id":"turn-7"}}})"), "ok");
    EXPECT_EQ(protocol.phase(), Protocol::Phase::Running);
    protocol.take_outbox();
  }
  const Conversation& conversation() const { return protocol.conversation(); }
  std::string feed(std::string_view line) { return test::feed(protocol, line); }
  std::vector<std::string> sent() { return test::sent(protocol); }
  // A notification of this thread and turn.
  std::string notify(std::string_view method, nlohmann::json params) {
    params["threadId"] = kThread;
    params["turnId"] = kTurn;
    return feed(nlohmann::json{{"method", method}, {"params", params}}.dump());
  }
  // A request of this thread and turn with the Codex id `id`.
  std::string request(std::string_view method, nlohmann::json params, nlohmann::json id) {
    params["threadId"] = kThread;
    params["turnId"] = kTurn;
    return feed(nlohmann::json{{"method", method}, {"id", id}, {"params", params}}.dump());
  }
};

}  // namespace corvandel::conversations::protocol::test

/*
 * Checks the text that crosses the control connection and the names used in it. Requests are
 * decoded from JSON into a variant that holds either a greeting or a call, and malformed ones must
 * be refused outright. Responses are compared as exact strings, so the order of their keys counts
 * as much as their values. Further tests cover the mapping between methods and their names, and
 * the turning of general errors into coded ones. The tests share no state and can run in any
 * order.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/control/protocol/messages.h"
#include "core/control/protocol/protocol.h"

namespace corvandel::control::protocol {
namespace {

using nlohmann::json;

TEST(ControlMessages, RequestsDecodeByTheirKindWhereverItStands) {
  // The kind comes last here, so the decoder cannot rely on meeting it before the other keys. The
  // newline that ends the line is accepted too.
  auto hello = Request::decode(R"({"token":"t0k","version":1,"kind":"hello"})" "\n");
  ASSERT_TRUE(hello) << hello.error().full_message();
  ASSERT_TRUE(std::holds_alternative<Hello>(hello->message));
  EXPECT_EQ(std::get<Hello>(hello->message).token, "t0k");
  EXPECT_EQ(std::get<Hello>(hello->message).version, 1u);

  struct Case {
    const char* text;
    std::uint64_t id;
    const char* method;
    json params;
  };
  // The largest id is 2^64 - 1, which a signed integer or a double could not hold exactly. Method
  // names are passed on as written: decoding accepts "LIST_CHATS" and "x" without looking them up.
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"call","id":7,"method":"LIST_CHATS","params":{"limit":2}})", 7, "LIST_CHATS", {{"limit", 2}}},
           // No params reach the handler as null; unknown keys are ignored.
           {R"({"kind":"call","id":18446744073709551615,"method":"list_chats","extra":[1]})", 18446744073709551615u,
            "list_chats", nullptr},
           {R"({"method":"x","kind":"call","id":0,"params":null})", 0, "x", nullptr},
       }) {
    auto decoded = Request::decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().full_message();
    const auto& call = std::get<Call>(decoded->message);
    EXPECT_EQ(call.id, c.id) << c.text;
    EXPECT_EQ(call.method, c.method) << c.text;
    EXPECT_EQ(call.params, c.params) << c.text;
  }
}

TEST(ControlMessages, MalformedRequestsAreRefused) {
  // Each text should fail for its own reason. The repeated key needs a check of its own, as the
  // JSON library's plain parser would quietly keep one of the values, and 4294967296 is 2^32, one
  // more than 32 bits hold.
  for (const char* text : {
           R"({"id":1,"method":"list_chats"})",                        // no kind
           R"({"kind":"bye"})",                                        // unknown kind
           R"({"kind":"call","id":-1,"method":"list_chats"})",         // negative id
           R"({"kind":"call","id":1.5,"method":"list_chats"})",        // fractional id
           R"({"kind":"call","method":"list_chats"})",                 // no id
           R"({"kind":"call","id":1})",                                // no method
           R"({"kind":"call","id":1,"id":2,"method":"list_chats"})",   // a key twice
           R"({"kind":"hello","token":"t","version":4294967296})",     // version beyond u32
           R"({"kind":"hello","token":7,"version":1})",                // token not a text
           R"(["hello"])",
           R"({"kind":"call","id":1,"method":"m"} trailing)",
           "",
       }) {
    EXPECT_FALSE(Request::decode(text)) << text;
  }
}

TEST(ControlMessages, ResponsesAreWrittenWithTheirKeysInOrder) {
  EXPECT_EQ(Response{Response::Ok{}}.encode(), R"({"kind":"ok"})");
  // The outer keys keep their fixed order of kind, id and result, while the payload is a plain
  // json and comes out sorted: b before a goes in, a before b comes out.
  EXPECT_EQ((Response{Response::Value{7, json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}}}.encode()),
            R"({"kind":"result","id":7,"result":{"a":{"c":3,"d":2},"b":1}})");
  // The same bytes as the whole frame written at once, text that is not
  // UTF-8 replaced alike.
  const json odd = {{"text", std::string("caf\xc3\xa9 \xff \"q\"\n")}, {"list", json::array({1.5, nullptr, true})}};
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // An ordered_json keeps its keys as inserted. A plain one would sort id before kind, and the
  // comparison would fail.
  const nlohmann::ordered_json whole = {{"kind", "result"}, {"id", largest}, {"result", odd}};
  EXPECT_EQ((Response{Response::Value{largest, odd}}.encode()), util::to_compact(whole));
  // A failure that belongs to no call still writes its id, as null, so the key is there in either
  // case.
  EXPECT_EQ((Response{Response::Failed{std::nullopt, {ErrorCode::Unauthorized, "hello expected"}}}.encode()),
            R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})");
  EXPECT_EQ((Response{Response::Failed{9, {ErrorCode::NotFound, "unknown method X"}}}.encode()),
            R"({"kind":"error","id":9,"error":{"code":"not_found","message":"unknown method X"}})");
}

TEST(ControlMethods, EveryNameMapsBackToItsMethodAndOnlyExactNamesMatch) {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    // The cast relies on the methods being numbered from 0 up to kMethodCount without gaps.
    auto method = static_cast<Method>(i);
    // Going there and back also catches two methods with the same name, as that name could lead
    // back to only one of them.
    EXPECT_EQ(method_from_name(method_name(method)), method) << i;
  }
  EXPECT_EQ(method_name(Method::ListProjects), "list_projects");
  EXPECT_EQ(method_name(Method::RequestApproval), "request_approval");
  EXPECT_EQ(method_name(Method::GetRepositoryStatus), "get_repository_status");
  EXPECT_EQ(method_from_name("engine_decide_approval"), Method::EngineDecideApproval);
  // The lookup for tools knows fewer names than the one for methods: this method exists but must
  // not be offered as a tool.
  EXPECT_EQ(tool_from_name("engine_decide_approval"), std::nullopt) << "no agent's tool";
  EXPECT_EQ(tool_from_name("get_repository_status"), Method::GetRepositoryStatus);
  EXPECT_EQ(method_from_name("List_chats"), std::nullopt);
  EXPECT_EQ(method_from_name("list_chats "), std::nullopt);
  EXPECT_EQ(method_from_name(""), std::nullopt);
}

TEST(ControlErrors, AGeneralErrorIsInternalWithItsChainUnlessItCarriesAControlError) {
  Error general = Error::msg("disk gone").context("could not list chats");
  // Context goes in front of the cause, so the outermost step is read first.
  EXPECT_EQ(ControlError::from(general), (ControlError{ErrorCode::Internal, "could not list chats: disk gone"}));

  ControlError busy{ErrorCode::Busy, "a run slot is busy"};
  // The control error is found again beneath the added context and comes back unchanged: its code
  // stays Busy and the context does not enter its message.
  EXPECT_EQ(ControlError::from(busy.to_error().context("starting the task")), busy);
  EXPECT_EQ(code_name(ErrorCode::VersionMismatch), "version_mismatch");
  EXPECT_EQ(code_name(ErrorCode::Conflict), "conflict");
}

}  // namespace
}  // namespace corvandel::control::protocol

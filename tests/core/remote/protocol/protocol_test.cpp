/*
 * Fixes the remote control protocol at the byte level: how requests are read, validated, written
 * and hashed, and how replies are read back. Operations are parsed from JSON or built directly,
 * then wrapped in a request whose wire form is the input to its digest. That makes key order,
 * escaping and the spelling of ids part of the contract, because a change in any of them changes
 * the digest. Reading and validation are tested apart, as an operation built in code can hold
 * values that only validate() turns down.
 */
#include "core/remote/protocol/protocol.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/digest.h"

namespace corvandel::remote::control {
namespace {

constexpr const char* kId = "0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

// The id is the same for each request made here, so two digests differ only through the workspace
// or the operation.
RemoteRequest request(Operation op, std::string workspace = "/srv/app") {
  return RemoteRequest{kId, std::move(workspace), std::move(op)};
}

Operation op_from(const char* text) { return read_operation(nlohmann::json::parse(text)).value(); }

// An empty string stands for a request that passed, which lets the table below hold accepted and
// refused requests side by side.
std::string validation_message(const RemoteRequest& r) {
  auto result = r.validate();
  return result ? "" : result.error().message();
}

TEST(RemoteProtocol, WireFormsAreExact) {
  struct Case {
    const char* op;
    const char* wire;
  } cases[] = {
      {R"({"kind":"list"})", R"({"id":"0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4","workspace":"/srv/app","operation":{"kind":"list"}})"},
      {R"({"rows":24,"cols":80,"target":{"agent":"codex","kind":"agent"},"kind":"create"})",
       R"({"id":"0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4","workspace":"/srv/app","operation":{"kind":"create","target":{"kind":"agent","agent":"codex"},"cols":80,"rows":24}})"},
      {R"({"kind":"read","fromSeq":18446744073709551615,"sessionId":"11111111-2222-4333-8444-555555555555"})",
       R"({"id":"0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4","workspace":"/srv/app","operation":{"kind":"read","sessionId":"11111111-2222-4333-8444-555555555555","fromSeq":18446744073709551615}})"},
      {R"({"kind":"requestStatus","requestId":"{0B9F1C2E-3D4A-4B5C-8D6E-7F8091A2B3C4}"})",
       R"({"id":"0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4","workspace":"/srv/app","operation":{"kind":"requestStatus","requestId":"{0B9F1C2E-3D4A-4B5C-8D6E-7F8091A2B3C4}"}})"},
  };
  // The writer sets the key order, not the input: rows, cols, target comes out as target, cols,
  // rows. The largest 64-bit fromSeq must survive digit for digit, which a trip through a double
  // would not allow, and a requestId in braces and capitals is passed on as written.
  for (const auto& c : cases) EXPECT_EQ(request(op_from(c.op)).wire_form().value(), c.wire) << c.op;
}

TEST(RemoteProtocol, StringsEscapeOnlyWhatJsonNeeds) {
  auto r = request(List{}, "/a/\"q\"\\\x01\t\x1f/é€");
  EXPECT_EQ(r.wire_form().value(),
            "{\"id\":\"0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4\",\"workspace\":\"/a/\\\"q\\\"\\\\\\u0001\\t\\u001f/é€\","
            "\"operation\":{\"kind\":\"list\"}}");
  // The byte 0xff can't occur in UTF-8, so there is no wire form and hence nothing to hash.
  EXPECT_FALSE(request(List{}, "/bad\xff").wire_form().has_value());
}

TEST(RemoteProtocol, DigestIsSha256OfWireFormAndFollowsEveryField) {
  auto base = request(Read{kSession, 5});
  EXPECT_EQ(base.digest().value(), util::sha256_hex(base.wire_form().value()));
  EXPECT_EQ(base.digest().value(), request(Read{kSession, 5}).digest().value());
  EXPECT_EQ(request(List{}).digest().value(),
            util::sha256_hex(R"({"id":"0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4","workspace":"/srv/app","operation":{"kind":"list"}})"));
  // The last entry names the same UUID in capitals, yet its digest must differ: the text is
  // hashed, not the parsed id.
  RemoteRequest changed[] = {
      request(Read{kSession, 6}), request(Read{kSession, 5}, "/srv/app2"),
      RemoteRequest{"0B9F1C2E-3D4A-4B5C-8D6E-7F8091A2B3C4", "/srv/app", Read{kSession, 5}}};
  for (const auto& c : changed) EXPECT_NE(c.digest().value(), base.digest().value());
  EXPECT_NE(request(Send{kSession, "YQ=="}).digest().value(), request(Send{kSession, "Yg=="}).digest().value());
  EXPECT_NE(request(Resize{kSession, 80, 24}).digest().value(), request(Resize{kSession, 80, 25}).digest().value());
}

TEST(RemoteProtocol, ReceiptsAndKinds) {
  struct Case {
    Operation op;
    const char* kind;
    bool receipt;
  } cases[] = {
      {List{}, "list", false},           {Create{}, "create", true},      {Read{}, "read", false},
      {Send{}, "send", true},            {Resize{}, "resize", true},      {Stop{}, "stop", true},
      {Resume{}, "resume", true},        {RequestStatus{}, "requestStatus", false},
  };
  // The operations are default-constructed with empty ids and zero sizes, so kind and receipt must
  // follow from the type alone, without validation.
  for (const auto& c : cases) {
    EXPECT_EQ(operation_kind(c.op), c.kind);
    EXPECT_EQ(needs_receipt(c.op), c.receipt) << c.kind;
  }
}

TEST(RemoteProtocol, OperationReaderRefuses) {
  // Each text breaks one rule of the reader: kinds are case-sensitive, fields are neither optional
  // nor nullable, and numbers must be whole and in range. 65536 is one more than 16 bits hold, and
  // a shell target may not carry an agent.
  const char* refused[] = {
      R"({})",
      R"({"kind":"List"})",
      R"({"kind":7})",
      R"({"kind":"stop","sessionId":"x","extra":1})",
      R"({"kind":"stop","sessionId":null})",
      R"({"kind":"read","sessionId":"x"})",
      R"({"kind":"read","sessionId":"x","fromSeq":-1})",
      R"({"kind":"read","sessionId":"x","fromSeq":1.5})",
      R"({"kind":"resize","sessionId":"x","cols":-1,"rows":1})",
      R"({"kind":"resize","sessionId":"x","cols":1,"rows":65536})",
      R"({"kind":"create","target":{"kind":"shell","agent":"codex"},"cols":1,"rows":1})",
      R"({"kind":"create","target":{"kind":"vm"},"cols":1,"rows":1})",
      R"([])",
  };
  for (const char* text : refused) EXPECT_FALSE(read_operation(nlohmann::json::parse(text)).has_value()) << text;
  // list is the lenient case: it ignores surplus keys, whereas stop above is refused for one.
  auto list = read_operation(nlohmann::json::parse(R"({"kind":"list","extra":[1],"x":null})"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(std::holds_alternative<List>(*list));
}

TEST(RemoteProtocol, ValidationMessages) {
  // Sizes sit right at the limits: 65536 bytes is the full 64 KiB of input, and the slash plus
  // 4095 letters gives the longest accepted path, 4096 bytes.
  std::string exact(65536, 'a');
  std::string workspace_max = "/" + std::string(4095, 'w');
  struct Case {
    RemoteRequest r;
    std::string message;
  } cases[] = {
      {request(List{}), ""},
      {RemoteRequest{"not-a-uuid", "/srv", List{}}, "Invalid request identity"},
      {RemoteRequest{"0B9F1C2E3D4A4B5C8D6E7F8091A2B3C4", "/srv", List{}}, ""},
      {RemoteRequest{"urn:uuid:0b9f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4", "/srv", List{}}, ""},
      {request(List{}, "srv"), "Invalid remote project path"},
      {request(List{}, "/a\tb"), "Invalid remote project path"},
      {request(List{}, "/a\u0085b"), "Invalid remote project path"},
      {request(List{}, "/a\u00a0b"), ""},
      {request(List{}, workspace_max), ""},
      {request(List{}, workspace_max + "w"), "Invalid remote project path"},
      {request(Create{terminal::TerminalTarget::shell(), 0, 24}), "Terminal size must be between 1 and 1000"},
      {request(Create{terminal::TerminalTarget::shell(), 1000, 1001}), "Terminal size must be between 1 and 1000"},
      {request(Create{terminal::TerminalTarget::shell(), 1, 1000}), ""},
      {request(Resize{kSession, 1001, 1}), "Terminal size must be between 1 and 1000"},
      {request(Resume{kSession, 0, 1}), "Terminal size must be between 1 and 1000"},
      {request(Resume{"nope", 0, 1}), "Invalid managed session identity"},
      {request(Read{"nope", 0}), "Invalid managed session identity"},
      {request(Stop{"nope"}), "Invalid managed session identity"},
      {request(Send{kSession, ""}), ""},
      {request(Send{kSession, util::base64_encode(exact)}), ""},
      {request(Send{kSession, util::base64_encode(exact + "a")}), "Remote input is limited to 64 KiB"},
      {request(RequestStatus{"nope"}), "Invalid request identity"},
  };
  // Two rows show finer points. Resume with a bad session and zero columns reports the session, so
  // identity is checked before size. U+0085 is a control character and refused, while U+00A0, a
  // no-break space, is allowed.
  for (const auto& c : cases) EXPECT_EQ(validation_message(c.r), c.message) << c.r.wire_form().value_or("?");
  // 65536 bytes fill 21845 groups of three with one byte over, so 21846 * 4 = 87384 characters.
  // One more byte still fits the last group and gives the same length, so the limit can't be
  // judged by encoded length alone; the padding or the decoded size has to count.
  EXPECT_EQ(util::base64_encode(exact).size(), 87384u);
  // Base64 must be canonical. YQ lacks its padding, and YR== decodes to the same byte as YQ== but
  // leaves a stray bit set in the unused low bits of R.
  EXPECT_FALSE(request(Send{kSession, "YQ"}).validate().has_value());
  EXPECT_FALSE(request(Send{kSession, "YR=="}).validate().has_value());
}

TEST(RemoteProtocol, ReplyReader) {
  // White space around the reply is fine, and a null result reads as no result. The array form
  // carries the same fields by position: id, result, error, uncertain.
  auto object = read_reply(" {\"id\":\"a\",\"result\":null,\"uncertain\":false}\n").value();
  EXPECT_EQ(object.id, "a");
  EXPECT_FALSE(object.result.has_value());
  auto array = read_reply(R"(["a",{"x":1},"boom",true])").value();
  EXPECT_EQ(array.result->dump(), R"({"x":1})");
  EXPECT_EQ(*array.error, "boom");
  EXPECT_TRUE(array.uncertain);
  // uncertain and id are required, a repeated key is refused even when both values agree, and an
  // array must have exactly four items. Other text before or after the JSON isn't skipped.
  const char* refused[] = {
      R"({"id":"a"})",
      R"({"id":"a","uncertain":false,"extra":1})",
      R"({"id":"a","uncertain":false,"id":"a"})",
      R"({"uncertain":false})",
      R"(["a",null,null])",
      R"(["a",null,null,false,1])",
      R"(banner {"id":"a","uncertain":false})",
      R"({"id":"a","uncertain":false} trailing)",
  };
  for (const char* text : refused) EXPECT_FALSE(read_reply(std::string_view(text)).has_value()) << text;
  // Whichever form came in, the object form goes out, with all four keys; the error absent from
  // the input is written as null.
  EXPECT_EQ(reply_to_json(object).dump(), R"({"id":"a","result":null,"error":null,"uncertain":false})");
  EXPECT_EQ(reply_to_json(array).dump(), R"({"id":"a","result":{"x":1},"error":"boom","uncertain":true})");
}

}  // namespace
}  // namespace corvandel::remote::control

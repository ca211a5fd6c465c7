/*
 * Pins the daemon request protocol as JSON text: what encode() writes, what decode() accepts or
 * refuses, and how requests pass through a socket as frames. Small builders supply requests with
 * fixed values, and tables of cases pair a request or an input text with the expected text or
 * error. Since comparisons are mostly made on encoded text, member order and null members count as
 * part of the contract. The last two tests cover the frame functions over a socket pair and the
 * base64 coding of terminal input.
 */
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/terminal/daemon/requests.h"

namespace corvandel::daemon::protocol {
namespace {

// Sets just the target, directory and size; the remaining members keep their defaults, which is
// why kSpecJson shows "fresh":false and "afterPid":null. Change the two together.
SessionSpec shell_spec() {
  SessionSpec session_spec;
  session_spec.target = terminal::TerminalTarget::shell();
  session_spec.cwd = "/work";
  session_spec.cols = 80;
  session_spec.rows = 24;
  return session_spec;
}

// The launch is built on the heap and handed to the request by move. Members left unset here show
// up in the expected text as "defaultProg":false, "resumed":false and "provider":null.
Request create_prepared() {
  auto launch = std::make_unique<PreparedSessionLaunch>();
  launch->argv = {"sh", "-c", "echo hi"};
  launch->env = {{"A", "1"}};
  launch->initial_prompt = "go";
  return Request::CreatePrepared{shell_spec(), std::move(launch)};
}

// The encoded form of shell_spec(), compared character by character, so member order and the
// absence of spaces matter.
constexpr const char* kSpecJson =
    R"({"target":{"kind":"shell"},"cwd":"/work","cols":80,"rows":24,"fresh":false,"afterPid":null})";

// Every kind with its exact wire text; read back, each gives the same text.
TEST(DaemonRequestTest, EveryKindHasItsExactWireForm) {
  struct Case {
    Request request;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Request::Hello{"t0k", 2}, R"({"type":"hello","token":"t0k","version":2})"});
  // kSpecJson is a plain pointer, so the first literal is wrapped in std::string; two character
  // pointers cannot be joined with +.
  cases.push_back({Request::Create{shell_spec()}, std::string(R"({"type":"create","spec":)") + kSpecJson + "}"});
  cases.push_back({create_prepared(), std::string(R"({"type":"createPrepared","spec":)") + kSpecJson +
                                          R"(,"launch":{"argv":["sh","-c","echo hi"],"defaultProg":false,)"
                                          R"("env":[["A","1"]],"resumed":false,"provider":null,"initialPrompt":"go"}})"});
  cases.push_back({Request::ResolveBinding{"s1"}, R"({"type":"resolveBinding","session_id":"s1"})"});
  cases.push_back({Request::Binding{"s1"}, R"({"type":"binding","session_id":"s1"})"});
  cases.push_back({Request::Resume{"x", 120, 40}, R"({"type":"resume","session_id":"x","cols":120,"rows":40})"});
  cases.push_back({Request::List{}, R"({"type":"list"})"});
  // 18446744073709551615 is 2^64-1. It survives only if the number stays an integer both ways,
  // since a double is exact for whole numbers just up to 2^53.
  cases.push_back({Request::Attach{"s1", 18446744073709551615u},
                   R"({"type":"attach","session_id":"s1","from_seq":18446744073709551615})"});
  cases.push_back({Request::AttachTerminal{"s1", 7}, R"({"type":"attachTerminal","session_id":"s1","from_seq":7})"});
  cases.push_back({Request::Input{"s1", "aGk="}, R"({"type":"input","session_id":"s1","data":"aGk="})"});
  cases.push_back({Request::SendInput{"s1", ""}, R"({"type":"sendInput","session_id":"s1","data":""})"});
  // 0 and 65535 are the two ends of the accepted size range; the reader does not treat a zero size
  // as malformed.
  cases.push_back({Request::Resize{"s1", 0, 65535}, R"({"type":"resize","session_id":"s1","cols":0,"rows":65535})"});
  cases.push_back({Request::Detach{}, R"({"type":"detach"})"});
  cases.push_back({Request::Terminate{"s1"}, R"({"type":"terminate","session_id":"s1"})"});
  cases.push_back({Request::Forget{"s1"}, R"({"type":"forget","session_id":"s1"})"});
  cases.push_back({Request::Shutdown{}, R"({"type":"shutdown"})"});
  // Ties the table to the variant: adding a request kind without a case here stops the test before
  // the loop runs.
  ASSERT_EQ(cases.size(), std::variant_size_v<Request::Variant>);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index equals the alternative's position in the variant, so the equal count above plus
    // this check proves that no kind is listed twice or skipped.
    EXPECT_EQ(c.request.value.index(), i) << "cases follow the declaration order";
    auto written = c.request.encode();
    ASSERT_TRUE(written) << written.error().full_message();
    EXPECT_EQ(*written, c.text);

    // encode() returns no line ending, while decode() must tolerate the newline that ends a line,
    // so one is added here.
    auto read = Request::decode(c.text + "\n");
    ASSERT_TRUE(read) << c.text << ": " << read.error().full_message();
    EXPECT_EQ(read->value.index(), i);
    EXPECT_EQ(read->type(), c.request.type());
    EXPECT_EQ(*read->encode(), c.text);
  }
}

// Members the reader does not know are ignored, even nested ones, and member order is free. White
// space around the object is accepted, and "fresh" and "afterPid" may be left out of a spec.
// Writing the request again drops the extras and restores the fixed order, which shows what was
// kept.
TEST(DaemonRequestTest, ReadingIsLenientWhereTheWireAllows) {
  struct Case {
    std::string text;
    std::string reads_as;  // the request written again
  } cases[] = {
      {R"({"type":"list","extra":{"deep":[1,2]}})", R"({"type":"list"})"},
      {R"({"type":"detach","session_id":"s1"})", R"({"type":"detach"})"},
      {R"({"type":"shutdown","session_id":null})", R"({"type":"shutdown"})"},
      {R"({"type":"hello","token":"t","version":2,"extra":true})", R"({"type":"hello","token":"t","version":2})"},
      {R"({"version":2,"type":"hello","token":"t"})", R"({"type":"hello","token":"t","version":2})"},
      {R"({"type":"hello","token":"t","version":4294967295})", R"({"type":"hello","token":"t","version":4294967295})"},
      {R"({"type":"resize","session_id":"s","cols":65535,"rows":0})",
       R"({"type":"resize","session_id":"s","cols":65535,"rows":0})"},
      {R"({"type":"input","session_id":"s","data":""})", R"({"type":"input","session_id":"s","data":""})"},
      {" \t{\"type\":\"list\"}\r\n", R"({"type":"list"})"},
      {R"({"type":"create","spec":{"rows":1,"cols":2,"cwd":"/w","target":{"kind":"shell"}}})",
       R"({"type":"create","spec":{"target":{"kind":"shell"},"cwd":"/w","cols":2,"rows":1,"fresh":false,"afterPid":null}})"},
  };
  for (const auto& c : cases) {
    auto read = Request::decode(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().full_message();
    EXPECT_EQ(*read->encode(), c.reads_as);
  }
}

// Numbers must be written as integers within range: 65536, 4294967296 (2^32) and
// 18446744073709551616 (2^64) are each one too large, and 80.0 and 8e1 are refused although both
// equal 80. Tags are case-sensitive, a repeated member is an error rather than last-one-wins, and
// nothing but white space may follow the object.
TEST(DaemonRequestTest, MalformedRequestsAreRefused) {
  struct Case {
    std::string text;
    std::string error;  // a part of the reader's message; empty: any error
  } cases[] = {
      {R"({"type":"attach","session_id":"s"})", "missing field `from_seq`"},
      {R"({"type":"Hello","token":"t","version":2})", "unknown variant `Hello`"},
      {R"({"type":"resize","session_id":"s","cols":65536,"rows":1})", "cols"},
      {R"({"type":"resize","session_id":"s","cols":-1,"rows":1})", "cols"},
      {R"({"type":"resize","session_id":"s","cols":80.0,"rows":1})", "cols"},
      {R"({"type":"resize","session_id":"s","cols":8e1,"rows":1})", "cols"},
      {R"({"type":"resize","session_id":"s","cols":"80","rows":1})", "cols"},
      {R"({"type":"hello","token":"t","version":4294967296})", "version"},
      {R"({"type":"attach","session_id":"s","from_seq":18446744073709551616})", "from_seq"},
      {R"({"type":"hello","token":null,"version":2})", "token"},
      {R"({"type":"terminate","session_id":7})", "session_id"},
      {R"({"type":"list","type":"list"})", "duplicate field `type`"},
      {R"({"type":"forget","session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"({"type":"list"} {"type":"list"})", ""},
      {R"({"type":"list"}x)", ""},
      {R"({"session_id":"s"})", "missing field `type`"},
      {R"({"type":7})", "type"},
      {R"(["list"])", ""},
      {R"("list")", ""},
      {"null", ""},
      {"", ""},
      {"\n", ""},
      {R"({"type":"createPrepared","spec":{"target":{"kind":"shell"},"cwd":"/w","cols":1,"rows":1}})",
       "missing field `launch`"},
      {R"({"type":"create","spec":{"target":{"kind":"shell"},"cwd":"/w","cols":1}})", "rows"},
  };
  for (const auto& c : cases) {
    auto read = Request::decode(c.text);
    ASSERT_FALSE(read) << c.text;
    // find() with an empty string returns 0, never npos, so a case with an empty error passes on
    // the refusal alone.
    EXPECT_NE(read.error().full_message().find(c.error), std::string::npos)
        << c.text << ": " << read.error().full_message();
  }
}

// The whole message is compared, so adding, renaming or reordering a request kind changes this
// text too.
TEST(DaemonRequestTest, AnUnknownTagListsTheValidOnesInOrder) {
  auto read = Request::decode(R"({"type":"launch"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full_message(),
            "unknown variant `launch`, expected one of `hello`, `create`, `createPrepared`, `resolveBinding`, "
            "`binding`, `resume`, `list`, `attach`, `attachTerminal`, `input`, `sendInput`, `resize`, `detach`, "
            "`terminate`, `forget`, `shutdown`");
}

TEST(DaemonRequestTest, RequestsTravelInFrames) {
  int fds[2];
  // SOCK_STREAM keeps no message boundaries, so the reader must split the two requests itself.
  // SOCK_CLOEXEC keeps the descriptors out of any program started by exec.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  util::UniqueFd writer(fds[1]);
  FrameReader reader{util::UniqueFd(fds[0])};
  // Both frames are written before anything is read, on one thread. This works because they are
  // small enough to wait in the socket buffer; a large payload could block here.
  ASSERT_TRUE(write_frame(writer.get(), Request(Request::Attach{"s1", 7})));
  ASSERT_TRUE(write_frame(writer.get(), Request(Request::Input{"s1", encode_data("ls\r")})));
  // Closing the write end is what gives the third read an end of stream; while it stayed open,
  // that read would wait for more data.
  writer.reset();

  auto attach = read_frame<Request>(reader);
  // There are two levels to check: the outer value says whether reading succeeded, the inner one
  // whether a request arrived.
  ASSERT_TRUE(attach && *attach);
  ASSERT_NE((*attach)->get<Request::Attach>(), nullptr);
  EXPECT_EQ((*attach)->get<Request::Attach>()->from_seq, 7u);
  auto input = read_frame<Request>(reader);
  ASSERT_TRUE(input && *input);
  ASSERT_NE((*input)->get<Request::Input>(), nullptr);
  EXPECT_EQ(decode_data((*input)->get<Request::Input>()->data), "ls\r");
  auto end = read_frame<Request>(reader);
  // End of stream between frames is a success with no request, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Only canonical, padded, standard-alphabet base64 is accepted. "aGk=" gives "hi"; in "aGl=" the l
// stands for 100101, whose last two bits 01 belong to no byte and must be zero. The "AP8=" case
// gives its length explicitly because its first byte is NUL, which would otherwise end the string.
TEST(DaemonRequestTest, InputDataIsDecodedStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"AP8=", std::string("\0\xff", 2)},
      {"aGk", std::nullopt},    // padding missing
      {"aGl=", std::nullopt},   // non-zero bits after the last byte
      {"aG k=", std::nullopt},  // white space
      {"aGk-", std::nullopt},   // URL-safe alphabet
      {"aGk==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = decode_data(c.text);
    // Converted to an optional so that a failed decode compares equal to nullopt and stays
    // distinct from the empty string that "" decodes to.
    EXPECT_EQ(bytes ? std::optional<std::string>(*bytes) : std::nullopt, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace corvandel::daemon::protocol

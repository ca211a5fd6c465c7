// The engine bridge's rules on what it sends: paths, the token, the
// request bytes; and how it reads replies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/engine/engine.h"
#include "src/engine/token_file.h"
#include "src/engine_wire/wire.h"
#include "tests/support/test_support.h"

namespace corvandel::engine {
namespace {

using nlohmann::json;

// A path must begin with /v0/, be at most 2048 bytes long (4 + 2044 passes, 4 + 2045 does not) and
// use a narrow set of ASCII characters. Two dots are refused only as a whole piece, with pieces
// cut at /, ? and &: in "x?path=.." the piece is "path=..", which passes, while "x?.." and "&..&"
// leave a bare "..".
TEST(EnginePath, OnlyPlainPathsUnderV0WithoutParentPieces) {
  struct Case {
    std::string path;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"/v0/", true},
           {"/v0/projects/p-1_2.x~y/stream?after=ev%2F7&kind=a", true},
           {"/v0/a..b/...", true},
           {"/v0/x?path=..", true},
           {"/v0/" + std::string(2044, 'a'), true},
           {"/v0/" + std::string(2045, 'a'), false},
           {"/v0", false},
           {"/v1/projects", false},
           {"v0/projects", false},
           {"//v0/projects", false},
           {"/v0/..", false},
           {"/v0/../secrets", false},
           {"/v0/x?..", false},
           {"/v0/x?a=1&..&b=2", false},
           {"/v0/x/..?a=1", false},
           {"/v0/a b", false},
           {"/v0/a+b", false},
           {"/v0/a:b", false},
           {"/v0/a#b", false},
           {"/v0/a\\b", false},
           {"/v0/caf\xC3\xA9", false},
       }) {
    // Only the first 40 bytes go into the message, since two of the paths are about 2 KB long.
    EXPECT_EQ(valid_path(c.path), c.valid) << c.path.substr(0, 40);
  }
}

// White space is trimmed from both ends first; what is left must be non-empty and visible ASCII,
// with ! and ~ as the first and last characters allowed. A space or tab inside is therefore an
// error, not a place to cut. A bad token gives the same kStillSettingUp as a missing file.
TEST(EngineToken, TrimmedVisibleAsciiOrStillSettingUp) {
  corvandel::testing::TempDir dir;
  struct Case {
    // None means that no file is written; an empty string means a file with nothing in it.
    std::optional<std::string> file;
    std::optional<std::string> token;
  };
  for (const Case& c : std::vector<Case>{
           {"tok_123\n", "tok_123"},
           {" \t tok_123 \r\n", "tok_123"},
           {"\xC2\xA0tok\xC2\xA0", "tok"},  // Unicode white space is trimmed too
           {"!~", "!~"},
           {std::nullopt, std::nullopt},  // no file
           {"", std::nullopt},
           {" \n\t", std::nullopt},
           {"tok 123", std::nullopt},
           {"tok\t123\n", std::nullopt},
           {"tok\xFF", std::nullopt},
           {"caf\xC3\xA9", std::nullopt},
       }) {
    std::filesystem::path file = dir / "api.token";
    // Clears the file of the case before, or the case without a file would read that one's token.
    // Removing a file that is not there is no error.
    std::filesystem::remove(file);
    if (c.file) corvandel::testing::write_file(file, *c.file);
    auto token = read_token_from(file);
    if (c.token) {
      EXPECT_EQ(token, *c.token) << *c.file;
    } else {
      EXPECT_EQ(token, tl::unexpected<std::string>(kStillSettingUp)) << c.file.value_or("(none)");
    }
  }
}

// The token is kept from one read to the next only while nothing about its
// file changed; each way of changing it is seen at the next read.
TEST(EngineToken, AChangedTokenFileIsReadAgain) {
  corvandel::testing::TempDir dir;
  const std::filesystem::path file = dir / "api.token";
  const auto unavailable = tl::unexpected<std::string>(kStillSettingUp);
  // An hour on, every change made here has long settled.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  // One object serves every read below, so a token it kept from an earlier read would show up in a
  // later one. The time is passed in, which lets the test choose how old the file seems.
  TokenFile token_file;

  corvandel::testing::write_file(file, "tok_first\n");
  EXPECT_EQ(token_file.read(file, later), "tok_first");
  // Nothing has changed and the file seems an hour old, so this read may use the kept token; the
  // answer must be the same either way.
  EXPECT_EQ(token_file.read(file, later), "tok_first");
  // Saved whole and moved into place.
  corvandel::testing::write_file(dir / "api.token.new", "tok_second\n");
  std::filesystem::rename(dir / "api.token.new", file);
  // The name now leads to another file, 11 bytes long where the first had 10.
  EXPECT_EQ(token_file.read(file, later), "tok_second");
  // Rewritten in place.
  corvandel::testing::write_file(file, "tok_third_longer\n");
  EXPECT_EQ(token_file.read(file, later), "tok_third_longer");
  std::filesystem::remove(file);
  // A kept token must not outlive its file: once the file is gone, the read fails as if there had
  // never been one.
  EXPECT_EQ(token_file.read(file, later), unavailable);

  // A rewrite of the same length, its modification time put back, within
  // the tick of the file system's clock that the first write had: only
  // the change time's being recent tells, so a recent file is never kept.
  corvandel::testing::write_file(file, "tok_aaaa\n");
  // Notes the access and modification times of the first write, to be put back after the second.
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  // The real time is passed here, not later, so the file counts as just changed and its token must
  // not be kept for the next read.
  EXPECT_EQ(token_file.read(file, std::chrono::system_clock::now()), "tok_aaaa");
  corvandel::testing::write_file(file, "tok_bbbb\n");
  const timespec times[2] = {first.st_atim, first.st_mtim};
  // utimensat can set the access and modification times but not the change time, which the kernel
  // sets to the present. Both tokens fill 9 bytes, so size and modification time now match the
  // first write exactly.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(token_file.read(file, std::chrono::system_clock::now()), "tok_bbbb");
}

// The header order is fixed; Authorization appears only with a token and Content-Type only with a
// body, while Content-Length is always there. In the PUT the keys come out sorted, n before name,
// and the é counts as two bytes, which makes 29 bytes for 28 characters.
TEST(EngineRequestBytes, FixedHeadersInOrderWithOptionalTokenAndBody) {
  EXPECT_EQ(wire::request_bytes("GET", "/v0/health", 8765, std::nullopt, std::nullopt),
            "GET /v0/health HTTP/1.1\r\n"
            "Host: 127.0.0.1:8765\r\n"
            "Accept: application/json\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  // Compact JSON, counted in bytes; the path goes out as given.
  EXPECT_EQ(wire::request_bytes("PUT", "/v0/x?a=%20", 9000, "tok", json{{"name", "caf\u00e9"}, {"n", {1, nullptr}}}),
            "PUT /v0/x?a=%20 HTTP/1.1\r\n"
            "Host: 127.0.0.1:9000\r\n"
            "Accept: application/json\r\n"
            "Connection: close\r\n"
            "Authorization: Bearer tok\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 29\r\n"
            "\r\n"
            "{\"n\":[1,null],\"name\":\"caf\u00e9\"}");
  // A JSON null is a body of its own, the 4 bytes "null" with a Content-Type; only std::nullopt
  // means no body.
  EXPECT_EQ(wire::request_bytes("DELETE", "/v0/x", 1, std::nullopt, json(nullptr)),
            "DELETE /v0/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAccept: application/json\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 4\r\n\r\nnull");
}

// A reply is malformed when its head has no blank line of CR LF pairs, is not valid UTF-8, does
// not start with "HTTP/1." in capitals, or has no status that fits 16 bits (70000 does not). A
// body that is not JSON is no such fault: the status stands and the body is null.
TEST(EngineReply, StatusAndJsonBodyOrMalformed) {
  struct Case {
    std::string reply;
    std::optional<std::uint16_t> status;  // none: malformed
    // Null covers an empty body as well as one that does not parse.
    json body;
  };
  // Content-Length 2 cuts the 9 bytes of "{}garbage" down to "{}", which parses. A length of 99
  // for 3 bytes, or of -1, is passed over and the whole body is used. Chunked bodies are not
  // decoded, so the chunk sizes stay in the text and it fails to parse. The expected json{1} is
  // the array [1], not the number.
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 204 No Content\r\n\r\n", 204, nullptr},
           {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":[]}", 200, json{{"a", json::array()}}},
           {"HTTP/1.0 500 Oops\r\n\r\n  {\"e\":1}\r\n", 500, json{{"e", 1}}},
           {"HTTP/1.1 401 Unauthorized\r\n\r\nnot json", 401, nullptr},
           {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1,\"a\":2}", 200, nullptr},  // duplicate keys are refused
           {"HTTP/1.1 +200\r\n\r\n", 200, nullptr},
           {"HTTP/1. 200\r\n\r\n", 200, nullptr},
           // Content-Length: any letter case, the first one, only when smaller.
           {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  2 \r\n\r\n{}garbage", 200, json::object()},
           {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nContent-Length: 9\r\n\r\n{}garbage", 200, json::object()},
           {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n[1]", 200, json{1}},
           {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n[1]", 200, json{1}},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n", 200, nullptr},
           {"HTTP/1.1 200 OK\r\n", std::nullopt, nullptr},
           {"HTTP/1.1 200 OK\n\n{}", std::nullopt, nullptr},
           {"HTTP/1.1 200 \xFF\r\n\r\n{}", std::nullopt, nullptr},
           {"HTTP/2 200\r\n\r\n{}", std::nullopt, nullptr},
           {"HTTP/1 200\r\n\r\n{}", std::nullopt, nullptr},
           {"http/1.1 200 OK\r\n\r\n{}", std::nullopt, nullptr},
           {"HTTP/1.1\r\n\r\n{}", std::nullopt, nullptr},
           {"HTTP/1.1 70000 OK\r\n\r\n{}", std::nullopt, nullptr},
           {"HTTP/1.1 2OO OK\r\n\r\n{}", std::nullopt, nullptr},
       }) {
    std::optional<wire::Reply> parsed = wire::parse_reply(c.reply);
    // ASSERT ends the test on a mismatch, so below this line parsed and c.status are either both
    // set or both empty.
    ASSERT_EQ(parsed.has_value(), c.status.has_value()) << c.reply;
    if (!parsed) continue;
    EXPECT_EQ(parsed->status, *c.status) << c.reply;
    EXPECT_EQ(parsed->body, c.body) << c.reply;
  }
}

// A line is cut at its first colon, so " X-One : a: b " gives the name x-one and the value "a: b",
// both trimmed. A line without a colon is dropped, and a repeated name is kept as a second entry.
TEST(EngineReply, HeadersKeepTheirOrderWithLowerCaseTrimmedNames) {
  std::string reply = "HTTP/1.1 200 OK\r\n X-One : a: b \r\nno colon here\r\nMcp-Session-Id:s1\r\nx-one: c\r\n\r\nbody";
  auto split = wire::split_reply(reply);
  ASSERT_TRUE(split);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(split->headers, (Pairs{{"x-one", "a: b"}, {"mcp-session-id", "s1"}, {"x-one", "c"}}));
  // Of two headers with the same name, the lookup gives the first.
  EXPECT_EQ(split->header("x-one"), "a: b");
  EXPECT_EQ(split->body, "body");
  // The body points at the last 4 bytes of reply itself and is no copy, so reply must stay alive
  // and unchanged for as long as split->body is used.
  EXPECT_EQ(split->body.data(), reply.data() + reply.size() - 4);
}

}  // namespace
}  // namespace corvandel::engine

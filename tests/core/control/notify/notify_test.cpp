// Webhooks through the real curl to a loopback receiver that checks each
// request's signature itself.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/notify/notify.h"
#include "tests/support/endless_files.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace corvandel::control::notify {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::http_reply;
using corvandel::testing::link_to_zero;
using corvandel::testing::LoopbackEngine;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::WaitingFifo;
using corvandel::testing::write_file;
using nlohmann::json;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The bytes are read as unsigned because a plain char may be negative from 0x80 up, and its
  // shifted value would then index outside the digits. The byte 0xaf gives "af".
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string header(const std::string& head, const std::string& name) {
  // The leading CRLF ties the match to the start of a header line, so a name cannot match inside
  // another header's name or value. Case counts too.
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the CRLF before the name and the colon and space after it.
  at += name.size() + 4;
  // The last header has no CRLF after it, as the head was cut at the blank line. The search then
  // gives npos, the length becomes huge, and substr stops at the end of the text.
  return head.substr(at, head.find("\r\n", at) - at);
}

// One request as the receiver saw it.
struct Received {
  // The request line and the headers, without the blank line that ends them.
  std::string head;
  std::string body;
  bool signature_holds = false;
};

// Splits a raw request at its blank line, which must be there, and works the signature out anew
// with OpenSSL. Neither sign nor hmac_sha256 from the tested code is used, so a mistake in them
// cannot confirm itself.
Received receive(const std::string& request, const std::string& secret) {
  Received received;
  std::size_t split = request.find("\r\n\r\n");
  received.head = request.substr(0, split);
  received.body = request.substr(split + 4);
  // The signed message is the timestamp as sent, a dot, and the body byte for byte. Parsing the
  // body and writing it out again could change those bytes and break the match.
  const std::string message = header(received.head, "X-Webhook-Timestamp") + "." + received.body;
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  received.signature_holds =
      header(received.head, "X-Webhook-Signature-V2") == hex(std::string_view(reinterpret_cast<char*>(digest), 32));
  return received;
}

// Gives each test its own home folder, secret and receiver. Members are built in the order they
// are declared, and that order matters: home_ needs the path of temp_, and the receiver comes last
// so that it is destroyed before the status its replies read.
class Webhooks : public ::testing::Test {
 protected:
  void configure(const json& config) { write_file(temp_ / "notify.json", config.dump(), 0600); }
  // The port is known only once the receiver exists, so each test writes its configuration at run
  // time.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(receiver_.port()) + "/hook"; }

  TempDir temp_;
  ScopedEnv home_{"CORVANDEL_HOME", temp_.path().string()};
  ScopedEnv secret_{"CORVANDEL_TEST_HOOK_SECRET", "s3cret"};
  // The reply reads this anew for each request, so a test can set it between deliveries to make
  // the receiver refuse.
  int status_ = 204;
  LoopbackEngine receiver_{[this](const std::string&) { return http_reply(status_, ""); }};
};

// The summary is itself JSON text, so its quotes must come out escaped in the body. The missing
// project must come out as null.
Event permission_needed() {
  return Event{EventKind::PermissionNeeded, "claude wants to use Bash", R"({"command":"ls"})", "c1", "claude",
               std::nullopt, "a-1"};
}

TEST_F(Webhooks, AnEventIsPostedSignedOverItsTimestampAndExactBody) {
  configure({{"url", url()}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}});
  auto delivered = deliver(permission_needed());
  ASSERT_TRUE(delivered) << delivered.error().full_message();
  // The result tells three outcomes apart: true for a posted event, false for one that was not to
  // be sent, and an error for a failed delivery.
  EXPECT_TRUE(*delivered);
  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  Received received = receive(requests[0], "s3cret");
  EXPECT_TRUE(received.head.starts_with("POST /hook HTTP/1.1\r\n")) << received.head;
  EXPECT_EQ(header(received.head, "Content-Type"), "application/json");
  EXPECT_TRUE(received.signature_holds) << received.head;
  // The body is compared as exact text because the signature covers its bytes. The keys stand in
  // alphabetical order, and the message joins the title and the summary with a dash.
  EXPECT_EQ(received.body,
            R"({"agent":"claude","approvalId":"a-1","chatId":"c1","event":"permission_needed",)"
            "\"message\":\"Corvandel: claude wants to use Bash \u2014 {\\\"command\\\":\\\"ls\\\"}\","
            R"("project":null,"source":"corvandel","summary":"{\"command\":\"ls\"}","title":"claude wants to use Bash"})");
}

TEST_F(Webhooks, AnEmptySecretSignsWithAnEmptyKey) {
  ScopedEnv empty("CORVANDEL_TEST_HOOK_SECRET", "");
  configure({{"url", url()}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}});
  ASSERT_EQ(deliver(Event{EventKind::Test, "t", "s"}), true);
  EXPECT_TRUE(receive(receiver_.requests().at(0), "").signature_holds);
}

TEST_F(Webhooks, TheEventListFiltersExactNamesButTestEventsAlwaysGo) {
  struct Case {
    std::vector<std::string> events;
    EventKind kind;
    bool delivered;
  };
  // An empty list lets an event through, a name in the wrong case does not match, and a test event
  // goes out even when the list names only another kind.
  for (const Case& c : std::vector<Case>{
           {{"run_finished"}, EventKind::PermissionNeeded, false},
           {{"run_finished"}, EventKind::RunFinished, true},
           {{"RUN_FINISHED"}, EventKind::RunFinished, false},
           {{"run_finished"}, EventKind::Test, true},
           {{}, EventKind::LimitHit, true},
       }) {
    configure({{"url", url()}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}, {"events", c.events}});
    // The receiver keeps the requests of earlier cases, so each case is measured against the count
    // before it.
    const std::size_t before = receiver_.requests().size();
    auto delivered = deliver(Event{c.kind, "t", "s"});
    ASSERT_TRUE(delivered) << delivered.error().full_message();
    EXPECT_EQ(*delivered, c.delivered) << event_name(c.kind);
    EXPECT_EQ(receiver_.requests().size(), before + (c.delivered ? 1 : 0));
  }
}

TEST_F(Webhooks, WithoutNotifyJsonNothingIsSentAndABadOneIsNotValid) {
  // Having no configuration at all is not an error, only a reason to send nothing.
  EXPECT_EQ(deliver(Event{EventKind::Test, "t", "s"}), false);
  // In turn: broken JSON, a missing secretEnv, a url that is not text, events that are not a list,
  // a key given twice, and a top level that is not an object.
  for (const std::string& text : {std::string("{not json"), std::string(R"({"url":"x"})"),
                                  std::string(R"({"url":1,"secretEnv":"S"})"),
                                  std::string(R"({"url":"x","secretEnv":"S","events":"test"})"),
                                  std::string(R"({"url":"x","url":"y","secretEnv":"S"})"), std::string("[]")}) {
    write_file(temp_ / "notify.json", text, 0600);
    auto delivered = deliver(Event{EventKind::Test, "t", "s"});
    ASSERT_FALSE(delivered) << text;
    EXPECT_TRUE(delivered.error().message().starts_with("notify.json is not valid (" + (temp_ / "notify.json").string() +
                                                        "): "))
        << delivered.error().message();
  }
  EXPECT_TRUE(receiver_.requests().empty());
}

// A FIFO or a link to /dev/zero as notify.json fails the event at once,
// naming the file: never waited on, never read without end.
TEST_F(Webhooks, WhatIsNotARegularFileIsRefusedAtOnce) {
  const fs::path file = temp_ / "notify.json";
  for (const std::string kind : {"fifo", "zero"}) {
    // Removes what the last round left, and the link itself rather than its target. In the first
    // round there is nothing to remove, which is no error here.
    fs::remove(file);
    std::optional<WaitingFifo> fifo;
    if (kind == "fifo") {
      // The FIFO is given a valid configuration, so code that did read it would go on to post an
      // event instead of failing.
      fifo.emplace(file, json{{"url", url()}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}}.dump());
    } else {
      link_to_zero(file);
    }
    auto delivered = deliver(Event{EventKind::Test, "t", "s"});
    ASSERT_FALSE(delivered) << kind;
    EXPECT_EQ(delivered.error().full_message(), "could not read " + file.string() + ": is not a regular file");
  }
  EXPECT_TRUE(receiver_.requests().empty());
}

// The webhook's address may carry its token: a notify.json the user left
// open to others is made theirs alone when it is read.
TEST_F(Webhooks, NotifyJsonIsMadeTheUsersAlone) {
  write_file(temp_ / "notify.json", json{{"url", url()}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}}.dump(), 0644);
  // Loading alone has to tighten the mode from 0644 to 0600, as nothing is delivered here.
  ASSERT_TRUE(load().value());
  EXPECT_EQ(corvandel::testing::mode_of(temp_ / "notify.json"), 0600u);
}

TEST_F(Webhooks, FailuresSayWhatWentWrong) {
  configure({{"url", url()}, {"secretEnv", "CORVANDEL_TEST_UNSET_SECRET"}});
  // Passing nullopt takes the variable out of the environment, so the test does not depend on what
  // the caller had set.
  ScopedEnv unset("CORVANDEL_TEST_UNSET_SECRET", std::nullopt);
  EXPECT_EQ(deliver(Event{EventKind::Test, "t", "s"}).error().full_message(),
            "environment variable CORVANDEL_TEST_UNSET_SECRET is not set");

  configure({{"url", url()}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}});
  status_ = 500;
  auto refused = deliver(Event{EventKind::Test, "t", "s"});
  ASSERT_FALSE(refused);
  // 22 is curl's exit code for an HTTP status of 400 or above when it is told to fail on one.
  EXPECT_EQ(refused.error().full_message(), "webhook delivery failed: curl: (22) The requested URL returned error: 500");

  // The search path now names a folder that was never created, so curl cannot be found. This comes
  // last because it holds until the test ends and the delivery above needs curl.
  ScopedEnv no_curl("PATH", (temp_ / "empty").string());
  EXPECT_EQ(deliver(Event{EventKind::Test, "t", "s"}).error().full_message(), "curl is required to deliver webhooks");
}

TEST_F(Webhooks, AUrlCanNeitherLoadACurlConfigNorReachAnotherScheme) {
  // Were the URL an argument of its own, "-K<file>" would make curl read
  // this config and post to the receiver, leaving a file behind.
  const fs::path config = temp_ / "curl.config";
  const fs::path leaked = temp_ / "leaked";
  write_file(config, "url = \"" + url() + "\"\noutput = \"" + leaked.string() + "\"\n", 0600);
  // The file really exists, so the file URL below cannot fail merely for want of its target.
  write_file(temp_ / "secret.txt", "private", 0600);
  for (const std::string& hostile : {"-K" + config.string(), "file://" + (temp_ / "secret.txt").string()}) {
    configure({{"url", hostile}, {"secretEnv", "CORVANDEL_TEST_HOOK_SECRET"}});
    auto delivered = deliver(Event{EventKind::Test, "t", "s"});
    ASSERT_FALSE(delivered) << hostile;
    EXPECT_TRUE(delivered.error().message().starts_with("webhook delivery failed: ")) << hostile;
  }
  EXPECT_TRUE(receiver_.requests().empty());
  EXPECT_FALSE(fs::exists(leaked));
}

TEST(WebhookBody, SecretsAreMaskedInTheTitleAndSummaryOnlyAndEveryKeyIsThere) {
  // The token has the shape of a GitHub personal access token: its prefix and 36 characters.
  const std::string token = "ghp_" + std::string(36, 'a');
  json sent = body(Event{EventKind::RunFinished, "token " + token, "mysql -u root -pS3cretPw shop", std::nullopt,
                         std::nullopt, "/p/" + token, std::nullopt});
  // This count must come before the null checks below: on a json that is not const, operator[]
  // adds a missing key as null, so they would pass for a key that was never written.
  EXPECT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent["title"].get<std::string>().find(token), std::string::npos);
  EXPECT_EQ(sent["message"].get<std::string>().find(token), std::string::npos);
  EXPECT_EQ(sent["summary"], "mysql -u root -p[REDACTED] shop");
  // The project is sent as it stands, even with a token in its path, since masking covers only the
  // title, the summary and the message made from them.
  EXPECT_EQ(sent["project"], "/p/" + token);
  for (const char* absent : {"agent", "approvalId", "chatId"}) EXPECT_TRUE(sent[absent].is_null()) << absent;
  EXPECT_EQ(sent["event"], "run_finished");
}

TEST(WebhookSignature, HmacSha256MatchesTheRfc4231Vectors) {
  // The view points into a temporary digest, which lives until the end of the whole expression,
  // long enough for hex to copy it.
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(hmac_sha256("Jefe", "what do ya want for nothing?").data()), 32)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The key of 131 bytes is longer than the 64-byte block of SHA-256, so HMAC must hash it first.
  // The short key above does not reach that step.
  EXPECT_EQ(hex(std::string_view(
                reinterpret_cast<const char*>(
                    hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First").data()),
                32)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Timestamp 0 and body "x" are signed as "0.x", the same form that receive checks.
  EXPECT_EQ(sign("Jefe", 0, "x"), hex(std::string_view(reinterpret_cast<const char*>(hmac_sha256("Jefe", "0.x").data()), 32)));
  EXPECT_EQ(event_from_name("limit_hit"), EventKind::LimitHit);
  EXPECT_EQ(event_from_name("Test"), std::nullopt);
}

}  // namespace
}  // namespace corvandel::control::notify

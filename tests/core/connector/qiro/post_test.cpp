// One post against a relay on 127.0.0.1 (tests/support/relay_peer.h).
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connector/identity/identity.h"
#include "core/connector/qiro/qiro.h"
#include "tests/support/relay_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::connector::qiro {
namespace {

namespace fs = std::filesystem;
using config::AgentSettings;
using config::ChannelSettings;
using config::QiroSettings;
using corvandel::testing::RelayPeer;
using corvandel::testing::RelayPeerOptions;
using corvandel::testing::TempDir;
using nlohmann::json;
using Challenge = RelayPeerOptions::Challenge;
using Answer = RelayPeerOptions::Answer;

// One enabled channel, "ops", with the relay-side id "chan-1", and one agent. The agent's channel
// list is empty, which lets it listen on "ops"; a list that names only other channels would shut
// it out.
QiroSettings settings_for(const std::string& url) {
  QiroSettings settings;
  settings.enabled = true;
  settings.relay_url = url;
  settings.channels = {ChannelSettings{"ops", "chan-1", std::nullopt, true, false}};
  settings.agents = {AgentSettings{"Review Bot", std::nullopt, false, {}, {}, std::nullopt}};
  return settings;
}

// A success becomes "ok" because the posted id differs each time. A failure gives the whole chain
// of causes, not the outer message alone.
std::string outcome(const Result<std::string>& posted) { return posted ? "ok" : posted.error().full_message(); }

TEST(RelayPost, AnswersTheChallengeAndSendsOneSignedMessage) {
  struct Case {
    Challenge challenge;
    Answer answer;
    std::string expected;
  };
  // An acknowledgement for some other id must not end the wait, a challenge may come before or
  // after the message, and a relay that sends no challenge still gets the post.
  const Case cases[] = {
      {Challenge::AtOnce, Answer::Accept, "ok"},
      {Challenge::AtOnce, Answer::OtherIdFirst, "ok"},
      {Challenge::AfterEvent, Answer::Accept, "ok"},
      {Challenge::AtOnce, Answer::Reject, "relay rejected the post: blocked: not a member"},
      {Challenge::Never, Answer::Accept, "ok"},
  };
  for (const Case& c : cases) {
    // A new home for each row, so each post has to create its identity from nothing.
    TempDir home;
    RelayPeer peer({c.challenge, c.answer});
    auto posted = post::send_once(home.path(), settings_for(peer.url()), "ops", "# Run\n**done**");
    SCOPED_TRACE(c.expected + " " + std::to_string(static_cast<int>(c.challenge)));
    EXPECT_EQ(outcome(posted), c.expected);
    // The post can return before the relay's side has finished with the connection, so its counts
    // are read only after that.
    corvandel::testing::wait_until([&] { return peer.finished_connections() == 1; });

    // The post made this file itself, from the agent's name "Review Bot". The outer check is for a
    // read error, the inner one for a missing file.
    const auto identity = identity::load_at(home / "connector" / "identity" / "review-bot.json");
    ASSERT_TRUE(identity && *identity);
    const auto events = peer.events();
    const bool answers = c.challenge != Challenge::Never;
    // The message, and the answer to the challenge when there was one.
    ASSERT_EQ(events.size(), answers ? 2u : 1u);
    for (const auto& event : events) {
      EXPECT_TRUE(event.id_matches && event.signature_verifies) << event.event.dump();
      EXPECT_EQ(event.event["pubkey"], (*identity)->pubkey);
    }
    // Events are in order of arrival. With a challenge at once the answer goes first and the
    // message is at 1; with a late challenge the message is at 0 and the answer follows.
    const auto& message = c.challenge == Challenge::AtOnce ? events[1] : events[0];
    EXPECT_EQ(message.verb, "EVENT");
    EXPECT_EQ(message.event["kind"], 9);
    // Markdown is turned into plain text before signing, so the heading mark and the asterisks are
    // gone.
    EXPECT_EQ(message.event["content"], "Run\ndone");
    EXPECT_EQ(message.event["tags"], json::parse(R"([["e","chan-1","","root"],["h","chan-1"]])"));
    if (posted) {
      // The caller gets back the id of the message, not that of the challenge's answer.
      EXPECT_EQ(*posted, message.event["id"]);
    }
    if (answers) {
      const auto& auth = c.challenge == Challenge::AtOnce ? events[0] : events[1];
      EXPECT_EQ(auth.verb, "AUTH");
      EXPECT_EQ(auth.event["kind"], 22242);
      EXPECT_EQ(auth.event["content"], "");
      // The answer names the relay by the URL in use and repeats the challenge unchanged, which
      // ties it to this relay and this connection.
      EXPECT_EQ(auth.event["tags"], json::array({json::array({"relay", peer.url()}), json::array({"challenge", "challenge-7"})}));
    }
    // A close frame is sent only after a success; a rejected post ends without one.
    EXPECT_EQ(peer.close_frames(), posted ? 1 : 0);
    EXPECT_EQ(peer.hosts(), std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
  }
}

TEST(RelayPost, RelayDomainNamesTheRelayAndTheHost) {
  TempDir home;
  RelayPeer peer;
  QiroSettings settings = settings_for(peer.url());
  // The connection still goes to the peer's own address. The Host header takes the name without
  // its scheme, while the challenge's answer carries the full value.
  settings.relay_domain = "wss://relay.example.com";
  auto posted = post::send_once(home.path(), settings, "ops", "hello");
  ASSERT_EQ(outcome(posted), "ok");
  EXPECT_EQ(peer.hosts(), std::vector<std::string>{"relay.example.com"});
  EXPECT_EQ(peer.events().at(0).event["tags"][0], json::array({"relay", "wss://relay.example.com"}));
}

TEST(RelayPost, ContentIsRedactedBeforeItIsCappedAndSigned) {
  TempDir home;
  RelayPeer peer;
  const std::string secret = "sk-proj-abcdefghijklmnop1234";
  auto posted = post::send_once(home.path(), settings_for(peer.url()), "ops",
                                "key " + secret + "\n" + std::string(4000, 'x'));
  ASSERT_EQ(outcome(posted), "ok");
  const std::string content = peer.events().at(1).event["content"];
  // Redaction has to come before the cap: a cut through the middle of a key could leave a piece
  // that no longer looks like one.
  EXPECT_TRUE(content.starts_with("key [REDACTED]\nxxx")) << content.substr(0, 40);
  EXPECT_TRUE(content.ends_with("x\n…(truncated)"));
  // Looks through all frames the relay got, not just the message's content.
  for (const std::string& frame : peer.frames()) EXPECT_EQ(frame.find(secret), std::string::npos);
}

TEST(RelayPost, ChoosesTheListeningAgent) {
  TempDir home;
  RelayPeer peer;
  QiroSettings settings = settings_for(peer.url());
  // The default agent wins if it listens on the channel. "beta" has an empty list and so does,
  // although "gamma" stands earlier and names "ops".
  settings.channels[0].default_agent = "beta";
  settings.agents = {AgentSettings{"alpha", std::nullopt, false, {"other"}, {}, std::nullopt},
                     AgentSettings{"gamma", std::nullopt, false, {"ops"}, {}, std::nullopt},
                     AgentSettings{"beta", std::nullopt, false, {}, {}, std::nullopt}};
  ASSERT_EQ(outcome(post::send_once(home.path(), settings, "ops", "x")), "ok");
  // Posting creates the agent's identity file, so the file shows which agent was chosen.
  EXPECT_TRUE(fs::exists(home / "connector" / "identity" / "beta.json"));
  // "alpha" listens only on "other", so being the default does not help it, and the choice falls
  // to "gamma", which comes before "beta".
  settings.channels[0].default_agent = "alpha";
  ASSERT_EQ(outcome(post::send_once(home.path(), settings, "ops", "x")), "ok");
  EXPECT_TRUE(fs::exists(home / "connector" / "identity" / "gamma.json"));
}

TEST(RelayPost, RelaysThatFailTheExchange) {
  using Connection = RelayPeerOptions::Connection;
  struct Case {
    Connection connection;
    std::string expected;
  };
  // The first relay fails the WebSocket handshake; the second fails later, once the client is
  // already reading.
  const Case cases[] = {
      {Connection::Declined, "relay handshake failed"},
      {Connection::Dropped, "relay read failed during post"},
  };
  for (const Case& c : cases) {
    TempDir home;
    RelayPeer peer({Challenge::Never, Answer::Accept, c.connection});
    auto posted = post::send_once(home.path(), settings_for(peer.url()), "ops", "x");
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), c.expected);
    // message() gives the outer text only, so the chain is checked apart: one entry for the post
    // and at least one for the cause.
    EXPECT_GE(posted.error().chain().size(), 2u) << "the client's error is kept as the cause";
    EXPECT_TRUE(peer.events().empty());
  }
}

TEST(RelayPost, WaitsOutTheAcknowledgementWindow) {
  TempDir home;
  // The relay never acknowledges, so this test lasts the full ten seconds.
  RelayPeer peer({Challenge::AtOnce, Answer::Silent});
  auto posted = post::send_once(home.path(), settings_for(peer.url()), "ops", "x");
  EXPECT_EQ(outcome(posted), "relay did not acknowledge the post within 10s");
  corvandel::testing::wait_until([&] { return peer.finished_connections() == 1; });
  // As after a rejection, giving up sends no close frame.
  EXPECT_EQ(peer.close_frames(), 0);
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, and
  // from then on a connection to that port is refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(RelayPost, RefusalsBeforeAnyConnection) {
  TempDir home;
  const std::string unreachable = "ws://127.0.0.1:" + std::to_string(closed_port());
  const std::string tunnel = "; point relayUrl at the local ws tunnel (e.g. ws://127.0.0.1:18790)";
  const std::string not_here = " is not on this computer; without TLS, point relayUrl at the local ws tunnel (e.g. ws://127.0.0.1:18790)";
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"wss://relay.example.com", "relay \"wss://relay.example.com\" needs wss but this build has no TLS" + tunnel},
      {"WSS://relay.example.com/x", "relay \"WSS://relay.example.com/x\" needs wss but this build has no TLS" + tunnel},
      {"ws://relay.example.com", "relay \"ws://relay.example.com\"" + not_here},
      {"ws://10.0.0.1:7000", "relay \"ws://10.0.0.1:7000\"" + not_here},
      {"ws://[::2]:7000", "relay \"ws://[::2]:7000\"" + not_here},
      {"http://127.0.0.1:7000", "relay URL must use ws or wss"},
      {"not a url", "relay URL \"not a url\" is not a valid URL: relative URL without a base"},
      {unreachable, "could not reach relay at 127.0.0.1:" + unreachable.substr(unreachable.rfind(':') + 1) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(post::send_once(home.path(), settings_for(c.url), "ops", "x")), c.expected) << c.url;
  }

  QiroSettings settings = settings_for("ws://127.0.0.1:1");
  // A line break would end the Host header early and start another one. The error shows it
  // escaped, and it comes before any attempt to connect.
  settings.relay_domain = "https://relay\n.example";
  EXPECT_EQ(post::send_once(home.path(), settings, "ops", "x").error().message(),
            "relay domain \"https://relay\\n.example\" is not a valid Host header");
  // The domain stays invalid from here on, yet other errors are reported: the enabled switch, the
  // channel and the agent are all checked before it.
  settings.enabled = false;
  EXPECT_EQ(outcome(post::send_once(home.path(), settings, "ops", "x")), "the Qiro connector is disabled in connectors.json");
  settings.enabled = true;
  // Channel names are matched by exact case.
  EXPECT_EQ(outcome(post::send_once(home.path(), settings, "Ops", "x")), "unknown Qiro channel \"Ops\"");
  settings.agents[0].channels = {"other"};
  EXPECT_EQ(outcome(post::send_once(home.path(), settings, "ops", "x")), "no agent listens on channel \"ops\"");
}

TEST(RelayPost, InstallFillsTheRunnersSeam) {
  TempDir home;
  RelayPeer peer;
  // Puts the real sender behind post_once, which holds it for the whole process.
  install();
  auto posted = post::post_once(home.path(), settings_for(peer.url()), "ops", "x");
  // Emptied before the check, so that the sender is gone for later tests even if this one fails.
  post::set_post_once({});
  EXPECT_EQ(outcome(posted), "ok");
}

}  // namespace
}  // namespace corvandel::connector::qiro

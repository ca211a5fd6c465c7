/*
 * Posts one message to a relay channel and returns once the relay has accepted or refused it.
 * send_once picks the agent, loads its identity, connects, gives the relay a short window to ask
 * for authentication, then signs and sends the message and waits for the matching OK. Both windows
 * read from the same Connection, so a read left pending by the first is finished by the second. A
 * challenge is answered in either window.
 */
#include <chrono>
#include <variant>

#include "core/base/redact/redact.h"
#include "core/base/util/text.h"
#include "core/connector/identity/identity.h"
#include "core/connector/nostr/nostr.h"
#include "core/connector/qiro/qiro.h"
#include "core/connector/qiro/transport.h"

namespace corvandel::connector::qiro {

namespace {

using Clock = std::chrono::steady_clock;
using config::AgentSettings;
using config::ChannelSettings;
using config::QiroSettings;

// The end of the window is tested before each read, not during one: a read begun at 2.9 s may run
// for its own 1 s time-out, to 3.9 s.
constexpr auto kAuthWindow = std::chrono::seconds(3);
constexpr auto kAuthReadTimeout = std::chrono::seconds(1);
constexpr auto kAckWindow = std::chrono::seconds(10);
constexpr auto kAckReadTimeout = std::chrono::seconds(10);

bool listens(const AgentSettings& agent, std::string_view channel) {
  // An agent without a channel list listens on every channel.
  if (agent.channels.empty()) return true;
  for (const std::string& name : agent.channels) {
    if (name == channel) return true;
  }
  return false;
}

// The channel's default agent when it listens there, else the first agent
// that listens.
const AgentSettings* choose_agent(const QiroSettings& settings, const ChannelSettings& channel,
                                  std::string_view channel_name) {
  // The loop runs on after the first listener because the default agent may come later. With
  // agents A and B both listening and B the default, B is chosen; if B does not listen there, A
  // is. Null means that nobody listens.
  const AgentSettings* first = nullptr;
  for (const AgentSettings& agent : settings.agents) {
    if (!listens(agent, channel_name)) continue;
    if (channel.default_agent && agent.name == *channel.default_agent) return &agent;
    if (!first) first = &agent;
  }
  return first;
}

Result<void> answer_challenge(transport::Connection& connection, const identity::Identity& identity,
                              const QiroSettings& settings, const std::string& challenge) {
  // The relay tag carries the configured domain when there is one, otherwise the URL that is
  // connected to.
  const std::string& relay = settings.relay_domain ? *settings.relay_domain : settings.relay_url;
  const nostr::SignedEvent auth = TRY(nostr::sign(identity, nostr::builders::auth_event(relay, challenge)));
  const std::string frame = TRY(nostr::frames::auth_frame(auth));
  // Returns once the frame is written. The relay's OK for this event is not awaited here; it
  // carries another event id, so acknowledgement_window passes over it.
  return transport::send_text(connection, frame);
}

// Answers a challenge that comes within the window; a read that times out
// ends the window and the post goes on without authentication.
Result<void> authentication_window(transport::Connection& connection, const identity::Identity& identity,
                                   const QiroSettings& settings) {
  const auto end = Clock::now() + kAuthWindow;
  while (Clock::now() < end) {
    auto message = connection.read();
    if (!message) return fail(std::move(message).error().context("relay read failed during post"));
    // A silent relay ends the window after the 1 s read time-out, well before the 3 s are over.
    // The unfinished read stays with the connection, so a late challenge is not lost.
    if (!*message) return {};
    if (!(*message)->text) continue;
    const nostr::frames::RelayMessage frame = TRY(nostr::frames::parse_relay_message((*message)->data));
    if (const auto* auth = std::get_if<nostr::frames::Auth>(&frame)) {
      return answer_challenge(connection, identity, settings, auth->challenge);
    }
  }
  return {};
}

Result<std::string> acknowledgement_window(transport::Connection& connection, const identity::Identity& identity,
                                           const QiroSettings& settings, const std::string& event_id) {
  const auto end = Clock::now() + kAckWindow;
  while (true) {
    if (Clock::now() >= end) return fail("relay did not acknowledge the post within 10s");
    auto message = connection.read();
    if (!message) return fail(std::move(message).error().context("relay read failed while awaiting OK"));
    // A timed-out read and a binary message are both skipped; the deadline test at the top of the
    // loop decides when to give up.
    if (!*message || !(*message)->text) continue;
    const nostr::frames::RelayMessage frame = TRY(nostr::frames::parse_relay_message((*message)->data));
    if (const auto* auth = std::get_if<nostr::frames::Auth>(&frame)) {
      TRY(answer_challenge(connection, identity, settings, auth->challenge));
    } else if (const auto* ok = std::get_if<nostr::frames::Ok>(&frame); ok && ok->event_id == event_id) {
      if (!ok->accepted) return fail("relay rejected the post: " + ok->message);
      connection.send_close();
      return event_id;
    }
  }
}

}  // namespace

namespace post {

// The settings are checked first, so a disabled connector, an unknown channel or a channel without
// a listener creates no key file and opens no connection. Redaction runs before the cap and so
// sees the whole text, not a shortened one.
Result<std::string> send_once(const std::filesystem::path& home, const QiroSettings& settings,
                              const std::string& channel, const std::string& text) {
  if (!settings.enabled) return fail("the Qiro connector is disabled in connectors.json");
  const ChannelSettings* found = config::find_channel(settings, channel);
  if (!found) return fail("unknown Qiro channel " + util::debug_quoted(channel));
  const AgentSettings* agent = choose_agent(settings, *found, channel);
  if (!agent) return fail("no agent listens on channel " + util::debug_quoted(channel));
  const identity::Identity identity =
      TRY(identity::load_or_create_at(home / "connector" / "identity", agent->name));

  transport::Connection connection = TRY(transport::connect(settings));
  TRY(transport::set_read_timeout(connection, kAuthReadTimeout));
  TRY(authentication_window(connection, identity, settings));

  // What leaves the machine is redacted before it is signed.
  const std::string content = text::cap_message(redact::redact(text::markdown_to_plain(text)));
  // Posts here are never replies and mention nobody.
  const nostr::SignedEvent event =
      TRY(nostr::sign(identity, nostr::builders::channel_message(found->id, content, std::nullopt, {})));
  TRY(transport::send_text(connection, TRY(nostr::frames::event_frame(event))));
  TRY(transport::set_read_timeout(connection, kAckReadTimeout));
  return acknowledgement_window(connection, identity, settings, event.id);
}

}  // namespace post

void install() { post::set_post_once(post::send_once); }

}  // namespace corvandel::connector::qiro

// One run-summary post (post_once: identity file read, connection,
// challenge answered, signed message, acknowledgement) against the tests'
// loopback relay, beside the bare exchange with the same relay: connect,
// handshake, one text frame and the relay's answer to it. The relay sends
// its challenge at once. A post to a relay that never sends a challenge
// waits out the one-second read of the authentication window by design.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/connector/identity/identity.h"
#include "core/connector/nostr/nostr.h"
#include "core/connector/qiro/qiro.h"
#include "bench/bench_result.h"
#include "tests/support/relay_peer.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace net = boost::asio;
using namespace corvandel;

struct Home {
  fs::path path;
  Home() {
    char pattern[] = "/tmp/relay-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Home() { fs::remove_all(path); }
};

connector::config::QiroSettings settings_for(const std::string& url) {
  connector::config::QiroSettings settings;
  settings.enabled = true;
  settings.relay_url = url;
  settings.channels = {{"ops", "chan-1", std::nullopt, true, false}};
  settings.agents = {{"Bench Bot", std::nullopt, false, {}, {}, std::nullopt}};
  return settings;
}

void post(benchmark::State& state, corvandel::testing::RelayPeerOptions::Challenge challenge) {
  Home home;
  corvandel::testing::RelayPeer peer({challenge, corvandel::testing::RelayPeerOptions::Answer::Accept});
  const auto settings = settings_for(peer.url());
  const std::string text = "automation: nightly\nrun: 1 (exited)\nexit: 0";
  for (auto _ : state) {
    auto posted = connector::qiro::post::send_once(home.path, settings, "ops", text);
    if (!posted) state.SkipWithError(posted.error().full_message().c_str());
  }
}

void BM_PostOnce(benchmark::State& state) { post(state, corvandel::testing::RelayPeerOptions::Challenge::AtOnce); }
void BM_PostWithoutChallenge(benchmark::State& state) { post(state, corvandel::testing::RelayPeerOptions::Challenge::Never); }

void BM_BareExchange(benchmark::State& state) {
  corvandel::testing::RelayPeer peer;
  const auto identity = connector::identity::Identity::generate("bench").value();
  const auto event =
      connector::nostr::sign(identity, connector::nostr::builders::channel_message("chan-1", "x", std::nullopt, {}))
          .value();
  const std::string frame = connector::nostr::frames::event_frame(event).value();
  for (auto _ : state) {
    net::io_context io;
    beast::websocket::stream<net::ip::tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), peer.port()});
    ws.handshake("127.0.0.1:" + std::to_string(peer.port()), "/");
    ws.text(true);
    ws.write(net::buffer(frame));
    // The challenge comes first; the answer to the frame is the OK.
    for (bool answered = false; !answered;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      answered = beast::buffers_to_string(buffer.data()).starts_with("[\"OK\"");
    }
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  }
}

BENCHMARK(BM_PostOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostWithoutChallenge)->Unit(benchmark::kMillisecond)->Iterations(3);

// A post within 1.5x of the bare exchange; without a challenge, the
// one-second authentication window and little more.
const bool relay_summary = bench::at_end([] {
  using namespace bench;
  const MeasuredRun* post = measured("BM_PostOnce");
  const MeasuredRun* bare = measured("BM_BareExchange");
  if (post != nullptr && bare != nullptr) {
    result_at_most("relay post (anchor: bare WebSocket exchange)", post->real_seconds * 1000, bare->real_seconds * 1000,
                   "ms", 1.5);
  }
  if (const MeasuredRun* waiting = measured("BM_PostWithoutChallenge")) {
    result_bound("relay post to a relay that never challenges", waiting->real_seconds * 1000, "ms", 1100);
  }
});

}  // namespace

/*
 * Runs a WebSocket server on a loopback port: one thread accepts connections and starts a further
 * thread for each, which does the handshake, records what the client sends and answers as the
 * options say. The threads share the recorded lists, the counters and the open descriptors under
 * one mutex, and the list accessors return copies made under it. The destructor shuts the sockets
 * down to wake blocked threads, then joins the acceptor before the connection threads.
 */
#include "tests/support/relay_peer.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base/util/digest.h"

namespace corvandel::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

// Defined here, so the header needs no Boost include. The context is declared before the acceptor,
// which is built on it and must go first.
struct RelayPeer::Server {
  net::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// NIP-01's string form: a table of the seven escaped bytes, all other
// bytes as they are.
std::string canonical_string(const std::string& text) {
  static const std::pair<char, const char*> kEscapes[] = {{'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
                                                          {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}};
  std::string out = "\"";
  for (char c : text) {
    const auto* hit = std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const auto& e) { return e.first == c; });
    out += hit == std::end(kEscapes) ? std::string(1, c) : std::string(hit->second);
  }
  return out + "\"";
}

// A 32-byte value needs 64 characters, so the empty default for a missing field fails on length
// before anything is parsed.
bool unhex(const std::string& hex, unsigned char* out, size_t size) {
  if (hex.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

bool verify_signature(const json& event) {
  // A static local is initialised once even when several connection threads arrive together; it
  // then stays for the life of the process.
  static secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  unsigned char id[32], sig[64], key[32];
  if (!unhex(event.value("id", ""), id, 32) || !unhex(event.value("sig", ""), sig, 64) ||
      !unhex(event.value("pubkey", ""), key, 32)) {
    return false;
  }
  secp256k1_xonly_pubkey pubkey;
  if (!secp256k1_xonly_pubkey_parse(context, &pubkey, key)) return false;
  // The id is the signed message, so this result says nothing about whether the id fits the
  // event's content; handle checks that apart.
  return secp256k1_schnorrsig_verify(context, sig, id, 32, &pubkey) == 1;
}

}  // namespace

// Writes the array without any whitespace, since the hash covers each byte. A missing or mistyped
// field makes at() or get() throw a json exception, which handle turns into an id that does not
// match. Two tags come out as [["e","x"],["p","y"]].
std::string RelayPeer::canonical(const json& event) {
  std::string out = "[0," + canonical_string(event.at("pubkey").get<std::string>()) + "," +
                    std::to_string(event.at("created_at").get<std::uint64_t>()) + "," +
                    std::to_string(event.at("kind").get<unsigned>()) + ",[";
  bool first_tag = true;
  for (const json& tag : event.at("tags")) {
    out += first_tag ? "[" : ",[";
    first_tag = false;
    bool first = true;
    for (const json& element : tag) {
      if (!first) out += ",";
      first = false;
      out += canonical_string(element.get<std::string>());
    }
    out += "]";
  }
  return out + "]," + canonical_string(event.at("content").get<std::string>()) + "]";
}

RelayPeer::RelayPeer(RelayPeerOptions options) : options_(std::move(options)), server_(std::make_unique<Server>()) {
  // Port 0 lets the system pick a free port, read back after the bind, so several peers can run
  // side by side.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  // Started last, since serve uses the acceptor at once. The socket already listens, so a client
  // may connect before the first accept.
  acceptor_ = std::thread([this] { serve(); });
}

RelayPeer::~RelayPeer() {
  {
    // The flag and the shutdowns share one hold of the lock. serve tests the flag and adds its
    // descriptor under the same lock, so a connection is either shut down here or never handled.
    std::lock_guard lock(lock_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocked accept on Linux.
  ::shutdown(server_->acceptor.native_handle(), SHUT_RDWR);
  // Joined without the lock, which the threads still need in order to finish. Once the acceptor
  // has ended nothing adds to connections_, so the loop below can walk it freely.
  acceptor_.join();
  for (std::thread& thread : connections_) thread.join();
}

std::string RelayPeer::url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RelayPeer::hosts() const {
  std::lock_guard lock(lock_);
  return hosts_;
}
std::vector<std::string> RelayPeer::frames() const {
  std::lock_guard lock(lock_);
  return frames_;
}
std::vector<ReceivedEvent> RelayPeer::events() const {
  std::lock_guard lock(lock_);
  return events_;
}
int RelayPeer::close_frames() const {
  std::lock_guard lock(lock_);
  return close_frames_;
}
int RelayPeer::finished_connections() const {
  std::lock_guard lock(lock_);
  return finished_;
}

void RelayPeer::serve() {
  while (true) {
    beast::error_code error;
    tcp::socket socket(server_->io);
    server_->acceptor.accept(socket, error);
    // Taken after accept returns, not across the wait, so that accessors and connection threads
    // are not held up while no client comes.
    std::lock_guard lock(lock_);
    if (error || stopping_) return;
    // Gives up ownership, so that the local socket does not close the descriptor when it goes out
    // of scope; handle puts it into a stream with a context of its own.
    const int fd = socket.release();
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void RelayPeer::handle(int fd) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code error;
  ws.next_layer().assign(tcp::v4(), fd, error);
  // Small frames go out at once, as a relay's would, not held back for the
  // client's delayed acknowledgement.
  ws.next_layer().set_option(tcp::no_delay(true), error);
  // A failed write is not acted on here: the read that follows meets the broken connection and
  // ends the handler.
  auto send = [&](const json& frame) { ws.write(net::buffer(frame.dump()), error); };
  // Runs before the stream goes out of scope and closes the descriptor. Taken off the list later,
  // the number could by then belong to another file, and the destructor would shut that down.
  auto finish = [&](bool close_frame) {
    std::lock_guard lock(lock_);
    close_frames_ += close_frame ? 1 : 0;
    ++finished_;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  };

  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The upgrade request is read by hand, so that its Host can be recorded and the upgrade declined
  // with a plain HTTP 404 before any WebSocket handshake.
  http::read(ws.next_layer(), buffer, request, error);
  if (!error) {
    std::lock_guard lock(lock_);
    hosts_.push_back(std::string(request[http::field::host]));
  }
  if (!error && options_.connection == RelayPeerOptions::Connection::Declined) {
    http::response<http::string_body> declined(http::status::not_found, request.version());
    http::write(ws.next_layer(), declined, error);
    return finish(false);
  }
  if (!error) ws.accept(request, error);
  if (error || options_.connection == RelayPeerOptions::Connection::Dropped) return finish(false);
  ws.text(true);
  // The stream's own error after a close frame depends on how fast the
  // client drops the connection; the frame itself is seen here.
  bool close_frame = false;
  // Called from within ws.read on this same thread, so the flag needs no lock.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    close_frame = close_frame || kind == websocket::frame_type::close;
  });
  if (options_.challenge == RelayPeerOptions::Challenge::AtOnce) send(json::array({"AUTH", options_.challenge_text}));

  std::string pending_ok;  // the event id whose OK waits for the late AUTH answer
  auto answer_event = [&](const std::string& id) {
    using Answer = RelayPeerOptions::Answer;
    switch (options_.answer) {
      case Answer::Accept: send(json::array({"OK", id, true, ""})); break;
      case Answer::Reject: send(json::array({"OK", id, false, options_.reject_message})); break;
      case Answer::OtherIdFirst:
        send(json::array({"OK", std::string(64, '0'), true, ""}));
        send(json::array({"OK", id, true, ""}));
        break;
      case Answer::Silent: break;
    }
  };

  while (true) {
    beast::flat_buffer message;
    ws.read(message, error);
    if (error) return finish(close_frame);
    const std::string text = beast::buffers_to_string(message.data());
    {
      // Recorded before parsing, so frames() also shows text that is not JSON or is no event
      // frame; such text gets no answer.
      std::lock_guard lock(lock_);
      frames_.push_back(text);
    }
    const json frame = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!frame.is_array() || frame.size() < 2 || !frame[0].is_string() || !frame[1].is_object()) continue;
    const std::string verb = frame[0].get<std::string>();
    const json& event = frame[1];
    ReceivedEvent received{verb, event, false, false};
    // An event that canonical cannot serialise keeps id_matches false and is answered as invalid
    // instead of ending the thread.
    try {
      received.id_matches = util::sha256_hex(canonical(event)) == event.value("id", "");
    } catch (const json::exception&) {
    }
    received.signature_verifies = verify_signature(event);
    {
      std::lock_guard lock(lock_);
      events_.push_back(received);
    }
    const std::string id = event.value("id", "");
    if (!received.id_matches || !received.signature_verifies) {
      send(json::array({"OK", id, false, "invalid: bad id or signature"}));
    } else if (verb == "AUTH") {
      send(json::array({"OK", id, true, ""}));
      // The exchange empties pending_ok before the answer goes out, so a second AUTH does not
      // repeat it.
      if (!pending_ok.empty()) answer_event(std::exchange(pending_ok, ""));
    } else if (verb == "EVENT" && options_.challenge == RelayPeerOptions::Challenge::AfterEvent) {
      // One id is held: a second EVENT before the AUTH replaces the first, whose OK is then never
      // sent. An EVENT after an AUTH is challenged again.
      pending_ok = id;
      send(json::array({"AUTH", options_.challenge_text}));
    } else if (verb == "EVENT") {
      answer_event(id);
    }
  }
}

}  // namespace corvandel::testing

// Boost.Beast stays in this file: it costs every translation unit that
// includes it many seconds of compile time.
#include "core/connector/qiro/transport.h"

#include <array>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base/util/text.h"
#include "core/base/util/url.h"
#include "core/connector/identity/identity.h"

namespace corvandel::connector::qiro::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The connect and handshake limits are set on the stream's own timer, while the write limit is a
// deadline passed to run_until.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);

Error websocket_error(const beast::error_code& error) { return Error::msg(error.message()); }

Result<util::Url> parse_relay_url(std::string_view relay_url) {
  auto url = util::parse_url(relay_url);
  if (!url) return fail(std::move(url).error().context("relay URL " + util::debug_quoted(relay_url) + " is not a valid URL"));
  return url;
}

// URLs write an IPv6 host as [::1], but make_address and the resolver take the bare ::1.
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Without TLS a summary must not cross a network: only a relay (or the
// tunnel to one) on this computer is reached.
bool on_this_computer(std::string_view host) {
  if (host == "localhost") return true;
  beast::error_code error;
  const net::ip::address address = net::ip::make_address(unbracketed(host), error);
  // A name other than localhost is no address literal and is refused here without a DNS lookup.
  if (error) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6().is_loopback();
}

std::string not_here_message(std::string_view relay_url) {
  return "relay " + util::debug_quoted(relay_url) +
         " is not on this computer; without TLS, point relayUrl at the local ws tunnel (e.g. ws://127.0.0.1:18790)";
}

// The part after the last "://", checked as a header value.
Result<std::string> domain_host(std::string_view domain) {
  const size_t scheme_end = domain.rfind("://");
  const std::string host(scheme_end == std::string_view::npos ? domain : domain.substr(scheme_end + 3));
  // Read as unsigned so that bytes above 0x7F are not negative and do not fall under the
  // control-character test. Carriage return and line feed are refused, since they would end the
  // Host header early.
  for (unsigned char c : host) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return fail(Error::msg("invalid HTTP header value")
                      .context("relay domain " + util::debug_quoted(domain) + " is not a valid Host header"));
    }
  }
  return host;
}

}  // namespace

struct Connection::State {
  // Only the posting thread runs it: with a hint of one, Asio queues the
  // handlers that thread starts without waking a reactor for other threads.
  net::io_context io{1};
  // Built on io, so io must stay declared above it: members are destroyed in reverse order, and
  // the stream has to go first.
  websocket::stream<beast::tcp_stream> ws{io};
  // A member and not a local of read, because a pending read goes on writing into it between
  // calls.
  beast::flat_buffer buffer;
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  // A read that outlived its time-out stays pending for the next call.
  bool reading = false;
  // Set by the read handler, which may run inside any run_until, including the one in send_text.
  // The next read then finds its message already complete.
  bool read_done = false;
  beast::error_code read_error;

  // Runs handlers until `done` or the deadline; false when the deadline
  // came first.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    // The condition is tested before the deadline, so an operation that finished just in time
    // still counts as done.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // An io_context that has run out of work stops, and a stopped one returns at once without
      // running handlers.
      if (io.stopped()) io.restart();
      // Runs one handler at most and then tests the condition again; a single WebSocket operation
      // may need several.
      io.run_one_until(deadline);
    }
    return true;
  }

  // Closing the socket makes pending operations finish with an error, which send_text relies on.
  // Errors are ignored because the socket may never have been connected or may be closed already.
  void close_stream() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// The state lives on the heap, so moving a Connection leaves it at the same address and the
// references held by pending handlers stay valid.
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  // A moved-from Connection has no state and nothing to close.
  if (state_) state_->close_stream();
}

// Has three outcomes: a message, no value when the time-out passes, or a failure when the stream
// reports an error.
Result<std::optional<Message>> Connection::read() {
  State& s = *state_;
  // Beast allows one read at a time on a stream, so a new one starts only when none is pending.
  // The buffer is emptied in the same branch because a pending read may already have put part of a
  // message there.
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    s.buffer.consume(s.buffer.size());
    s.ws.async_read(s.buffer, [&s](beast::error_code error, std::size_t) {
      s.read_done = true;
      s.read_error = error;
    });
  }
  // On a time-out reading stays true, so the next call waits for this same read and no part of a
  // message is lost.
  if (!s.run_until([&s] { return s.read_done; }, Clock::now() + s.read_timeout)) return std::optional<Message>();
  s.reading = false;
  if (s.read_error) return fail(websocket_error(s.read_error));
  // The data is copied out before the buffer is emptied below.
  Message message{s.ws.got_text(), beast::buffers_to_string(s.buffer.data())};
  s.buffer.consume(s.buffer.size());
  return std::optional<Message>(std::move(message));
}

void Connection::send_close() {
  // A masked close frame with no payload. Beast's own close waits for the
  // relay's answer, which nobody reads: the stream closes right after.
  std::array<std::uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  // The last four bytes are the masking key. If the generator fails no close frame is sent, and
  // the destructor still closes the socket.
  if (!identity::random_bytes(std::span<std::uint8_t>(frame).subspan(2))) return;
  beast::error_code ignored;
  // Written to the TCP socket beneath Beast, whose stream does not learn of it, so this must be
  // the last thing sent on the connection.
  net::write(beast::get_lowest_layer(state_->ws).socket(), net::buffer(frame), ignored);
}

Result<void> set_read_timeout(Connection& connection, std::chrono::milliseconds timeout) {
  // Used when read next computes its deadline. A read still pending is not restarted; the next
  // call waits for it with the new time-out.
  connection.state_->read_timeout = timeout;
  return {};
}

Result<void> send_text(Connection& connection, std::string_view text) {
  Connection::State& s = *connection.state_;
  bool done = false;
  beast::error_code error;
  s.ws.text(true);
  // The handler refers to done and error on this stack frame and the buffer refers to the caller's
  // text, so the function must not return before the handler has run.
  s.ws.async_write(net::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
    done = true;
    error = e;
  });
  if (!s.run_until([&] { return done; }, Clock::now() + kWriteTimeout)) {
    // The write cannot be left pending: its handler refers to this frame.
    s.close_stream();
    // Needs no deadline: closing the socket has cancelled the write, so its handler is due to run
    // with an error.
    s.run_until([&] { return done; }, Clock::time_point::max());
    return fail(Error::os(ETIMEDOUT));
  }
  if (error) return fail(websocket_error(error));
  return {};
}

Result<RelayAddress> relay_socket_addr(std::string_view relay_url) {
  const util::Url url = TRY(parse_relay_url(relay_url));
  if (url.scheme != "ws" && url.scheme != "wss") return fail("relay URL must use ws or wss");
  if (url.host.empty()) return fail("relay URL " + util::debug_quoted(relay_url) + " has no host");
  if (!on_this_computer(url.host)) return fail(not_here_message(relay_url));
  // Without a port, ws means 80 and wss 443.
  const std::uint16_t port = url.port.value_or(url.scheme == "wss" ? 443 : 80);
  net::io_context io;
  tcp::resolver resolver(io);
  beast::error_code error;
  const auto results = resolver.resolve(unbracketed(url.host), std::to_string(port), error);
  if (error) {
    return fail(Error::msg(error.message()).context("could not resolve relay " + util::debug_quoted(relay_url)));
  }
  if (results.empty()) return fail("relay hostname resolved to no addresses");
  // Takes the first address the resolver gives, which for localhost may be IPv4 or IPv6.
  const tcp::endpoint endpoint = results.begin()->endpoint();
  const std::string ip = endpoint.address().to_string();
  // An IPv6 address needs brackets before a port is added: ::1 and 18790 give [::1]:18790.
  // RelayAddress keeps the bare form too, because connect parses it again.
  const std::string host_text = endpoint.address().is_v6() ? "[" + ip + "]" : ip;
  return RelayAddress{ip, endpoint.port(), host_text + ":" + std::to_string(endpoint.port())};
}

Result<Connection> connect(const config::QiroSettings& settings) {
  const std::string& relay_url = settings.relay_url;
  const util::Url url = TRY(parse_relay_url(relay_url));
  // An HTTP request needs a non-empty target, so a URL without a path asks for "/". Path /chat
  // with query x=1 gives /chat?x=1.
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.query) target += "?" + *url.query;
  // The scheme as parsed, so "WSS://" is refused like "wss://".
  if (url.scheme == "wss") {
    return fail("relay " + util::debug_quoted(relay_url) +
                " needs wss but this build has no TLS; point relayUrl at the local ws tunnel (e.g. ws://127.0.0.1:18790)");
  }
  std::string host = url.host;
  if (url.port) host += ":" + std::to_string(*url.port);
  // Changes only the Host header of the handshake; the address connected to still comes from
  // relay_url.
  if (settings.relay_domain) host = TRY(domain_host(*settings.relay_domain));
  const RelayAddress address = TRY(relay_socket_addr(relay_url));

  auto state = std::make_unique<Connection::State>();
  Connection::State& s = *state;
  // The connection owns the state before any socket work starts, so each failing return below
  // closes the stream through the destructor. The reference s stays valid because only the pointer
  // moved.
  Connection connection(std::move(state));
  auto& stream = beast::get_lowest_layer(s.ws);
  bool done = false;
  beast::error_code error;
  // Serves both the connect and the handshake. It refers to locals, so each operation is waited
  // for until it has called this.
  auto finish = [&](beast::error_code e) {
    done = true;
    error = e;
  };
  // The stream's timer cancels the operation when it runs out and finish then receives the
  // time-out error, which is why run_until can wait without a deadline.
  stream.expires_after(kConnectTimeout);
  stream.async_connect(tcp::endpoint(net::ip::make_address(address.ip), address.port), finish);
  s.run_until([&] { return done; }, Clock::time_point::max());
  if (error) return fail(Error::msg(error.message()).context("could not reach relay at " + address.text));

  // Still true from the connect; without the reset run_until would return before the handshake had
  // finished.
  done = false;
  stream.expires_after(kHandshakeTimeout);
  s.ws.async_handshake(host, target, finish);
  s.run_until([&] { return done; }, Clock::time_point::max());
  if (error == beast::error::timeout) return fail("relay handshake was interrupted; retry");
  if (error) return fail(websocket_error(error).context("relay handshake failed"));
  // The handshake limit would otherwise go on applying to later reads and writes, whose time
  // limits are kept by run_until.
  stream.expires_never();
  return connection;
}

}  // namespace corvandel::connector::qiro::transport

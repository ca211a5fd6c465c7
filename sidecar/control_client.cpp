#include "sidecar/control_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_compact.h"
#include "core/base/util/unix_socket.h"

namespace corvandel::sidecar {

namespace {

namespace unix_socket = util::unix_socket;
using control::protocol::ControlError;
using control::protocol::ErrorCode;

// A desktop that does not answer a hello in this time is not serving.
constexpr std::chrono::seconds kHelloTimeout{5};

// The desktop refuses to serve a home whose socket path is too long, so
// none can be listening there, whether or not the desktop runs.
ControlError no_socket(const Error& why) {
  return ControlError{ErrorCode::NotRunning, "Corvandel's desktop app cannot make its control socket (" +
                                                 why.message() +
                                                 "). Set CORVANDEL_HOME to a shorter folder, then restart the "
                                                 "desktop app and try again"};
}

// A desktop that took the connection but let the hello wait out its time:
// stopped (SIGSTOP, say) or hung, not gone; the user is told which
// process to end.
ControlError silent_desktop(int fd) {
  std::optional<pid_t> pid = unix_socket::peer_process(fd);
  const std::string process = pid ? " (process " + std::to_string(*pid) + ")" : "";
  return ControlError{ErrorCode::NotRunning, "Corvandel's desktop app" + process +
                                                 " does not answer (it may be stopped). End it, then open the "
                                                 "desktop app and try again"};
}

ControlError broken(const Error& error) {
  return ControlError{ErrorCode::Internal, "the control connection failed: " + error.full_message()};
}

// The code named by the text, Internal for one this side does not know.
ErrorCode code_named(const nlohmann::json& name) {
  for (ErrorCode code : {ErrorCode::Unauthorized, ErrorCode::VersionMismatch, ErrorCode::NotRunning,
                         ErrorCode::Unsupported, ErrorCode::InvalidParams, ErrorCode::NotFound, ErrorCode::Timeout,
                         ErrorCode::Denied, ErrorCode::Busy, ErrorCode::Conflict}) {
    if (name.is_string() && name.get_ref<const std::string&>() == control::protocol::code_name(code)) return code;
  }
  return ErrorCode::Internal;
}

// The code and message of {"kind":"error",…,"error":{"code":…,"message":…}}:
// the engine answers its callers by the code.
ControlError error_of(const nlohmann::json& frame) {
  auto error = frame.find("error");
  if (error != frame.end() && error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) {
      return ControlError{code_named(error->value("code", nlohmann::json())), *message};
    }
  }
  return ControlError{ErrorCode::Internal, "the desktop answered with an error"};
}

Result<nlohmann::json> message_of(std::string_view frame) {
  auto message = TRY(util::parse_strict(frame));
  if (!message.is_object() || !message.contains("kind")) return fail("the desktop sent a frame without a kind");
  return message;
}

// The result's text in a frame the desktop wrote as {"kind":"result",
// "id":<id>,"result":<compact text>}: what reading the frame and writing
// its result would give. None for any other frame, which is then read.
std::optional<std::string_view> compact_result_text(std::string_view frame, std::uint64_t id) {
  const std::string head = R"({"kind":"result","id":)" + std::to_string(id) + R"(,"result":)";
  constexpr std::string_view kTail = "}\n";
  if (!frame.starts_with(head) || !frame.ends_with(kTail) || frame.size() < head.size() + kTail.size()) {
    return std::nullopt;
  }
  const std::string_view text = frame.substr(head.size(), frame.size() - head.size() - kTail.size());
  if (!util::is_compact_json(text)) return std::nullopt;
  return text;
}

}  // namespace

tl::expected<ControlClient, ControlError> ControlClient::connect(const control::paths::ControlPaths& paths) {
  if (auto fits = paths.check_socket_length(); !fits) return tl::unexpected(no_socket(fits.error()));
  auto token = paths.read_token();
  auto socket = token ? unix_socket::connect_to(paths.socket) : tl::unexpected(token.error());
  if (!socket) return tl::unexpected(ControlError::not_running());
  util::UniqueFd writer = std::move(*socket);
  auto reading = unix_socket::duplicate(writer.get());
  if (!reading) return tl::unexpected(broken(reading.error()));
  ControlClient client(paths, std::move(writer), daemon::protocol::FrameReader(std::move(*reading)));

  if (auto limited = unix_socket::set_receive_timeout(client.writer_.get(), kHelloTimeout); !limited) {
    return tl::unexpected(broken(limited.error()));
  }
  auto hello = client.send({{"kind", "hello"}, {"token", *token}, {"version", control::protocol::kProtocolVersion}});
  auto answer = hello ? client.receive() : tl::unexpected(hello.error());
  if (!answer && unix_socket::waited_out(answer.error())) return tl::unexpected(silent_desktop(client.writer_.get()));
  if (!answer) return tl::unexpected(ControlError::not_running());
  if ((*answer)["kind"] != "ok") return tl::unexpected(error_of(*answer));
  // An approval waits for the user as long as the desktop lets it.
  if (auto unlimited = unix_socket::set_receive_timeout(client.writer_.get(), std::chrono::seconds(0)); !unlimited) {
    return tl::unexpected(broken(unlimited.error()));
  }
  return client;
}

control::protocol::CallResult ControlClient::call(std::string_view method, const nlohmann::json& params) {
  const std::uint64_t id = next_id_++;
  auto frame = exchange(id, method, params);
  if (!frame) return tl::unexpected(std::move(frame).error());
  return answer_of(*frame, id);
}

tl::expected<std::string, ControlError> ControlClient::call_text(std::string_view method,
                                                                 const nlohmann::json& params) {
  const std::uint64_t id = next_id_++;
  auto frame = exchange(id, method, params);
  if (!frame) return tl::unexpected(std::move(frame).error());
  if (auto text = compact_result_text(*frame, id)) return std::string(*text);
  auto answer = answer_of(*frame, id);
  if (!answer) return tl::unexpected(std::move(answer).error());
  return util::to_compact(*answer);
}

tl::expected<std::string, ControlError> ControlClient::exchange(std::uint64_t id, std::string_view method,
                                                                const nlohmann::json& params) {
  auto sent = send({{"kind", "call"}, {"id", id}, {"method", method}, {"params", params}});
  if (sent) {
    if (auto silent = await_answer()) {
      broken_ = true;
      return tl::unexpected(std::move(*silent));
    }
  }
  auto frame = sent ? daemon::protocol::read_frame_bytes(reader_) : tl::unexpected(sent.error());
  if (frame && !*frame) frame = fail("the desktop closed the control connection");
  if (!frame) {
    broken_ = true;
    return tl::unexpected(broken(frame.error()));
  }
  return std::move(**frame);
}

std::optional<ControlError> ControlClient::await_answer() const {
  // The desktop sends nothing unasked, so nothing of the answer is read yet.
  pollfd waiting{.fd = writer_.get(), .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kHelloTimeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return std::nullopt;  // the answer, an end or an error: the read tells which
    if (auto silent = desktop_silent(paths_)) return silent;
  }
}

// The calls of this process that wait on one desktop share its hello: one
// hello each would take as many connections again from the desktop's
// limited number, and refuse the calls that need them. One hello at a time;
// its outcome answers for every call that asks within the hello's time.
std::optional<ControlError> ControlClient::desktop_silent(const control::paths::ControlPaths& paths) {
  struct Checked {
    std::mutex mutex;
    bool checking = false;
    std::filesystem::path socket;
    std::chrono::steady_clock::time_point at;
    std::optional<ControlError> silent;
  };
  static Checked& checked = *new Checked;  // never destroyed: a waiting thread may outlive exit
  std::unique_lock lock(checked.mutex);
  const bool fresh =
      checked.socket == paths.socket && std::chrono::steady_clock::now() - checked.at < kHelloTimeout;
  if (fresh || checked.checking) return fresh ? checked.silent : std::nullopt;
  checked.checking = true;
  lock.unlock();
  std::optional<ControlError> silent;
  if (auto probe = connect(paths); !probe) {
    if (probe.error().code == ErrorCode::NotRunning && probe.error() != ControlError::not_running()) {
      silent = std::move(probe).error();
    }
  }
  lock.lock();
  checked.checking = false;
  checked.socket = paths.socket;
  checked.at = std::chrono::steady_clock::now();
  checked.silent = silent;
  return silent;
}

control::protocol::CallResult ControlClient::answer_of(std::string_view frame, std::uint64_t id) {
  auto answer = message_of(frame);
  if (!answer) {
    broken_ = true;
    return tl::unexpected(broken(answer.error()));
  }
  if ((*answer)["kind"] == "result" && (*answer)["id"] == id) return std::move((*answer)["result"]);
  if ((*answer)["kind"] == "error") return tl::unexpected(error_of(*answer));
  broken_ = true;
  return tl::unexpected(ControlError{ErrorCode::Internal, "the desktop answered another call"});
}

bool ControlClient::usable() const {
  if (broken_) return false;
  pollfd waiting{.fd = writer_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&waiting, 1, 0) == 0;
}

void ControlClient::hang_up() const { ::shutdown(writer_.get(), SHUT_RDWR); }

Result<void> ControlClient::send(const nlohmann::json& message) {
  return unix_socket::send_all(writer_.get(), util::to_compact(message) + "\n");
}

Result<nlohmann::json> ControlClient::receive() {
  auto frame = TRY(daemon::protocol::read_frame_bytes(reader_));
  if (!frame) return fail("the desktop closed the control connection");
  return message_of(*frame);
}

}  // namespace corvandel::sidecar

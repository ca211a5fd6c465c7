/*
 * Runs a Codex app-server in its own process group and exchanges newline-ended JSON with it over
 * pipes. Messages go through queue into a buffer that write drains as far as the pipe allows; read
 * collects both output streams and splits standard output into lines, which next_line hands out in
 * order. Both streams count toward one total for the turn, and passing it is an error.
 */
#include "core/conversations/worker/app_server.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::conversations::worker {

namespace {

namespace bounded = process_group::bounded;

constexpr const char* kConfiguring = "Could not configure app-server streams";
constexpr const char* kOutputLimit = "Codex app-server output exceeded its limit";

}  // namespace

Result<AppServer> AppServer::spawn(util::Command command) {
  command.stdin_mode(util::Stdio::Piped)
      .stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Piped)
      .process_group(0);
  process_group::OwnedGroup group =
      TRY_CONTEXT(process_group::spawn_engine_agent(command), "Could not start Codex app-server");
  util::Child& child = group.child();
  util::UniqueFd in = std::move(child.stdin_pipe());
  if (!in) return fail("Missing app-server input");
  bounded::OutputStream out = TRY(bounded::take_output(child.stdout_pipe(), "Missing app-server output", kConfiguring));
  bounded::OutputStream err =
      TRY(bounded::take_output(child.stderr_pipe(), "Missing app-server diagnostics", kConfiguring));
  // A blocking pipe would stall write when the agent stops reading; write relies on EAGAIN to
  // return instead.
  TRY_CONTEXT(util::set_nonblocking(in.get()), kConfiguring);
  return AppServer(std::move(group), std::move(in), std::move(out), std::move(err));
}

Result<void> AppServer::queue(const nlohmann::json& message) {
  // Sent bytes are dropped first so that the cap measures only what is still unsent: with 6 bytes
  // buffered and 4 written, 2 stay and the offset returns to 0.
  if (written_ > 0) {
    input_.erase(0, written_);
    written_ = 0;
  }
  input_ += util::to_compact(message);
  // Refusing at the cap itself leaves room for the newline: one byte under passes, and the newline
  // fills it exactly.
  if (input_.size() >= kInputQueueCap) return fail("App-server input queue exceeded 512 KiB");
  input_ += '\n';
  return {};
}

Result<void> AppServer::write() {
  util::PipeSignalHeld held;
  while (written_ < input_.size()) {
    const ssize_t n = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail("Codex closed its input");
    // Success here can leave bytes unsent; written_ keeps the place and the next call goes on from
    // there.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    // The reader is gone: the same as taking nothing more.
    if (errno == EPIPE) return fail(Error::os(EPIPE).context("Codex closed its input"));
    return fail(Error::last_os());
  }
  return {};
}

Result<size_t> AppServer::read_stream(bounded::OutputStream& stream) {
  const size_t before = stream.bytes.size();
  const bool over = TRY(bounded::read_turn(stream, kStreamBufferCap));
  const size_t got = stream.bytes.size() - before;
  total_read_ += got;
  if (over || total_read_ > kTurnReadCap) return fail(kOutputLimit);
  return got;
}

Result<bool> AppServer::read() {
  const size_t got = TRY(read_stream(out_));
  // The text is copied because the buffer it was split from is cleared on the next line.
  splitter_.feed(out_.bytes, [&](const util::Line& line) { lines_.push_back({std::string(line.text), line.cut}); });
  out_.bytes.clear();
  TRY(read_stream(err_));
  // True means standard output gave no bytes this time; standard error does not affect it.
  return got == 0;
}

void AppServer::pause(std::chrono::milliseconds most) const { bounded::wait_for_activity(out_, err_, -1, most); }

std::optional<OutputLine> AppServer::next_line() {
  if (lines_.empty()) return std::nullopt;
  OutputLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace corvandel::conversations::worker

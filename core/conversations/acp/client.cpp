// The ACP conversation client's process and waiting: the adapter in a
// process group of its own, a reader thread that hands its lines over, and
// a turn that waits for them in short slices so that the user's answers,
// a cancellation and the time limit are acted on while the agent is quiet.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "core/conversations/acp/acp_transport.h"
#include "core/conversations/acp/client_internal.h"
#include "core/conversations/acp/framing.h"
#include "core/conversations/acp/messages.h"

namespace corvandel::conversations::transport::acp {

namespace wire = ::corvandel::acp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The longest the turn waits for the agent before it looks at the hooks.
constexpr auto kSlice = 150ms;

// Outside a drive: nothing is cancelled, answered or recorded.
class NoHooks final : public TurnHooks {
 public:
  bool cancelled() override { return false; }
  Result<std::optional<Answer>> answer(const std::string&) override { return std::optional<Answer>(); }
  Result<void> record(Conversation&) override { return {}; }
};

NoHooks& no_hooks() {
  static NoHooks hooks;
  return hooks;
}

// Compared before adding, since now + limit could overflow: a limit of nanoseconds::max() gives
// time_point::max(), a deadline ending() does not reach, while 10 s gives now + 10 s.
Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Reads the adapter's output until its end or a failure, handing over
// every line.
void read_lines(util::UniqueFd output, Client::Lines& lines, const std::stop_token& stop) {
  wire::Reader reader(std::move(output), wire::kMaxMessage);
  while (true) {
    auto frame = wire::read_frame(reader);
    // Worked out before the push, which moves the frame away. The End or failure is still handed
    // over, so the turn learns why the lines stopped.
    const bool last = !frame || frame->kind == wire::Frame::Kind::End;
    if (!lines.push(std::move(frame), stop) || last) return;
  }
}

// A message with a method is the agent's own request or notice. Its id comes from the agent's
// numbering and may equal one of ours, so the id alone does not make it an answer.
bool answers(const json& message, std::uint64_t id) {
  const json* answered = wire::member(message, "id");
  return wire::member(message, "method") == nullptr && answered != nullptr && wire::request_id(*answered) == id;
}

Result<json> outcome(const json& response, std::string_view method) {
  if (const json* error = wire::member(response, "error")) {
    return fail("ACP " + std::string(method) + " failed: " + wire::text_member(*error, "message").value_or("unknown error"));
  }
  const json* result = wire::member(response, "result");
  return result == nullptr ? json(nullptr) : *result;
}

}  // namespace

bool Client::Lines::push(Result<wire::Frame> frame, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // False only when a stop was requested while 16 frames were still held; with room free the frame
  // goes in even after a stop.
  if (!changed_.wait(lock, stop, [this] { return frames_.size() < kHeld; })) return false;
  frames_.push_back(std::move(frame));
  changed_.notify_all();
  return true;
}

std::optional<Result<wire::Frame>> Client::Lines::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // An empty optional means the time ran out; a read failure arrives as a Result inside the
  // optional.
  if (!changed_.wait_for(lock, wait, [this] { return !frames_.empty(); })) return std::nullopt;
  Result<wire::Frame> frame = std::move(frames_.front());
  frames_.pop_front();
  changed_.notify_all();
  return frame;
}

Client::Client(process_group::OwnedGroup group, util::UniqueFd input, util::UniqueFd output_wake,
               std::shared_ptr<Lines> lines, util::OwnedThread reader)
    : group_(std::move(group)),
      input_(std::move(input)),
      output_wake_(std::move(output_wake)),
      lines_(std::move(lines)),
      reader_(std::move(reader)),
      hooks_(&no_hooks()) {}

Client::~Client() {
  // The adapter's output is a socket rather than a pipe so that shutting it
  // wakes the reader even when a stray process of the adapter still holds
  // the other end.
  ::shutdown(output_wake_.get(), SHUT_RD);
  // The shutdown frees a reader blocked in a read, the stop request one waiting in push for room;
  // with only one of them the join could wait forever.
  reader_.stop_and_join();
}

Result<std::unique_ptr<Client>> Client::spawn(util::Command command, const std::filesystem::path& folder) {
  constexpr const char* kCannotStart = "Could not start ACP adapter";
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(Error::last_os().context(kCannotStart));
  }
  util::UniqueFd output(ends[0]);
  util::UniqueFd adapter_output(ends[1]);
  command.current_dir(folder)
      .stdin_mode(util::Stdio::Piped)
      .stdout_mode(util::Stdio::Inherit)
      .stdout_fd(adapter_output.get())
      .stderr_mode(util::Stdio::Null)
      .process_group(0);
  util::Child child = TRY_CONTEXT(util::spawn(command), kCannotStart);
  // The adapter has its own copy by now. Were this end kept open here, the reader would see no end
  // of output when the adapter exits.
  adapter_output.reset();
  const pid_t pid = child.id();
  process_group::OwnedGroup group(std::move(child), pid, false);

  util::UniqueFd input = std::move(group.child().stdin_pipe());
  if (!input) return fail("ACP adapter has no stdin");
  // A full pipe then gives EAGAIN instead of blocking, which lets write_message_while look at the
  // cancellation and the time limit between attempts.
  TRY_CONTEXT(util::set_nonblocking(input.get()), kCannotStart);
  // The reader thread takes output itself, so the destructor needs a descriptor of its own. A
  // shutdown acts on the socket, not on one descriptor, and so reaches the reader through this
  // duplicate.
  util::UniqueFd output_wake(::fcntl(output.get(), F_DUPFD_CLOEXEC, 0));
  if (!output_wake) return fail(Error::last_os().context(kCannotStart));

  auto lines = std::make_shared<Lines>();
  auto body = [lines, output = std::move(output)](std::stop_token stop) mutable {
    read_lines(std::move(output), *lines, stop);
  };
  util::OwnedThread reader = TRY_CONTEXT(util::OwnedThread::start("corvandel-acp", std::move(body)), kCannotStart);
  return std::unique_ptr<Client>(
      new Client(std::move(group), std::move(input), std::move(output_wake), std::move(lines), std::move(reader)));
}

// Owns the client for one turn: every return, failures included, destroys it and so joins the
// reader. hooks is kept as a plain pointer and must outlive the call. last_recorded_ starts as the
// conversation handed in, so settle records only once something has changed.
Result<Conversation> Client::drive(std::unique_ptr<Client> client, Conversation conversation,
                                   const std::string& message, TurnHooks& hooks, std::chrono::nanoseconds limit) {
  client->hooks_ = &hooks;
  client->deadline_ = deadline_after(limit);
  client->last_recorded_ = conversation;
  TRY(client->start(conversation, message));
  while (TRY(client->settle(conversation))) {
    if (auto next = TRY(client->next_message(conversation))) TRY(client->update(conversation, *next));
  }
  return conversation;
}

// Sends one request and keeps the turn going until its answer comes. An empty optional means the
// turn ended first, with the conversation already marked; an error response becomes a failure.
// Other messages arriving meanwhile are applied at once or put in queued_, in order of arrival.
Result<std::optional<json>> Client::call(Conversation& conversation, std::string_view method, json params,
                                         Arrivals arrivals) {
  const std::uint64_t id = next_id_++;
  if (!TRY(write(wire::request(id, method, std::move(params))))) {
    finish(conversation, *ending());
    return std::nullopt;
  }
  while (TRY(settle(conversation))) {
    auto message = TRY(next_message(conversation));
    if (!message) continue;
    if (answers(*message, id)) return std::optional<json>(TRY(outcome(*message, method)));
    if (arrivals == Arrivals::Record) {
      TRY(update(conversation, *message));
    } else {
      queued_.push_back(std::move(*message));
    }
  }
  return std::nullopt;
}

// The order matters: a conversation no longer active is left alone, a cancellation or timeout wins
// over stored answers, and answers come before the record so that their effect is recorded in the
// same pass. What finish changes is not recorded here; drive returns it to its caller.
Result<bool> Client::settle(Conversation& conversation) {
  if (!Conversation::active(conversation.status)) return false;
  if (auto end = ending()) {
    finish(conversation, *end);
    return false;
  }
  TRY(apply_answers(conversation));
  TRY(record_if_changed(conversation));
  return true;
}

std::optional<Client::Ending> Client::ending() const {
  // Looked at first, so a turn both cancelled and past its deadline ends as cancelled.
  if (hooks_->cancelled()) return Ending::Cancelled;
  if (Clock::now() >= deadline_) return Ending::TimedOut;
  return std::nullopt;
}

void Client::finish(Conversation& conversation, Ending end) {
  if (session_id_) {
    // A notice that cannot be written at once is given up: the adapter is
    // stopped with its group either way.
    (void)wire::write_message_while(input_.get(), wire::cancel_message(*session_id_), 0ms, [] { return false; });
  }
  conversation.status = end == Ending::Cancelled ? "cancelled" : "timedOut";
  conversation.pending.clear();
  if (end == Ending::TimedOut) conversation.error = "This turn exceeded its 30-minute limit";
}

Result<void> Client::apply_answers(Conversation& conversation) {
  // A copy, because answer is given the conversation and may change its pending list while the
  // loop runs.
  const std::vector<PendingRequest> pending = conversation.pending;
  for (const PendingRequest& request : pending) {
    std::optional<Answer> stored = TRY(hooks_->answer(request.id));
    if (stored) TRY(answer(conversation, request, *stored));
  }
  return {};
}

Result<void> Client::record_if_changed(Conversation& conversation) {
  if (last_recorded_ == conversation) return {};
  TRY(hooks_->record(conversation));
  // Copied after the hook, which may itself change the conversation, so that its own changes do
  // not cause another record.
  last_recorded_ = conversation;
  return {};
}

Result<std::optional<json>> Client::next_message(Conversation& conversation) {
  // Rounded up and kept between 1 and 150 ms: 20 s left waits 150 ms, 40.2 ms left waits 41 ms,
  // and a deadline already passed waits 1 ms. Rounding down could wake the turn just short of its
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  auto frame = lines_->pop_for(std::clamp<std::chrono::milliseconds>(left, 1ms, kSlice));
  if (!frame) return std::nullopt;
  wire::Frame line = TRY(std::move(*frame));
  switch (line.kind) {
    case wire::Frame::Kind::End: return fail("ACP agent closed stdout");
    case wire::Frame::Kind::TextLine: return std::nullopt;
    case wire::Frame::Kind::Cut: TRY(conversation.item(cut_line_notice())); return std::nullopt;
    case wire::Frame::Kind::Message: return std::optional<json>(std::move(line.message));
  }
  return std::nullopt;
}

Result<bool> Client::write(const json& message) {
  return wire::write_message_while(input_.get(), message, kSlice, [this] { return !ending(); });
}

}  // namespace corvandel::conversations::transport::acp

/*
 * Runs an MCP conversation with a child process and turns its answer into a list of tool names.
 * list_tools_from_command starts the child, hands its pipes to a worker thread that runs exchange,
 * and waits on a shared Slot until the deadline. The worker sends one JSON line per message and
 * reads lines until the reply with the expected id arrives. Failures travel as fixed sentences in
 * the error side of Listed. At the end the child is killed first and the worker is joined after
 * that.
 */
#include "core/memory/tools_list/exchange.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/json.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/product.h"

namespace corvandel::memory::tools_list::detail {
namespace {

using nlohmann::json;

constexpr std::size_t kToolEntries = 200;
constexpr std::size_t kToolNameBytes = 120;
constexpr std::string_view kRefusal = "Corvandel only reads the tool list";

tl::unexpected<std::string> sentence(std::string_view text) { return tl::unexpected(std::string(text)); }

// The unsigned case comes first because is_number_integer is also true for unsigned values, and a
// large one read as int64 could wrap: 18446744073709551615 would become -1. A string "1" or a
// float 1.0 does not match.
bool is_id(const json& id, std::int64_t wanted) {
  if (id.is_number_unsigned()) return wanted >= 0 && id.get<std::uint64_t>() == static_cast<std::uint64_t>(wanted);
  return id.is_number_integer() && id.get<std::int64_t>() == wanted;
}

// The code -32601 is JSON-RPC's "method not found". The id is echoed in whatever form the server
// used, so that it can pair the answer with its request.
json refusal(const json& id) {
  json out = json::object();
  out["error"] = {{"code", -32601}, {"message", kRefusal}};
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

// Owns the started server. Ending it kills the server's whole group and
// the server; a server not yet gone is left to the process's reaper, which
// waits without holding anyone up and is joined when the process ends.
class Kill {
 public:
  // The id is read from child_, not from the parameter, which has been moved from by then. This
  // needs child_ to stay declared before group_.
  explicit Kill(util::Child child) : child_(std::move(child)), group_(child_.id()) {}
  Kill(const Kill&) = delete;
  Kill& operator=(const Kill&) = delete;
  ~Kill() { end(); }

  util::Child& child() { return child_; }

  void end() {
    // Makes a second call do nothing, so the destructor may follow an explicit end().
    if (!std::exchange(owns_, false)) return;
    (void)process_group::signal(group_, SIGKILL);
    (void)child_.kill();
    auto exited = child_.try_wait();
    if (exited && *exited) return;  // reaped; its pipes close with it
    // Pipe ends that the worker did not take are closed here, so that the wait for the exit does
    // not hold them open.
    child_.stdin_pipe().reset();
    child_.stdout_pipe().reset();
    child_.stderr_pipe().reset();
    host::reap_when_exited(std::move(child_));
  }

 private:
  util::Child child_;
  pid_t group_;
  bool owns_ = true;
};

// Room for one outcome, and word of the exchange's end.
class Slot {
 public:
  // The first outcome is kept and a later one is dropped.
  void send(Listed outcome) {
    std::lock_guard guard(lock_);
    if (!outcome_) outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  // Wakes the waiter even when no outcome was sent; it then gets an empty result before the
  // deadline.
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  std::optional<Listed> wait_until(Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    // The condition is tested before sleeping, so a send or close that came before this call is
    // not missed, and a spurious wake-up goes back to waiting.
    changed_.wait_until(guard, deadline, [this] { return outcome_.has_value() || closed_; });
    return outcome_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Listed> outcome_;
  bool closed_ = false;
};

}  // namespace

json initialize_message() {
  json params = json::object();
  params["capabilities"] = json::object();
  params["clientInfo"] = {{"name", "corvandel"}, {"version", util::kProductVersion}};
  params["protocolVersion"] = "2024-11-05";
  return {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", std::move(params)}};
}

// A notification carries no id, so no reply to it is waited for.
json initialized_message() { return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

// The id 2 here and the id 1 of initialize must match the numbers exchange passes to wait_for.
json tools_list_message() {
  return {{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::object()}};
}

// Hands what is left of the last chunk to the splitter before reading more. rest_ points into
// chunk_, so the buffer may be overwritten only once rest_ is empty, which the inner loop ensures.
tl::expected<std::string, std::string> LineReader::next(const std::stop_token& stop) {
  while (true) {
    while (!rest_.empty()) {
      std::optional<util::Line> line = splitter_.take(rest_);
      if (line && line->cut) return sentence(kCouldNotRead);
      if (line) return std::string(line->text);
    }
    auto ready = util::wait_ready_or_stop(fd_.get(), POLLIN, stop);
    if (!ready) return sentence(kCouldNotRead);
    if (!*ready) return sentence(kNotListed);
    const ssize_t n = ::read(fd_.get(), chunk_, sizeof chunk_);
    // rest_ is empty here, so going round again leads straight back to the wait.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes means the server closed its output; while a reply is awaited that counts as a
    // read failure.
    if (n <= 0) return sentence(kCouldNotRead);
    rest_ = std::string_view(chunk_, static_cast<std::size_t>(n));
  }
}

tl::expected<void, std::string> write_frame(int input, const json& message, const std::stop_token& stop) {
  std::string text;
  try {
    // dump throws when a string in the message is not valid UTF-8.
    text = message.dump();
  } catch (const json::exception&) {
    return sentence(kCouldNotWrite);
  }
  if (text.size() > kLineLimit) return sentence(kCouldNotWrite);
  text += '\n';
  std::size_t written = 0;
  // A write may take only part of the text: if 60 of 100 bytes go out, the next round starts at
  // offset 60 with 40 left.
  while (written < text.size()) {
    const ssize_t n = ::write(input, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto ready = util::wait_ready_or_stop(input, POLLOUT, stop);
      if (!ready) return sentence(kCouldNotWrite);
      if (!*ready) return sentence(kNotListed);
      continue;
    }
    return sentence(kCouldNotWrite);
  }
  return {};
}

tl::expected<json, std::string> wait_for(LineReader& reader, int input, Clock::time_point deadline,
                                         std::int64_t wanted, const std::stop_token& stop) {
  while (true) {
    // Keeps a server that sends endless unrelated lines from holding the loop past the deadline. A
    // wait inside next is ended by the stop request instead.
    if (Clock::now() >= deadline) return sentence(kNotListed);
    auto line = reader.next(stop);
    if (!line) return tl::unexpected(std::move(line).error());
    auto parsed = util::parse_strict(*line);
    if (!parsed) return sentence(kCouldNotRead);
    const json& message = *parsed;
    if (!message.is_object()) continue;
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") continue;
    auto id = message.find("id");
    // A message with a method is the server's own request or notification, even if its id happens
    // to equal the wanted one, so it is not taken for the reply.
    if (!message.contains("method")) {
      if (id == message.end() || !is_id(*id, wanted)) continue;
      if (message.contains("error")) return sentence(kNotListed);
      return message;
    }
    if (id == message.end()) continue;  // a notification
    // Answering keeps a server that waits for its own request from stalling before it sends the
    // reply.
    if (auto written = write_frame(input, refusal(*id), stop); !written) return tl::unexpected(written.error());
  }
}

// A missing or non-array tools member is an error, while an empty array gives an empty list.
// Skipped entries count towards the limit: with 10 unusable ones among the first 200, at most 190
// names come back.
Listed tool_names(const json& reply) {
  const json* tools = nullptr;
  if (auto result = reply.find("result"); result != reply.end() && result->is_object()) {
    if (auto found = result->find("tools"); found != result->end()) tools = &*found;
  }
  if (tools == nullptr || !tools->is_array()) return sentence(kNotListed);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tools->size() && i < kToolEntries; ++i) {
    const json& tool = (*tools)[i];
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (text.empty() || text.size() > kToolNameBytes || text.find('\n') != std::string::npos) continue;
    names.push_back(text);
  }
  return names;
}

Listed exchange(util::UniqueFd input, util::UniqueFd output, Clock::time_point deadline,
                const std::stop_token& stop) {
  // A server that closes its input must fail the write, not end this program.
  util::PipeSignalHeld held;
  LineReader reader(std::move(output));
  // With a blocking descriptor, a full pipe would hold the worker inside write, where a stop
  // request cannot reach it.
  if (!util::set_nonblocking(input.get())) return sentence(kCouldNotWrite);
  if (auto sent = write_frame(input.get(), initialize_message(), stop); !sent) return tl::unexpected(sent.error());
  // Only the arrival of a reply without an error matters here; its contents are not used. The next
  // two messages must wait for it.
  if (auto reply = wait_for(reader, input.get(), deadline, 1, stop); !reply) return tl::unexpected(reply.error());
  if (auto sent = write_frame(input.get(), initialized_message(), stop); !sent) return tl::unexpected(sent.error());
  if (auto sent = write_frame(input.get(), tools_list_message(), stop); !sent) return tl::unexpected(sent.error());
  auto reply = wait_for(reader, input.get(), deadline, 2, stop);
  if (!reply) return tl::unexpected(reply.error());
  return tool_names(*reply);
}

Listed list_tools_from_command(const util::Command& command, Clock::time_point deadline) {
  auto started = util::spawn(command);
  if (!started) return sentence(kCouldNotStart);
  // From here each return kills the child through this object's destructor.
  Kill server(std::move(*started));
  util::Child& child = server.child();
  if (!child.stdin_pipe()) return sentence(kCouldNotWrite);
  if (!child.stdout_pipe()) return sentence(kCouldNotRead);
  auto slot = std::make_shared<Slot>();
  auto worker = util::OwnedThread::start(
      "memory-tools", [input = std::move(child.stdin_pipe()), output = std::move(child.stdout_pipe()), deadline,
                       slot](std::stop_token stop) mutable {
        Listed outcome = exchange(std::move(input), std::move(output), deadline, stop);
        // Once a stop is requested the caller has given up waiting, so a late outcome is not
        // stored.
        if (!stop.stop_requested()) slot->send(std::move(outcome));
        slot->close();
      });
  if (!worker) return sentence(kCheckNotStarted);
  std::optional<Listed> outcome = slot->wait_until(deadline);
  // Killing the server before the join ends its side of the pipes, and the stop request wakes a
  // worker still waiting on them, so the join does not depend on the server's cooperation.
  server.end();
  worker->stop_and_join();
  if (!outcome) return sentence(kNotListed);
  return std::move(*outcome);
}

}  // namespace corvandel::memory::tools_list::detail

// The calls on live and past runs: status, stop, and (not yet) handoff.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>

#include "core/base/process_group/process_group.h"
#include "core/base/util/json.h"
#include "core/control/chats/chats.h"
#include "core/conversations/headless_chat/headless_chat.h"
#include "core/conversations/headless_chat/headless_chat_internal.h"

namespace corvandel::headless_chat {

namespace fs = std::filesystem;
using control::protocol::CallResult;
using control::protocol::ErrorCode;
using nlohmann::json;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

json running_shape() { return json{{"running", true}, {"status", "running"}}; }

// Status opens without waiting: something other than a file at these
// names must not hold the run table.
constexpr int kOpenAtOnce = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;

// Another process runs the chat when it holds the chat's lock file.
bool locked_elsewhere(const fs::path& folder, std::string_view id) {
  auto opened = util::open_fd(chat_file(folder, id, ".lock").c_str(), kOpenAtOnce);
  if (!opened) return false;
  return ::flock(opened->get(), LOCK_EX | LOCK_NB) != 0;  // closing the file drops a lock taken here
}

json last_run(const fs::path& folder, std::string_view id) {
  json run{{"status", "idle"}};
  if (auto opened = util::open_fd(chat_file(folder, id, ".run").c_str(), kOpenAtOnce)) {
    if (auto bytes = util::read_all(opened->get())) {
      if (auto parsed = util::parse_strict(*bytes); parsed && parsed->is_object()) run = std::move(*parsed);
    }
  }
  // Nothing lives now, so a run still marked running ended without its
  // outcome being written.
  const json stored = run.value("status", json());
  std::string status = "idle";
  if (stored == "running") {
    status = "failed";
  } else if (stored.is_string()) {
    status = stored.get<std::string>();
  }
  return json{{"exit_code", run.value("exit_code", json())}, {"running", false}, {"status", status}};
}

Answer<void> signal_group(std::int32_t group_id, int signo) {
  if (auto sent = process_group::signal(group_id, signo); !sent) return tl::unexpected(internal(sent.error()));
  return {};
}

}  // namespace

json status(std::string_view chat_id) {
  if (!has_id_characters(chat_id)) {
    return json{{"running", false}, {"status", "failed"}};
  }
  const fs::path folder = control::chats::chats_dir();
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  if (table.runs.contains(chat_id) || locked_elsewhere(folder, chat_id)) return running_shape();
  return last_run(folder, chat_id);
}

// The wait after SIGTERM leaves the table free: the run's own reader needs
// it to finish, and no other chat should wait on this one.
CallResult stop(const json& args) {
  auto chat_id = required(args, "chat_id");
  if (!chat_id) return tl::unexpected(chat_id.error());
  RunTable& table = run_table();
  std::unique_lock guard(table.mutex);
  auto found = table.runs.find(*chat_id);
  if (found == table.runs.end()) return tl::unexpected(ControlError{ErrorCode::NotFound, "no running turn"});
  found->second.stop_requested = true;
  const std::int32_t group_id = found->second.group_id;
  const std::uint64_t serial = found->second.serial;
  if (auto sent = signal_group(group_id, SIGTERM); !sent) return tl::unexpected(sent.error());

  auto same_run_lives = [&] {
    auto live = table.runs.find(*chat_id);
    return live != table.runs.end() && live->second.serial == serial;
  };
  table.changed.wait_for(guard, kStopGrace, [&] { return !same_run_lives(); });
  // While the run is in the table its leader is unreaped, so the group id
  // still names its group.
  if (same_run_lives()) {
    if (auto sent = signal_group(group_id, SIGKILL); !sent) return tl::unexpected(sent.error());
  }
  return json{{"chat_id", *chat_id}, {"stopped", true}};
}

CallResult handoff(const json&) {
  return tl::unexpected(ControlError{ErrorCode::Unsupported, "handoff is not available on this build yet"});
}

}  // namespace corvandel::headless_chat

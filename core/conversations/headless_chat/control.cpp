// The calls on live and past runs: status, stop, and the handoff of a
// chat to another agent.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>

#include "core/base/process_group/process_group.h"
#include "core/base/util/json.h"
#include "core/base/util/read_file.h"
#include "core/control/chats/chats.h"
#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/desktop_handoff/outcome.h"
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
  if (auto read = util::read_file(chat_file(folder, id, ".run"), util::kSmallFileLimit, util::Links::Refuse);
      read && *read) {
    if (auto parsed = util::parse_strict((*read)->bytes); parsed && parsed->is_object()) run = std::move(*parsed);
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

// The transcript of the chat as a handoff sees it: its user and
// assistant messages, and its tool items counted.
chat_handoff::TranscriptHandoff transcript_of(const json& chat, const std::string& agent, const std::string& project,
                                              const json& args) {
  chat_handoff::TranscriptHandoff request;
  request.source_agent = agent;
  request.session_id = util::text_member(chat, "sessionId");
  request.project = project;
  for (control::chats::Message& message : control::chats::messages(chat)) {
    if (message.role == "tool") {
      ++request.tool_calls;
    } else if (message.role == "user" || message.role == "assistant") {
      request.messages.push_back({std::move(message.role), std::move(message.text)});
    }
  }
  request.note = util::text_member(args, "note");
  return request;
}

bool is_link(const fs::path& path) {
  std::error_code failed;
  return fs::is_symlink(fs::symlink_status(path, failed));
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

// The run table stays locked from the first read of the chat to the
// launch, so no turn of this process can start in between.
CallResult handoff(const json& args) {
  auto chat_id = required(args, "chat_id");
  if (!chat_id) return tl::unexpected(chat_id.error());
  auto target = required(args, "target_agent");
  if (!target) return tl::unexpected(target.error());
  if (*target != "claude" && *target != "codex") {
    return tl::unexpected(ControlError::invalid("headless chat supports codex and claude"));
  }
  const fs::path folder = control::chats::chats_dir();
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  if (table.runs.contains(*chat_id)) return tl::unexpected(busy());
  auto chat = existing_chat(folder, *chat_id);
  if (!chat) return tl::unexpected(chat.error());
  auto project = required(*chat, "projectPath");
  if (!project) return tl::unexpected(project.error());
  if (is_link(fs::path(*project) / ".corvandel")) {
    return tl::unexpected(ControlError::invalid("project .corvandel directory must not be a symlink"));
  }
  auto agent = required(*chat, "agent");
  if (!agent) return tl::unexpected(agent.error());
  const chat_handoff::TranscriptHandoff request = transcript_of(*chat, *agent, *project, args);
  auto previewed = chat_handoff::preview(request);
  if (!previewed) return tl::unexpected(internal(previewed.error()));

  // The target starts a native session of its own.
  const std::string model = util::text_member(args, "model").value_or("");
  const AmendChat to_target = [&](json& changed) {
    changed["agent"] = *target;
    changed["model"] = model;
    changed["sessionId"] = nullptr;
  };
  json changed = *chat;
  to_target(changed);
  if (auto checked = command(changed); !checked) return tl::unexpected(checked.error());

  auto prepared = chat_handoff::prepare_with(request, *target, chat_handoff::PrepareOptions{std::nullopt, true});
  if (!prepared) return tl::unexpected(internal(prepared.error()));
  // Launched from what the chat file holds once its lock is taken: a
  // window may have saved the chat while the handoff was being prepared.
  auto launched = launch(folder, std::move(*chat), prepared->prompt, table, true, to_target);
  if (prepared->ledger_id) {
    const std::optional<std::string> reason =
        launched ? std::nullopt : std::optional<std::string>("target launch failed");
    auto recorded = desktop_handoff::record_handoff_outcome(*project, *prepared->ledger_id, launched.has_value(),
                                                            reason);
    if (!recorded) return tl::unexpected(internal(recorded.error()));
  }
  if (!launched) return tl::unexpected(launched.error());
  return json{{"chat_id", *chat_id},
              {"status", "running"},
              {"ledger_id", util::text_or_null(prepared->ledger_id)},
              {"fidelity", prepared->fidelity},
              {"lost", previewed->limitations}};
}

}  // namespace corvandel::headless_chat

// Starting a turn and following it: the agent's process group, the prompt
// writer, the output reader that keeps the chat file current, and the
// group-stop thread.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/process_group/process_group.h"
#include "core/base/process_group/process_group.h"
#include "core/base/source_control/repo_root.h"
#include "core/base/util/json.h"
#include "core/base/util/lines.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/control/chats/chats.h"
#include "core/conversations/headless_chat/headless_chat.h"
#include "core/conversations/headless_chat/headless_chat_internal.h"

namespace corvandel::headless_chat {

namespace fs = std::filesystem;
using control::protocol::CallResult;
using control::protocol::ErrorCode;
using nlohmann::json;

namespace {

constexpr std::size_t kTitleBytes = 100;

// The group goes first when an Agent is dropped: an agent must never see
// its input end before it is killed, or it would act on an empty prompt.
struct Agent {
  util::UniqueFd input;
  util::UniqueFd output;
  process_group::OwnedGroup group;
};

// Everything a run's reader thread owns.
struct Follow {
  fs::path folder;
  std::string chat_id;
  std::uint64_t serial = 0;
  std::string prompt;
  std::optional<Agent> agent;
};

Answer<json> new_chat(const json& args, const std::string& prompt) {
  auto project = required(args, "project");
  if (!project) return tl::unexpected(project.error());
  std::error_code ec;
  const fs::path folder(*project);
  if (!folder.is_absolute() || !fs::is_directory(folder, ec) || !dot::global::repo_root(folder)) {
    return tl::unexpected(ControlError::invalid("project must be an absolute path in a git repository"));
  }
  std::string mode = "plan";
  if (auto given = args.find("mode"); given != args.end() && given->is_string()) {
    mode = given->get<std::string>();
    if (mode != "plan" && mode != "edit") return tl::unexpected(ControlError::invalid("mode must be plan or edit"));
  }
  auto agent = required(args, "agent");
  if (!agent) return tl::unexpected(agent.error());
  auto model = args.find("model");
  const std::int64_t created = now();
  return json{{"id", util::new_uuid_v4()},
              {"title", util::truncate(prompt, kTitleBytes)},
              {"agent", *agent},
              {"model", model != args.end() && model->is_string() ? model->get<std::string>() : std::string()},
              {"mode", mode},
              {"projectPath", *project},
              {"sessionId", nullptr},
              {"createdAt", created},
              {"updatedAt", created},
              {"items", json::array()}};
}

Answer<Agent> start_agent(const util::Command& command) {
  auto started = process_group::spawn_engine_agent(command);
  if (!started) return tl::unexpected(internal(started.error()));
  Agent agent{{}, {}, std::move(*started)};
  agent.input = std::move(agent.group.child().stdin_pipe());
  agent.output = std::move(agent.group.child().stdout_pipe());
  if (!agent.input) return tl::unexpected(ControlError{ErrorCode::Internal, "missing agent stdin"});
  if (!agent.output) return tl::unexpected(ControlError{ErrorCode::Internal, "missing agent stdout"});
  return agent;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// this whole program: the writer blocks it for its own thread and takes
// back the pending signal after a failed write.
void write_prompt(util::UniqueFd pipe, const std::string& prompt) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  (void)util::write_all(pipe.get(), prompt.data(), prompt.size());  // an agent that stops reading is its own end
  pipe.reset();
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
  }
}

// Brings the chat file up to date under the table's lock; the next change
// writes the whole chat again should this save fail.
template <class Change>
void change_chat(const Follow& follow, Change&& change) {
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  auto loaded = control::chats::load(follow.folder, follow.chat_id);
  if (!loaded || !*loaded) return;
  change(**loaded);
  (void)save(follow.folder, **loaded);
}

// One line of the agent's output: the run's failure mark, and the chat
// file brought up to date.
void take_line(const Follow& follow, std::string_view line, bool& failed) {
  auto event = util::parse_strict(line);
  if (!event) return;
  if (marks_failure(*event)) failed = true;
  change_chat(follow, [&](json& chat) { fold_event(chat, *event, now()); });
}

// A line too long to keep is left out, and the chat says so.
void note_cut(const Follow& follow) {
  change_chat(follow, [](json& chat) {
    if (!chat.is_object()) return;
    auto items = chat.find("items");
    if (items != chat.end() && items->is_array()) {
      items->push_back(json{{"kind", "note"}, {"text", util::kCutLineNotice}});
    }
    chat["updatedAt"] = now();
  });
}

// Reads the output to its end (a read error ends it too); true when an
// event failed the run.
bool read_events(const Follow& follow, int output) {
  bool failed = false;
  util::read_lines(output, [&](const util::Line& line) {
    if (line.cut) {
      note_cut(follow);
    } else {
      take_line(follow, line.text, failed);
    }
  });
  return failed;
}

// Waits for the leader to exit without reaping it, so that its group id
// stays its own while the run is still in the table.
std::optional<AgentExit> wait_for_leader(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return AgentExit{info.si_status};
  return AgentExit{std::nullopt};
}

void mark_output_ended(const Follow& follow) {
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  auto found = table.runs.find(follow.chat_id);
  if (found != table.runs.end() && found->second.serial == follow.serial) found->second.output_ended = true;
  table.changed.notify_all();
}

// Records the outcome, then takes the run out of the table, which closes
// its lock file and so lets other processes start the chat again.
void finish_run(const Follow& follow, const std::optional<AgentExit>& exit, bool failed) {
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  auto found = table.runs.find(follow.chat_id);
  const bool ours = found != table.runs.end() && found->second.serial == follow.serial;
  const bool stop_requested = ours && found->second.stop_requested;
  (void)record(follow.folder, follow.chat_id, end_record(exit, stop_requested, failed));  // nothing left to tell
  if (ours) table.runs.erase(found);
  table.changed.notify_all();
}

// The reader thread: the other two threads of the run start here, so the
// run never lacks a reader. Waiting for the agent happens outside the
// table's lock.
void follow_run(std::unique_ptr<Follow> follow) {
  Agent& agent = *follow->agent;
  const std::int32_t group_id = agent.group.group_id();
  auto writer = util::OwnedThread::start(
      "headless-prompt", [pipe = std::move(agent.input), prompt = std::move(follow->prompt)]() mutable {
        write_prompt(std::move(pipe), prompt);
      });
  auto group_stop = util::OwnedThread::start(
      "headless-group", [group_id] { process_group::stop_group_after_leader_exits(group_id); });
  // A run the process cannot fully attend is ended at once.
  if (!writer || !group_stop) (void)process_group::signal(group_id, SIGKILL);

  const bool failed = read_events(*follow, agent.output.get());
  mark_output_ended(*follow);
  const std::optional<AgentExit> exit = wait_for_leader(agent.group.child().id());
  finish_run(*follow, exit, failed);
  (void)process_group::signal(group_id, SIGKILL);  // what remains of the group; the leader is not yet reaped
  if (group_stop) group_stop->stop_and_join();
  follow->agent.reset();  // reaps the leader
  if (writer) writer->stop_and_join();

  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  --table.readers;
  table.changed.notify_all();
}

}  // namespace

// A record whose own id is not the one asked for is no chat of that name:
// the window sets such files aside, and writing it back would go to
// another chat's file.
Answer<json> existing_chat(const fs::path& folder, const std::string& chat_id) {
  auto loaded = control::chats::load(folder, chat_id);
  if (!loaded) return tl::unexpected(internal(loaded.error()));
  const json* chat = *loaded ? &**loaded : nullptr;
  if (chat == nullptr || !chat->is_object() || chat->value("id", json()) != json(chat_id)) {
    return tl::unexpected(ControlError{ErrorCode::NotFound, "no chat " + chat_id});
  }
  return std::move(**loaded);
}

Answer<json> launch(const fs::path& folder, json chat, const std::string& prompt, RunTable& table, bool reread,
                    const AmendChat& amend) {
  auto id = required(chat, "id");
  if (!id) return tl::unexpected(id.error());
  if (!is_plain_id(*id)) return tl::unexpected(ControlError::invalid("invalid chat id"));
  if (table.runs.contains(*id)) return tl::unexpected(busy());
  auto lock = lock_chat(folder, *id);
  if (!lock) return tl::unexpected(lock.error());
  if (reread) {
    // A window may have saved the chat after it was first read: the run
    // writes on top of what the file holds now that the lock is ours.
    auto current = existing_chat(folder, *id);
    if (!current) return tl::unexpected(current.error());
    chat = std::move(*current);
  }
  if (amend) amend(chat);
  auto command_line = command(chat);
  if (!command_line) return tl::unexpected(command_line.error());
  auto agent = start_agent(*command_line);
  if (!agent) return tl::unexpected(agent.error());

  auto items = chat.find("items");
  if (items == chat.end() || !items->is_array()) {
    return tl::unexpected(ControlError{ErrorCode::Internal, "invalid chat items"});
  }
  items->push_back(json{{"kind", "user"}, {"text", prompt}});
  chat["updatedAt"] = now();
  if (auto saved = save(folder, chat); !saved) return tl::unexpected(saved.error());
  const std::int32_t group_id = agent->group.group_id();
  json started{{"pgid", group_id}, {"started_at", now()}, {"status", "running"}};
  if (auto recorded = record(folder, *id, started); !recorded) return tl::unexpected(recorded.error());

  const std::uint64_t serial = table.next_serial++;
  auto follow = std::make_unique<Follow>(Follow{folder, *id, serial, prompt, std::move(*agent)});
  auto started_follower =
      table.followers.start("headless-run", [follow = std::move(follow)]() mutable { follow_run(std::move(follow)); });
  // A follower that could not start took the run with it, which killed the agent.
  if (!started_follower) return tl::unexpected(internal(started_follower.error()));
  table.runs.emplace(*id, Run{std::move(*lock), group_id, false, false, serial});
  ++table.readers;
  return json{{"chat_id", *id}, {"status", "running"}};
}

CallResult send(const json& args) {
  auto prompt = required(args, "prompt");
  if (!prompt) return tl::unexpected(prompt.error());
  if (args.is_object() && args.value("worktree", json()) == json(true)) {
    return tl::unexpected(ControlError::invalid("headless chat does not create worktrees"));
  }
  const fs::path folder = control::chats::chats_dir();
  auto given_id = args.find("chat_id");
  const json* chat_id = given_id != args.end() && given_id->is_string() ? &*given_id : nullptr;
  // A new chat is checked before the lock: its git check need not hold up
  // other chats.
  json chat;
  if (chat_id == nullptr) {
    auto created = new_chat(args, *prompt);
    if (!created) return tl::unexpected(created.error());
    chat = std::move(*created);
  }
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  if (chat_id != nullptr) {
    auto found = existing_chat(folder, chat_id->get<std::string>());
    if (!found) return tl::unexpected(found.error());
    chat = std::move(*found);
  }
  return launch(folder, std::move(chat), *prompt, table, chat_id != nullptr);
}

}  // namespace corvandel::headless_chat

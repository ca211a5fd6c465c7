/*
 * Keeps the process-wide tables of chat runs and starts and ends their agents. start_run registers
 * the child and its reaper thread under the run id and hands the pipes to its caller; finish_run
 * or stop_and_finish_run later takes the entry out and reaps the agent. Each table has its own
 * mutex. start_run holds the registry's across the whole spawn, while take_and_reap lets go of it
 * before it waits.
 */
#include "src/chat/runs.h"

#include <unistd.h>

#include <utility>

#include "core/base/process_group/process_group.h"
#include "src/chat/mcp_secrets.h"

namespace corvandel::chat {

Runs& runs() {
  static Runs* table = new Runs();  // lives until the process ends
  return *table;
}

// Never freed, so a run's thread that is still going while the process exits does not find a
// destroyed set.
Cancelled& cancelled() {
  static Cancelled* set = new Cancelled();
  return *set;
}

StdinPipes& stdin_pipes() {
  static StdinPipes* table = new StdinPipes();
  return *table;
}

PendingQuestions& pending_questions() {
  static PendingQuestions* table = new PendingQuestions();
  return *table;
}

void mark_cancelled(const std::string& run_id) {
  std::lock_guard lock(cancelled().mutex);
  cancelled().ids.insert(run_id);
}

bool take_cancelled(const std::string& run_id) {
  std::lock_guard lock(cancelled().mutex);
  return cancelled().ids.erase(run_id) > 0;
}

void remember_question(const std::string& run_id, questions::CliQuestion question) {
  // Built first, because the question is moved into the table below.
  std::string id = questions::pending_id(run_id, question);
  std::lock_guard lock(pending_questions().mutex);
  pending_questions().by_id.insert_or_assign(std::move(id), PendingQuestion{run_id, std::move(question)});
}

void forget_run(const std::string& run_id) {
  {
    std::lock_guard lock(stdin_pipes().mutex);
    stdin_pipes().by_run.erase(run_id);
  }
  std::lock_guard lock(pending_questions().mutex);
  std::erase_if(pending_questions().by_id, [&](const auto& entry) { return entry.second.run_id == run_id; });
}

namespace {

ChatRunError start_failure(std::string text) { return ChatRunError{ChatRunError::Kind::StartFailure, std::move(text)}; }

// For a child that started but will not be registered. The wait after the termination keeps it
// from staying behind as a zombie, since no finish_run will come for it.
void stop_started(util::Child& child) {
  child.stdin_pipe().reset();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  (void)process_group::terminate(child);
  (void)child.wait();
}

}  // namespace

tl::expected<StartedRun, ChatRunError> start_run(const std::string& run_id, const std::string& window_label,
                                                 const std::vector<std::string>& targets, util::Command command,
                                                 StdinSetting stdin_setting) {
  // Every agent expands the references of its own MCP servers itself.
  add_mcp_secrets(targets, command);
  // Taken only after the secrets were read, so that other runs do not wait on the secret store.
  std::lock_guard lock(runs().mutex);
  if (runs().by_id.contains(run_id)) {
    return tl::unexpected(ChatRunError{ChatRunError::Kind::AlreadyRunning, "Chat run " + run_id + " is already running"});
  }
  if (runs().closed) return tl::unexpected(start_failure("engine is shutting down"));
  command.stdin_mode(stdin_setting == StdinSetting::Piped ? util::Stdio::Piped : util::Stdio::Null)
      .stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Piped)
      .process_group(0)
      .end_with_parent();
  auto spawned = util::spawn(command);
  if (!spawned) return tl::unexpected(start_failure(spawned.error().message()));
  util::Child child = std::move(*spawned);
  if (!child.stdout_pipe() || !child.stderr_pipe()) {
    stop_started(child);
    return tl::unexpected(start_failure("agent output streams unavailable"));
  }
  // Copied out for the reaper, because the child itself moves into the registry while that thread
  // runs.
  const pid_t leader = child.id();
  auto reaper = util::OwnedThread::start("chat-reaper", [leader] { process_group::stop_group_after_leader_exits(leader); });
  if (!reaper) {
    // Without a reaper nothing would stop what the agent leaves in its group, so the agent is not
    // kept either.
    stop_started(child);
    return tl::unexpected(start_failure(reaper.error().message()));
  }
  // The pipes and the pid are taken before the child is moved into the table.
  StartedRun started{std::move(child.stdin_pipe()), std::move(child.stdout_pipe()), std::move(child.stderr_pipe()),
                     static_cast<std::uint32_t>(child.id())};
  runs().by_id.emplace(run_id, Run{window_label, std::move(child), std::move(*reaper)});
  return started;
}

namespace {

// Removing the entry under the lock makes one caller its owner: of two that race for a run, the
// second finds nothing and gets none.
std::optional<int> take_and_reap(const std::string& run_id, bool stop_group_first) {
  std::optional<Run> run;
  {
    std::lock_guard lock(runs().mutex);
    auto found = runs().by_id.find(run_id);
    if (found == runs().by_id.end()) return std::nullopt;
    run = std::move(found->second);
    runs().by_id.erase(found);
  }
  if (stop_group_first) (void)process_group::terminate(run->child);
  run->reaper.stop_and_join();
  auto status = run->child.wait();
  // An agent that exits with 3 gives 3; one ended by a signal has no exit status and gives none.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

}  // namespace

std::optional<int> finish_run(const std::string& run_id) { return take_and_reap(run_id, false); }

void stop_and_finish_run(const std::string& run_id) { (void)take_and_reap(run_id, true); }

}  // namespace corvandel::chat

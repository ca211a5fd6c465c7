// The process-wide state of chat runs: the run registry, the cancelled-run
// set, the standard-input pipes that could carry answers and the pending
// questions. Lock order: the registry before the cancelled-run set; the
// pipes and the questions are never held together.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/agents/chat/questions.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/process.h"

namespace corvandel::chat {

// A registered run: the window that started it and its agent's child (the
// child's pid is its group id), without pipes.
struct Run {
  std::string window_label;
  util::Child child;
  // Ends once it has seen the agent exit and stopped its group; the leader
  // is reaped only after it is joined, so that the reaper never misses the
  // group (nor signals a reused id).
  util::OwnedThread reaper;
};

struct Runs {
  std::mutex mutex;
  std::map<std::string, Run, std::less<>> by_id;
  // Set by shutdown_all: no run starts after the application began to quit.
  bool closed = false;
};
Runs& runs();

struct Cancelled {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};
Cancelled& cancelled();
// Adds the run id.
void mark_cancelled(const std::string& run_id);
// Takes the run id out; whether it was there.
bool take_cancelled(const std::string& run_id);

struct StdinPipes {
  std::mutex mutex;
  std::map<std::string, util::UniqueFd, std::less<>> by_run;
};
StdinPipes& stdin_pipes();

struct PendingQuestion {
  std::string run_id;
  questions::CliQuestion question;
};
struct PendingQuestions {
  std::mutex mutex;
  std::map<std::string, PendingQuestion, std::less<>> by_id;
};
PendingQuestions& pending_questions();

// Keeps the question pending under its per-run id (replacing one there).
void remember_question(const std::string& run_id, questions::CliQuestion question);

// Closes the run's standard-input pipe, if any, and drops its questions.
void forget_run(const std::string& run_id);

// The failure of start_run.
struct ChatRunError {
  enum class Kind { AlreadyRunning, StartFailure, RegistryUnavailable };
  Kind kind = Kind::StartFailure;
  std::string text;
};

// What start_run hands back of the started agent.
struct StartedRun {
  util::UniqueFd stdin_pipe;  // only when piped
  util::UniqueFd stdout_pipe;
  util::UniqueFd stderr_pipe;
  std::uint32_t pid = 0;
};

enum class StdinSetting { Null, Piped };

// Starts an agent's command as the leader of a new process group, with
// the secrets of the MCP servers given to `targets` (the agent's id, and
// "acp" for an ACP session), and registers the run under its id with the
// window's label, holding the registry throughout so that one run id
// cannot start twice. The run's reaper thread stops what the agent leaves
// in its group once it exits.
[[nodiscard]] tl::expected<StartedRun, ChatRunError> start_run(const std::string& run_id,
                                                              const std::string& window_label,
                                                              const std::vector<std::string>& targets,
                                                              util::Command command, StdinSetting stdin_setting);

// Takes the run out of the registry and waits for its agent (with no lock
// held); the exit status when it exited normally, else none. None too when
// the run was no longer registered.
std::optional<int> finish_run(const std::string& run_id);
// As finish_run, stopping the agent's group first: for an app server that
// stays up once its turn is over.
void stop_and_finish_run(const std::string& run_id);

}  // namespace corvandel::chat

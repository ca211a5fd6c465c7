// Internal to the headless_chat module (and its tests): the run table, the
// chat and run files, the agent's command line and how its events change
// the chat.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/process.h"
#include "core/control/protocol/protocol.h"

namespace corvandel::headless_chat {

using control::protocol::ControlError;
template <class T>
using Answer = tl::expected<T, ControlError>;

// The text at `key` when it holds something besides white space (used as
// it is), else invalid_params "<key> is required".
Answer<std::string> required(const nlohmann::json& object, std::string_view key);
// "internal" with the error's outermost message, unless it carries a
// ControlError.
ControlError internal(const Error& error);
// busy "chat already has a running turn".
ControlError busy();
// Unix milliseconds, 0 before 1970.
std::int64_t now();
// Not empty, and only ASCII letters, digits, "-" and "_".
bool has_id_characters(std::string_view id);
// 1 to 128 ASCII letters, digits, "-" or "_": a chat id or a native
// session id, safe as a file name and as an argument.
bool is_plain_id(std::string_view id);

// A run that lives in this process, from its launch until its reader has
// seen the agent exit and recorded the outcome.
struct Run {
  util::UniqueFd lock_file;  // its flock keeps other processes out
  std::int32_t group_id = -1;
  bool stop_requested = false;
  bool output_ended = false;  // the reader has read the agent's last output
  std::uint64_t serial = 0;  // tells a run from a later one of the same chat
};

// The process-wide table of live runs. Its mutex also serialises every
// change this process makes to chat files. No wait for an agent happens
// while it is held, so a hung agent keeps no other call waiting.
struct RunTable {
  std::mutex mutex;
  std::condition_variable changed;  // a run's output or the run itself ended
  std::map<std::string, Run, std::less<>> runs;
  std::uint64_t next_serial = 1;
  std::size_t readers = 0;  // reader threads not yet finished
  util::ThreadGroup followers;  // each run's reader thread
};
RunTable& run_table();

// Waits, without a time limit, until the chat has no live run here.
void wait_until_ended(std::string_view chat_id);
// Waits until the chat's reader has read the agent's last output, or the
// run has ended.
void wait_until_output_ended(std::string_view chat_id);
// Waits until every reader thread of this process has finished.
void wait_until_quiet();

// "<folder>/<id><suffix>" for ".json", ".run" and ".lock".
std::filesystem::path chat_file(const std::filesystem::path& folder, std::string_view id, std::string_view suffix);
// Writes the chat whole ("<id>.json": compact, keys sorted, private).
Answer<void> save(const std::filesystem::path& folder, const nlohmann::json& chat);
// Writes the run record ("<id>.run").
Answer<void> record(const std::filesystem::path& folder, std::string_view id, const nlohmann::json& run);
// Creates the chats folder (new folders 0700), opens "<id>.lock" (0600) and
// takes its flock: busy "chat already has a running turn" when another
// process holds it.
Answer<util::UniqueFd> lock_chat(const std::filesystem::path& folder, std::string_view id);

// The agent command of a chat: program and arguments for its agent, mode,
// model and native session, in its project folder, with piped standard
// input and output, standard error discarded, leading a new process group.
Answer<util::Command> command(const nlohmann::json& chat);

// The chat of that id: internal when it cannot be loaded, not_found "no
// chat <id>" when there is none.
Answer<nlohmann::json> existing_chat(const std::filesystem::path& folder, const std::string& chat_id);

// A change to the chat a turn starts in, made once the chat's lock is held.
using AmendChat = std::function<void(nlohmann::json& chat)>;

// Starts a turn of the chat with the prompt; the caller holds the table's
// mutex. With `reread`, the chat is read again from its file once its lock
// is held; `amend`, when given, then changes it before the agent's command
// is built. Answers {"chat_id", "status": "running"}.
Answer<nlohmann::json> launch(const std::filesystem::path& folder, nlohmann::json chat, const std::string& prompt,
                              RunTable& table, bool reread, const AmendChat& amend = {});

// Whether an agent event fails the run: "turn.failed", or a "result" with
// "is_error" true.
bool marks_failure(const nlohmann::json& event);
// Takes the event into the chat: its native session, then one tool item per
// tool use and one text item per reply, and the update time.
void fold_event(nlohmann::json& chat, const nlohmann::json& event, std::int64_t now);

// How the wait for the agent ended: its exit code, none when a signal
// ended it.
struct AgentExit {
  std::optional<int> code;
};
// The run record of an ended run: {"exit_code", "status"} with "stopped",
// "failed" or "idle". `exit` is none when the wait failed.
nlohmann::json end_record(const std::optional<AgentExit>& exit, bool stop_requested, bool failed);

}  // namespace corvandel::headless_chat

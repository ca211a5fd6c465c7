// The terminal daemon's session payloads: what to launch (SessionSpec), one
// session as the daemon reports it (SessionInfo), its lifecycle state
// (SessionState) and the output an attachment missed (SeqGap). Carried in
// requests, replies and session records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"
#include "core/terminal/terminal/target.h"
#include "core/work/workflows/native_runs.h"

namespace corvandel::daemon {

struct SessionSpec {
  terminal::TerminalTarget target = terminal::TerminalTarget::shell();
  // The daemon accepts only an absolute path of an existing folder.
  std::filesystem::path cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // For a plain "create": prepare_fresh when true, prepare when false. A
  // prepared launch only carries it.
  bool fresh = false;
  // An earlier process that must have ended before this launch starts.
  std::optional<std::uint32_t> after_pid;
  // The project of the window that opened the session as a terminal tab: a
  // window of that project takes it up again as its tab. None for sessions
  // opened otherwise (a task run's, a phone's).
  std::optional<std::filesystem::path> tab_project;

  bool operator==(const SessionSpec&) const = default;
};

struct SessionState {
  // Created; the program has not been started yet.
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  // Started in its pseudo-terminal.
  struct Running {
    bool operator==(const Running&) const = default;
  };
  // Stopped by the daemon while live; stays so when the exit comes later.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  // Restored from a record that was still live; the message says what
  // recovery can still do.
  struct Interrupted {
    std::string message;
    bool operator==(const Interrupted&) const = default;
  };
  // Ended by itself; no code when the exit status could not be read.
  struct Exited {
    std::optional<std::uint32_t> code;
    bool operator==(const Exited&) const = default;
  };
  // The launch failed; the error with its causes, joined by ": ".
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Pending, Running, Stopped, Interrupted, Exited, Failed> value;

  // Pending and Running; every other state is final.
  bool is_live() const { return std::holds_alternative<Pending>(value) || std::holds_alternative<Running>(value); }
  // "pending", "running", "stopped", "interrupted", "exited", "failed".
  std::string_view kind() const;
  bool operator==(const SessionState&) const = default;
};

struct SessionInfo {
  // The daemon's own session id (a version-4 UUID), not the desktop's.
  std::string id;
  terminal::TerminalTarget target = terminal::TerminalTarget::shell();
  std::filesystem::path cwd;
  // Whole Unix seconds.
  std::uint64_t created_at = 0;
  std::optional<std::uint32_t> pid;
  SessionState state;
  // The session holds output bytes [first_seq, next_seq).
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::optional<limits::LimitEvent> last_limit;
  std::optional<workflows::NativeTaskSession> native_session;
  std::optional<std::string> recovery_error;
  // The spec's.
  std::optional<std::filesystem::path> tab_project;
};

// Output lost before a replay's start: from the number asked for up to,
// not including, the oldest number still held.
struct SeqGap {
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  bool operator==(const SeqGap&) const = default;
};

// {"from","to"} in this order; an absent gap is null.
void to_json(nlohmann::ordered_json& out, const SeqGap& gap);
void to_json(nlohmann::ordered_json& out, const std::optional<SeqGap>& gap);
// Both keys required, others ignored.
[[nodiscard]] Result<SeqGap> read_seq_gap(const nlohmann::json& value);

// Writers: compact key order as declared, every key written, absent
// optional values as null, except "tabProject", written only when present.
// A path that is not valid UTF-8 fails the write.
[[nodiscard]] Result<nlohmann::ordered_json> session_spec_json(const SessionSpec& session_spec);
[[nodiscard]] Result<nlohmann::ordered_json> session_info_json(const SessionInfo& info);
nlohmann::ordered_json session_state_json(const SessionState& state);

// Readers: keys in any order, unknown keys ignored (and not kept), exact
// integer widths, absent and null optional values alike (but "fresh" may
// be absent, never null).
[[nodiscard]] Result<SessionSpec> read_session_spec(const nlohmann::json& value);
[[nodiscard]] Result<SessionInfo> read_session_info(const nlohmann::json& value);
[[nodiscard]] Result<SessionState> read_session_state(const nlohmann::json& value);

}  // namespace corvandel::daemon

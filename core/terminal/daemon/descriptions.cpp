/*
 * Turns session specs, infos, states and output gaps into JSON and back, with a writer and a
 * reader over the same keys for each. Writers add keys to an ordered object, so the order of the
 * statements is the key order in the text. Paths pass a UTF-8 check on the way out, which is why
 * the spec and info writers return a Result while the state writer does not. Readers open the
 * value as an object, take the keys one by one and return at the first that fails, so a caller
 * gets a complete value or an error.
 */
#include "core/terminal/daemon/descriptions.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"
#include "core/base/util/text.h"

namespace corvandel::daemon {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The bytes are checked here because the later step to compact text replaces stray bytes with
// U+FFFD, which would silently turn the path into a different one.
Result<std::string> path_json_text(const fs::path& path) {
  if (!util::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

// The text from the two path checks is dropped: they run only to fail on bad UTF-8 before
// native_session_json builds the value from the session itself.
Result<ordered_json> native_session_or_null(const std::optional<workflows::NativeTaskSession>& session) {
  if (!session) return ordered_json(nullptr);
  TRY(path_json_text(session->cwd));
  TRY(path_json_text(session->native_path));
  return workflows::native_session_json(*session);
}

Result<fs::path> read_path(const json& value) { return fs::path(TRY(util::read_json_value<std::string>(value))); }

}  // namespace

// The variant's index picks the name, so this table must keep the order in which the alternatives
// are declared: Exited is alternative 4 and gives "exited". read_session_state compares against
// the same words.
std::string_view SessionState::kind() const {
  static constexpr std::string_view kKinds[] = {"pending", "running", "stopped", "interrupted", "exited", "failed"};
  return kKinds[value.index()];
}

// Pending, Running and Stopped match no branch and write "kind" alone. Exited writes "code" even
// without a value, as null.
ordered_json session_state_json(const SessionState& state) {
  ordered_json out = ordered_json::object();
  out["kind"] = std::string(state.kind());
  if (const auto* interrupted = std::get_if<SessionState::Interrupted>(&state.value)) {
    out["message"] = interrupted->message;
  } else if (const auto* exited = std::get_if<SessionState::Exited>(&state.value)) {
    out["code"] = util::or_null(exited->code);
  } else if (const auto* failed = std::get_if<SessionState::Failed>(&state.value)) {
    out["message"] = failed->message;
  }
  return out;
}

Result<ordered_json> session_spec_json(const SessionSpec& session_spec) {
  ordered_json out = ordered_json::object();
  out["target"] = session_spec.target;
  out["cwd"] = TRY(path_json_text(session_spec.cwd));
  out["cols"] = session_spec.cols;
  out["rows"] = session_spec.rows;
  out["fresh"] = session_spec.fresh;
  out["afterPid"] = util::or_null(session_spec.after_pid);
  if (session_spec.tab_project) out["tabProject"] = TRY(path_json_text(*session_spec.tab_project));
  return out;
}

Result<ordered_json> session_info_json(const SessionInfo& info) {
  ordered_json out = ordered_json::object();
  out["id"] = info.id;
  out["target"] = info.target;
  out["cwd"] = TRY(path_json_text(info.cwd));
  out["createdAt"] = info.created_at;
  out["pid"] = util::or_null(info.pid);
  out["state"] = session_state_json(info.state);
  // The two numbers bound the output held, the end excluded: firstSeq 100 and nextSeq 150 mean 50
  // bytes, and equal numbers mean none.
  out["firstSeq"] = info.first_seq;
  out["nextSeq"] = info.next_seq;
  out["lastLimit"] = util::or_null(info.last_limit);
  out["nativeSession"] = TRY(native_session_or_null(info.native_session));
  out["recoveryError"] = util::or_null(info.recovery_error);
  if (info.tab_project) out["tabProject"] = TRY(path_json_text(*info.tab_project));
  return out;
}

// The kind is read first and decides which further key is looked at. A "running" object that also
// has a "message" is accepted and the message dropped; "failed" without one is an error, while
// "exited" without a code is not.
Result<SessionState> read_session_state(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "internally tagged enum SessionState"));
  auto kind = TRY(reader.required<std::string>("kind"));
  if (kind == "pending") return SessionState{SessionState::Pending{}};
  if (kind == "running") return SessionState{SessionState::Running{}};
  if (kind == "stopped") return SessionState{SessionState::Stopped{}};
  if (kind == "interrupted") return SessionState{SessionState::Interrupted{TRY(reader.required<std::string>("message"))}};
  if (kind == "exited") return SessionState{SessionState::Exited{TRY(reader.optional<std::uint32_t>("code"))}};
  if (kind == "failed") return SessionState{SessionState::Failed{TRY(reader.required<std::string>("message"))}};
  // This list is written by hand; a new state needs its name here, in a branch above and in
  // kind().
  return fail("unknown variant `" + kind +
              "`, expected one of `pending`, `running`, `stopped`, `interrupted`, `exited`, `failed`");
}

Result<SessionSpec> read_session_spec(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SessionSpec"));
  SessionSpec session_spec;
  session_spec.target = TRY(reader.required("target", terminal::read_terminal_target));
  session_spec.cwd = TRY(reader.required("cwd", read_path));
  session_spec.cols = TRY(reader.required<std::uint16_t>("cols"));
  session_spec.rows = TRY(reader.required<std::uint16_t>("rows"));
  // Absent means false; null is no boolean.
  auto fresh = TRY(reader.nullable<bool>("fresh"));
  // The nullable read keeps absent and null apart, which the optional reads below do not, so null
  // can be refused here with an error that names the field.
  if (fresh.is_null()) return fail(util::json_invalid_type(nullptr, "a boolean").context("field `fresh`"));
  // Testing has_value() first keeps value() from being called when the key was absent.
  session_spec.fresh = fresh.has_value() && fresh.value();
  session_spec.after_pid = TRY(reader.optional<std::uint32_t>("afterPid"));
  session_spec.tab_project = TRY(reader.optional("tabProject", read_path));
  return session_spec;
}

Result<SessionInfo> read_session_info(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SessionInfo"));
  SessionInfo info;
  info.id = TRY(reader.required<std::string>("id"));
  info.target = TRY(reader.required("target", terminal::read_terminal_target));
  info.cwd = TRY(reader.required("cwd", read_path));
  info.created_at = TRY(reader.required<std::uint64_t>("createdAt"));
  info.pid = TRY(reader.optional<std::uint32_t>("pid"));
  info.state = TRY(reader.required("state", read_session_state));
  info.first_seq = TRY(reader.required<std::uint64_t>("firstSeq"));
  info.next_seq = TRY(reader.required<std::uint64_t>("nextSeq"));
  info.last_limit = TRY(reader.optional("lastLimit", limits::read_limit_event));
  info.native_session = TRY(reader.optional("nativeSession", workflows::read_native_session));
  info.recovery_error = TRY(reader.optional<std::string>("recoveryError"));
  info.tab_project = TRY(reader.optional("tabProject", read_path));
  return info;
}

// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// SeqGap. A replay asked for from 100 when the oldest number held is 150 gives from 100 and to
// 150: 50 lost.
void to_json(nlohmann::ordered_json& out, const SeqGap& gap) {
  out = nlohmann::ordered_json::object();
  out["from"] = gap.from;
  out["to"] = gap.to;
}

void to_json(nlohmann::ordered_json& out, const std::optional<SeqGap>& gap) {
  if (gap) {
    // A SeqGap would also convert to an optional, but the exact match selects the overload above,
    // so this does not call itself.
    to_json(out, *gap);
  } else {
    out = nullptr;
  }
}

Result<SeqGap> read_seq_gap(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct SeqGap"));
  SeqGap gap;
  gap.from = TRY(r.required<std::uint64_t>("from"));
  gap.to = TRY(r.required<std::uint64_t>("to"));
  return gap;
}

}  // namespace corvandel::daemon

#include "sidecar/remote_sessions.h"

#include <filesystem>
#include <system_error>
#include <variant>

#include "core/base/util/base64.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/client.h"
#include "sidecar/desktop_program.h"

namespace corvandel::sidecar {

namespace {

namespace fs = std::filesystem;
namespace remote_control = remote::control;
using daemon::SessionInfo;
using DaemonRequest = daemon::protocol::Request;
using DaemonResponse = daemon::protocol::Response;
using nlohmann::json;

// Base64 makes 4 of every 3 bytes: this leaves room below the reply's
// 1 MiB for the session record and the JSON around it.
constexpr std::size_t kMaxReadBytes = 512 * 1024;

// Marks a failure that came after the request reached the daemon.
struct Uncertain {};

Error uncertain(Error error) {
  return std::move(error).context("the terminal daemon did not confirm the request").with(Uncertain{});
}

bool not_running(const Error& error) {
  const auto* cause = error.find<daemon::DaemonError>();
  return cause != nullptr && cause->kind == daemon::DaemonError::Kind::NotRunning;
}

Result<daemon::Client> connect_daemon() {
  daemon::DaemonPaths paths = daemon::DaemonPaths::from_env();
  auto client = daemon::Client::connect(paths);
  if (client || !not_running(client.error())) return client;
  std::string program = TRY(desktop_program("starts the terminal daemon"));
  TRY(daemon::client::ensure_running(paths, program, {"--corvandel-daemon"}));
  return daemon::Client::connect(paths);
}

// The daemon's next reply. Once a mutation has left, a broken or closed
// connection leaves its outcome unknown.
Result<DaemonResponse> next_reply(daemon::Client& client, bool mutation) {
  auto reply = client.receive();
  if (!reply) return fail(mutation ? uncertain(std::move(reply).error()) : std::move(reply).error());
  if (!*reply) {
    Error closed = Error::msg("the terminal daemon closed the connection");
    return fail(mutation ? uncertain(std::move(closed)) : std::move(closed));
  }
  return std::move(**reply);
}

// A reply of the wanted kind; the daemon's error reply is a certain failure.
template <class Kind>
Result<Kind> expect(DaemonResponse reply) {
  if (auto* wanted = std::get_if<Kind>(&reply.value)) return std::move(*wanted);
  if (auto* error = std::get_if<DaemonResponse::Error>(&reply.value)) return fail(std::move(error->message));
  return fail("unexpected daemon response: " + daemon::protocol::describe(reply));
}

template <class Kind>
Result<Kind> mutate(daemon::Client& client, const DaemonRequest& request) {
  // A request that could not be written whole is not carried out: the
  // daemon reads whole frames only.
  TRY(client.send(request));
  return expect<Kind>(TRY(next_reply(client, true)));
}

Result<json> session_json(const SessionInfo& info) { return json(TRY(daemon::session_info_json(info))); }

std::string daemon_id(const std::string& session_id) { return util::Uuid::parse_any_form(session_id)->to_string(); }

bool in_workspace(const SessionInfo& info, const std::string& workspace) {
  return util::same_components(info.cwd, fs::path(workspace));
}

// The project's session with this id; sessions of other folders count as
// unknown, so that a connection reaches only its own project.
Result<SessionInfo> project_session(daemon::Client& client, const std::string& workspace, const std::string& id) {
  for (SessionInfo& info : TRY(client.list())) {
    if (info.id == id && in_workspace(info, workspace)) return std::move(info);
  }
  return fail("Unknown managed session " + id);
}

// Resize has no reply of its own: a list sent after it answers once the
// resize has been carried out, and an error in its place is the resize's.
Result<SessionInfo> resize(daemon::Client& client, const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  TRY(client.send(DaemonRequest::Resize{id, cols, rows}));
  if (auto listed = client.send(DaemonRequest::List{}); !listed) return fail(uncertain(std::move(listed).error()));
  auto sessions = TRY(expect<DaemonResponse::Sessions>(TRY(next_reply(client, true))));
  for (SessionInfo& info : sessions.sessions) {
    if (info.id == id) return std::move(info);
  }
  return fail("Unknown managed session " + id);
}

struct Operations {
  daemon::Client& client;
  const std::string& workspace;

  Result<json> operator()(const remote_control::List&) const {
    json sessions = json::array();
    for (const SessionInfo& info : TRY(client.list())) {
      if (in_workspace(info, workspace)) sessions.push_back(TRY(session_json(info)));
    }
    return json{{"sessions", std::move(sessions)}};
  }

  Result<json> operator()(const remote_control::Create& op) const {
    DaemonRequest::Create create{
        .description = {op.target, fs::path(workspace), op.cols, op.rows, /*fresh=*/true, std::nullopt}};
    auto created = TRY(mutate<DaemonResponse::Created>(client, std::move(create)));
    json session = TRY(session_json(created.session));
    return json{{"session", std::move(session)}};
  }

  Result<json> operator()(const remote_control::Read& op) const {
    SessionInfo info = TRY(project_session(client, workspace, daemon_id(op.session_id)));
    TRY(client.send(DaemonRequest::Attach{info.id, op.from_seq}));
    auto attached = TRY(expect<DaemonResponse::Attached>(TRY(next_reply(client, false))));
    std::string bytes;
    std::uint64_t next = attached.replay_end;
    // The replay ends with "live"; what follows is new output, left for
    // the next read.
    while (true) {
      DaemonResponse reply = TRY(next_reply(client, false));
      if (reply.get<DaemonResponse::Live>()) break;
      auto output = TRY(expect<DaemonResponse::Output>(std::move(reply)));
      std::string chunk = TRY(daemon::protocol::decode_data(output.data));
      if (bytes.size() + chunk.size() > kMaxReadBytes) {
        std::size_t room = kMaxReadBytes - bytes.size();
        bytes.append(chunk, 0, room);
        next = output.seq + room;
        break;
      }
      bytes += chunk;
    }
    json gap = nullptr;
    if (attached.gap) gap = json{{"from", attached.gap->from}, {"to", attached.gap->to}};
    json session = TRY(session_json(info));
    return json{{"session", std::move(session)},
                {"gap", std::move(gap)},
                {"data", util::base64_encode(std::string_view(bytes))},
                {"nextSeq", next}};
  }

  Result<json> operator()(const remote_control::Send& op) const {
    SessionInfo info = TRY(project_session(client, workspace, daemon_id(op.session_id)));
    std::size_t size = TRY(util::base64_decode(op.data)).size();
    TRY(mutate<DaemonResponse::Ok>(client, DaemonRequest::SendInput{info.id, op.data}));
    return json{{"sessionId", info.id}, {"bytes", size}};
  }

  Result<json> operator()(const remote_control::Resize& op) const {
    SessionInfo info = TRY(project_session(client, workspace, daemon_id(op.session_id)));
    TRY(resize(client, info.id, op.cols, op.rows));
    return json{{"sessionId", info.id}, {"cols", op.cols}, {"rows", op.rows}};
  }

  Result<json> operator()(const remote_control::Stop& op) const {
    SessionInfo info = TRY(project_session(client, workspace, daemon_id(op.session_id)));
    TRY(mutate<DaemonResponse::Ok>(client, DaemonRequest::Terminate{info.id}));
    return json{{"sessionId", info.id}, {"stopped", true}};
  }

  Result<json> operator()(const remote_control::Resume& op) const {
    SessionInfo info = TRY(project_session(client, workspace, daemon_id(op.session_id)));
    if (info.state.is_live()) {
      json session = TRY(session_json(TRY(resize(client, info.id, op.cols, op.rows))));
      return json{{"session", std::move(session)}};
    }
    auto resumed = TRY(mutate<DaemonResponse::Created>(client, DaemonRequest::Resume{info.id, op.cols, op.rows}));
    json session = TRY(session_json(resumed.session));
    return json{{"session", std::move(session)}};
  }

  Result<json> operator()(const remote_control::RequestStatus&) const { return fail("not a terminal operation"); }
};

Result<json> on_daemon(const remote_control::RemoteRequest& request) {
  daemon::Client client = TRY(connect_daemon());
  return std::visit(Operations{client, request.workspace}, request.operation);
}

}  // namespace

Outcome carry_out(const remote_control::RemoteRequest& request) {
  auto result = on_daemon(request);
  if (result) return Outcome{std::move(*result), std::nullopt, false};
  return Outcome{std::nullopt, result.error().full_message(), result.error().find<Uncertain>() != nullptr};
}

}  // namespace corvandel::sidecar

/*
 * Reads one JSON request from standard input, carries it out and writes one reply line. A status
 * question is answered from the reply store, an operation that needs a receipt is claimed there
 * before it runs, and anything else runs directly. Until the request's id is known, a failure goes
 * to role_error with status 1; afterwards it travels inside the reply and the status is still 0,
 * unless the reply cannot be written.
 */
#include "sidecar/remote_helper.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "sidecar/remote_sessions.h"
#include "sidecar/reply_store.h"
#include "sidecar/role_error.h"

namespace corvandel::sidecar {

namespace {

namespace remote_control = remote::control;
using remote_control::RemoteReply;
using remote_control::RemoteRequest;

// The desktop sends at most 1 MiB including the newline.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Up to the first newline (or the end of the input), without it.
Result<std::string> read_request_line(int fd) {
  std::string line;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().context("reading the request"));
    if (n == 0) return line;
    std::string_view read(chunk, static_cast<std::size_t>(n));
    std::size_t newline = read.find('\n');
    // With no newline in the chunk the whole chunk is taken; bytes after a newline are dropped.
    // The size is checked after appending, so the line outgrows its limit by at most one chunk,
    // 65536 bytes, before it is refused.
    line.append(read.substr(0, newline));
    if (line.size() > kMaxLineBytes) return fail("the request exceeds 1 MiB");
    if (newline != std::string_view::npos) return line;
  }
}

// Read apart from the rest of the request, so that one with a bad or missing field still gets a
// reply under its own id.
std::optional<std::string> id_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

Result<RemoteRequest> read_request(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct RemoteRequest"));
  RemoteRequest request;
  request.id = TRY(r.required<std::string>("id"));
  request.workspace = TRY(r.required<std::string>("workspace"));
  request.operation = TRY(r.required("operation", remote_control::read_operation));
  TRY(r.finish_deny_unknown());
  return request;
}

// Leave uncertain false only where this request surely changed nothing; true tells the caller that
// it may have taken effect.
RemoteReply failed(std::string id, std::string message, bool uncertain = false) {
  return RemoteReply{std::move(id), std::nullopt, std::move(message), uncertain};
}

RemoteReply reply_of(std::string id, Outcome outcome) {
  return RemoteReply{std::move(id), std::move(outcome.result), std::move(outcome.error), outcome.uncertain};
}

Result<ReplyStore> open_store() { return ReplyStore::open(util::corvandel_home()); }

// Two ids are in play: the reply carries this question's id, and the stored reply sits whole
// inside the result under the id asked about. Neither result nor error means that no outcome is
// recorded, whether the id is unknown or was claimed and never finished.
RemoteReply status(const RemoteRequest& request, const remote_control::RequestStatus& asked) {
  auto store = open_store();
  if (!store) return failed(request.id, store.error().full_message());
  auto stored = store->find(asked.request_id);
  if (!stored) return failed(request.id, stored.error().full_message());
  RemoteReply reply{request.id, std::nullopt, std::nullopt, false};
  if (*stored && (*stored)->reply) reply.result = remote_control::reply_to_json(*(*stored)->reply);
  return reply;
}

// The answer to a mutation whose id was recorded before this run.
RemoteReply earlier(const ReplyStore& store, const RemoteRequest& request, const std::string& digest) {
  // The id is already claimed, so an earlier run may have acted; failing to read its record
  // therefore counts as uncertain.
  auto stored = store.find(request.id);
  if (!stored) return failed(request.id, stored.error().full_message(), true);
  if (!*stored) return failed(request.id, "The stored reply of request " + request.id + " vanished", true);
  // The same id with other contents is a different request. It was not run, so this refusal is
  // certain.
  if ((*stored)->digest != digest) return failed(request.id, "Request identity already belongs to a different request");
  if ((*stored)->reply) return *(*stored)->reply;
  return failed(request.id,
                "Request " + request.id + " was received before and its outcome was not recorded; it may have taken "
                "effect",
                true);
}

// The claim must come before carry_out: if the process dies in between, a repeat finds the claim
// and is told the outcome is unknown instead of running the operation twice. Failures up to the
// claim are reported as certain, because nothing has been carried out yet.
RemoteReply mutation(const RemoteRequest& request) {
  auto store = open_store();
  if (!store) return failed(request.id, store.error().full_message());
  auto digest = request.digest();
  if (!digest) return failed(request.id, digest.error().full_message());
  auto claimed = store->claim(request.id, *digest);
  if (!claimed) return failed(request.id, claimed.error().full_message());
  if (!*claimed) return earlier(*store, request, *digest);
  RemoteReply reply = reply_of(request.id, carry_out(request));
  // Unstored, the claim stays: a repeat or a status question then learns
  // that the outcome is not known, which stays true.
  (void)store->finish(request.id, *digest, reply);
  return reply;
}

RemoteReply answer(std::string id, const nlohmann::json& value) {
  auto request = read_request(value);
  if (!request) return failed(std::move(id), "Invalid remote request: " + request.error().full_message());
  if (auto valid = request->validate(); !valid) return failed(std::move(id), valid.error().message());
  if (const auto* asked = std::get_if<remote_control::RequestStatus>(&request->operation)) {
    return status(*request, *asked);
  }
  if (remote_control::needs_receipt(request->operation)) return mutation(*request);
  // No claim is made here, so sending the same request again runs it again.
  return reply_of(std::move(id), carry_out(*request));
}

}  // namespace

int run_remote_helper() {
  auto line = read_request_line(STDIN_FILENO);
  if (!line) return role_error("remote helper", line.error().full_message(), 1);
  auto value = util::parse_strict(*line);
  if (!value) return role_error("remote helper", "the request is not JSON: " + value.error().full_message(), 1);
  std::optional<std::string> id = id_of(*value);
  if (!id) return role_error("remote helper", "the request has no id", 1);
  std::string bytes = util::to_compact(remote_control::reply_to_json(answer(std::move(*id), *value))) + "\n";
  // By now a mutation has taken effect. If its reply was stored, sending the identical request
  // again returns that reply without a second run.
  if (auto written = util::write_all(STDOUT_FILENO, bytes.data(), bytes.size()); !written) {
    return role_error("remote helper", "writing the reply: " + written.error().full_message(), 1);
  }
  return 0;
}

}  // namespace corvandel::sidecar

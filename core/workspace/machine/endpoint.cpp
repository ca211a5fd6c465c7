/*
 * Turns a request naming a method into one reply event. handle passes the request to answer, which
 * calls run to pick the handler by method name, and send delivers the result to the subscribed
 * listener. For methods that must not run twice, answer first claims a receipt under the client's
 * request_id and records the outcome afterwards, so a repeat gets the stored reply and
 * request.status can look it up. The receipts live in memory behind one mutex, which is not held
 * while the action runs. The params readers at the end turn JSON members into typed values or
 * refusals.
 */
#include "core/workspace/machine/endpoint.h"

#include <array>
#include <exception>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/workspace/machine/endpoint_params.h"

namespace corvandel::machine::endpoint {
namespace {

// A method listed here needs a UUID in params.request_id, and a repeat under that id does not run
// again while its receipt is kept. The array size goes up with each added name.
constexpr std::array<std::string_view, 15> kIdempotent = {
    "chats.send",         "chats.stop",    "approvals.decide",    "machine.checkpoint", "machine.restore",
    "files.save",         "files.trash",   "files.rename",        "files.create_folder", "git.stage",
    "git.commit",         "git.branch",    "git.initialize",      "git.network",        "github.create_draft",
};

constexpr std::string_view kUnknownMethodTail =
    "; expected machine.*, chats.send, chats.stop, approvals.list, approvals.decide, request.status, files.*, "
    "git.*, github.*";

}  // namespace

// The idempotency receipts. A receipt keeps its action's fingerprint as a
// SHA-256 digest, so that a large request costs 32 bytes; finished ones
// keep the outcome's text, counted against kReceiptBytesLimit.
struct Endpoint::Receipts {
  struct Stored {
    util::Sha256 fingerprint{};
    // True from claim until record replaces the entry; the outcome means nothing before that.
    bool running = true;
    Reply outcome;
  };

  // Guards the table and the byte count together. It is not recursive, so drop_finished, which
  // claim calls with the lock held, must not take it.
  std::mutex lock;
  std::unordered_map<std::string, Stored> table;
  // Counts id and outcome bytes of finished receipts only; running ones add nothing until record.
  std::size_t stored_bytes = 0;

  // The outcome when the request must not run now; none once it is
  // claimed as running.
  std::optional<Reply> claim(const std::string& request_id, const util::Sha256& fingerprint) {
    std::lock_guard guard(lock);
    // Making room forgets all finished receipts at once, and a forgotten id then counts as new.
    // Running ones stay, so an action in progress cannot be started a second time.
    if (table.size() >= kReceiptLimit || stored_bytes > kReceiptBytesLimit) drop_finished();
    const auto found = table.find(request_id);
    if (found == table.end()) {
      // Lookup and claim share one lock, so of two equal requests arriving together just one gets
      // to run.
      table.emplace(request_id, Stored{fingerprint, true, {}});
      return std::nullopt;
    }
    const Stored& stored = found->second;
    // Checked before the state, so an id reused for another action is refused whether the first is
    // running or done.
    if (!util::same_digest(stored.fingerprint, fingerprint)) {
      return Reply{false, "request_id was already used for a different action"};
    }
    if (stored.running) {
      return Reply{false, request_id + " is still running; call request.status with the same request_id"};
    }
    // Failures are replayed as well: to try a failed action again, the client sends a new
    // request_id.
    return stored.outcome;
  }

  void record(const std::string& request_id, const util::Sha256& fingerprint, const Reply& outcome) {
    std::lock_guard guard(lock);
    Stored& stored = table[request_id];
    stored = Stored{fingerprint, false, outcome};
    // The sum only adds, which relies on the entry having been a running, uncounted one. A 36-byte
    // id with a 100-byte body adds 136, and drop_finished subtracts the same 136.
    stored_bytes += request_id.size() + outcome.body.size();
  }

  void drop_finished() {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.running) {
        ++it;
        continue;
      }
      // The subtraction comes before the erase because it reads the entry being removed.
      stored_bytes -= it->first.size() + it->second.outcome.body.size();
      it = table.erase(it);
    }
  }

  Answer status(const std::string& request_id) {
    std::lock_guard guard(lock);
    const auto found = table.find(request_id);
    if (found == table.end()) {
      return tl::unexpected("unknown request_id " + request_id + "; it may never have reached this machine");
    }
    // Keys in sorted order, as every object the endpoint builds itself.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const Stored& stored = found->second;
    if (stored.running) {
      out["request_id"] = request_id;
      out["status"] = "running";
      return out;
    }
    out["error"] = stored.outcome.ok ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(stored.outcome.body);
    out["ok"] = stored.outcome.ok;
    out["request_id"] = request_id;
    // A successful body is compact JSON written by answer, so it parses back; a failed one is
    // plain text and goes under "error" instead.
    out["result"] = stored.outcome.ok ? nlohmann::ordered_json::parse(stored.outcome.body)
                                      : nlohmann::ordered_json(nullptr);
    out["status"] = "done";
    return out;
  }
};

Result<Request> read_request(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Request"));
  Request request;
  request.id = TRY(reader.required<std::string>("id"));
  request.method = TRY(reader.required<std::string>("method"));
  request.project_root = TRY(reader.optional<std::string>("projectRoot"));
  const auto params = value.find("params");
  // Absent params become JSON null, which the readers below treat as having no members. Copies of
  // the request share this one constant value.
  request.params = std::make_shared<const nlohmann::json>(params == value.end() ? nlohmann::json() : *params);
  return request;
}

bool is_idempotent(std::string_view method) {
  for (std::string_view name : kIdempotent) {
    if (name == method) return true;
  }
  return false;
}

std::string fingerprint_text(const Request& request) {
  nlohmann::json params = request.parameters();
  // The id is what finds the receipt, so it stays out of the comparison. A git.commit with
  // request_id and message "fix" but no project gives ["git.commit",null,{"message":"fix"}].
  if (params.is_object()) params.erase("request_id");
  // nlohmann::json keeps object keys sorted, so key order in the request
  // never changes the text.
  nlohmann::json action = nlohmann::json::array(
      {request.method, request.project_root ? nlohmann::json(*request.project_root) : nlohmann::json(nullptr),
       std::move(params)});
  return util::to_compact(action);
}

Endpoint::Endpoint(std::shared_ptr<Session> session, std::shared_ptr<Host> host)
    : session_(std::move(session)),
      host_(std::move(host)),
      sink_(std::make_shared<Slot>()),
      receipts_(std::make_unique<Receipts>()) {}

Endpoint::~Endpoint() = default;

void Endpoint::handle(const Request& request) {
  Reply reply = answer(request);
  // Exactly one of result and error is filled, chosen by ok.
  ReplyEvent event{request.id, reply.ok, std::nullopt, std::nullopt};
  (reply.ok ? event.result : event.error) = std::move(reply.body);
  send(event);
}

Endpoint::Reply Endpoint::answer(const Request& request) {
  if (util::trim_unicode(request.id).empty()) return Reply{false, "id is required"};
  const auto run_once = [&]() -> Reply {
    Answer result;
    try {
      // An exception must become a reply here: if it escaped, record would be skipped and the
      // receipt would stay running, with every repeat refused.
      result = run(request);
    } catch (const std::exception& failure) {
      result = tl::unexpected(std::string(failure.what()));
    }
    if (!result) return Reply{false, std::move(result).error()};
    return Reply{true, util::to_compact(*result)};
  };
  if (!is_idempotent(request.method)) return run_once();
  auto request_id = params::request_id(request.parameters());
  if (!request_id) return Reply{false, std::move(request_id).error()};
  const util::Sha256 fingerprint = util::sha256(fingerprint_text(request));
  // A value means the request ends here, with a refusal or the stored reply; none means this call
  // owns the claim and must reach record.
  if (std::optional<Reply> decided = receipts_->claim(*request_id, fingerprint)) return std::move(*decided);
  Reply reply = run_once();
  receipts_->record(*request_id, fingerprint, reply);
  return reply;
}

void Endpoint::send(const MachineEvent& event) const { sink_->send(event); }

Outcome<void> Endpoint::subscribe(Listener listener) {
  // Shared ownership lets the slot and the session's callback use the same listener, for as long
  // as either needs it.
  auto shared = std::make_shared<const Listener>(std::move(listener));
  {
    // The lock covers only the assignment and is released before the session is called.
    std::lock_guard guard(sink_->lock);
    sink_->listener = shared;
  }
  auto listened = session_->listen([shared](const MachineEvent& event) { (*shared)(event); });
  if (!listened) return tl::unexpected(listened.error().message());
  return {};
}

Answer Endpoint::run(const Request& request) {
  const std::string& method = request.method;
  // The session's methods get the first look; an empty optional means the name is not one of
  // theirs.
  if (std::optional<Answer> answered = session_method(request)) return std::move(*answered);
  if (method == "request.status") return request_status(request.parameters());
  if (method.starts_with("files.")) return files(request);
  // Both tests are needed, since "github.create_draft" does not start with "git." including the
  // dot.
  if (method.starts_with("git.") || method.starts_with("github.")) return source(request);
  return tl::unexpected("unknown method " + util::debug_quoted(method) + std::string(kUnknownMethodTail));
}

Answer Endpoint::request_status(const nlohmann::json& params) {
  // The id here names the earlier request being asked about, not this one.
  auto request_id = params::request_id(params);
  if (!request_id) return tl::unexpected(std::move(request_id).error());
  return receipts_->status(*request_id);
}

namespace params {

Outcome<std::string> text(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* value = util::member(params, key);
  if (value == nullptr || !value->is_string()) return refuse("params." + std::string(key) + " is required");
  return value->get<std::string>();
}

Outcome<std::uint64_t> whole_number(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* value = util::member(params, key);
  if (value != nullptr && value->is_number_unsigned()) return value->get<std::uint64_t>();
  // nlohmann::json may hold a non-negative number as signed when it was built from a signed
  // integer in code. So 5 passes in either form, while -1 and 2.0 are refused.
  if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return refuse("params." + std::string(key) + " is required");
}

std::optional<std::string> optional_text(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* value = util::member(params, key);
  // A value of the wrong type counts as absent, not as an error.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool flag(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* value = util::member(params, key);
  // Only JSON true sets the flag; 1 and "true" read as false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Outcome<std::string> request_id(const nlohmann::json& params) {
  auto id = text(params, "request_id");
  // The plain refusal from text is replaced so that the client learns a UUID is expected.
  if (!id) return refuse("params.request_id is required (a client UUID)");
  if (!util::is_uuid(*id)) return refuse("params.request_id must be a client UUID");
  return id;
}

}  // namespace params

}  // namespace corvandel::machine::endpoint

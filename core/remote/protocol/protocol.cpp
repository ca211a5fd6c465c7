/*
 * Turns requests to the remote helper and their replies into JSON and back, and checks requests.
 * An operation's place in the variant, its kind name and its number in the reader's switch are one
 * index, which ties parsing and writing together. Reading an operation does not check session ids,
 * terminal sizes or input length; validate does, and neither reading nor writing calls it. The
 * digest is taken over the wire text, so a change to key order or values changes it.
 */
#include "core/remote/protocol/protocol.h"

#include <array>

#include "core/base/util/base64.h"
#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::remote::control {
namespace {

// Must follow the order of the Operation alternatives, since operation_kind indexes it with the
// variant's index and read_fields switches on the same numbers: "stop" is 5 in both.
constexpr std::array<std::string_view, 8> kKinds = {"list",   "create", "read",   "send",
                                                    "resize", "stop",   "resume", "requestStatus"};
constexpr std::size_t kMaxInputBytes = 65536;
constexpr std::size_t kMaxWorkspaceBytes = 4096;

Result<terminal::TerminalTarget> read_target(const nlohmann::json& value) {
  return terminal::read_terminal_target(value);
}

// Call it only after each expected field has been taken from the reader: a key still left then
// counts as unknown and fails the read.
template <class T>
Result<Operation> finish(util::ObjectReader& r, T op) {
  TRY(r.finish_deny_unknown());
  return Operation(std::move(op));
}

// kind is an index into kKinds. Index 0, "list", is answered by read_operation and must not get
// here, because default would read it as a request status (7).
Result<Operation> read_fields(std::size_t kind, util::ObjectReader& r) {
  switch (kind) {
    case 1: {
      auto target = TRY(r.required("target", read_target));
      auto cols = TRY(r.required<std::uint16_t>("cols"));
      auto rows = TRY(r.required<std::uint16_t>("rows"));
      return finish(r, Create{std::move(target), cols, rows});
    }
    case 2: {
      auto id = TRY(r.required<std::string>("sessionId"));
      auto from_seq = TRY(r.required<std::uint64_t>("fromSeq"));
      return finish(r, Read{std::move(id), from_seq});
    }
    case 3: {
      auto id = TRY(r.required<std::string>("sessionId"));
      auto data = TRY(r.required<std::string>("data"));
      return finish(r, Send{std::move(id), std::move(data)});
    }
    case 4:
    case 6: {
      auto id = TRY(r.required<std::string>("sessionId"));
      auto cols = TRY(r.required<std::uint16_t>("cols"));
      auto rows = TRY(r.required<std::uint16_t>("rows"));
      if (kind == 4) return finish(r, Resize{id, cols, rows});
      return finish(r, Resume{id, cols, rows});
    }
    case 5: return finish(r, Stop{TRY(r.required<std::string>("sessionId"))});
    default: return finish(r, RequestStatus{TRY(r.required<std::string>("requestId"))});
  }
}

bool is_uuid_any_form(std::string_view text) { return util::Uuid::parse_any_form(text).has_value(); }

// The text must be valid UTF-8: C1 controls are then exactly the pairs
// C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b <= 0x1F || b == 0x7F) return true;
    // U+0085 is C2 85 and is caught, while U+00A0 is C2 A0 and passes. The lead byte must be
    // matched too, since 80 to 9F also occur as trailing bytes of ordinary letters.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

Result<void> check_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 1 || cols > 1000 || rows < 1 || rows > 1000)
    return fail(Error::msg("Terminal size must be between 1 and 1000"));
  return {};
}

Result<void> check_session(const std::string& id) {
  if (!is_uuid_any_form(id)) return fail(Error::msg("Invalid managed session identity"));
  return {};
}

// Visitor for RemoteRequest::validate with one overload per alternative, so an operation added to
// the variant does not compile until it has a check here.
struct OperationChecks {
  Result<void> operator()(const List&) const { return {}; }
  Result<void> operator()(const Create& op) const { return check_size(op.cols, op.rows); }
  Result<void> operator()(const Read& op) const { return check_session(op.session_id); }
  Result<void> operator()(const Stop& op) const { return check_session(op.session_id); }
  Result<void> operator()(const Send& op) const {
    TRY(check_session(op.session_id));
    // The limit applies to the decoded bytes, not to the longer base64 text: exactly 65536 bytes
    // pass, 65537 fail. Text that does not decode fails here with the decoder's error.
    auto bytes = TRY(util::base64_decode(op.data));
    if (bytes.size() > kMaxInputBytes) return fail(Error::msg("Remote input is limited to 64 KiB"));
    return {};
  }
  Result<void> operator()(const Resize& op) const {
    TRY(check_session(op.session_id));
    return check_size(op.cols, op.rows);
  }
  Result<void> operator()(const Resume& op) const {
    TRY(check_session(op.session_id));
    return check_size(op.cols, op.rows);
  }
  Result<void> operator()(const RequestStatus& op) const {
    if (!is_uuid_any_form(op.request_id)) return fail(Error::msg("Invalid request identity"));
    return {};
  }
};

// Adds an operation's fields to the object that already holds "kind". The insertion order is the
// wire order and therefore part of the digest.
struct OperationJson {
  nlohmann::ordered_json& out;
  void operator()(const List&) const {}
  void operator()(const Create& op) const {
    nlohmann::ordered_json target;
    to_json(target, op.target);
    out["target"] = target;
    out["cols"] = op.cols;
    out["rows"] = op.rows;
  }
  void operator()(const Read& op) const {
    out["sessionId"] = op.session_id;
    out["fromSeq"] = op.from_seq;
  }
  void operator()(const Send& op) const {
    out["sessionId"] = op.session_id;
    out["data"] = op.data;
  }
  void size(const std::string& id, std::uint16_t cols, std::uint16_t rows) const {
    out["sessionId"] = id;
    out["cols"] = cols;
    out["rows"] = rows;
  }
  void operator()(const Resize& op) const { size(op.session_id, op.cols, op.rows); }
  void operator()(const Resume& op) const { size(op.session_id, op.cols, op.rows); }
  void operator()(const Stop& op) const { out["sessionId"] = op.session_id; }
  void operator()(const RequestStatus& op) const { out["requestId"] = op.request_id; }
};

// Position stands for the key here: id, result, error, uncertain. A null result or error becomes
// an absent one, which keeps the rule that result never holds null.
Result<RemoteReply> read_reply_array(const nlohmann::json& value) {
  if (value.size() != 4) return fail(util::json_invalid_value(value, "an array of 4 elements"));
  RemoteReply reply;
  reply.id = TRY(util::json_detail::read_string(value[0]));
  if (!value[1].is_null()) reply.result = value[1];
  if (!value[2].is_null()) reply.error = TRY(util::json_detail::read_string(value[2]));
  reply.uncertain = TRY(util::json_detail::read_bool(value[3]));
  return reply;
}

}  // namespace

std::string_view operation_kind(const Operation& operation) { return kKinds[operation.index()]; }

// Names the kinds that change nothing, so an operation added later asks for a receipt unless it is
// named here too.
bool needs_receipt(const Operation& operation) {
  return !std::holds_alternative<List>(operation) && !std::holds_alternative<Read>(operation) &&
         !std::holds_alternative<RequestStatus>(operation);
}

Result<Operation> read_operation(const nlohmann::json& value) {
  std::size_t kind = TRY(util::read_tag(value, "internally tagged enum Operation", "kind", kKinds));
  if (kind == 0) return Operation(List{});
  // The tag has been used up by now; left in place, it would be refused by the check for unknown
  // keys.
  nlohmann::json fields = util::without_key(value, "kind");
  auto r = TRY(util::ObjectReader::open(fields, "internally tagged enum Operation"));
  return read_fields(kind, r);
}

Result<void> RemoteRequest::validate() const {
  if (!is_uuid_any_form(id)) return fail(Error::msg("Invalid request identity"));
  // Bad bytes are replaced first because has_control_character needs valid UTF-8. The length is
  // measured on this converted copy, while the stored workspace keeps its bytes and wire_form
  // fails on them.
  std::string path = util::lossy_utf8(workspace);
  if (path.empty() || path.front() != '/' || path.size() > kMaxWorkspaceBytes || has_control_character(path))
    return fail(Error::msg("Invalid remote project path"));
  return std::visit(OperationChecks{}, operation);
}

Result<std::string> RemoteRequest::wire_form() const {
  nlohmann::ordered_json op;
  op["kind"] = std::string(operation_kind(operation));
  std::visit(OperationJson{op}, operation);
  nlohmann::ordered_json request;
  request["id"] = id;
  request["workspace"] = workspace;
  request["operation"] = std::move(op);
  // dump throws on a string that is not valid UTF-8; the catch turns that into an error result, so
  // callers need only look at the Result.
  try {
    return request.dump();
  } catch (const nlohmann::json::type_error&) {
    return fail(Error::msg("Remote project path is not valid UTF-8"));
  }
}

Result<std::string> RemoteRequest::digest() const { return util::sha256_hex(TRY(wire_form())); }

Result<RemoteReply> read_reply(std::string_view bytes) { return read_reply_value(TRY(util::parse_strict(bytes))); }

Result<RemoteReply> read_reply_value(const nlohmann::json& value) {
  if (value.is_array()) return read_reply_array(value);
  auto r = TRY(util::ObjectReader::open(value, "struct RemoteReply"));
  RemoteReply reply;
  reply.id = TRY(r.required<std::string>("id"));
  reply.result = TRY(r.optional("result", [](const nlohmann::json& v) -> Result<nlohmann::json> { return v; }));
  reply.error = TRY(r.optional<std::string>("error"));
  reply.uncertain = TRY(r.required<bool>("uncertain"));
  TRY(r.finish_deny_unknown());
  return reply;
}

nlohmann::ordered_json reply_to_json(const RemoteReply& reply) {
  nlohmann::ordered_json out;
  out["id"] = reply.id;
  out["result"] = reply.result ? nlohmann::ordered_json(*reply.result) : nlohmann::ordered_json(nullptr);
  out["error"] = util::text_or_null(reply.error);
  out["uncertain"] = reply.uncertain;
  return out;
}

}  // namespace corvandel::remote::control

/*
 * Converts protocol requests to JSON text and back. Encoding writes the tag under "type", then
 * lets the held variant alternative pick the write_members overload that adds its members.
 * Decoding parses the text, turns the tag into an index and hands the parsed value to the reader
 * at that index. Both directions therefore rest on one shared order: the tag table, the reader
 * table and Request::Variant must list the kinds alike. A failure at any step is returned to the
 * caller in place of a request or a text.
 */
#include "core/terminal/daemon/requests.h"

#include <array>
#include <concepts>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/terminal/daemon/frame_text.h"
#include "core/terminal/daemon/tagged.h"

namespace corvandel::daemon::protocol {
namespace {

using nlohmann::ordered_json;
using util::ObjectReader;

// In the order of Request::Variant; a rejected tag lists them so.
constexpr std::array<std::string_view, 16> kTags{
    "hello", "create", "createPrepared", "resolveBinding", "binding", "resume", "list", "attach", "attachTerminal",
    "input", "sendInput", "resize", "detach", "terminate", "forget", "shutdown",
};
// Checks the count only. Two entries in the wrong order would still compile and give a request
// another kind's tag, so a new kind goes at the same position in the variant, here and in
// kReaders.
static_assert(kTags.size() == std::variant_size_v<Request::Variant>);

// ---- writing: the members after "type", in the order of each kind ----

Result<void> write_members(ordered_json& out, const Request::Hello& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the text.
  out["token"] = r.token;
  out["version"] = r.version;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Create& r) {
  out["spec"] = TRY(session_spec_json(r.description));
  return {};
}
Result<void> write_members(ordered_json& out, const Request::CreatePrepared& r) {
  out["spec"] = TRY(session_spec_json(r.description));
  // The launch is held by pointer and may be unset in a request built in code, so it is tested
  // before the dereference below. A decoded request has one, because read_create_prepared fails
  // without it.
  if (!r.launch) return fail("createPrepared request without its launch");
  out["launch"] = TRY(prepared_launch_json(*r.launch));
  return {};
}
Result<void> write_members(ordered_json& out, const Request::ResolveBinding& r) {
  out["session_id"] = r.session_id;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Binding& r) {
  out["session_id"] = r.session_id;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Resume& r) {
  out["session_id"] = r.session_id;
  out["cols"] = r.cols;
  out["rows"] = r.rows;
  return {};
}
// One writer serves both kinds since their members match. The constraint keeps it from accepting
// other kinds, so a new kind with members and no writer of its own fails to compile in encode().
template <class Kind>
  requires std::same_as<Kind, Request::Attach> || std::same_as<Kind, Request::AttachTerminal>
Result<void> write_members(ordered_json& out, const Kind& r) {
  out["session_id"] = r.session_id;
  out["from_seq"] = r.from_seq;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Input& r) {
  out["session_id"] = r.session_id;
  out["data"] = r.data;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::SendInput& r) {
  out["session_id"] = r.session_id;
  out["data"] = r.data;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Resize& r) {
  out["session_id"] = r.session_id;
  out["cols"] = r.cols;
  out["rows"] = r.rows;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Terminate& r) {
  out["session_id"] = r.session_id;
  return {};
}
Result<void> write_members(ordered_json& out, const Request::Forget& r) {
  out["session_id"] = r.session_id;
  return {};
}
// List, Detach and Shutdown carry nothing but their tag.
template <class Kind>
  requires std::is_empty_v<Kind>
Result<void> write_members(ordered_json&, const Kind&) {
  // A kind that gains a data member is no longer empty and stops matching this overload, which
  // forces a writer to be added for it.
  return {};
}

// ---- reading: the members a kind lists; others are ignored ----

Result<ObjectReader> members_of(const nlohmann::json& value, std::string_view kind) {
  // The kind is spelled as the C++ type, not as the tag: "Hello" gives "struct variant
  // Request::Hello", while the tag is "hello".
  return ObjectReader::open(value, "struct variant Request::" + std::string(kind));
}

// Shared by the kinds that carry only a session id. `make` builds the concrete kind from the id,
// and that type decides which variant alternative the Request holds.
Result<Request> read_session_request(const nlohmann::json& value, std::string_view kind, auto make) {
  auto r = TRY(members_of(value, kind));
  return Request(make(TRY(r.required<std::string>("session_id"))));
}

Result<Request> read_hello(const nlohmann::json& value) {
  auto r = TRY(members_of(value, "Hello"));
  Request::Hello hello;
  hello.token = TRY(r.required<std::string>("token"));
  hello.version = TRY(r.required<std::uint32_t>("version"));
  return Request(std::move(hello));
}

Result<Request> read_create(const nlohmann::json& value) {
  auto r = TRY(members_of(value, "Create"));
  return Request(Request::Create{TRY(r.required("spec", read_session_spec))});
}

Result<Request> read_create_prepared(const nlohmann::json& value) {
  auto r = TRY(members_of(value, "CreatePrepared"));
  Request::CreatePrepared request;
  request.description = TRY(r.required("spec", read_session_spec));
  // The spec is read first, so when both members are bad the spec's error is the one returned.
  request.launch = std::make_unique<PreparedSessionLaunch>(TRY(r.required("launch", read_prepared_launch)));
  return Request(std::move(request));
}

// Kind must have session_id, cols and rows. Resume and Resize use it.
template <class Kind>
Result<Request> read_sized(const nlohmann::json& value, std::string_view kind) {
  auto r = TRY(members_of(value, kind));
  Kind request;
  request.session_id = TRY(r.required<std::string>("session_id"));
  request.cols = TRY(r.required<std::uint16_t>("cols"));
  request.rows = TRY(r.required<std::uint16_t>("rows"));
  return Request(std::move(request));
}

template <class Kind>
Result<Request> read_attach(const nlohmann::json& value, std::string_view kind) {
  auto r = TRY(members_of(value, kind));
  Kind attach;
  attach.session_id = TRY(r.required<std::string>("session_id"));
  attach.from_seq = TRY(r.required<std::uint64_t>("from_seq"));
  return Request(std::move(attach));
}

template <class Kind>
Result<Request> read_input(const nlohmann::json& value, std::string_view kind) {
  auto r = TRY(members_of(value, kind));
  Kind input;
  input.session_id = TRY(r.required<std::string>("session_id"));
  input.data = TRY(r.required<std::string>("data"));
  return Request(std::move(input));
}

// Passed as `make` to read_session_request. The braces fill the kind's first member, so the id
// must come first in it.
template <class Kind>
Kind with_id(std::string id) {
  return Kind{std::move(id)};
}

// The value is left unread: decode() has already matched the tag, and nothing else is needed to
// build the kind.
template <class Kind>
Result<Request> read_tag_only(const nlohmann::json&) {
  return Request(Kind{});
}

using KindReader = Result<Request> (*)(const nlohmann::json&);

// Indexed like kTags and Request::Variant.
const std::array<KindReader, kTags.size()> kReaders{
    read_hello,
    read_create,
    read_create_prepared,
    [](const nlohmann::json& v) { return read_session_request(v, "ResolveBinding", with_id<Request::ResolveBinding>); },
    [](const nlohmann::json& v) { return read_session_request(v, "Binding", with_id<Request::Binding>); },
    [](const nlohmann::json& v) { return read_sized<Request::Resume>(v, "Resume"); },
    read_tag_only<Request::List>,
    [](const nlohmann::json& v) { return read_attach<Request::Attach>(v, "Attach"); },
    [](const nlohmann::json& v) { return read_attach<Request::AttachTerminal>(v, "AttachTerminal"); },
    [](const nlohmann::json& v) { return read_input<Request::Input>(v, "Input"); },
    [](const nlohmann::json& v) { return read_input<Request::SendInput>(v, "SendInput"); },
    [](const nlohmann::json& v) { return read_sized<Request::Resize>(v, "Resize"); },
    read_tag_only<Request::Detach>,
    [](const nlohmann::json& v) { return read_session_request(v, "Terminate", with_id<Request::Terminate>); },
    [](const nlohmann::json& v) { return read_session_request(v, "Forget", with_id<Request::Forget>); },
    read_tag_only<Request::Shutdown>,
};

}  // namespace

// The variant's index selects the tag: a held Resize has index 11, which gives "resize". The view
// points at a string literal, so it outlives the request.
std::string_view Request::type() const { return kTags[value.index()]; }

Result<Request> Request::decode(std::string_view bytes) {
  auto parsed = TRY(util::parse_strict(bytes));
  // An unknown tag fails here, so the index below stays within kReaders. The tag "createPrepared"
  // gives 2, which calls read_create_prepared.
  std::size_t kind = TRY(detail::read_tag(parsed, kTags, "internally tagged enum Request"));
  return kReaders[kind](parsed);
}

Result<std::string> Request::encode() const {
  ordered_json out = ordered_json::object();
  // Set before the members so that the tag comes first in the text. For List, Detach and Shutdown
  // it is the only member.
  out["type"] = std::string(type());
  // A writer may fail after adding some members, as CreatePrepared does when its launch is
  // missing. Returning here drops the partly filled object, so no incomplete text reaches the
  // caller.
  TRY(std::visit([&out](const auto& kind) { return write_members(out, kind); }, value));
  return compact_json(out);
}

}  // namespace corvandel::daemon::protocol

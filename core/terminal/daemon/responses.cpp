/*
 * Turns a Response into JSON text, back again, and into a readable line for diagnostics. Encoding
 * looks up the tag by the variant's index, then std::visit picks the writer overload for the kind
 * held. Decoding goes the other way: the tag found in the parsed object becomes an index into a
 * table of reader functions. The tag list, the reader table and Response::Variant therefore share
 * one order and must change together. Failures travel up through TRY, so neither direction hands
 * back a half-built result.
 */
#include "core/terminal/daemon/responses.h"

#include <array>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/terminal/daemon/frame_text.h"
#include "core/terminal/daemon/tagged.h"

namespace corvandel::daemon::protocol {
namespace {

using nlohmann::ordered_json;
using util::ObjectReader;

// In the order of Response::Variant; a rejected tag lists them so.
constexpr std::array<std::string_view, 11> kResponseTags{
    "ok", "created", "sessions", "binding", "attached", "output", "limit", "live", "exited", "lagged", "error",
};
// This checks the count alone. Two tags swapped in the list would still compile and label messages
// wrongly, so the order has to be kept by hand.
static_assert(kResponseTags.size() == std::variant_size_v<Response::Variant>);

// ---- writing: the members after "type", in the order of each kind ----

Result<void> write_response_members(ordered_json& out, const Response::Created& r) {
  out["session"] = TRY(session_info_json(r.session));
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Sessions& r) {
  // Started as an array, because a default-made JSON value is null: with no sessions the member is
  // written as [].
  ordered_json list = ordered_json::array();
  for (const auto& info : r.sessions) list.push_back(TRY(session_info_json(info)));
  out["sessions"] = std::move(list);
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Binding& r) {
  out["binding"] = TRY(desktop_handoff::snapshot_json(r.binding));
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Attached& r) {
  // out["gap"] inserts the member even when there is no gap, and does so before replay_end, which
  // fixes its place in the text.
  to_json(out["gap"], r.gap);
  out["replay_end"] = r.replay_end;
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Output& r) {
  out["seq"] = r.seq;
  out["data"] = r.data;
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Limit& r) {
  limits::to_json(out["event"], r.event);
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Exited& r) {
  // Both branches are made ordered_json because a number and nullptr have no common type. The test
  // is on presence, not on the value: an exit code of 0 is written as 0, not as null.
  out["code"] = r.code ? ordered_json(*r.code) : ordered_json(nullptr);
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Lagged& r) {
  out["next_seq"] = r.next_seq;
  return {};
}
Result<void> write_response_members(ordered_json& out, const Response::Error& r) {
  out["message"] = r.message;
  return {};
}
// Ok and Live carry nothing but their tag.
template <class Kind>
  requires std::is_empty_v<Kind>
Result<void> write_response_members(ordered_json&, const Kind&) {
  // The constraint admits empty structs alone, so a new kind with members but no writer of its own
  // fails to compile instead of being sent without them.
  return {};
}

// ---- reading: unknown members are ignored ----

Result<ObjectReader> response_members_of(const nlohmann::json& value, std::string_view kind) {
  // Builds the label the reader is opened with: kind "Lagged" gives "struct variant
  // Response::Lagged".
  return ObjectReader::open(value, "struct variant Response::" + std::string(kind));
}

// The JSON value goes unused, so extra members beside the tag do no harm. The parameter stays
// because the function must fit the ResponseReader signature to stand in the table.
template <class Kind>
Result<Response> read_tag_only(const nlohmann::json&) {
  return Response(Kind{});
}

Result<Response> read_created(const nlohmann::json& value) {
  // TRY leaves the function on the first failure, here or inside the braces below, before a
  // Response is made.
  auto r = TRY(response_members_of(value, "Created"));
  return Response(Response::Created{TRY(r.required("session", read_session_info))});
}

Result<Response> read_sessions(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Sessions"));
  return Response(Response::Sessions{TRY(r.required("sessions", util::array_of(read_session_info)))});
}

Result<Response> read_binding(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Binding"));
  return Response(Response::Binding{TRY(r.required("binding", desktop_handoff::read_binding_snapshot))});
}

Result<Response> read_attached(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Attached"));
  Response::Attached attached;
  // Read as optional to match the writer, which puts null for no gap; replay_end has no such form
  // and must be there.
  attached.gap = TRY(r.optional("gap", read_seq_gap));
  attached.replay_end = TRY(r.required<std::uint64_t>("replay_end"));
  return Response(std::move(attached));
}

Result<Response> read_output(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Output"));
  Response::Output output;
  output.seq = TRY(r.required<std::uint64_t>("seq"));
  // Taken over as text without decoding, so bad base64 is not noticed here.
  output.data = TRY(r.required<std::string>("data"));
  return Response(std::move(output));
}

Result<Response> read_limit(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Limit"));
  return Response(Response::Limit{TRY(r.required("event", limits::read_limit_event))});
}

Result<Response> read_exited(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Exited"));
  // The null that encode writes for a missing code comes back as an empty optional, so the two
  // stay distinct from code 0.
  return Response(Response::Exited{TRY(r.optional<std::uint32_t>("code"))});
}

Result<Response> read_lagged(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Lagged"));
  return Response(Response::Lagged{TRY(r.required<std::uint64_t>("next_seq"))});
}

Result<Response> read_error(const nlohmann::json& value) {
  auto r = TRY(response_members_of(value, "Error"));
  return Response(Response::Error{TRY(r.required<std::string>("message"))});
}

using ResponseReader = Result<Response> (*)(const nlohmann::json&);

// Indexed like kResponseTags and Response::Variant.
const std::array<ResponseReader, kResponseTags.size()> kResponseReaders{
    read_tag_only<Response::Ok>, read_created, read_sessions, read_binding, read_attached, read_output,
    read_limit, read_tag_only<Response::Live>, read_exited, read_lagged, read_error,
};

// ---- the diagnostic rendering ----

std::string quoted(const std::string& text) {
  // JSON string escaping supplies the quotes and escapes. The replace handler matters: with the
  // library's default, dump throws on bytes that are not valid UTF-8, while here they become
  // replacement characters.
  return ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A value that cannot be converted is shown as its error text in angle brackets, so the
// description still gets written.
std::string rendered(const Result<ordered_json>& json) {
  return json ? util::to_compact(*json) : "<" + json.error().full_message() + ">";
}

// An exit code of 3 shows as "Some(3)", a missing one as "None". `show` has to return a
// std::string for the concatenation to work.
template <class T>
std::string optional_text(const std::optional<T>& value, auto show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}

// describe() visits these overloads, so a kind added to the variant without one here does not
// compile.
std::string describe_kind(const Response::Ok&) { return "Ok"; }
std::string describe_kind(const Response::Live&) { return "Live"; }
std::string describe_kind(const Response::Created& r) {
  return "Created { session: " + rendered(session_info_json(r.session)) + " }";
}
std::string describe_kind(const Response::Sessions& r) {
  std::string out = "Sessions { sessions: [";
  for (std::size_t i = 0; i < r.sessions.size(); ++i) {
    // The separator goes before each element but the first; an empty list gives "Sessions {
    // sessions: [] }".
    if (i > 0) out += ", ";
    out += rendered(session_info_json(r.sessions[i]));
  }
  return out + "] }";
}
std::string describe_kind(const Response::Binding& r) {
  return "Binding { binding: " + rendered(desktop_handoff::snapshot_json(r.binding)) + " }";
}
std::string describe_kind(const Response::Attached& r) {
  auto gap = [](const SeqGap& g) {
    return "SeqGap { from: " + std::to_string(g.from) + ", to: " + std::to_string(g.to) + " }";
  };
  return "Attached { gap: " + optional_text(r.gap, gap) + ", replay_end: " + std::to_string(r.replay_end) + " }";
}
std::string describe_kind(const Response::Output& r) {
  return "Output { seq: " + std::to_string(r.seq) + ", data: " + quoted(r.data) + " }";
}
std::string describe_kind(const Response::Limit& r) {
  // The event is rendered by its stream operator, hence the string stream in place of plain
  // concatenation.
  std::ostringstream out;
  out << "Limit { event: " << r.event << " }";
  return out.str();
}
std::string describe_kind(const Response::Exited& r) {
  return "Exited { code: " + optional_text(r.code, [](std::uint32_t c) { return std::to_string(c); }) + " }";
}
std::string describe_kind(const Response::Lagged& r) {
  return "Lagged { next_seq: " + std::to_string(r.next_seq) + " }";
}
std::string describe_kind(const Response::Error& r) { return "Error { message: " + quoted(r.message) + " }"; }

}  // namespace

// A Lagged response has variant index 9, and entry 9 of the list is "lagged".
std::string_view Response::type() const { return kResponseTags[value.index()]; }

Result<Response> Response::decode(std::string_view bytes) {
  auto parsed = TRY(util::parse_strict(bytes));
  // The result is a position in kResponseTags: "exited" gives 8, which selects read_exited below.
  // The reader gets the whole object, tag included, and passes over the tag as a member it does
  // not ask for.
  std::size_t kind = TRY(detail::read_tag(parsed, kResponseTags, "internally tagged enum Response"));
  return kResponseReaders[kind](parsed);
}

Result<std::string> Response::encode() const {
  ordered_json out = ordered_json::object();
  // Set before the visit because ordered_json keeps insertion order, and the tag must lead the
  // text.
  out["type"] = std::string(type());
  // The overloads all return Result<void>, as std::visit needs one result type. On failure the
  // partly filled object is dropped.
  TRY(std::visit([&out](const auto& kind) { return write_response_members(out, kind); }, value));
  return compact_json(out);
}

std::string describe(const Response& response) {
  return std::visit([](const auto& kind) { return describe_kind(kind); }, response.value);
}

// Carriage return and line feed are both sent, since a line feed alone need not return the cursor
// to the first column.
std::string notice_line(std::string_view text) { return "\r\n[corvandel] " + std::string(text) + "\r\n"; }

// `to` is exclusive, so the difference is the number of bytes missed. It must not be below `from`,
// or the unsigned subtraction would wrap.
std::string gap_notice(const SeqGap& gap) {
  return std::to_string(gap.to - gap.from) + " bytes of earlier output were truncated (seq " +
         std::to_string(gap.from) + ".." + std::to_string(gap.to) + ")";
}

}  // namespace corvandel::daemon::protocol

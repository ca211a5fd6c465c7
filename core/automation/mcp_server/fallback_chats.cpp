// The chat tools without a window: the desktop's chat files with the run
// status of their headless turns.
#include <algorithm>
#include <cstdint>

#include "core/automation/mcp_server/fallback_internal.h"
#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/control/chats/chats.h"
#include "core/conversations/headless_chat/headless_chat.h"

namespace corvandel::mcp_server::fallback {

namespace {

namespace args = maint_tools::args;
namespace chats = control::chats;
using control::protocol::ErrorCode;
using nlohmann::json;

// Used when max_bytes is missing or is not a whole number of zero or more.
constexpr std::uint64_t kDefaultTranscriptBytes = 32768;
// A floor for what the caller asks: max_bytes 10 is raised to 256. No ceiling is applied in this
// file.
constexpr std::uint64_t kMinTranscriptBytes = 256;

// A missing key and a value that is no object both give null, so answers built from it always
// carry the key.
json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? json(nullptr) : *found;
}

// A limited chat that runs nothing shows as limited.
json shown_status(const chats::ChatSummary& summary, const json& headless) {
  json status = member_or_null(headless, "status");
  if (summary.limited && status == "idle") return "limited";
  return status;
}

// In a list every chat has a status text: "idle" stands in for none.
std::string row_status(const chats::ChatSummary& summary) {
  json status = member_or_null(headless_chat::status(summary.id), "status");
  if (!status.is_string()) status = "idle";
  return shown_status(summary, json{{"status", status}}).get<std::string>();
}

}  // namespace

// The load result has two layers: the outer one is a bad id or file, the inner one a chat that
// does not exist. Both are tested before the record is moved out.
tl::expected<json, ControlError> load_chat(const json& arguments) {
  auto id = args::required_text(arguments, "chat_id");
  if (!id) return tl::unexpected(std::move(id).error());
  auto record = chats::load(chats::chats_dir(), *id);
  if (!record) return tl::unexpected(ControlError::invalid(record.error().message()));
  if (!*record) return tl::unexpected(ControlError{ErrorCode::NotFound, "no chat " + *id});
  return std::move(**record);
}

CallResult list_chats(const json& arguments) {
  const chats::ListFilter filter{args::optional_text(arguments, "project"), args::optional_text(arguments, "status"),
                                 args::page_limit(arguments, "limit", kDefaultRows, kMaxRows)};
  auto listed = chats::summaries(chats::chats_dir());
  if (!listed) return tl::unexpected(internal(listed.error()));
  // row_status is passed as a function so that the rows and the status filter can work with the
  // status as shown, headless turns included, rather than with the stored summary alone.
  json rows = chats::list_rows(*listed, filter, row_status);
  return json{{"chats", std::move(rows)}, {"desktop", false}};
}

CallResult chat_status(const json& arguments) {
  auto record = load_chat(arguments);
  if (!record) return tl::unexpected(std::move(record).error());
  const std::optional<chats::ChatSummary> summary = chats::summarize(*record);
  if (!summary) return tl::unexpected(ControlError{ErrorCode::Internal, "chat file has no id"});
  const json headless = headless_chat::status(summary->id);
  // The summary's own fields are the base and the lines below overwrite or add to them, so they
  // must come after it. The headless state is read once, so status, running and exit code belong
  // to the same reading.
  json answer = summary->to_json();
  answer["status"] = shown_status(*summary, headless);
  answer["running"] = member_or_null(headless, "running");
  answer["exit_code"] = member_or_null(headless, "exit_code");
  // Fixed, since approvals are left to the desktop app.
  answer["pendingApproval"] = nullptr;
  answer["desktop"] = false;
  return answer;
}

CallResult get_transcript(const json& arguments) {
  auto record = load_chat(arguments);
  if (!record) return tl::unexpected(std::move(record).error());
  const std::uint64_t tail = args::page_limit(arguments, "tail", kDefaultRows, kMaxRows);
  // Worked through: no max_bytes gives 32768, 100 gives 256 and 50000 stays 50000.
  const std::uint64_t max_bytes =
      std::max(args::optional_count(arguments, "max_bytes").value_or(kDefaultTranscriptBytes), kMinTranscriptBytes);
  return json{{"chat_id", member_or_null(*record, "id")},
              {"messages", chats::to_json(chats::transcript(*record, tail, max_bytes))},
              {"untrusted", true}};
}

}  // namespace corvandel::mcp_server::fallback

/*
 * Turns conversations into compact JSON and back, parses the user's answers, and keeps the item
 * list of a running conversation within its limits. Writing fills one ordered object, so keys come
 * out in the order of assignment; reading takes the same keys by name, and the first failing TRY
 * returns the error in place of a half-filled record. A key renamed on one side must be renamed on
 * the other, or stored records stop loading.
 */
#include "core/work/conversations/record.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/lines.h"
#include "core/base/util/uuid.h"

namespace corvandel::conversations {
namespace {

using nlohmann::ordered_json;

// recover_conversations spells out the same four statuses in its SQL. A status added here must be
// added there too, or a turn left in it would not be picked up after a restart.
constexpr std::array<std::string_view, 4> kActiveStatuses = {"queued", "starting", "running", "waiting"};

ordered_json item_json(const Item& item) {
  ordered_json out = ordered_json::object();
  out["id"] = item.id;
  out["kind"] = item.kind;
  out["title"] = item.title;
  out["text"] = item.text;
  out["status"] = item.status;
  return out;
}

ordered_json pending_json(const PendingRequest& request) {
  ordered_json out = ordered_json::object();
  out["id"] = request.id;
  out["kind"] = request.kind;
  // The detail is a plain json value, whose object keys are sorted by name, so they are written in
  // that order and not in the order they arrived.
  out["detail"] = ordered_json(request.detail);
  return out;
}

Result<Item> read_item(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Item"));
  Item item;
  item.id = TRY(reader.required<std::string>("id"));
  item.kind = TRY(reader.required<std::string>("kind"));
  item.title = TRY(reader.required<std::string>("title"));
  item.text = TRY(reader.required<std::string>("text"));
  item.status = TRY(reader.required<std::string>("status"));
  return item;
}

Result<PendingRequest> read_pending(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct PendingRequest"));
  PendingRequest request;
  request.id = TRY(reader.required<std::string>("id"));
  request.kind = TRY(reader.required<std::string>("kind"));
  // Any JSON value, null included, but the key must be there.
  auto detail = TRY(reader.nullable<nlohmann::json>("detail"));
  // Absent and null are different cases here: a missing key is refused, while a null passes.
  if (detail.is_missing()) return fail("missing field `detail`");
  // Without a value the field keeps its default, which for a json value is null, so a null detail
  // survives a write and a read.
  if (detail.has_value()) request.detail = std::move(detail.value());
  return request;
}

Result<std::map<std::string, std::string>> read_answer_map(const nlohmann::json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "a map"));
  std::map<std::string, std::string> answers;
  for (const auto& [key, text] : value.items()) {
    auto read = util::read_json_value<std::string>(text);
    // The key goes into the error so that the bad entry can be found: {"q1": 5} fails with a
    // message that mentions field `q1`. One bad entry refuses the whole map.
    if (!read) return fail(std::move(read).error().context("field `" + key + "`"));
    answers.emplace(key, std::move(*read));
  }
  return answers;
}

}  // namespace

Result<void> Conversation::item(Item item) {
  // Checked before the lookup, so a replacement that is too long fails as well and the old item
  // stays. The size is in bytes: 262144 passes, 262145 fails.
  if (item.text.size() > kItemTextLimit) return fail("A conversation item exceeded 256 KiB");
  auto same = std::find_if(items.begin(), items.end(), [&](const Item& held) { return held.id == item.id; });
  if (same != items.end()) {
    *same = std::move(item);
    return {};
  }
  // Only a new id gets this far. With 500 items held, updates to existing ones still succeed and
  // just the 501st is refused.
  if (items.size() >= kItemLimit) return fail("Conversation reached 500 items; start a new conversation");
  items.push_back(std::move(item));
  return {};
}

// The fresh id makes Conversation::item append the notice; with a fixed id a second notice would
// replace the first. Each one added counts towards kItemLimit.
Item cut_line_notice() {
  return Item{util::new_uuid_v4(), "notice", "Output cut", std::string(util::kCutLineNotice), "cut"};
}

bool Conversation::active(std::string_view status) {
  return std::find(kActiveStatuses.begin(), kActiveStatuses.end(), status) != kActiveStatuses.end();
}

std::string write_conversation(const Conversation& conversation) {
  ordered_json out = ordered_json::object();
  out["id"] = conversation.id;
  out["workspace"] = conversation.workspace;
  out["revision"] = workflows::task_revision_json(conversation.revision);
  out["request"] = conversation.request;
  out["turn"] = conversation.turn;
  out["threadId"] = util::text_or_null(conversation.thread_id);
  out["providerTurnId"] = util::text_or_null(conversation.provider_turn_id);
  out["status"] = conversation.status;
  out["createdAt"] = conversation.created_at;
  out["updatedAt"] = conversation.updated_at;
  out["worktree"] = util::text_or_null(conversation.worktree);
  out["branch"] = util::text_or_null(conversation.branch);
  out["baseHead"] = util::text_or_null(conversation.base_head);
  // The array is set before the loop so that an empty list is written as []. Otherwise the key
  // would be left out, and read_conversation, which requires it, would refuse the record.
  out["items"] = ordered_json::array();
  for (const Item& item : conversation.items) out["items"].push_back(item_json(item));
  out["pending"] = ordered_json::array();
  for (const PendingRequest& request : conversation.pending) out["pending"].push_back(pending_json(request));
  out["error"] = util::text_or_null(conversation.error);
  out["changes"] = conversation.changes;
  return util::to_compact(out);
}

Result<Conversation> read_conversation(std::string_view text) {
  const nlohmann::json value = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(value, "struct Conversation"));
  Conversation conversation;
  conversation.id = TRY(reader.required<std::string>("id"));
  conversation.workspace = TRY(reader.required<std::string>("workspace"));
  conversation.revision = TRY(reader.required("revision", workflows::read_task_revision));
  conversation.request = TRY(reader.required<std::string>("request"));
  conversation.turn = TRY(reader.required<std::int64_t>("turn"));
  // The fields read as optional are the ones the writer passes through text_or_null, so a null
  // comes back as an empty optional.
  conversation.thread_id = TRY(reader.optional<std::string>("threadId"));
  conversation.provider_turn_id = TRY(reader.optional<std::string>("providerTurnId"));
  conversation.status = TRY(reader.required<std::string>("status"));
  conversation.created_at = TRY(reader.required<std::int64_t>("createdAt"));
  conversation.updated_at = TRY(reader.required<std::int64_t>("updatedAt"));
  conversation.worktree = TRY(reader.optional<std::string>("worktree"));
  conversation.branch = TRY(reader.optional<std::string>("branch"));
  conversation.base_head = TRY(reader.optional<std::string>("baseHead"));
  // array_of applies read_item to the elements, and one malformed item fails the whole
  // conversation.
  conversation.items = TRY(reader.required("items", util::array_of(read_item)));
  conversation.pending = TRY(reader.required("pending", util::array_of(read_pending)));
  conversation.error = TRY(reader.optional<std::string>("error"));
  conversation.changes = TRY(reader.required<std::string>("changes"));
  return conversation;
}

Result<Answer> read_answer(std::string_view text) {
  const nlohmann::json value = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(value, "internally tagged enum Answer"));
  // The tag is read first because it decides which other key is required.
  const std::string kind = TRY(reader.required<std::string>("kind"));
  if (kind == "decision") {
    const bool accept = TRY(reader.required<bool>("accept"));
    // Has to follow the reads above, as it refuses the keys that were not asked for.
    // {"kind":"decision","accept":true,"answers":{}} fails here because of the extra "answers".
    TRY(reader.finish_deny_unknown());
    return Answer{Answer::Decision{accept}};
  }
  if (kind == "answers") {
    auto answers = TRY(reader.required("answers", read_answer_map));
    TRY(reader.finish_deny_unknown());
    return Answer{Answer::Answers{std::move(answers)}};
  }
  return fail("unknown variant `" + kind + "`, expected `decision` or `answers`");
}

}  // namespace corvandel::conversations

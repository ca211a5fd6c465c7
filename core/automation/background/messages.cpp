/*
 * Turns scheduler requests and replies into compact JSON lines and back. Reading goes from text to
 * a JSON value to a typed message, and the first failure is returned as the error. The lines
 * written here carry no newline; the sender adds it.
 */
#include <nlohmann/json.hpp>

#include "core/automation/background/background.h"
#include "core/automation/background/background_internal.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"

namespace corvandel::automations::background {

namespace {

Result<Request> read_request(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "internally tagged enum Request"));
  std::string action = TRY(reader.required<std::string>("action"));
  // Returns before the check for unknown keys, so that check applies to a stop alone.
  if (action == "status") return Request{Request::Action::Status, {}};
  if (action != "stop") return fail("unknown variant `" + action + "`, expected `status` or `stop`");
  Request stop{Request::Action::Stop, TRY(reader.required<std::string>("owner"))};
  TRY(reader.finish_deny_unknown());
  return stop;
}

Result<Reply> read_reply(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Reply"));
  Reply reply;
  reply.status = TRY(reader.optional("status", service::read_scheduler_status));
  reply.error = TRY(reader.optional<std::string>("error"));
  TRY(reader.finish_deny_unknown());
  return reply;
}

}  // namespace

std::string request_line(const Request& request) {
  // Ordered JSON keeps the keys as inserted, giving for example {"action":"stop","owner":"a1"}.
  nlohmann::ordered_json line{{"action", request.action == Request::Action::Stop ? "stop" : "status"}};
  if (request.action == Request::Action::Stop) line["owner"] = request.owner;
  return util::to_compact(line);
}

std::string reply_line(const Reply& reply) {
  // Both keys are written even when unset, so a refusal reads {"status":null,"error":"…"}. Setting
  // the status below keeps its place.
  nlohmann::ordered_json line{{"status", nullptr}, {"error", util::text_or_null(reply.error)}};
  if (reply.status) line["status"] = service::scheduler_status_json(*reply.status);
  return util::to_compact(line);
}

Result<Request> parse_request(std::string_view line) { return read_request(TRY(util::parse_strict(line))); }
Result<Reply> parse_reply(std::string_view line) { return read_reply(TRY(util::parse_strict(line))); }

}  // namespace corvandel::automations::background

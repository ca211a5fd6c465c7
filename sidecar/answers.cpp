/*
 * Builds replies from JSON bodies: both public error forms end in the one that wraps its fields
 * under "error", and json_reply writes the compact text.
 */
#include "sidecar/answers.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::sidecar {

Reply json_reply(const nlohmann::ordered_json& body, int status) {
  return Reply{status, util::to_compact(body), {}};
}

Reply error_reply(int status, std::string_view code, std::string_view message, bool retry_safe) {
  nlohmann::ordered_json error = {{"code", code}, {"message", message}, {"retry_safe", retry_safe}};
  // The doubled braces make an object with the key "error"; single ones would make an array of
  // two.
  return json_reply({{"error", std::move(error)}}, status);
}

Reply error_reply(const ErrorAnswer& answer) {
  return error_reply(answer.status, answer.code, answer.message, answer.retry_safe);
}

Reply internal_error(const Error& error) { return error_reply(500, "internal", error.full_message(), false); }

}  // namespace corvandel::sidecar

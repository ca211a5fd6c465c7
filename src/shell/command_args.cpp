/*
 * Builds the refusal texts for command arguments and does the reading that needs no template.
 * Parameter readers look up their key through find_arg, then either return a value or hand back
 * one of these texts, which rejects the call before its body runs.
 */
#include "src/shell/command_args.h"

#include <limits>

namespace corvandel::shell {

std::string invalid_args_text(std::string_view command, std::string_view reason) {
  std::string text = "invalid args for command `";
  text.append(command).append("`: ").append(reason);
  return text;
}

std::string invalid_arg_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::string missing_arg_text(std::string_view key, std::string_view command) {
  return invalid_arg_text(key, command, "missing required key");
}

std::string unregistered_state_text(std::string_view state, std::string_view command) {
  std::string text = "state `";
  text.append(state).append("` not registered for command `").append(command).append("`");
  return text;
}

Result<std::string> read_path(const nlohmann::json& value) {
  auto text = TRY(util::read_json_value<std::string>(value));
  if (text.find('\0') != std::string::npos) return fail(util::json_invalid_value(value, "a path without NUL bytes"));
  return text;
}

namespace args_detail {

// The result points into the call's own arguments and must not outlive them.
const nlohmann::json* find_arg(const Invocation& call, std::string_view key) {
  const nlohmann::json& args = call.args();
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return nullptr;
  return &*found;
}

tl::expected<Channel, std::string> read_channel(const Invocation& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  if (value == nullptr) return Failure(missing_arg_text(key, call.command()));
  auto refuse = [&](const Error& why) { return Failure(invalid_arg_text(key, call.command(), why.message())); };
  if (!value->is_object()) return refuse(util::json_invalid_type(*value, "a channel"));
  auto id = value->find("__channel");
  // The type test must precede get. An unsigned id above the int64 range converts to a negative
  // and is refused too; 4294967295 passes, while 4294967296 would otherwise be cut to channel 0 by
  // the cast below.
  if (value->size() != 1 || id == value->end() || !id->is_number_integer() || id->get<std::int64_t>() < 0 ||
      id->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(util::json_invalid_value(*value, "a channel"));
  }
  return Channel(static_cast<std::uint32_t>(id->get<std::int64_t>()), call.window(),
                 call.app().main_thread());
}

}  // namespace args_detail
}  // namespace corvandel::shell

/*
 * Converts a terminal target to and from a JSON object whose "kind" decides which other key
 * belongs to it.
 */
#include "core/terminal/terminal/target.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"

namespace corvandel::terminal {

void to_json(nlohmann::ordered_json& out, const TerminalTarget& target) {
  out = nlohmann::ordered_json::object();
  if (target.is_shell()) {
    out["kind"] = "shell";
    return;
  }
  out["kind"] = "agent";
  // The dereference holds because the branch above has already returned for an empty optional.
  out["agent"] = std::string(model::id(*target.agent_name()));
}

Result<TerminalTarget> read_terminal_target(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "internally tagged enum TerminalTarget"));
  auto kind = TRY(reader.required<std::string>("kind"));
  if (kind == "shell") {
    // "agent" was not read on this path, so {"kind":"shell","agent":"codex"} is refused as having
    // an unknown key.
    TRY(reader.finish_deny_unknown());
    return TerminalTarget::shell();
  }
  if (kind == "agent") {
    auto agent = TRY(reader.required("agent", model::read_agent_name));
    TRY(reader.finish_deny_unknown());
    return TerminalTarget::agent(agent);
  }
  return fail("unknown variant `" + kind + "`, expected `agent` or `shell`");
}

}  // namespace corvandel::terminal

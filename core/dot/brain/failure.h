// The wording of a brain call that failed, and whether its provider's usage
// limit ended it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/model/agent_name.h"

namespace corvandel::dot::brain::failure {

inline constexpr std::size_t kDetailLimit = 400;

// The error a tool reported in its JSON output (the whole output, or its
// last line that is a JSON object), or none.
std::optional<std::string> reported_error(std::string_view output);

struct Failure {
  std::string detail;
  // A usage, rate or quota limit (not a full context or an expired sign-in).
  bool limited = false;
};

// What went wrong, from the reported error, the standard error or the last
// output line; a limit the provider reported is told in plain words with
// its reset time.
Failure failure(corvandel::model::AgentName agent, std::string_view err, std::string_view out, bool exited_normally,
                int exit_code);
// As failure, at the given Unix time (the reset time's day and whether it
// still lies ahead depend on it).
Failure failure_at(corvandel::model::AgentName agent, std::string_view err, std::string_view out,
                   bool exited_normally, int exit_code, std::int64_t now_unix);

}  // namespace corvandel::dot::brain::failure

// Whether a test command proposed by the brain or a tool caller may run
// through a shell: only a plain call of a well-known test runner, or
// exactly the command the user recorded for the project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvandel::dot::verify {

// The trimmed command when it may run, else the reason it may not (a
// refusal is an answer, not a failure).
tl::expected<std::string, std::string> vet(std::string_view command, const std::optional<std::string>& recorded);

}  // namespace corvandel::dot::verify

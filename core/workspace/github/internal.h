// Pieces the GitHub client's files share and its tests read; nobody else
// includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/workspace/github/github.h"

namespace corvandel::github::detail {

// The gh command lines.
std::vector<std::string> auth_status_args();
std::vector<std::string> repository_view_args(const std::string& target);
std::vector<std::string> list_args(GithubList kind, const std::string& target);
std::vector<std::string> pull_request_args(std::uint64_t number, const std::string& target);

// gh's answers.
// The login of the first active account signed in successfully.
[[nodiscard]] Result<std::string> read_account(const nlohmann::json& accounts);
[[nodiscard]] Result<GithubRepository> read_repository(const nlohmann::json& view, std::string account);
// The value itself when it is an array (`object` false) or an object.
[[nodiscard]] Result<nlohmann::json> expect_shape(nlohmann::json value, bool object, std::string_view what);

// The draft's checks, in the order they run.
[[nodiscard]] Result<void> check_title(std::string_view title);
[[nodiscard]] Result<void> check_body(std::string_view body);
// The first line of gh's output that is an address of a pull request of
// `target`.
std::optional<std::string> pull_request_address(std::string_view output, std::string_view target);

}  // namespace corvandel::github::detail

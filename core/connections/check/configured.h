// The entry a check runs, read from its configuration source. `check` is
// `configured` then `run`; the two are apart so that a test can change the
// file between reading the entry and starting the server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/connections/check/check.h"

namespace corvandel::connections::check {

struct Configured {
  CheckRequest request;
  nlohmann::json value;  // the entry as the file holds it
};

// Fails with the sentence for the user when the name is invalid, the source
// is gone or changed since `revision`, or the entry is no longer there.
[[nodiscard]] Result<Configured> configured(const std::filesystem::path& project, const std::filesystem::path& home,
                                            std::string_view source_id, std::string_view revision,
                                            const std::string& name,
                                            const std::optional<std::vector<std::string>>& confirmed);

}  // namespace corvandel::connections::check

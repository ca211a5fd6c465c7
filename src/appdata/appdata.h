// Small JSON stores of the application data directory, written so that a
// crash or a failed write never leaves a half-written store behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::appdata {

// Replaces `target` with `bytes`. The target's folder is created with its
// parents when missing; a target without a folder fails with
// `missing_folder_message`. The bytes go to a new private sibling named
// `<temp_prefix><random UUID>.tmp` (created exclusively, mode 0600), are
// flushed to disk and renamed over the target. Every failure answers the
// operating system's own text; the sibling is then removed and the target
// keeps its previous content.
[[nodiscard]] Result<void> replace_store_file(const std::filesystem::path& target, std::string_view temp_prefix,
                                              std::string_view bytes, std::string_view missing_folder_message);

}  // namespace corvandel::appdata

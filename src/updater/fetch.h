// HTTPS transfers for the updater: the release feed into memory, the
// update into a file. Plain http is refused, except on loopback when a
// test asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::updater {

struct TransferPolicy {
  bool allow_loopback_http = false;
};

// Fails unless the address is https (or, when allowed, http to
// 127.0.0.1, ::1 or localhost).
[[nodiscard]] Result<void> check_address(std::string_view url, const TransferPolicy& policy);
// The last component of the address's path, or empty.
std::string file_name_of(std::string_view url);

// The body of a successful (2xx) answer of at most `limit` bytes.
[[nodiscard]] Result<std::string> fetch_text(std::string_view url, std::size_t limit, const TransferPolicy& policy);

using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// Writes the body of a successful answer to `fd`, at most `limit` bytes,
// telling `progress` as bytes arrive.
[[nodiscard]] Result<void> fetch_to_file(std::string_view url, int fd, std::uint64_t limit, const Progress& progress,
                                         const TransferPolicy& policy);

}  // namespace corvandel::updater

// Internal to memory_bridge (and its tests): the parts of claude-mem
// discovery that take what the process would otherwise look up itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/util/tcp_table.h"
#include "core/memory/memory_bridge/claude_mem.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory_bridge {

inline constexpr const char* kWorkerConfigurationUnavailable = "The claude-mem worker configuration is unavailable.";
inline constexpr const char* kHostedUnsupported = "Hosted claude-mem is unsupported by the bridge.";
// "A ready local claude-mem worker (v<oldest> or newer) is unavailable."
std::string worker_unavailable(std::string_view oldest);

// Whether a worker's reported version is `oldest` ("13.25.3") or newer:
// its first three dot-separated numbers compared in order, a missing one
// counting as 0. A version without a "." or not starting with a number is
// never current.
bool is_current_version(std::string_view version, std::string_view oldest);

// Discovery with the record's port formula (none: the catalogue has none),
// the oldest version served (the catalogue's pinned release) and the user
// id that owns this process.
tl::expected<ClaudeMemWorker, std::string> find_worker_with(const std::filesystem::path& home,
                                                            const std::optional<memory::registry::PortFormula>& formula,
                                                            std::string_view oldest, uid_t uid);

// A connection to 127.0.0.1 on `port` can reach only listening sockets of
// `uid`: at least one listens there (on 127.0.0.1 or every address, IPv4
// or IPv6), and all of those belong to that user.
bool listeners_owned(const std::vector<util::TcpTableLine>& listeners, std::uint16_t port, uid_t uid);
bool loopback_listeners_owned(std::uint16_t port, uid_t uid);

}  // namespace corvandel::memory_bridge

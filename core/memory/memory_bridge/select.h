// Which memory store serves a hook call: the `memory.backend` text turned
// into a decision (off, local files, an HTTP MCP server, the local
// claude-mem worker, or a vendor the bridge cannot reach, served by local
// files), and the store opened for one call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/memory/memory_bridge/claude_mem.h"
#include "core/memory/memory_bridge/store.h"

namespace corvandel::memory_bridge {

inline constexpr std::string_view kNoVendorTransport =
    "No supported automatic vendor transport (including stdio and hosted vendor APIs).";

struct Selected {
  struct Files {};
  // The configured vendor cannot be reached; local files serve instead.
  struct Unavailable {
    std::string message;
  };
  struct Mcp {
    std::string url;
  };
  struct ClaudeMem {
    ClaudeMemWorker worker;
  };
  std::variant<Files, Unavailable, Mcp, ClaudeMem> choice;

  // None: the bridge is off (an empty text, or "mcp:" without an http(s)
  // URL). `home` is the user's home folder, where claude-mem keeps its
  // settings.
  static std::optional<Selected> resolve(std::string_view backend, const std::filesystem::path& home);
};

// The first variable the catalogue names for an HTTP MCP fallback at
// exactly this URL (byte for byte): the server's credential. None when no
// record serves the URL, it names none, or the catalogue failed to load.
std::optional<std::string> credential_variable(std::string_view url);

// The store for one hook call, for the project folder (none: the user
// scope); none when nothing is to be recalled or saved. Never fails.
std::unique_ptr<MemoryStore> open_backend(std::string_view backend,
                                          const std::optional<std::filesystem::path>& project);

}  // namespace corvandel::memory_bridge

// The user's registry of MCP servers, `mcp.json` in the Corvandel home:
// each server's transport (a command over standard input and output, or
// an HTTP endpoint) and the targets it is written into.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::mcp_registry {

// Sorted by key in byte order, so they are written sorted.
using StringMap = std::map<std::string, std::string>;

struct Stdio {
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  bool operator==(const Stdio&) const = default;
};

struct Http {
  std::string url;
  StringMap headers;
  bool operator==(const Http&) const = default;
};

using Transport = std::variant<Stdio, Http>;

struct Server {
  std::string name;
  Transport transport;
  std::vector<std::string> targets;
  bool operator==(const Server&) const = default;

  // The name, the targets, then the transport; the first failure:
  // "Use a server name of 1-64 letters, digits, '_' or '-'",
  // "Unknown agent \"x\"", "Provide the server command",
  // "Enter a valid URL" (the URL parser's reason below it),
  // "Use an http or https URL".
  [[nodiscard]] Result<void> validate() const;
};

// The seven agents whose own configuration receives servers, then the
// desktop chat's ACP sessions, which read the registry themselves.
inline constexpr std::array<std::string_view, 8> kTargets = {"claude",  "codex", "opencode", "agy",
                                                             "copilot", "goose", "hermes",   "acp"};
inline constexpr std::string_view kAcpTarget = "acp";

struct Registry {
  std::uint32_t version = 1;  // read and written back, never compared
  std::vector<Server> servers;

  // Replaces the first server of the same name (byte for byte) in place,
  // or appends.
  void upsert(Server server);
  // Drops every server of that name.
  void remove(std::string_view name);
  // Servers listing the target, in registry order, each once.
  std::vector<const Server*> for_target(std::string_view target) const;
};

// `mcp.json` in the Corvandel home; touches nothing.
std::filesystem::path path();

// A missing file is the empty registry (version 1). Fails with "could not
// read <path>" (also for text that is not UTF-8) or "corrupt MCP registry
// at <path>" with the reader's message below it.
[[nodiscard]] Result<Registry> load_at(const std::filesystem::path& path);
// Validates every server (the first failure is returned as it is) and
// replaces the file with the written form, mode 0600, no final newline.
// Fails with "could not install MCP registry <path>" over the write error.
[[nodiscard]] Result<void> save_at(const std::filesystem::path& path, const Registry& registry);

// One load-change-save cycle under an flock on "<path>.lock", so that
// cycles of several threads, windows and processes never lose each
// other's changes. A failing change saves nothing. The change must not
// wait for the user: the lock is never held across a review.
[[nodiscard]] Result<void> change_at(const std::filesystem::path& path,
                                     const std::function<Result<void>(Registry&)>& change);

// The strict reader of a server record (the file's and the window's).
[[nodiscard]] Result<Server> read_server(const nlohmann::json& value);
// The text of a registry document as it would be read from `mcp.json`.
[[nodiscard]] Result<Registry> parse_registry(std::string_view text);
// The written form of the whole document (pretty, two spaces, no final
// newline).
std::string render(const Registry& registry);
// A server or a transport with every member present in the written order
// (`transport` first in a transport of its own).
nlohmann::ordered_json server_json(const Server& server);
nlohmann::ordered_json transport_json(const Transport& transport);
// The whole document as the window receives it: version, then servers.
nlohmann::ordered_json registry_json(const Registry& registry);

// Refuses a value kept in the clear where a secret belongs: an environment
// variable whose name looks like a secret, or the header Authorization,
// Proxy-Authorization or Cookie, whose value holds no "${" or "{env:"
// reference. Fails with "<NAME> holds a secret; keep it in the secret
// store and write a ${…} reference instead".
[[nodiscard]] Result<void> refuse_secrets_in_clear(const Server& server);

// What the window is sent in place of a secret kept in the clear.
inline constexpr std::string_view kMaskedValue = "[REDACTED]";

// The server as the window may see it: each value that
// refuse_secrets_in_clear refuses replaced by kMaskedValue, after the
// scheme word of a header that has one ("Bearer [REDACTED]"). Values read
// from an agent's file or an older registry never reach the page in the
// clear; the user types the secret again for the store.
Server masked_for_window(Server server);
Registry masked_for_window(Registry registry);

// A name the secret store keeps a value under: an ASCII capital first, then
// capitals, digits and "_". Fails with "<name> is not an environment
// variable name".
[[nodiscard]] Result<void> require_env_name(std::string_view name);

}  // namespace corvandel::mcp_registry

// Join tokens: what an agent on another machine presents to the engine's
// MCP endpoint to work on one project. A token is shown once, when it is
// issued; the engine keeps only its SHA-256 digest, the project and the
// expiry, in "join-tokens.json" in the engine's folder of its home.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/util/error.h"

namespace corvandel::sidecar {

inline constexpr std::chrono::hours kJoinTokenLifetime{24};

struct IssuedToken {
  std::string token;  // "cvjt_" and 43 characters of base64url
  std::string project_id;
  std::string expires_at;  // RFC 3339, UTC
};

// "cvjt_" followed by 8 to 256 characters of [A-Za-z0-9_-]: the only form
// the desktop's relay forwards.
bool is_join_token_form(std::string_view token);

class JoinTokens {
 public:
  // Live tokens a project keeps: issuing one more lets the oldest go.
  static constexpr std::size_t kMaxLivePerProject = 32;

  explicit JoinTokens(std::filesystem::path file);
  ~JoinTokens();

  // Stores the new token's digest and drops expired ones. A store that
  // cannot be parsed is set aside, by whichever call reads it first, and
  // the tokens start again.
  [[nodiscard]] Result<IssuedToken> issue(std::string_view project_id);
  // The project of the unexpired token, or none for an unknown, expired or
  // malformed token. The store is read again only when its file changed.
  [[nodiscard]] Result<std::optional<std::string>> project_of(std::string_view token);

 private:
  struct Loaded;

  // Reads the file again when it is not the one last read.
  [[nodiscard]] Result<void> refresh_locked();

  // Serialises issuing (a read, change and write) with reading.
  std::mutex mutex_;
  std::filesystem::path file_;
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace corvandel::sidecar

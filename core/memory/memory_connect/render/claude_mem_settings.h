// What Corvandel sets in claude-mem's own files when it installs claude-mem:
// the note-taking provider and redaction in `.claude-mem/settings.json`,
// telemetry off in `.claude-mem/telemetry.json`, each merged into what the
// user's file already holds. Texts only; the install step writes them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::memory_connect::render {

struct ProviderChoice {
  enum class Kind { Claude, Host, Gemini, Openrouter };
  Kind kind = Kind::Claude;
  std::string model;  // Gemini and OpenRouter only
};

// The settings for a provider: every value a JSON string, never a key.
nlohmann::json claude_mem_settings(const ProviderChoice& provider);

// The settings file's new text ("" when absent); "invalid JSON settings"
// when it is not JSON.
[[nodiscard]] Result<std::string> settings_merge(std::string_view text, const nlohmann::json& settings);
// The telemetry file's new text with `enabled` false; "invalid telemetry
// settings" when it is not JSON.
[[nodiscard]] Result<std::string> telemetry_merge(std::string_view text);

// Whether a global npm copy of claude-mem is installed for this user or
// system-wide.
bool global_claude_mem(const std::filesystem::path& home);

}  // namespace corvandel::memory_connect::render

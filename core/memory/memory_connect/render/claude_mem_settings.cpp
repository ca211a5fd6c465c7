/*
 * Prepares the new text of claude-mem's two files and looks for global npm copies of it. The
 * caller gets a patch from `claude_mem_settings` and passes it to `settings_merge`; the telemetry
 * patch is fixed. Both merges share one path that parses the text, lays the patch over it and
 * prints the result with two-space indents.
 */
#include "core/memory/memory_connect/render/claude_mem_settings.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/memory/memory_connect/render/render.h"

namespace corvandel::memory_connect::render {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<std::string> merged(std::string_view text, const json& patch, std::string_view invalid) {
  json document = json::object();
  // Blank text starts from an empty object, because parsing it would fail.
  if (!util::trim_start_unicode(text).empty()) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return fail(std::string(invalid));
  }
  overlay(document, patch);
  // Invalid UTF-8 in a string, such as a model name, is replaced instead of making `dump` throw.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

json claude_mem_settings(const ProviderChoice& provider) {
  json settings = {{"CLAUDE_MEM_REDACT_ENABLED", "true"}};
  // The merge removes nothing, so after a change from Gemini to Claude the old Gemini keys remain
  // beside the new provider.
  switch (provider.kind) {
    case ProviderChoice::Kind::Claude: settings["CLAUDE_MEM_PROVIDER"] = "claude"; break;
    case ProviderChoice::Kind::Host: settings["CLAUDE_MEM_PROVIDER"] = "host"; break;
    case ProviderChoice::Kind::Gemini:
      settings["CLAUDE_MEM_PROVIDER"] = "gemini";
      settings["CLAUDE_MEM_GEMINI_MODEL"] = provider.model;
      settings["CLAUDE_MEM_GEMINI_RATE_LIMITING_ENABLED"] = "true";
      break;
    case ProviderChoice::Kind::Openrouter:
      settings["CLAUDE_MEM_PROVIDER"] = "openrouter";
      settings["CLAUDE_MEM_OPENROUTER_MODEL"] = provider.model;
      break;
  }
  return settings;
}

Result<std::string> settings_merge(std::string_view text, const json& settings) {
  return merged(text, settings, "invalid JSON settings");
}

Result<std::string> telemetry_merge(std::string_view text) {
  return merged(text, json{{"enabled", false}}, "invalid telemetry settings");
}

bool global_claude_mem(const fs::path& home) {
  const fs::path candidates[] = {
      home / ".npm-global/lib/node_modules/claude-mem/package.json",
      home / ".local/lib/node_modules/claude-mem/package.json",
      "/usr/local/lib/node_modules/claude-mem/package.json",
      "/usr/lib/node_modules/claude-mem/package.json",
  };
  for (const auto& candidate : candidates) {
    std::error_code error;
    // A path that cannot be examined counts as not installed.
    if (fs::is_regular_file(candidate, error)) return true;
  }
  return false;
}

}  // namespace corvandel::memory_connect::render

/*
 * Turns the configured memory backend into the one sentence the report shows: bridge_line() loads
 * the settings, and backend_sentence() resolves their backend text and words the outcome.
 */
#include <type_traits>
#include <variant>

#include "core/base/util/text.h"
#include "core/dot/storage/storage.h"
#include "core/memory/memory_bridge/select.h"
#include "core/memory/status/status.h"
#include "core/setup/config/config.h"

namespace corvandel::memory::status {

using memory_bridge::Selected;

std::string backend_sentence(std::string_view backend, const std::filesystem::path& home) {
  const std::optional<Selected> selected = Selected::resolve(backend, home);
  if (!selected) return "Memory bridge is off.";
  return std::visit(
      [&](const auto& choice) -> std::string {
        using Choice = std::decay_t<decltype(choice)>;
        if constexpr (std::is_same_v<Choice, Selected::Files>) {
          return "Memory bridge uses local files.";
        } else if constexpr (std::is_same_v<Choice, Selected::Unavailable>) {
          // Trimming affects only the name shown, since resolve() received the text as given.
          return "Memory bridge for " + std::string(util::trim_unicode(backend)) + " uses the local files mirror. " +
                 choice.message + " Vendor-captured notes remain in the vendor store.";
        } else if constexpr (std::is_same_v<Choice, Selected::Mcp>) {
          return "Memory bridge uses the configured HTTP MCP endpoint.";
        } else {
          // Takes each alternative not named above, so a new one needs its own branch before this.
          return "Memory bridge uses the local claude-mem worker.";
        }
      },
      selected->choice);
}

std::string bridge_line(const std::filesystem::path& home, const std::filesystem::path& project) {
  // Settings load from dot's own home, while the backend resolves against the home passed in. A
  // failed load becomes a sentence, so the caller has no error to handle.
  auto loaded = config::load(dot::home(), project);
  if (!loaded) return "Memory bridge settings could not be loaded.";
  return backend_sentence(loaded->settings().memory_backend, home);
}

}  // namespace corvandel::memory::status

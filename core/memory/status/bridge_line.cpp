#include "core/base/util/text.h"
#include "core/dot/storage/storage.h"
#include "core/memory/status/status.h"
#include "core/setup/config/config.h"

namespace corvandel::memory::status {

// Joined with the bridge's backend selection when it lands; until then
// only the decisions that need no store are told apart.
std::string backend_sentence(std::string_view backend, const std::filesystem::path&) {
  const std::string_view text = util::trim_unicode(backend);
  if (text.empty()) return "Memory bridge is off.";
  if (text == "files") return "Memory bridge uses local files.";
  return "Memory bridge for " + std::string(text) +
         " uses the local files mirror. No supported automatic vendor transport (including stdio and hosted vendor "
         "APIs). Vendor-captured notes remain in the vendor store.";
}

std::string bridge_line(const std::filesystem::path& home, const std::filesystem::path& project) {
  auto loaded = config::load(dot::home(), project);
  if (!loaded) return "Memory bridge settings could not be loaded.";
  return backend_sentence(loaded->settings().memory_backend, home);
}

}  // namespace corvandel::memory::status

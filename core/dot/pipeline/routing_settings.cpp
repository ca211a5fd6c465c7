/*
 * Loads the configuration for a project together with the Corvandel home and returns its routing
 * part, or a single error with advice.
 */
#include "core/base/util/paths.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/setup/config/config.h"

namespace corvandel::dot {

Result<routing::RoutingSettings> routing_settings(const std::filesystem::path& project) {
  config::Loaded loaded = config::load(util::corvandel_home(), project);
  if (!loaded) {
    return fail(Error::msg(loaded.error().text() + "\nfix the config (see `corvandel config validate`)"));
  }
  return loaded->routing();
}

}  // namespace corvandel::dot

// The poll worker role is not part of this build: it refuses to run.
#include "core/automation/github_store/github_store.h"

namespace corvandel::automations::github_trigger {

Result<void> worker_main(const std::filesystem::path&, std::string_view, std::int64_t, std::string_view) {
  return fail(std::string(kChecksUnavailable));
}

}  // namespace corvandel::automations::github_trigger

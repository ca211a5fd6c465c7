// Load-change-save cycles of `mcp.json` take turns on an flock of
// "mcp.json.lock" beside the file: each cycle opens the lock anew, so
// threads of this process wait on it as other processes do. The registry
// itself is replaced by a rename, so readers need no lock.
#include "core/base/host/host.h"
#include "core/base/util/paths.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

Result<void> change_at(const std::filesystem::path& path, const std::function<Result<void>(Registry&)>& change) {
  auto locked = host::lock_beside(path);
  if (!locked) return fail(std::move(locked).error().context("could not lock MCP registry " + util::path_text(path)));
  Registry registry = TRY(load_at(path));
  TRY(change(registry));
  return save_at(path, registry);
}

}  // namespace corvandel::mcp_registry

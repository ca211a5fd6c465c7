// Load-change-save cycles of `mcp.json` take turns: threads of this process
// wait on one mutex, other processes on an flock of "mcp.json.lock" beside
// the file. The registry itself is replaced by a rename, so readers need
// neither.
#include <mutex>

#include "core/base/host/host.h"
#include "core/base/util/paths.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

namespace {

std::mutex& cycle_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<void> change_at(const std::filesystem::path& path, const std::function<Result<void>(Registry&)>& change) {
  std::lock_guard guard(cycle_mutex());
  auto locked = host::lock_beside(path);
  if (!locked) return fail(std::move(locked).error().context("could not lock MCP registry " + util::path_text(path)));
  Registry registry = TRY(load_at(path));
  TRY(change(registry));
  return save_at(path, registry);
}

}  // namespace corvandel::mcp_registry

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

Result<util::UniqueFd> lock_file(const std::filesystem::path& registry_path) {
  std::filesystem::path lock_path = registry_path;
  lock_path += ".lock";
  const std::filesystem::path folder = lock_path.parent_path();
  if (!folder.empty()) TRY(util::create_private_directories(folder));
  return host::lock_file(lock_path);
}

}  // namespace

Result<void> change_at(const std::filesystem::path& path, const std::function<Result<void>(Registry&)>& change) {
  std::lock_guard guard(cycle_mutex());
  auto locked = lock_file(path);
  if (!locked) return fail(std::move(locked).error().context("could not lock MCP registry " + util::path_text(path)));
  Registry registry = TRY(load_at(path));
  TRY(change(registry));
  return save_at(path, registry);
}

}  // namespace corvandel::mcp_registry

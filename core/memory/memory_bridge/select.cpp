/*
 * Turns the backend setting into a choice of store and opens that store. open_backend first
 * resolves the text, then gathers what the choice needs: a credential name from the catalogue for
 * an MCP server, a working folder for claude-mem. Files and Unavailable both end in a FileStore.
 * When no store comes back, the caller gets no reason with it.
 */
#include "core/memory/memory_bridge/select.h"

#include <system_error>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/memory/memory_bridge/file_store.h"
#include "core/memory/memory_bridge/mcp_store.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMcpPrefix = "mcp:";
constexpr std::string_view kFiles = "files";
constexpr std::string_view kClaudeMem = "claude-mem";

// The worker's working folder: the project, or the current folder,
// canonical and UTF-8.
std::optional<std::string> working_folder(const std::optional<fs::path>& project) {
  // canonical needs an existing path, so a missing project folder gives none. The second step runs
  // only if the first succeeded, because a new call would overwrite its error.
  std::error_code ec;
  fs::path folder = project ? fs::canonical(*project, ec) : fs::current_path(ec);
  if (!ec && !project) folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::string text = folder.string();
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> credential_variable(std::string_view url) {
  const auto& catalogue = memory::load::tools();
  if (!catalogue) return std::nullopt;
  // The first record with this URL decides, even when it names no variable; later records are not
  // tried.
  for (const auto& tool : *catalogue) {
    const auto& fallback = tool.mcp_fallback;
    if (!fallback || fallback->transport != "http" || fallback->url != url) continue;
    if (fallback->env_names.empty()) return std::nullopt;
    return fallback->env_names.front();
  }
  return std::nullopt;
}

std::optional<Selected> Selected::resolve(std::string_view backend, const fs::path& home) {
  std::string_view text = util::trim_unicode(backend);
  if (text.starts_with(kMcpPrefix)) {
    std::string_view url = util::trim_unicode(text.substr(kMcpPrefix.size()));
    if (url.starts_with("http://") || url.starts_with("https://")) return Selected{Mcp{std::string(url)}};
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  if (text == kFiles) return Selected{Files{}};
  if (text == kClaudeMem) {
    auto worker = find_worker(home);
    // The worker's error travels inside the choice for callers of resolve; open_backend itself
    // goes on to local files.
    if (!worker) return Selected{Unavailable{std::move(worker).error()}};
    return Selected{ClaudeMem{std::move(*worker)}};
  }
  return Selected{Unavailable{std::string(kNoVendorTransport)}};
}

std::unique_ptr<MemoryStore> open_backend(std::string_view backend, const std::optional<fs::path>& project) {
  std::optional<Selected> selected = Selected::resolve(backend, util::home_dir());
  if (!selected) return nullptr;
  // get_if points into `selected`, which stays alive to the end, so the worker can be moved out of
  // it below.
  if (auto* mcp = std::get_if<Selected::Mcp>(&selected->choice)) {
    return mcp_store(mcp->url, credential_variable(mcp->url));
  }
  if (auto* claude_mem = std::get_if<Selected::ClaudeMem>(&selected->choice)) {
    auto folder = working_folder(project);
    if (!folder) return nullptr;
    return claude_mem_store(std::move(claude_mem->worker), std::move(*folder));
  }
  return std::make_unique<FileStore>(project);
}

}  // namespace corvandel::memory_bridge

/*
 * Works in two passes. The first follows the id to a receipt and a manifest, rebuilds the target
 * path of every manifest entry, loads its earlier content and compares the file as it is now with
 * its post-install record. Each entry then becomes either a pending restore or a message about a
 * kept file. The second pass writes or removes the pending files. An error in the first pass
 * returns with the files as they were; an error in the second returns at once, and the entries
 * already handled stay restored.
 */
#include "core/memory/memory_connect/engine/uninstall.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/connections/config_edit/config_edit.h"
#include "core/connections/edits/edits.h"
#include "core/memory/memory_connect/engine/apply.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/layout/layout.h"
#include "core/memory/memory_connect/render/render.h"

namespace corvandel::memory_connect::engine {

namespace fs = std::filesystem;

namespace {

struct Restore {
  fs::path target;
  std::optional<std::string> earlier;  // none: the connection created the file
};

// The home-relative part of `path`, when it lies under `home`.
std::optional<fs::path> under(const fs::path& path, const fs::path& home) {
  // Compared component by component, not as text: with home `/home/ann`, the path `/home/annex/a`
  // stops at `ann` against `annex` and is not under it.
  auto [home_at, path_at] = std::mismatch(home.begin(), home.end(), path.begin(), path.end());
  if (home_at != home.end()) return std::nullopt;
  fs::path relative;
  for (; path_at != path.end(); ++path_at) relative /= *path_at;
  return relative;
}

// Rebuilt from a fixed base, never taken from the manifest as it stands.
Result<fs::path> target_of(const ConnectRoots& roots, const BackupEntry& entry) {
  const fs::path path(entry.path);
  if (path == roots.corvandel_home / "config.toml") return checked_path(roots.corvandel_home, "config.toml");
  const auto relative = under(path, roots.home);
  // An empty relative path means the entry names the home folder itself.
  if (!relative || relative->empty() || !layout::is_backup_target(*relative)) return fail("invalid backup target");
  return checked_path(roots.home, *relative);
}

// The receipt must carry the requested id in both of its fields and the manifest must carry it
// again, so files swapped between two connections are refused.
Result<Manifest> read_connection(const ConnectRoots& roots, std::string_view id) {
  // The id becomes part of a file name, so it is checked before a path is built from it.
  TRY(validate_id(id));
  const fs::path receipt_file = TRY(checked_path(roots.corvandel_home, fs::path("memory-receipts") / (std::string(id) + ".json")));
  const std::string receipt_text = TRY_CONTEXT(read_whole_text(receipt_file), "no memory receipt " + std::string(id));
  const Receipt receipt = TRY_CONTEXT(read_receipt(receipt_text), "memory receipt is unreadable");
  if (receipt.id != id || receipt.backup != id) return fail("memory receipt IDs do not match");

  TRY(validate_id(receipt.backup));
  const fs::path manifest_file =
      TRY(checked_path(roots.corvandel_home, fs::path("memory-backups") / receipt.backup / "manifest.json"));
  const std::string manifest_text = TRY_CONTEXT(read_whole_text(manifest_file), "missing memory backup");
  Manifest manifest = TRY_CONTEXT(read_manifest(manifest_text), "backup manifest is unreadable");
  if (manifest.id != receipt.backup) return fail("memory backup ID does not match");
  return manifest;
}

Result<std::optional<std::string>> earlier_content(const ConnectRoots& roots, const Manifest& manifest,
                                                   const BackupEntry& entry, std::size_t n) {
  if (!entry.existed) return std::optional<std::string>{};
  // Copies are named by position, so the order of `manifest.files` must stay as it was saved. An
  // absent name differs from any name and fails here too, before it is dereferenced below.
  if (entry.backup != backup_name(n)) return fail("invalid memory backup file");
  const fs::path copy = TRY(checked_path(roots.corvandel_home, fs::path("memory-backups") / manifest.id / *entry.backup));
  return std::optional<std::string>(TRY(read_whole_text(copy)));
}

Result<void> restore(const std::vector<Restore>& restores) {
  for (const auto& item : restores) {
    if (item.earlier) {
      TRY(write_text(item.target, *item.earlier));
      continue;
    }
    std::error_code ec;
    fs::remove(item.target, ec);
    // A file that is already gone counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(Error::os(ec.value()).context("could not remove " + item.target.string()));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> uninstall(const ConnectRoots& roots, std::string_view id) {
  const Manifest manifest = TRY(read_connection(roots, id));
  // A file is put back only if it still holds what the connection left, so
  // no other Corvandel process writes one between that look and the write.
  const util::UniqueFd agent_files = TRY(connections::lock_agent_files(roots.corvandel_home));
  // Both locks are held until the function returns, so they cover the restores as well as the
  // comparisons.
  const util::UniqueFd config = TRY(connections::config_edit::lock(roots.corvandel_home / "config.toml"));
  std::vector<Restore> restores;
  std::vector<std::string> kept;
  std::set<fs::path> met;
  for (std::size_t n = 0; n < manifest.files.size(); ++n) {
    const BackupEntry& entry = manifest.files[n];
    const fs::path target = TRY(target_of(roots, entry));
    // Two entries for one file would leave its final content to manifest order.
    if (!met.insert(target).second) return fail("duplicate backup target");
    // Read even for a file that ends up kept, so a missing copy stops the uninstall before the
    // first write.
    auto earlier = TRY(earlier_content(roots, manifest, entry, n));
    const auto current = TRY(render::read_optional_text(target));
    // An absent file is compared as the missing state: one the connection wrote and the user then
    // deleted is kept that way, not recreated.
    const FileState state = current ? FileState::of_content(*current) : FileState::missing();
    if (entry.post_install == state) {
      restores.push_back(Restore{target, std::move(earlier)});
    } else {
      kept.push_back("Kept " + target.string() + " because it changed or has no post-install record.");
    }
  }
  TRY(restore(restores));
  return kept;
}

}  // namespace corvandel::memory_connect::engine

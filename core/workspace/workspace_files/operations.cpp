/*
 * Inspects, creates, renames and trashes project entries. Paths are checked by location, which
 * walks them name by name; apart from the move to the Trash, the work then goes through a folder
 * descriptor from entry_at. A revision, a keyed hash of the path and its stat fields, ties a
 * rename or trashing to the state the caller last saw: unchanged recomputes it and refuses a
 * mismatch. The three operations that change the disk hold save_lock throughout; inspect,
 * unchanged and location do not take it, so they can be called while it is held.
 */
#include "core/workspace/workspace_files/operations.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/util/crypto_library.h"
#include "core/base/util/exclusive_rename.h"
#include "core/base/util/paths.h"
#include "core/control/gate/gate.h"
#include "core/workspace/workspace_files/document_text.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::workspace_files {
namespace {

struct TrashHook {
  std::mutex lock;
  Trash trash;
};

TrashHook& trash_hook() {
  static TrashHook hook;
  return hook;
}

Result<void> to_trash(const fs::path& absolute) {
  Trash trash;
  {
    // The callback is copied so that it runs outside the lock: a slow move to the Trash does not
    // block set_trash, and a callback that calls set_trash does not deadlock.
    std::lock_guard guard(trash_hook().lock);
    trash = trash_hook().trash;
  }
  if (!trash) return fail("no Trash is available in this process");
  return trash(absolute);
}

}  // namespace

void set_trash(Trash trash) {
  std::lock_guard guard(trash_hook().lock);
  trash_hook().trash = std::move(trash);
}

namespace operations {
namespace {

constexpr const char* kBadPath = "Use a project-relative path outside .git";

// The revision keys, drawn once per process, so that a revision from an
// earlier run never matches.
const std::array<unsigned char, 16>& revision_key() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed draw aborts the process, so no revision is made without a drawn key.
  static const std::array<unsigned char, 16> key = [] {
    std::array<unsigned char, 16> drawn{};
    if (util::required_crypto_library().rand_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) std::abort();
    return drawn;
  }();
  return key;
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { util::required_crypto_library().mac_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { util::required_crypto_library().mac_ctx_free(ctx); }
};

// SipHash-2-4 (64-bit) under the process's revision key.
std::string keyed_hash_hex(std::string_view bytes) {
  const util::CryptoFunctions& crypto = util::required_crypto_library();
  // The algorithm object is fetched once and shared; each call makes its own context, so
  // concurrent hashes do not mix their state.
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(crypto.mac_fetch(nullptr, "SIPHASH", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(mac ? crypto.mac_ctx_new(mac.get()) : nullptr);
  if (!ctx) std::abort();
  unsigned int size = 8;
  const OSSL_PARAM params[] = {crypto.param_construct_uint(OSSL_MAC_PARAM_SIZE, &size), crypto.param_construct_end()};
  const auto& key = revision_key();
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  if (crypto.mac_ctx_set_params(ctx.get(), params) != 1 || crypto.mac_init(ctx.get(), key.data(), key.size(), nullptr) != 1 ||
      crypto.mac_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      crypto.mac_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    std::abort();  // the library's built-in SipHash cannot fail on these inputs
  }
  std::uint64_t value = 0;
  // The first byte becomes the lowest: output bytes 01 02 and six zeros give 0x201, printed as
  // 0000000000000201. Shifting makes the text independent of the machine's byte order.
  for (std::size_t i = 0; i < out.size(); ++i) value |= std::uint64_t{out[i]} << (8 * i);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  return hex;
}

std::string revision_of(const fs::path& resolved, const struct stat& st) {
  // Device and inode reveal a replaced file, size and mtime an edit. ctime also moves when mtime
  // is set back by hand or the permissions change, so those alter the revision too.
  const std::string fingerprint = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                                  std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
                                  std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) +
                                  ":" + std::to_string(st.st_ctim.tv_nsec);
  std::string input = resolved.native();
  input.push_back('\0');  // the path cannot hold a NUL, so the two parts never run together
  return keyed_hash_hex(input + fingerprint);
}

Result<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail(Error::os(ec.value()).context("Project is unavailable"));
  // Links were resolved first, so a link that leads to / is refused as well.
  if (canonical == canonical.root_path()) return fail("Choose a project folder");
  return canonical;
}

// The entry's folder opened below the project, after the path's checks.
Result<util::EntryAt> entry_at(const fs::path& root, std::string_view relative, bool last_may_be_missing) {
  TRY(location(root, relative, last_may_be_missing));
  const util::Beneath project = TRY(internal::open_project(root));
  // The entry holds the parent's open descriptor and the last name, so later calls act in that
  // folder even if its path is renamed meanwhile.
  auto entry = project.open_parent(relative);
  if (!entry) return fail(internal::explained(std::move(entry).error(), "File or parent folder is unavailable"));
  return entry;
}

Result<void> stat_entry(const util::EntryAt& entry, struct stat& st) {
  if (::fstatat(entry.folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  return {};
}

Result<fs::path> inspected_location(const fs::path& root, std::string_view relative, struct stat& st) {
  fs::path resolved = TRY(location(root, relative, false));
  TRY(stat_entry(TRY(entry_at(root, relative, false)), st));
  return resolved;
}

}  // namespace

Result<fs::path> location(const fs::path& root, std::string_view relative, bool last_may_be_missing) {
  fs::path built = TRY(canonical_root(root));
  std::vector<std::string_view> names;
  if (relative.empty() || relative.size() > 4096 || !internal::plain_components(relative, names)) {
    return fail(kBadPath);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    built /= std::string(names[i]);
    struct stat st {};
    // lstat looks at the link itself, so a link among the names is caught below instead of being
    // followed.
    if (::lstat(built.c_str(), &st) != 0) {
      // Only the final name may be absent: for a/b.txt, a missing b.txt still returns the full
      // path, but a missing a fails whatever the flag says.
      if (errno == ENOENT && last && last_may_be_missing) break;
      return fail(Error::last_os().context("File or parent folder is unavailable"));
    }
    if (S_ISLNK(st.st_mode)) return fail("Linked files and folders must be managed in the file manager");
    if (S_ISDIR(st.st_mode)) continue;
    // Earlier names must be folders; the last may also be a regular file. Sockets, pipes and
    // devices are refused.
    if (!(last && S_ISREG(st.st_mode))) return fail("Choose a regular file or folder");
  }
  return built;
}

Result<EntryState> inspect(const fs::path& root, std::string_view relative) {
  struct stat st {};
  const fs::path resolved = TRY(inspected_location(root, relative, st));
  return EntryState{std::string(relative), S_ISDIR(st.st_mode), revision_of(resolved, st)};
}

Result<fs::path> unchanged(const fs::path& root, std::string_view relative, std::string_view expected) {
  const EntryState state = TRY(inspect(root, relative));
  if (state.revision != expected) return fail("This item changed on disk. Refresh and review the operation again");
  return location(root, relative, false);
}

Result<EntryState> create_folder(const fs::path& root, std::string_view relative) {
  std::lock_guard guard(save_lock());
  TRY(gate::refuse_mediated_write(root, fs::path(std::string(relative))));
  const util::EntryAt folder = TRY(entry_at(root, relative, true));
  // mkdirat fails on an existing name, so an existing folder is not silently reused; the process's
  // umask narrows 0777.
  if (::mkdirat(folder.folder.get(), folder.name.c_str(), 0777) != 0) {
    return fail(Error::last_os().context("Folder already exists or could not be created"));
  }
  return inspect(root, relative);
}

Result<EntryState> rename(const fs::path& root, std::string_view relative, std::string_view destination,
                          std::string_view expected) {
  std::lock_guard guard(save_lock());
  TRY(gate::refuse_mediated_write(root, fs::path(std::string(relative))));
  TRY(gate::refuse_mediated_write(root, fs::path(std::string(destination))));
  // The revision is checked under the lock, so no other operation holding it can slip in between
  // the check and the rename.
  const fs::path from = TRY(unchanged(root, relative, expected));
  const fs::path to = TRY(location(root, destination, true));
  if (from == to) return fail("Choose a different name or folder");
  // Moving docs to docs/old stops here, as the folder would become its own ancestor.
  if (util::starts_with_components(to, from)) return fail("A folder cannot be moved inside itself");
  const util::EntryAt source = TRY(entry_at(root, relative, false));
  const util::EntryAt target = TRY(entry_at(root, destination, true));
  struct stat st {};
  TRY(stat_entry(source, st));
  // The rename itself must refuse an existing target: a separate check before it would leave a gap
  // in which another program could create one.
  TRY_CONTEXT(util::exclusive_rename_at(source.folder.get(), source.name.c_str(), target.folder.get(),
                                        target.name.c_str(), S_ISDIR(st.st_mode)),
              "Destination exists or item could not be renamed");
  return inspect(root, destination);
}

Result<void> move_to_trash(const fs::path& root, std::string_view relative, std::string_view expected) {
  std::lock_guard guard(save_lock());
  TRY(gate::refuse_mediated_write(root, fs::path(std::string(relative))));
  const fs::path entry = TRY(unchanged(root, relative, expected));
  return with_context(to_trash(entry),
                      "Could not move this item to the system Trash; it has not been permanently deleted");
}

}  // namespace operations
}  // namespace corvandel::workspace_files

// Writing small files that only the user may read: exclusive creation, and
// atomic replacement through a private temporary sibling and a rename.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

// Creates the file exclusively (mode 0600), writes all bytes, sets 0600.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// Fails with "refusing to write through symlink <path>" for a link.
Result<void> refuse_symlink(const std::filesystem::path& path);
// The path's own metadata (lstat): a link at its last element is not followed.
[[nodiscard]] Result<struct stat> own_metadata(const std::filesystem::path& path);
// chmod that never follows a link planted after a check.
[[nodiscard]] Result<void> set_mode_nofollow(const std::filesystem::path& path, mode_t mode);
// The folder, with its missing parents, created 0700; the folder itself
// narrowed to 0700 when it was wider, never through a link: a link there
// is refused ("refusing to write through symlink <path>").
[[nodiscard]] Result<void> make_private_folder(const std::filesystem::path& folder);
// Creates an empty file with mode 0600 when nothing has the name yet; an
// existing entry of any kind, a link included, is left for the caller to
// look at. An existing file is never opened: closing a descriptor of a
// database would drop the POSIX locks that SQLite connections of this
// process hold on it.
[[nodiscard]] Result<void> create_private_file_if_missing(const std::filesystem::path& path);

// Replaces the target atomically with a private (0600) file; a link at
// the target is itself replaced, its target left as it was.
Result<void> atomic_write_private(const std::filesystem::path& target, std::string_view bytes);

// Replaces the target (its folder must exist) atomically with a private
// (0600) file through a fresh private sibling (temporary_sibling), which no
// failure leaves behind. Failures read "could not write temporary <what>
// <sibling>" and "could not install <what> <target>" over the cause, or
// are the plain error of the final chmod.
[[nodiscard]] Result<void> replace_private(const std::filesystem::path& target, std::string_view bytes,
                                           std::string_view what);

// Replaces the target atomically with a private (0600) file, refusing
// links at the parent folder and target.
Result<void> write_nofollow_atomic(const std::filesystem::path& target, std::string_view bytes);

// Replaces a store of the application's data folder. The target's folder
// is created with its parents when missing; a target without a folder fails
// with `missing_folder_message`. The bytes go to a new private sibling named
// `<temp_prefix><random UUID>.tmp` (created exclusively, mode 0600), are
// flushed to disk and renamed over the target. Every failure answers the
// operating system's own text; the sibling is then removed and the target
// keeps its previous content.
[[nodiscard]] Result<void> replace_store_file(const std::filesystem::path& target, std::string_view temp_prefix,
                                              std::string_view bytes, std::string_view missing_folder_message);

// A regular file with exactly one link, owned by the effective user.
bool is_private_regular(const struct stat& status);

// Makes sure `path` is a private regular file before SQLite opens it:
// created with 0600 when missing, anything but a private regular file
// refused with `refusal` (a link with ELOOP), and tightened to 0600, all
// through an O_PATH descriptor, never through a link. No real descriptor
// of the file is ever opened: closing one drops every POSIX lock this
// process holds on the file, a transaction's on another connection too.
[[nodiscard]] Result<void> prepare_private_file(const std::filesystem::path& path, std::string_view refusal);

// Puts a private (0600) file holding `bytes` at `path` only when nothing
// has that name yet: written in full to a private sibling, then linked in
// under the name, since link() never replaces an entry (a link included).
// Of several writers exactly one wins, and no reader meets a half-written
// file; the sibling never stays behind. False when the name was taken
// first.
[[nodiscard]] Result<bool> create_private_once(const std::filesystem::path& path, std::string_view bytes);

// The temporary sibling used for a target: its extension replaced by a
// fresh UUID and ".tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Every replacement above writes its temporary without a name (O_TMPFILE,
// where the file system has it) and names it only for the rename, and first
// removes what a process killed mid-write left of its own: the stale
// temporaries (a minute old or more) of its target.

// Removes this user's regular files in the folder named `<prefix><UUID>.tmp`
// that are a minute old or more; the rest stays.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix);
// The same in an open folder.
void remove_stale_temporaries_at(int folder, std::string_view prefix);
// The stale temporary siblings of the target (temporary_sibling's names).
void remove_stale_siblings(const std::filesystem::path& target);
// Replaces `name` in the open folder with a private (0600) file, through a
// temporary named after it ("cost.jsonl" as "cost.<UUID>.tmp"), after
// removing that name's stale temporaries. Fails with the operating
// system's own error.
[[nodiscard]] Result<void> replace_private_at(int folder, std::string_view name, std::string_view bytes);

// Replaces the target atomically with a file of that mode (before the
// umask), written and flushed without a name in the target's folder; for
// files in a user's repository, which `git status` must never show a
// temporary of. Fails with the operating system's own error.
[[nodiscard]] Result<void> replace_unseen(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace corvandel::util

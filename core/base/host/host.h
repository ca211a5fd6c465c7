// Cross-process coordination: advisory locks and detached daemons.
#pragma once

#include <filesystem>
#include <optional>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/base/util/process.h"

namespace corvandel::host {

// An exclusive flock on the whole file, retried when interrupted. With
// `no_wait`, a lock held elsewhere fails at once with the would-block error.
// The lock lasts until the descriptor is closed.
Result<void> lock(int fd, bool no_wait);

// Waits for the lock of the file at `path` (created 0600 when missing, never
// opened through a link): the turn of one read-change-write of a store
// beside it that is replaced by renames, so the lock cannot live on the
// store itself. Failures say "could not lock <path>".
Result<util::UniqueFd> lock_file(const std::filesystem::path& path);
// The same without waiting: none while another descriptor holds the lock.
Result<std::optional<util::UniqueFd>> try_lock_file(const std::filesystem::path& path);

// lock_file of "<store>.lock" beside the store, its folder created private
// when missing: the turn of one read-change-write of a store of the home
// that several processes change. The store is read inside the turn.
Result<util::UniqueFd> lock_beside(const std::filesystem::path& store);

// Makes the child lead a new session (setsid) before its program starts.
util::Command& detach_daemon(util::Command& command);

// A daemon started here stays our child: once it exits it is collected
// rather than left a zombie, by a waiting thread this process owns and
// joins at its end.
void reap_when_exited(util::Child child);

}  // namespace corvandel::host

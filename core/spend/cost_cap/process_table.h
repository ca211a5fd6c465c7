// The process table as the spend caps need it: the facts of one process id
// and signals that reach exactly one process. Internal to cost_cap; the
// Linux implementation reads /proc (process_table_linux.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::cost_cap::process_table {

// True for an id of one possible process: 1 up to the kernel's pid_max.
bool names_one_process(std::uint32_t pid);

struct Facts {
  // The state letters as `ps -o stat=` begins them ("S", "T", "Z", ...).
  std::string state;
  std::optional<std::uint32_t> effective_uid;
  // The command name as `ps -o comm=` shows it, raw bytes.
  std::string command;
  std::optional<std::chrono::system_clock::time_point> started_at;
};

// None when the process's entry cannot be read (gone, or hidden).
std::optional<Facts> read(std::uint32_t pid);

// A process held by a descriptor of its own: a signal sent through it
// reaches that process or fails, never a later process that took its id.
class Pinned {
 public:
  // Fails with ESRCH for an id that names no process.
  [[nodiscard]] static Result<Pinned> open(std::uint32_t pid);
  [[nodiscard]] Result<void> signal(int signo) const;

 private:
  Pinned(util::UniqueFd fd, std::uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  util::UniqueFd fd_;  // invalid where the kernel has no process descriptors
  std::uint32_t pid_;
};

}  // namespace corvandel::cost_cap::process_table

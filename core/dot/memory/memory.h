// dot's two memory files: the user memory ("memory.md" in the dot home,
// true in every project) and each project's memory ("memory.md" in its
// ".corvandel" folder). People edit them too, so every line that is not a
// fact ("- key: value") stays exactly as written.
//
// Reads and writes take an exclusive lock on the file's ".lock" sibling, so
// any number of processes and threads may share a file. Every write is one
// generation: the file replaced atomically, seven ".bak.N" backups rotated,
// and ".bak.1" made equal to the file. A reader that finds the file missing,
// emptied, oversized or not UTF-8 restores it from the newest good backup.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/dot/storage/memory_dir.h"

namespace corvandel::dot::memory {

using storage::memory_dir::MemoryDirectory;
using storage::memory_dir::MemoryDirectoryHandle;

inline constexpr std::size_t kFileSizeLimit = 65536;
inline constexpr unsigned kBackupGenerations = 7;
inline constexpr std::size_t kKeyLimit = 120;
inline constexpr std::size_t kValueLimit = 200;
inline constexpr std::size_t kIndexLineLimit = 240;
// Unicode scalar values.
inline constexpr std::size_t kIndexBudget = 4000;
inline constexpr std::size_t kIndexLineReserve = 40;
inline constexpr std::size_t kIndexRecentTasks = 5;
inline constexpr std::size_t kUserLineLimit = 30;
inline constexpr std::size_t kProjectLineLimit = 50;

inline constexpr std::string_view kMemoryFileName = "memory.md";

// A memory file that is there but cannot be memory may hold the user's own
// edit: before its newest backup takes its place it is set aside beside it
// as "memory.md.<why>-<unix ms>", with one of these words.
inline constexpr std::string_view kNotUtf8 = "not-utf-8";
inline constexpr std::string_view kTooLarge = "too-large";
// The copies listed beside each memory file, newest first.
inline constexpr std::size_t kSetAsideShown = 10;

struct Fact {
  std::string key;
  std::string value;

  bool operator==(const Fact&) const = default;
};

// Why a fact given to a write is not in the file afterwards.
enum class NotKeptReason {
  Full,         // no room: the memory held its most lines
  Overwritten,  // a later fact of the same write has its key
  NoKey,
  NoValue,
  ColonInKey,
};

struct NotKept {
  Fact fact;  // as given, or as the file held it
  NotKeptReason reason;

  bool operator==(const NotKept&) const = default;
};

// What a write left in the file.
struct Applied {
  std::size_t lines = 0;  // the lines the file holds
  std::size_t kept = 0;   // the given facts it holds
  std::vector<NotKept> not_kept;  // the other given facts, in the order given
  // Facts the file held before and gave up to make room.
  std::vector<NotKept> dropped;
};

// An object with the strings `key` and `value`; other members are ignored.
[[nodiscard]] Result<Fact> read_fact(const nlohmann::json& value);

std::filesystem::path user_path();

// A memory file: one in Corvandel's own folders by its path, or a
// project's, whose ".corvandel" folder is reached from the project's
// folder and never through a link.
struct MemoryFile {
  // A file of Corvandel's own.
  MemoryFile(std::filesystem::path path) : path(std::move(path)) {}
  MemoryFile(std::filesystem::path path, std::filesystem::path project)
      : path(std::move(path)), project(std::move(project)) {}

  std::filesystem::path path;  // as shown
  std::optional<std::filesystem::path> project;
};

// The project's ".corvandel/memory.md".
MemoryFile project_file(const std::filesystem::path& project);

// The open folder of a memory file and the file's name.
struct MemoryLocation {
  MemoryDirectoryHandle dir;
  std::string name;
};

// The file's folder, created (default mode) when missing, and its name.
[[nodiscard]] Result<MemoryLocation> locate(const MemoryFile& file);
// Held until the descriptor closes; the lock every read and write takes.
[[nodiscard]] Result<util::UniqueFd> lock_at(const MemoryDirectory& dir, std::string_view name);

// The memory's text; empty when there is no memory yet. Creates the folder
// (default mode) and the lock file when missing.
[[nodiscard]] Result<std::string> read(const MemoryFile& file);
[[nodiscard]] Result<std::string> read_at(const MemoryDirectory& dir, std::string_view name);

// Merges the facts into the memory, keeps at most `line_limit` lines and
// writes a new generation (even when nothing changed). Says what the file
// holds afterwards.
[[nodiscard]] Result<Applied> apply(const MemoryFile& file, std::size_t line_limit,
                                    const std::vector<Fact>& facts);
[[nodiscard]] Result<Applied> apply_at(const MemoryDirectory& dir, std::string_view name,
                                       std::size_t line_limit, const std::vector<Fact>& facts);

// A memory file set aside, and why it could not be memory.
struct SetAsideCopy {
  std::filesystem::path path;
  std::string reason;  // "it is not valid UTF-8", "it is over 65536 bytes"

  bool operator==(const SetAsideCopy&) const = default;
};

// The copies set aside beside the user memory and, with a project, beside
// its memory; creates nothing.
std::vector<SetAsideCopy> set_aside_copies(const std::optional<std::filesystem::path>& project);
// What became of the memory and of the copy, for the user.
std::string set_aside_message(const SetAsideCopy& copy);

// "memory.md.bak.1" for "memory.md" and 1.
std::string backup_name(std::string_view name, unsigned generation);

// The text dot gives its brain: the user memory, the project memory and
// the recent task lines, in sections within kIndexBudget characters.
[[nodiscard]] Result<std::string> index(const std::optional<std::filesystem::path>& project,
                                        const std::vector<std::string>& recent_tasks);
std::string render_index(std::string_view user_text, std::string_view project_text,
                         const std::vector<std::string>& recent_tasks);

// The fact lines of a memory text, keys and values as written.
std::vector<Fact> facts(std::string_view text);

// White-space runs made single spaces, leading "-" removed, trimmed.
std::string canonical_key(std::string_view key);

}  // namespace corvandel::dot::memory

namespace corvandel::dot {

// The memory index with the project's recent task lines.
[[nodiscard]] Result<std::string> memory_read(const std::optional<std::filesystem::path>& project);
// The same, reading the project memory through the open handle of the
// project's ".corvandel" folder (none: no project memory).
[[nodiscard]] Result<std::string> memory_read_at(const std::optional<std::filesystem::path>& project,
                                                 const memory::MemoryDirectoryHandle& project_memory_dir);
// Merges the facts into the project memory (50 lines), or into the user
// memory (30 lines) without a project; says what the file holds. A
// failure names the file.
[[nodiscard]] Result<memory::Applied> memory_write(const std::optional<std::filesystem::path>& project,
                                                   const std::vector<memory::Fact>& facts);
// The reason in words, for the project memory or the user's.
std::string not_kept_text(memory::NotKeptReason reason, bool project);

}  // namespace corvandel::dot

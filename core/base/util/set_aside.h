// A store file that cannot be read is set aside: renamed beside itself,
// kept, never deleted, and the user told where it went, so that the
// program carries on without it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

// Which file a path named when it was read.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& status);
// The file at the path itself (a link is not followed); none when absent.
std::optional<FileIdentity> file_identity(const std::filesystem::path& file);
// The same for a name in an open folder.
std::optional<FileIdentity> file_identity_at(int folder, std::string_view name);

// The word in a set-aside name that says why: "<file>.corrupt-<unix ms>".
inline constexpr std::string_view kCorrupt = "corrupt";

// What became of a store file that could not be read.
struct SetAside {
  std::filesystem::path file;
  std::filesystem::path moved_to;
  std::string cause;
};

// "<file> could not be read (<cause>); it was set aside as <moved_to>",
// then "; <then>" when given.
std::string set_aside_notice(const SetAside& aside, std::string_view then = {});

// Renames `file` to "<file>.<why>-<unix ms>", never over an entry already
// there, and each "<file><suffix>" of `siblings` present to
// "<moved_to><suffix>". Only while the path still names the file `seen`
// identified, checked under a lock on the folder: another process that
// found the same damage may have set it aside and started a new file
// already, which stays. None when that happened.
[[nodiscard]] Result<std::optional<SetAside>> set_aside(const std::filesystem::path& file,
                                                        const std::optional<FileIdentity>& seen, std::string cause,
                                                        std::span<const std::string_view> siblings = {},
                                                        std::string_view why = kCorrupt);
// The same for the file `name` in an open folder, which nothing can
// redirect; `shown` is the file's path as the notice names it.
[[nodiscard]] Result<std::optional<SetAside>> set_aside_at(int folder, std::string_view name,
                                                           const std::filesystem::path& shown,
                                                           const std::optional<FileIdentity>& seen, std::string cause,
                                                           std::span<const std::string_view> siblings = {},
                                                           std::string_view why = kCorrupt);

// A file set aside as "<name>.<why>-<unix ms>" (a counted "-<n>" after the
// time when two met in one millisecond): its name, when and why.
struct SetAsideName {
  std::string name;
  std::int64_t unix_ms = 0;
  std::string why;
};
// The regular files of an open folder set aside from `name` for one of
// `whys`, newest first; an unreadable folder has none.
std::vector<SetAsideName> set_aside_names_at(int folder, std::string_view name,
                                             std::span<const std::string_view> whys);

// Where the notices of files set aside go: standard error, until a program
// routes them to where its user looks (the window: its log).
void set_notice_sink(std::function<void(const std::string&)> sink);
void notice(const std::string& text);

}  // namespace corvandel::util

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

// What became of a store file that could not be read.
struct SetAside {
  std::filesystem::path file;
  std::filesystem::path moved_to;
  std::string cause;
};

// "<file> could not be read (<cause>); it was set aside as <moved_to>",
// then "; <then>" when given.
std::string set_aside_notice(const SetAside& aside, std::string_view then = {});

// Renames `file` to "<file>.corrupt-<unix ms>", never over an entry already
// there, and each "<file><suffix>" of `siblings` present to
// "<moved_to><suffix>". Only while the path still names the file `seen`
// identified, checked under a lock on the folder: another process that
// found the same damage may have set it aside and started a new file
// already, which stays. None when that happened.
[[nodiscard]] Result<std::optional<SetAside>> set_aside(const std::filesystem::path& file,
                                                        const std::optional<FileIdentity>& seen, std::string cause,
                                                        std::span<const std::string_view> siblings = {});

// Where the notices of files set aside go: standard error, until a program
// routes them to where its user looks (the window: its log).
void set_notice_sink(std::function<void(const std::string&)> sink);
void notice(const std::string& text);

}  // namespace corvandel::util

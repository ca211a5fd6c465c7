// hermes.toml in the Corvandel home: the SSH lane to the machine where the
// Hermes agent runs. Only ever read, never written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/util/error.h"

namespace corvandel::hermes_config {

// The [ssh] table. Values are kept exactly as written; validate() and the
// command-line builders trim where they use them.
struct SshLane {
  std::string host;
  std::string remote_command;
  std::optional<std::string> remote_cwd;

  // A lane from what a user typed: host trimmed, a blank folder absent, a
  // blank or absent command "hermes". Checks nothing.
  static SshLane from_input(std::string_view host, std::optional<std::string_view> remote_cwd,
                            std::optional<std::string_view> remote_command);

  // The first failing check's sentence, shown to users as it is. Run before
  // any command line is built from the lane.
  [[nodiscard]] Result<void> validate() const;

  bool operator==(const SshLane&) const = default;
};

// The [gateway] table: read and checked for shape only.
struct GatewayLane {
  std::string base_url;
  std::string token_env;

  bool operator==(const GatewayLane&) const = default;
};

struct HermesConfig {
  std::optional<SshLane> ssh;
  std::optional<GatewayLane> gateway;
};

// hermes.toml in util::corvandel_home().
[[nodiscard]] Result<std::optional<HermesConfig>> load();
// None when the file does not exist; fails with "could not read <path>" or
// "corrupt Hermes config at <path>".
[[nodiscard]] Result<std::optional<HermesConfig>> load_at(const std::filesystem::path& path);

// The whole file as UTF-8 text; none when it does not exist. Any other
// failure (a folder or a pipe, more than `limit` bytes, no permission,
// bytes that are not UTF-8) is an error with the context "could not read
// <path>". Shared with the Hermes session cache and transcripts, which
// follow the same rule.
[[nodiscard]] Result<std::optional<std::string>> read_text(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvandel::hermes_config

// The chat relay connector's settings file `connectors.json` in the
// Corvandel home, read afresh whenever a run summary is to be posted, and
// the one relay post that summary needs. The file is only ever read: the
// system never creates, writes or repairs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::connector {

inline constexpr const char* kSettingsFile = "connectors.json";

// CORVANDEL_HOME ("~" expanded) when set, else ".corvandel" in the home
// folder. Not created.
std::filesystem::path home_dir();

namespace config {

struct ChannelSettings {
  std::string name;
  std::string id;
  std::optional<std::string> default_agent;
  // Run summaries go only to channels that say so.
  bool post_runs = false;
  bool notify_admin = false;

  bool operator==(const ChannelSettings&) const = default;
};

struct AgentSettings {
  std::string name;
  std::optional<std::string> provider;
  bool hermes = false;
  // Empty: every channel.
  std::vector<std::string> channels;
  std::vector<std::string> command;
  std::optional<std::uint64_t> timeout_secs;

  bool operator==(const AgentSettings&) const = default;
};

// The relay section (`qiro`).
struct QiroSettings {
  bool enabled = false;
  std::string relay_url;
  std::optional<std::string> relay_domain;
  std::vector<std::string> admins;
  std::vector<std::string> bot_pubkeys;
  std::vector<ChannelSettings> channels;
  std::vector<AgentSettings> agents;
  std::map<std::string, std::string> repos;
  std::uint64_t poll_seconds = 5;

  bool operator==(const QiroSettings&) const = default;
};

struct HermesAgentSettings {
  std::string name;
  std::string conversation;

  bool operator==(const HermesAgentSettings&) const = default;
};

struct HermesSettings {
  bool enabled = false;
  std::string base_url;
  std::string token_env;
  std::vector<HermesAgentSettings> agents;

  bool operator==(const HermesSettings&) const = default;
};

struct FleetConfig {
  std::optional<QiroSettings> qiro;
  std::optional<HermesSettings> hermes;

  bool operator==(const FleetConfig&) const = default;
};

// `connectors.json` in home_dir(), as load_at.
[[nodiscard]] Result<std::optional<FleetConfig>> load();

// None when the file does not exist; "could not read <path>" when it cannot
// be read or is not UTF-8; "corrupt Fleet config at <path>" over the JSON
// reader's error when it is not one valid FleetConfig. Keys no record names
// are skipped; a null or mistyped value of a field with a default, and a
// repeated key (but inside `repos`, where the later value counts), make
// the file corrupt.
[[nodiscard]] Result<std::optional<FleetConfig>> load_at(const std::filesystem::path& path);

// The whole file, none when it does not exist; what is not a regular file
// of at most 1 MiB is refused, and a file that is not UTF-8 fails with an
// InvalidData I/O error.
[[nodiscard]] Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// The first channel with exactly this name.
const ChannelSettings* find_channel(const QiroSettings& settings, std::string_view name);

}  // namespace config

namespace qiro::text {

// Unchanged up to 3800 characters; otherwise the first 3800, a line feed
// and "…(truncated)".
std::string cap_message(std::string_view text);

}  // namespace qiro::text

namespace qiro::post {

// Posts `text` once to the channel; the posted event's identifier.
using PostOnce = std::function<Result<std::string>(const std::filesystem::path& home, const config::QiroSettings& settings,
                                                   const std::string& channel, const std::string& text)>;

// The relay connector installs its post at start-up (process-wide); an
// empty function removes it.
void set_post_once(PostOnce post);

// The installed post; without one every post fails with a sentence that
// says relay posting is not available.
[[nodiscard]] Result<std::string> post_once(const std::filesystem::path& home, const config::QiroSettings& settings,
                                            const std::string& channel, const std::string& text);

}  // namespace qiro::post

}  // namespace corvandel::connector

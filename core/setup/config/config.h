// The layered configuration: defaults, the user file, the project's files
// and the environment, resolved into one entry per key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/setup/config/keys.h"
#include "core/setup/config/parse.h"
#include "core/setup/config/source.h"
#include "core/spend/routing/routing.h"

namespace corvandel::config {

using parse::EnvLookup;
using parse::Issue;

// One key's resolved value and where it came from.
struct Entry {
  Source source;
  // Absent only for a key without default that nothing sets.
  std::optional<keys::Val> value;
  const keys::KeySpec* row = nullptr;  // never null
};

// The typed view that other modules read.
struct Settings {
  std::vector<std::string> providers_priority;
  std::uint32_t providers_timeout_seconds = 0;
  std::uint32_t jobs_timeout_seconds = 0;
  std::uint8_t jobs_max_handoffs = 0;
  std::uint32_t retention_older_than_days = 0;
  std::uint32_t retention_keep = 0;
  bool retention_include_evidence = false;
  std::string opencode_base_url;
  std::string opencode_api_key_env;
  std::string opencode_model;
  std::string memory_backend;
  std::string memory_native_capture;
  std::string memory_note_model;
  routing::RoutingSettings routing;
};

struct Resolved {
  // config.toml in the Corvandel home, whether or not it exists.
  std::filesystem::path user_file;
  std::vector<std::filesystem::path> project_files;
  // One per key, in key-table order.
  std::vector<Entry> entries;

  const Entry* entry(std::string_view key) const;
  Settings settings() const;
  routing::RoutingSettings routing() const;
  // The tier named by a key's text; medium when it names none.
  routing::Tier tier(std::string_view key) const;
};

// Every problem of every layer; a load with any problem yields nothing else.
struct ConfigError {
  std::vector<Issue> issues;
  // One "location: message" per issue, joined by line feeds.
  std::string text() const;
  // As an Error whose typed cause is this ConfigError.
  Error to_error() const;
};

using Loaded = tl::expected<Resolved, ConfigError>;

Loaded resolve(const std::filesystem::path& home,
               const std::vector<std::filesystem::path>& project_files, const EnvLookup& env);

// The variable's value; none when unset, empty or not valid UTF-8.
std::optional<std::string> process_env(std::string_view name);

// resolve() with the project files found from `start` and the process
// environment.
Loaded load(const std::filesystem::path& home, const std::filesystem::path& start);

namespace files {
// The file's text; none when it does not exist; an issue when it cannot be
// read, is no regular file, is larger than 65536 bytes or is not UTF-8.
tl::expected<std::optional<std::string>, Issue> read_file(const std::filesystem::path& path);
}  // namespace files

}  // namespace corvandel::config

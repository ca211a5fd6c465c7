// The one-click claude-mem install's own pieces: the checks of the tools
// claude-mem needs, its settings and telemetry files, the npx steps that
// run the catalogue's pinned package, and the note-taking model's key,
// which reaches the installers only through their environment.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/engine/command.h"
#include "core/memory/memory_connect/engine/plan.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/secrets/secrets.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory_connect::engine {
class Runner;
}

namespace corvandel::memory_connect::claude_mem {

inline constexpr std::string_view kToolId = "claude-mem";
// Under the user's home.
inline constexpr std::string_view kSettingsFile = ".claude-mem/settings.json";
inline constexpr std::string_view kTelemetryFile = ".claude-mem/telemetry.json";
inline constexpr std::string_view kHookLauncher = ".local/bin/claude-mem";

enum class ProviderArg { Claude, Host, Gemini, Openrouter };

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The first "major.minor[.patch]" run of digits and dots in a version
// command's output.
std::optional<Version> parse_version(std::string_view text);

// The claude-mem record of the process's catalogue; the catalogue's own
// error ("source: message") when it failed to load.
[[nodiscard]] Result<const memory::registry::ToolRecord*> claude_mem_record();

// `npx` with `args`, DO_NOT_TRACK=1 and no secrets.
engine::CommandSpec npx(std::vector<std::string> args);

// One key variable handed to every command: (name, value).
using SecretVariable = std::pair<std::string, secrets::Secret>;

// DO_NOT_TRACK=1 in the command's environment and each pair among its
// secrets, replacing earlier values of the same names.
void stamp_track(engine::CommandSpec& command, std::span<const SecretVariable> variables);

// The catalogue's pinned package ("claude-mem@13.25.3"), so that the
// telemetry and doctor steps run the version the installers run.
[[nodiscard]] Result<std::string> pinned_package(const memory::registry::ToolRecord& record);

// A command step's label and command, as the plan records them.
struct LabelledCommand {
  std::string label;
  engine::CommandSpec command;
};
// The two steps after the connect plan's own: telemetry off ("telemetry
// off") and a doctor run ("claude-mem doctor"), both of `package`.
std::vector<LabelledCommand> closing_commands(std::string_view package);

// Labels of the steps the install adds around the connect plan.
inline constexpr std::string_view kTelemetryLabel = "telemetry off";
inline constexpr std::string_view kSettingsLabel = "claude-mem settings";
inline constexpr std::string_view kDoctorLabel = "claude-mem doctor";
inline constexpr std::string_view kHookLauncherLabel = "claude-mem hook launcher";

// "claude-mem has no installer to run. " and the skips as "cli: reason"
// joined with "; ".
std::string no_installer_message(std::span<const engine::Skip> skips);

// Steps before anything is planned, in order: npx on PATH, the node (and,
// with "claude" among `clis`, claude) version probes through the runner,
// no global npm copy of claude-mem under `home`. The probes are the only
// processes started.
[[nodiscard]] Result<void> check_prerequisites(engine::Runner& runner, const std::filesystem::path& home,
                                               std::span<const std::string> clis);

// The new texts of the settings and telemetry files under `home`: the
// provider's settings and the record's recommended settings merged into
// what the user's files hold, and those merges, to be made again of what
// the files hold when they are written.
struct ClaudeMemFiles {
  std::string settings;
  std::string telemetry;
  engine::Edit settings_change;
  engine::Edit telemetry_change;
};
[[nodiscard]] Result<ClaudeMemFiles> claude_mem_files(const std::filesystem::path& home, ProviderArg provider,
                                                      std::string_view model, const memory::registry::ToolRecord& record);

// The note-taking model's key names; none for claude and host.
struct KeyNames {
  std::string_view variable;  // read from the environment
  std::string_view account;   // in the secret store
  std::string_view claude_mem_variable;
};
std::optional<KeyNames> key_names(ProviderArg provider);

// The key's variables for every command and the note saying where the key
// went; nothing for claude and host. The key comes from `given`, else the
// environment, else the secret store, and is stored (again) when the
// store is available. The user is never asked to type it.
struct ModelKey {
  std::vector<SecretVariable> variables;
  std::optional<std::string> note;
};
[[nodiscard]] Result<ModelKey> model_key(ProviderArg provider, const std::optional<std::string>& given,
                                         secrets::SecretStore& store);

// "The OpenRouter model is on the free tier …" for openrouter.
std::optional<std::string_view> provider_note(ProviderArg provider);

}  // namespace corvandel::memory_connect::claude_mem

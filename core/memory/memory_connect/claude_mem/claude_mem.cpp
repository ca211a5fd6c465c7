/*
 * Prepares the setup of claude-mem: it checks the needed programs, works out the new settings and
 * telemetry texts, finds the model key and builds the npx commands. The only commands run here are
 * the version probes; the others are returned as specifications. The settings files are read and
 * merged but not written, while model_key may write to the secret store. Failures come back as
 * messages worded for the user.
 */
#include "core/memory/memory_connect/claude_mem/claude_mem.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/memory/memory_connect/engine/runner.h"
#include "core/memory/memory_connect/render/claude_mem_settings.h"
#include "core/memory/memory_connect/render/render.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory_connect::claude_mem {
namespace {

namespace fs = std::filesystem;

// The message in check_node spells this number out, so the two have to change together.
constexpr std::uint64_t kMinimumNodeMajor = 20;
// Also written out in the message of check_claude_code.
constexpr Version kMinimumClaudeCode{2, 1, 139};

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The whole part must be digits: an empty part, or a number too large for 64 bits, gives none and
// not a cut value.
std::optional<std::uint64_t> decimal(std::string_view part) {
  std::uint64_t value = 0;
  if (part.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2". Even an empty run gives one part, which
// is why read_run may use parts[0] unchecked.
std::vector<std::string_view> split_dots(std::string_view run) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = run.find('.', start);
    parts.push_back(run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Nothing with `stop` set ends the scan; nothing without it passes the run over.
struct RunVerdict {
  std::optional<Version> version;
  // True by default, so a plain `{}` from read_run ends the scan with no version.
  bool stop = true;
};

RunVerdict read_run(std::string_view run) {
  auto parts = split_dots(run);
  auto major = decimal(parts[0]);
  if (!major || parts.size() < 2) return {};
  auto minor = decimal(parts[1]);
  if (!minor) return {};
  if (parts.size() == 2) return {Version{*major, *minor, 0}};
  auto patch = decimal(parts[2]);
  if (!patch) return {};
  if (parts.size() == 3) return {Version{*major, *minor, *patch}};
  return {std::nullopt, false};
}

// Two failures are kept apart: a command that could not be run gives the runner's own error, and
// one that ran but exited with a code other than 0 gives `failed`.
Result<std::string> probe_version(engine::Runner& runner, std::string program, std::string_view failed) {
  auto output = runner.run(engine::CommandSpec{std::move(program), {"--version"}, {}, {}});
  if (!output) return fail(std::move(output).error());
  if (output->code != 0) return fail(std::string(failed));
  return std::move(output->out);
}

Result<void> check_node(std::string_view output) {
  auto version = parse_version(output);
  if (!version) return fail("could not read the Node.js version");
  // Only the major number counts, so 20.0.0 is enough.
  if (version->major < kMinimumNodeMajor) {
    // The program's output is quoted in the sentence, so its trailing line feed is trimmed first.
    return fail(fmt::format("Node.js {} is older than 20. Install Node.js 20 or newer and run this again",
                            util::trim_end_unicode(output)));
  }
  return {};
}

Result<void> check_claude_code(std::string_view output) {
  auto version = parse_version(output);
  if (!version) return fail("could not read the Claude Code version");
  if (*version < kMinimumClaudeCode) {
    return fail(fmt::format("Claude Code {} is older than 2.1.139. Update Claude Code and run this again",
                            util::trim_end_unicode(output)));
  }
  return {};
}

// The model is used for Gemini and OpenRouter only; for the other two it is dropped without a
// message.
render::ProviderChoice provider_choice(ProviderArg provider, std::string_view model) {
  using Kind = render::ProviderChoice::Kind;
  switch (provider) {
    case ProviderArg::Claude: return {Kind::Claude, {}};
    case ProviderArg::Host: return {Kind::Host, {}};
    case ProviderArg::Gemini: return {Kind::Gemini, std::string(model)};
    case ProviderArg::Openrouter: return {Kind::Openrouter, std::string(model)};
  }
  return {};
}

// A file that yields no text counts as empty, so the merges can start from nothing; a real read
// error still fails.
Result<std::string> read_or_empty(const fs::path& path) {
  auto text = render::read_optional_text(path);
  if (!text) return fail(std::move(text).error());
  return text->value_or(std::string());
}

// A variable set to an empty string counts as unset, so find_key goes on to the store. The name is
// copied because getenv needs a terminated string, which a string_view does not promise.
std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The order is the given key, then the environment, then the store. The store is asked only when
// the first two have nothing, so a broken store does not matter to someone who supplied a key.
Result<std::string> find_key(const KeyNames& names, const std::optional<std::string>& given,
                             secrets::SecretStore& store) {
  if (given && !given->empty()) return *given;
  if (auto from_env = environment_value(names.variable)) return std::move(*from_env);
  auto stored = store.load(names.account);
  if (!stored) return fail(std::move(stored).error());
  // Two layers are opened here: the result has succeeded, but the optional inside may hold no key.
  // An empty stored key is treated the same way.
  if (!*stored || (*stored)->empty()) {
    return fail(fmt::format("Set {} in the environment. Corvandel will not ask you to paste it", names.variable));
  }
  return std::move(**stored);
}

}  // namespace

// Skips to each run of digits and dots in turn, so "v22.3.0" is read from the first 2 onwards.
std::optional<Version> parse_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_version_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_version_char(text[end])) ++end;
    auto verdict = read_run(text.substr(i, end - i));
    // A malformed run ends the search even when a good version follows: "build 7, 2.1.0" gives
    // none, because the lone 7 comes first.
    if (verdict.version || verdict.stop) return verdict.version;
    i = end;
  }
  return std::nullopt;
}

// The pointer looks into the catalogue and owns nothing, so it is valid only as long as the
// catalogue is.
Result<const memory::registry::ToolRecord*> claude_mem_record() {
  const auto& catalogue = memory::load::tools();
  if (!catalogue) return fail(catalogue.error());
  const auto* record = memory::load::find(*catalogue, kToolId);
  if (record == nullptr) return fail("claude-mem is not in the memory registry");
  return record;
}

engine::CommandSpec npx(std::vector<std::string> args) {
  return engine::CommandSpec{"npx", std::move(args), {{"DO_NOT_TRACK", "1"}}, {}};
}

// Existing entries of the same name are overwritten. Secret values go into the command's `secrets`
// and stay out of its ordinary `env`.
void stamp_track(engine::CommandSpec& command, std::span<const SecretVariable> variables) {
  // A string moved in, not assigned from the literal: GCC 12 at -O2 reads
  // that assignment as an overlapping copy (-Wrestrict).
  command.env.insert_or_assign("DO_NOT_TRACK", std::string("1"));
  for (const auto& [name, value] : variables) command.secrets.insert_or_assign(name, value);
}

Result<std::string> pinned_package(const memory::registry::ToolRecord& record) {
  if (auto package = memory::registry::pinned_native_package(record)) return std::move(*package);
  return fail("claude-mem has no pinned package in the memory registry");
}

// The package comes first among the arguments because npx takes the words after it as the
// package's own, here "telemetry disable" and "doctor". Telemetry is turned off before the doctor
// command in the list.
std::vector<LabelledCommand> closing_commands(std::string_view package) {
  std::vector<LabelledCommand> commands;
  commands.push_back({std::string(kTelemetryLabel), npx({std::string(package), "telemetry", "disable"})});
  commands.push_back({std::string(kDoctorLabel), npx({std::string(package), "doctor"})});
  return commands;
}

std::string no_installer_message(std::span<const engine::Skip> skips) {
  std::string message = "claude-mem has no installer to run. ";
  for (std::size_t i = 0; i < skips.size(); ++i) {
    // Separators go between entries only, so two skips read "a: x; b: y".
    if (i > 0) message += "; ";
    message += fmt::format("{}: {}", skips[i].cli, skips[i].reason);
  }
  return message;
}

// Both programs are probed before either version is judged, so a missing Claude Code is reported
// ahead of a Node.js that is too old. Claude Code is looked at only when "claude" is among the
// chosen clis.
Result<void> check_prerequisites(engine::Runner& runner, const fs::path& home, std::span<const std::string> clis) {
  if (!runner.which("npx")) return fail("npx is not on PATH. Install Node.js 20 or newer and run this again");
  auto node = probe_version(runner, "node", "could not run node --version");
  if (!node) return fail(std::move(node).error());
  std::optional<std::string> claude_code;
  if (std::ranges::find(clis, "claude") != clis.end()) {
    auto probed = probe_version(runner, "claude", "Claude Code is not installed");
    if (!probed) return fail(std::move(probed).error());
    claude_code = std::move(*probed);
  }
  bool global_copy = render::global_claude_mem(home);
  if (auto checked = check_node(*node); !checked) return checked;
  if (claude_code) {
    if (auto checked = check_claude_code(*claude_code); !checked) return checked;
  }
  if (global_copy) {
    return fail("A global npm copy of claude-mem is already installed. Remove it and run this again. Corvandel will not use npm -g");
  }
  return {};
}

Result<ClaudeMemFiles> claude_mem_files(const fs::path& home, ProviderArg provider, std::string_view model,
                                        const memory::registry::ToolRecord& record) {
  auto settings = render::claude_mem_settings(provider_choice(provider, model));
  // Applied after the provider's settings, so a value recommended by the registry wins where both
  // set the same name.
  for (const auto& recommended : record.recommended_settings) settings[recommended.name] = recommended.value;
  ClaudeMemFiles files;
  // The lambda owns a copy of the settings, so it can still be called after this function has
  // returned, on whatever text the file holds then.
  files.settings_change = [settings](std::string_view text) { return render::settings_merge(text, settings); };
  files.telemetry_change = [](std::string_view text) { return render::telemetry_merge(text); };
  auto settings_text = read_or_empty(home / kSettingsFile);
  if (!settings_text) return fail(std::move(settings_text).error());
  // Merged through the same function that is handed out, so the text returned here and a later
  // merge follow one rule. If either file cannot be read or merged, neither text is returned.
  auto merged_settings = files.settings_change(*settings_text);
  if (!merged_settings) return fail(std::move(merged_settings).error());
  auto telemetry_text = read_or_empty(home / kTelemetryFile);
  if (!telemetry_text) return fail(std::move(telemetry_text).error());
  auto merged_telemetry = files.telemetry_change(*telemetry_text);
  if (!merged_telemetry) return fail(std::move(merged_telemetry).error());
  files.settings = std::move(*merged_settings);
  files.telemetry = std::move(*merged_telemetry);
  return files;
}

// None means that the provider needs no key here; model_key then succeeds with an empty ModelKey
// and does not touch the store.
std::optional<KeyNames> key_names(ProviderArg provider) {
  switch (provider) {
    case ProviderArg::Gemini: return KeyNames{"GEMINI_API_KEY", "claude-mem/gemini", "CLAUDE_MEM_GEMINI_API_KEY"};
    case ProviderArg::Openrouter:
      return KeyNames{"OPENROUTER_API_KEY", "claude-mem/openrouter", "CLAUDE_MEM_OPENROUTER_API_KEY"};
    case ProviderArg::Claude:
    case ProviderArg::Host: return std::nullopt;
  }
  return std::nullopt;
}

Result<ModelKey> model_key(ProviderArg provider, const std::optional<std::string>& given,
                           secrets::SecretStore& store) {
  auto names = key_names(provider);
  if (!names) return ModelKey{};
  auto key = find_key(*names, given, store);
  if (!key) return fail(std::move(key).error());
  // A key the store refuses still serves this run; the store's reason is dropped.
  bool stored = store.available() && store.store(names->account, *key).has_value();
  auto note = stored ? fmt::format("The {} key is in the secret store and was not written to settings.", names->variable)
                     : fmt::format("The {} key was passed to the installer for this run and was not written to a file.",
                                   names->variable);
  // Moved only now, because the store call above still needed the plain text. The one secret goes
  // out under both names, for example GEMINI_API_KEY and CLAUDE_MEM_GEMINI_API_KEY.
  secrets::Secret secret(std::move(*key));
  return ModelKey{{{std::string(names->variable), secret}, {std::string(names->claude_mem_variable), secret}},
                  std::move(note)};
}

std::optional<std::string_view> provider_note(ProviderArg provider) {
  if (provider != ProviderArg::Openrouter) return std::nullopt;
  return "The OpenRouter model is on the free tier and can hit a quota. Corvandel will not start a paid trial.";
}

}  // namespace corvandel::memory_connect::claude_mem

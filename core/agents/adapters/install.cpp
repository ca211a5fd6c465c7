/*
 * Finds each agent's executable, then runs it to learn its version and, for some agents, its data
 * folder. detect_capped is the centre: it takes the agent's row from search_entry, prefers the
 * executable named by the override variable over a search, and hands the result to finish_detect
 * for the probes. detect_all runs that once per agent on parallel threads, which works because the
 * functions here share nothing but constants. version_compat_warning works apart from this, on a
 * version text already read.
 */
#include "core/agents/adapters/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/hermes_agent.h"
#include "core/agents/adapters/install_search.h"
#include "core/agents/discovery/discovery.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"

namespace corvandel::adapters::install {

namespace {

namespace fs = std::filesystem;
using model::AgentInstall;
using model::AgentName;
using namespace std::chrono_literals;

constexpr auto kDefaultLimit = 10s;
constexpr auto kCopilotLimit = 90s;
constexpr auto kKimiHelpLimit = 10s;

const std::vector<std::string> kNoExtraVariables;

// OpenCode and Goose take XDG_DATA_HOME as it is, without "~" expansion.
fs::path verbatim_data_home(const fs::path& home) {
  if (auto value = util::env_var("XDG_DATA_HOME")) return fs::path(*value);
  return home / ".local/share";
}

fs::path expanded_data_home(const fs::path& home) { return util::env_path("XDG_DATA_HOME", home / ".local/share"); }

// stat follows links, so a link to a regular file passes, while a folder, a dangling link or a
// missing path does not.
bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string first_word(std::string_view text) {
  auto words = util::split_whitespace(text);
  return words.empty() ? std::string() : std::string(words.front());
}

std::string last_word(std::string_view text) {
  auto words = util::split_whitespace(text);
  return words.empty() ? std::string() : std::string(words.back());
}

// The first run of digits and dots that, without its trailing dots, holds
// at least two dots ("1.2.3").
std::string first_version_run(std::string_view text) {
  // For "build 7.1, v1.2.3." the run "7.1" has one dot and is passed over; the next run, "1.2.3.",
  // loses its last dot and "1.2.3" is returned.
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && (is_ascii_digit(text[end]) || text[end] == '.')) ++end;
    std::string_view run = text.substr(i, end - i);
    while (run.ends_with('.')) run.remove_suffix(1);
    if (std::count(run.begin(), run.end(), '.') >= 2 && is_ascii_digit(run.back())) return std::string(run);
    // A start further inside this run sees a suffix of it with no more
    // dots, so it cannot pass either; skipping keeps long garbage linear.
    i = end;
  }
  return {};
}

// Picks the version out of the output in the way that suits each agent: "2.1.0 (Claude Code)"
// gives "2.1.0" by its first word, "codex-cli 0.40.0" gives "0.40.0" by its last. Where both
// streams are joined, error text comes after normal output, so for the last-word agents it decides
// the result whenever there is any. An empty result means that nothing fitted.
std::string version_from(AgentName agent, const util::CommandOutput& output) {
  const std::string both = output.out + output.err;
  switch (agent) {
    case AgentName::Claude:
      return first_word(output.out);
    case AgentName::Codex:
      return last_word(output.out);
    case AgentName::OpenCode:
      return std::string(util::trim_unicode(output.out));
    case AgentName::Agy:
    case AgentName::Pi:
    case AgentName::Goose:
      return last_word(both);
    default:
      return first_version_run(both);
  }
}

std::string read_version(AgentName agent, const std::string& exe, std::chrono::nanoseconds limit) {
  auto output = util::run_in_inner({exe, "--version"}, std::nullopt, limit, kNoExtraVariables);
  // A probe that could not be run and one whose output held no version both end as "unknown", the
  // word version_compat_warning looks for. The exit code plays no part here.
  if (!output) return "unknown";
  std::string version = version_from(agent, *output);
  return version.empty() ? "unknown" : version;
}

// The line "data <folder>" of OpenCode's and Kilo's "debug paths".
std::optional<fs::path> data_folder_from_debug_paths(std::string_view out) {
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = util::trim_unicode(out.substr(start, end - start));
    size_t i = 0;
    size_t split = line.size();
    while (i < line.size()) {
      // next_code_point moves i past the character it reads, so its start is kept first; the split
      // then falls before the whitespace even when that takes several bytes.
      size_t at = i;
      if (util::is_unicode_whitespace(util::next_code_point(line, i))) {
        split = at;
        break;
      }
    }
    // The whole first word is compared, so a line starting with "database" does not match.
    if (line.substr(0, split) == "data" && split < line.size()) {
      std::string_view rest = util::trim_unicode(line.substr(split));
      if (!rest.empty()) return fs::path(std::string(rest));
    }
    // When the last line has no newline, end is the text's size and start goes one past it, which
    // ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

fs::path debug_paths_config_dir(const std::string& exe, const fs::path& fallback, std::chrono::nanoseconds limit) {
  auto output = util::run_in_inner({exe, "debug", "paths"}, std::nullopt, limit, kNoExtraVariables);
  // Output of a command that failed is not parsed, even if it holds a data line; the caller's
  // default folder stands.
  if (!output || output->code != 0) return fallback;
  return data_folder_from_debug_paths(output->out).value_or(fallback);
}

// Kimi keeps its files in one of two places depending on the generation of
// the tool; the newer one advertises "--work-dir".
fs::path kimi_config_dir(const std::string& exe) {
  const fs::path home = util::home_dir();
  auto help = util::run_in_inner({exe, "--help"}, std::nullopt, kKimiHelpLimit, std::nullopt);
  // When the help cannot be read, the choice falls to the KIMI_CODE_HOME branch below.
  if (help && help->out.find("--work-dir") != std::string::npos) {
    return util::env_path("KIMI_SHARE_DIR", home / ".kimi");
  }
  return util::env_path("KIMI_CODE_HOME", home / ".kimi-code");
}

// An unset, empty or unusable override counts as no override, so detect_capped goes on to the
// ordinary search instead of reporting the agent as missing.
std::optional<fs::path> override_path(const std::string& variable) {
  auto value = util::env_var(variable);
  if (!value || value->empty()) return std::nullopt;
  fs::path path = util::expand_home(fs::path(*value));
  if (!names_regular_file(path)) return std::nullopt;
  return path;
}

std::optional<std::uint64_t> verified_major(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return 2;
    case AgentName::Codex: return 0;
    case AgentName::OpenCode: return 2;
    case AgentName::Agy: return 1;
    case AgentName::Copilot: return 1;
    // Agents without an entry get no warning about a differing major, only the one for an unknown
    // version.
    default: return std::nullopt;
  }
}

// The second half of detect_capped: refines the configuration folder and
// reads the version of an executable already found.
AgentInstall finish_detect(AgentName agent, const fs::path& executable, std::string source,
                           const fs::path& default_config_dir, std::chrono::nanoseconds limit) {
  const std::string exe = util::path_text(executable);
  fs::path config_dir = default_config_dir;
  if (agent == AgentName::OpenCode || agent == AgentName::Kilo) {
    // The limit applies to each process separately: this probe and the version probe below each
    // get the full time, so these two agents can take twice the limit.
    config_dir = debug_paths_config_dir(exe, default_config_dir, limit);
  } else if (agent == AgentName::Kimi) {
    // Replaces the default folder from search_entry outright, so for Kimi that default never
    // reaches the result.
    config_dir = kimi_config_dir(exe);
  }
  AgentInstall install;
  install.agent = agent;
  install.path = executable;
  install.version = read_version(agent, exe, limit);
  install.source = std::move(source);
  install.config_dir = std::move(config_dir);
  return install;
}

}  // namespace

SearchEntry search_entry(AgentName agent) {
  const fs::path home = util::home_dir();
  switch (agent) {
    case AgentName::Claude:
      return {"CORVANDEL_CLAUDE_BIN", "claude", {home / ".local/bin/claude", home / ".claude/local/claude"},
              util::env_path("CLAUDE_CONFIG_DIR", home / ".claude"), kDefaultLimit};
    case AgentName::Codex: {
      // These stay relative so that they can be joined to both "/" and the home folder; joining an
      // absolute path would discard the home part.
      const std::vector<std::string> bundles = {
          "Applications/Codex.app/Contents/Resources/codex",
          "Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
          "Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
      };
      std::vector<fs::path> locations;
      for (const auto& bundle : bundles) locations.push_back(fs::path("/") / bundle);
      for (const auto& bundle : bundles) locations.push_back(home / bundle);
      locations.push_back(home / ".local/bin/codex");
      locations.push_back(home / ".bun/bin/codex");
      return {"CORVANDEL_CODEX_BIN", "codex", std::move(locations), util::env_path("CODEX_HOME", home / ".codex"),
              kDefaultLimit};
    }
    case AgentName::OpenCode:
      return {"CORVANDEL_OPENCODE_BIN",
              "opencode",
              {home / ".opencode/bin/opencode", home / ".bun/bin/opencode", home / ".local/bin/opencode"},
              verbatim_data_home(home) / "opencode",
              kDefaultLimit};
    case AgentName::Agy:
      return {"CORVANDEL_AGY_BIN", "agy", {home / ".local/bin/agy", home / ".bun/bin/agy"},
              home / ".gemini/antigravity-cli", kDefaultLimit};
    case AgentName::Pi:
      return {"CORVANDEL_PI_BIN", "pi", {home / ".local/bin/pi", home / ".bun/bin/pi"},
              util::env_path("PI_CODING_AGENT_DIR", home / ".pi/agent"), kDefaultLimit};
    case AgentName::Goose:
      return {"CORVANDEL_GOOSE_BIN",
              "goose",
              {home / ".local/bin/goose", home / ".bun/bin/goose", "/Applications/Goose.app/Contents/MacOS/goose"},
              verbatim_data_home(home) / "goose",
              kDefaultLimit};
    case AgentName::Copilot:
      return {"CORVANDEL_COPILOT_BIN", "copilot", {home / ".local/bin/copilot", home / ".bun/bin/copilot"},
              util::env_path("COPILOT_HOME", home / ".copilot"), kCopilotLimit};
    case AgentName::Muse:
      return {"CORVANDEL_MUSE_BIN",
              "muse",
              {home / ".local/bin/muse", "/opt/homebrew/bin/muse", "/usr/local/bin/muse"},
              expanded_data_home(home) / "muse",
              kDefaultLimit};
    case AgentName::Kilo:
      return {"CORVANDEL_KILO_BIN",
              "kilo",
              {home / ".kilo/bin/kilo", home / ".local/bin/kilo", home / ".bun/bin/kilo"},
              expanded_data_home(home) / "kilo",
              kDefaultLimit};
    case AgentName::Kimi:
      return {"CORVANDEL_KIMI_BIN", "kimi", {home / ".local/bin/kimi", home / ".bun/bin/kimi"},
              home / ".kimi-code", kDefaultLimit};
    case AgentName::Grok: {
      // GROK_HOME moves both the configuration folder and the first place searched for the
      // executable.
      const fs::path grok_home = util::env_path("GROK_HOME", home / ".grok");
      return {"CORVANDEL_GROK_BIN", "grok", {grok_home / "bin/grok", home / ".local/bin/grok", home / ".bun/bin/grok"},
              grok_home, kDefaultLimit};
    }
    case AgentName::Hermes:
      break;  // found through its SSH lane, never searched
  }
  return {"", "", {}, {}, kDefaultLimit};
}

std::chrono::nanoseconds probe_limit(AgentName agent, std::optional<std::chrono::nanoseconds> cap) {
  // With a cap of 30 s Copilot drops from 90 s to 30 s, while the other agents keep their 10 s.
  std::chrono::nanoseconds limit = agent == AgentName::Copilot ? kCopilotLimit : kDefaultLimit;
  if (cap && *cap < limit) return *cap;
  return limit;
}

std::optional<AgentInstall> detect(AgentName agent) { return detect_capped(agent, std::nullopt); }

std::optional<AgentInstall> detect_capped(AgentName agent, std::optional<std::chrono::nanoseconds> cap) {
  // Must come before the table lookup, as search_entry has only an empty row for Hermes.
  if (agent == AgentName::Hermes) return hermes::detect();
  const std::chrono::nanoseconds limit = probe_limit(agent, cap);
  SearchEntry entry = search_entry(agent);
  if (auto path = override_path(entry.override_variable)) {
    return finish_detect(agent, *path, "env", entry.default_config_dir, limit);
  }
  auto found = util::discover_binary(entry.name, entry.locations);
  if (!found) return std::nullopt;
  return finish_detect(agent, found->path, std::move(found->source), entry.default_config_dir, limit);
}

std::vector<Detected> detect_all(std::optional<std::chrono::nanoseconds> cap) {
  // Each detection keeps no state and its probes are separate processes,
  // so running them at once changes nothing but the waiting.
  std::vector<std::future<std::optional<AgentInstall>>> pending;
  pending.reserve(model::ALL_AGENTS.size());
  for (AgentName agent : model::ALL_AGENTS) {
    try {
      // The explicit launch policy matters: without it the library may defer the work until get(),
      // and the detections would run one after another.
      pending.push_back(std::async(std::launch::async, [agent, cap] { return detect_capped(agent, cap); }));
    } catch (const std::system_error&) {
      // No thread to be had: detect on this one instead.
      std::promise<std::optional<AgentInstall>> inline_result;
      // The value lives in the state shared with the future, so it outlasts the promise, which is
      // destroyed at the end of this block.
      inline_result.set_value(detect_capped(agent, cap));
      pending.push_back(inline_result.get_future());
    }
  }
  std::vector<Detected> detected;
  detected.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    // Futures are matched to agents by position alone, so the loop above has to add exactly one
    // per agent, in order, on either path.
    detected.push_back(Detected{model::ALL_AGENTS[i], pending[i].get()});
  }
  return detected;
}

// Reads the first run of digits wherever it stands: "v12.3" gives 12. Text without digits gives
// none, and so does a number too large for 64 bits.
std::optional<std::uint64_t> leading_major(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && !is_ascii_digit(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  size_t end = start;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  std::uint64_t major = 0;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, major);
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  return major;
}

std::optional<std::string> version_compat_warning(AgentName agent, std::string_view version) {
  const std::string advice = " — update the agent CLI and re-run `corvandel doctor`";
  // Tested before the table of verified majors, so that an unknown version is reported for every
  // agent.
  if (util::trim_unicode(version).empty() || version == "unknown") return "version unknown" + advice;
  auto verified = verified_major(agent);
  if (!verified) return std::nullopt;
  auto found = leading_major(version);
  // For Claude, verified at 2, "2.1.0" gives no warning and "3.0.1" gives one that names v3 and
  // v2. A version without a readable major is let pass silently.
  if (!found || *found == *verified) return std::nullopt;
  return fmt::format("v{} differs from last flag-verified v{}{}", *found, *verified, advice);
}

}  // namespace corvandel::adapters::install

/*
 * Decides whether a maintenance policy is acceptable, without changing it.
 * MaintenancePolicy::validate takes the parts in a fixed order and returns the first broken rule,
 * so that order decides which message a policy with several faults gets. Rules within one part sit
 * in that part's check; rules between parts, such as a check's time-out against the attempt's, are
 * tested where both values are at hand. The last step writes the policy out to measure it.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/util/text.h"
#include "core/jobs/maintenance/maintenance.h"

namespace corvandel::automations::maintenance {
namespace {

// These limits are inclusive, and several are repeated as numbers in the messages below and in the
// header, so change them together. Text limits count bytes: a letter that takes two bytes in UTF-8
// counts twice.
constexpr std::size_t kIdentifierBytes = 80;
constexpr std::size_t kListEntries = 32;
constexpr std::size_t kAllowedPaths = 64;
constexpr std::size_t kNamePartBytes = 100;
constexpr std::size_t kPathBytes = 1024;
constexpr std::size_t kProgramBytes = 4096;
constexpr std::size_t kArgCount = 128;
constexpr std::size_t kArgBytes = 8192;
// Bounds all arguments together, far below what the two limits above would allow: four arguments
// of 8192 bytes already reach it.
constexpr std::size_t kArgvBytes = 32768;
// Caps both a single check and a whole attempt.
constexpr std::uint32_t kLongestCheckSeconds = 2700;
constexpr std::uint32_t kLongestJobSeconds = 10800;
// In millionths of a dollar: 100,000,000 / 1,000,000 = 100 USD.
constexpr std::uint64_t kCostCapMicrousd = 100'000'000;
constexpr std::uint64_t kLargestRepositoryId = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kGlobsOrAliases = "Use bounded literal repository paths, not globs or platform aliases";
constexpr std::string_view kNotCanonical = "Paths must be canonical and repository-relative without traversal";
constexpr std::string_view kForbiddenPath = "Git metadata and workflow changes are forbidden";
constexpr std::string_view kNotExecutablePath = "Commands require a canonical absolute executable path, not shell text";
constexpr std::string_view kInlineProgram = "Inline interpreter programs are not maintenance checks";

// Compared with the whole lower-cased base name, so entries must be lower case. "env" is here
// because it starts another program named in its arguments.
constexpr std::array<std::string_view, 15> kShells = {
    "sh",  "bash", "dash", "zsh", "ksh", "csh", "tcsh", "fish", "env", "cmd", "cmd.exe", "powershell", "powershell.exe",
    "pwsh", "pwsh.exe"};
// Python is missing because is_interpreter matches it by prefix, which also covers names such as
// python3.12.
constexpr std::array<std::string_view, 7> kInterpreters = {"node", "nodejs", "ruby", "perl", "php", "bun", "deno"};

Error rule(std::string_view message) { return Error::msg(std::string(message)); }

// Spelled out as ranges so that the result does not depend on the locale and bytes above 127 are
// simply refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_byte(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Splits at every "/", keeping empty parts.
std::vector<std::string_view> split_slashes(std::string_view text) {
  // The parts are views into the caller's text, which must outlive them. "a//b" gives "a", "",
  // "b"; "a/" gives "a", ""; empty text gives one empty part. Callers rely on those empty parts to
  // refuse stray slashes.
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

bool is_dot_or_dot_dot(std::string_view part) { return part == "." || part == ".."; }

bool has_unicode_whitespace(std::string_view text) {
  // No increment here: next_code_point moves i past the bytes it decodes.
  for (std::size_t i = 0; i < text.size();) {
    if (util::is_unicode_whitespace(util::next_code_point(text, i))) return true;
  }
  return false;
}

bool is_repository_name_part(std::string_view part) {
  return !part.empty() && part.size() <= kNamePartBytes && !is_dot_or_dot_dot(part) && part.front() != '-' &&
         std::all_of(part.begin(), part.end(), is_name_byte);
}

// Trimming that shortens the component reveals whitespace at an edge, so " file" fails while "my
// file" passes. A trailing dot is refused as well.
bool is_canonical_component(std::string_view component) {
  return !component.empty() && !is_dot_or_dot_dot(component) && !component.ends_with('.') &&
         util::trim_start_unicode(component).size() == component.size() &&
         util::trim_end_unicode(component).size() == component.size();
}

// Judges the text alone and does not consult the file system. Unlike in repository paths,
// whitespace is refused anywhere, not just at the edges.
bool is_canonical_program(std::string_view program) {
  if (program.empty() || program.front() != '/' || program.size() > kProgramBytes) return false;
  if (util::has_control_character(program) || has_unicode_whitespace(program)) return false;
  if (program.find('\\') != std::string_view::npos) return false;
  // The leading slash is removed first, as it would yield an empty part. "/usr/bin/git" leaves
  // three good parts; "/" and "/usr//git" leave an empty one and fail.
  for (std::string_view part : split_slashes(program.substr(1))) {
    if (part.empty() || is_dot_or_dot_dot(part)) return false;
  }
  return true;
}

// Lower-casing lets "/bin/BASH" match "bash". Without a slash, rfind gives npos, which wraps to 0
// when one is added, so the whole text is kept.
std::string lowered_base_name(std::string_view program) {
  return util::ascii_lower(program.substr(program.rfind('/') + 1));
}

bool argv_within_bounds(const std::vector<std::string>& args) {
  if (args.size() > kArgCount) return false;
  std::size_t total = 0;
  for (const std::string& arg : args) {
    if (arg.size() > kArgBytes || util::has_control_character(arg)) return false;
    // Cannot overflow: at most 128 arguments of at most 8192 bytes are added.
    total += arg.size();
  }
  return total <= kArgvBytes;
}

bool is_interpreter(std::string_view base_name) {
  return base_name.starts_with("python") || is_one_of(base_name, kInterpreters);
}

bool runs_inline_program(std::string_view base_name, const std::vector<std::string>& args) {
  for (std::string_view arg : args) {
    if (arg.size() < 2) continue;
    // Comparing only two characters also catches code attached to the flag, as in "-cprint(1)".
    // Every argument is examined, so a "-p" meant for the script itself is refused too.
    const std::string_view head = arg.substr(0, 2);
    if (head == "-c" || head == "-e" || head == "-r" || head == "-p") return true;
    if (arg == "--eval" || arg == "--print" || arg.starts_with("--eval=") || arg.starts_with("--print=")) return true;
  }
  // For deno, eval is a subcommand and counts only as the first argument.
  return base_name == "deno" && !args.empty() && args.front() == "eval";
}

}  // namespace

// Any value other than CodexApi yields "claudeApi", so a third provider needs its own branch here.
std::string_view provider_name(MaintenanceProvider provider) {
  return provider == MaintenanceProvider::CodexApi ? "codexApi" : "claudeApi";
}

Result<void> identifier(std::string_view value, std::string_view display_name) {
  if (value.empty() || value.size() > kIdentifierBytes || !std::all_of(value.begin(), value.end(), is_name_byte)) {
    return fail(std::string(display_name) + " must contain 1–80 ASCII letters, digits, dots, underscores or hyphens");
  }
  return {};
}

Result<void> identifiers(const std::vector<std::string>& values, std::string_view display_name) {
  if (values.empty() || values.size() > kListEntries) {
    return fail(std::string(display_name) + " must contain 1–32 entries");
  }
  // Holds views into values, which stays unchanged while the set lives. Comparison is exact, so
  // "Test" and "test" are two entries.
  std::unordered_set<std::string_view> seen;
  for (const std::string& value : values) {
    TRY(identifier(value, display_name));
    if (!seen.insert(value).second) return fail("Duplicate " + std::string(display_name));
  }
  return {};
}

Result<void> validate_repository_name(std::string_view name) {
  const std::vector<std::string_view> parts = split_slashes(name);
  // "a/b/c" has three parts, and a URL's double slash adds an empty one, so both fail the count.
  if (parts.size() != 2 || !is_repository_name_part(parts[0]) || !is_repository_name_part(parts[1])) {
    return fail("Repository must be owner/name, not a URL or command");
  }
  return {};
}

Result<void> repository_path(std::string_view path) {
  if (path.empty() || path.size() > kPathBytes || util::has_control_character(path) ||
      path.find_first_of("\\:*?[]{}") != std::string_view::npos) {
    return fail(rule(kGlobsOrAliases));
  }
  const std::vector<std::string_view> components = split_slashes(path);
  // Empty components fail here, which rules out a leading slash, a trailing slash and "src//a".
  if (!std::all_of(components.begin(), components.end(), is_canonical_component)) return fail(rule(kNotCanonical));
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string lowered = util::ascii_lower(components[i]);
    // Looks at every depth and ignores ASCII case, so "sub/.GitHub/Workflows/x.yml" is refused
    // while ".github/CODEOWNERS" passes. The bound is tested before the next component is read.
    const bool workflows_follow =
        lowered == ".github" && i + 1 < components.size() && util::ascii_lower(components[i + 1]) == "workflows";
    if (lowered == ".git" || workflows_follow) return fail(rule(kForbiddenPath));
  }
  return {};
}

Result<void> AllowedPath::validate() const {
  TRY(repository_path(path));
  // The path ".github" alone passes repository_path because no workflows component follows, yet as
  // a directory it would cover them. As a file it is accepted.
  if (kind == PathKind::Directory && util::ascii_lower(path) == ".github") {
    return fail("A .github directory grant would include forbidden workflows");
  }
  return {};
}

Result<void> path_scopes(const std::vector<AllowedPath>& paths) {
  if (paths.empty() || paths.size() > kAllowedPaths) return fail("Declare 1–64 bounded allowed paths");
  std::unordered_set<std::string_view> seen;
  for (const AllowedPath& allowed : paths) {
    TRY(allowed.validate());
    // The kind plays no part: one path given both as file and as directory is a duplicate.
    // Overlapping entries such as "src" and "src/a" are accepted.
    if (!seen.insert(allowed.path).second) return fail("Duplicate allowed path");
  }
  return {};
}

Result<void> MaintenanceCommand::validate() const {
  TRY(identifier(id, "Command ID"));
  // Must precede the tests below, which judge the program by its base name.
  if (!is_canonical_program(program)) return fail(rule(kNotExecutablePath));
  const std::string base_name = lowered_base_name(program);
  if (is_one_of(base_name, kShells)) return fail("Shell and environment-wrapper commands are not maintenance checks");
  if (!argv_within_bounds(args)) return fail("Command argv exceeds its bounds or contains control characters");
  // An interpreter may run a script file: python3 with {"tools/check.py"} passes, with {"-c",
  // "..."} it does not.
  if (is_interpreter(base_name) && runs_inline_program(base_name, args)) return fail(rule(kInlineProgram));
  // "." is exempt because repository_path refuses dot components.
  if (cwd != ".") TRY(repository_path(cwd));
  if (timeout_seconds < 1 || timeout_seconds > kLongestCheckSeconds) {
    return fail("Check timeout must be 1–2700 seconds");
  }
  return {};
}

Result<void> commands(const std::vector<MaintenanceCommand>& commands, std::uint32_t attempt_timeout_seconds) {
  if (commands.empty() || commands.size() > kListEntries) return fail("Declare 1–32 commands");
  std::unordered_set<std::string_view> seen;
  for (const MaintenanceCommand& command : commands) {
    TRY(command.validate());
    if (!seen.insert(command.id).second) return fail("Duplicate command ID");
    // The attempt time-out has not been validated yet at this point. If it is 0, any valid check
    // exceeds it, so this message appears before the budget's own.
    if (command.timeout_seconds > attempt_timeout_seconds) return fail("Check exceeds the attempt timeout");
  }
  return {};
}

Result<void> providers(const std::vector<MaintenanceProvider>& providers, std::uint8_t handoffs) {
  // The size test comes first, so the elements are compared only when there are exactly two.
  const bool distinct = providers.size() != 2 || providers[0] != providers[1];
  if (providers.empty() || providers.size() > 2 || !distinct) {
    return fail("Choose one or two distinct API-auth providers");
  }
  // One provider permits 0 handoffs, two permit 0 or 1. The list is known not to be empty here.
  if (handoffs >= providers.size()) return fail("A handoff requires a second approved provider");
  return {};
}

Result<void> MaintenanceBudget::validate() const {
  if (attempt_timeout_seconds < 1 || attempt_timeout_seconds > kLongestCheckSeconds) {
    return fail("Attempt timeout must be 1–2700 seconds");
  }
  // The attempt is checked first because it is the lower bound here: an attempt of 2700 seconds
  // leaves the job 2700 to 10800.
  if (job_timeout_seconds < attempt_timeout_seconds || job_timeout_seconds > kLongestJobSeconds) {
    return fail("Job timeout must cover an attempt and stay within 10800 seconds");
  }
  if (max_cost_microusd > kCostCapMicrousd) return fail("Pilot aggregate cost cap cannot exceed 100 USD");
  // Test and review repairs are counted within the code repairs. One of each makes 2 and needs a
  // code limit of 2; one test repair with a code limit of 0 is refused.
  const unsigned both_kinds = unsigned{max_test_repair_iterations} + unsigned{max_review_repair_iterations};
  if (max_code_repair_iterations > 2 || max_test_repair_iterations > 1 || max_review_repair_iterations > 1 ||
      max_code_repair_iterations < both_kinds) {
    return fail("At most two repairs, including one test and one review repair, are allowed");
  }
  return {};
}

Result<void> MaintenancePolicy::validate() const {
  TRY(identifier(revision, "Policy revision"));
  if (repository.id == 0 || repository.id > kLargestRepositoryId) return fail("Repository ID must be positive");
  TRY(validate_repository_name(repository.name));
  TRY(path_scopes(allowed_paths));
  // Qualified because the member named commands hides the function inside this class; providers
  // below is the same.
  TRY(maintenance::commands(commands, budget.attempt_timeout_seconds));
  TRY(identifiers(reproduction_ids, "Reproduction IDs"));
  TRY(identifiers(required_check_ids, "Required check IDs"));
  // Ids must match exactly. A linear search is enough, as commands and each id list hold at most
  // 32 entries by now.
  const auto defined = [this](const std::string& id) {
    return std::any_of(commands.begin(), commands.end(), [&](const MaintenanceCommand& c) { return c.id == id; });
  };
  if (!std::all_of(reproduction_ids.begin(), reproduction_ids.end(), defined) ||
      !std::all_of(required_check_ids.begin(), required_check_ids.end(), defined)) {
    return fail("Policy references an undefined command");
  }
  TRY(maintenance::providers(providers, budget.max_handoffs));
  TRY(budget.validate());
  // The separate limits do not ensure this one: 32 commands with 32768 argument bytes each would
  // be 1 MiB. The compact written form is measured, so a policy built in memory is bounded too.
  if (TRY(to_json()).size() > kMaxPolicyBytes) return fail("Maintenance policy exceeds 128 KiB");
  return {};
}

}  // namespace corvandel::automations::maintenance

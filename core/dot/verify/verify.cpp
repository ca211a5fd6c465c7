/*
 * Judges a proposed command line and hands back either the trimmed command or the reason for
 * refusing it. vet applies its checks in order: length, shell characters, leading variable
 * assignments, then the program name against a fixed table of runners. The checks before the table
 * lookup bind the recorded command too, which is compared only when the program is not in the
 * table. The command is judged purely as text; nothing is run or looked up on disk.
 */
#include "core/dot/verify/verify.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/util/text.h"
#include "core/base/util/words.h"

namespace corvandel::dot::verify {

namespace {

// Counted in characters, not bytes: 300 pass, 301 are refused.
constexpr size_t kLongestCommand = 300;
constexpr std::string_view kShellOperators = "$&();<>\\`{}|";

struct Runner {
  std::string_view program;
  // Empty: any arguments.
  std::vector<std::string_view> subcommands;
};

// The array size must follow the number of rows: with too few rows it would still compile and
// leave blank runners at the end. Programs are matched by their exact text, so ./gradlew has its
// own row beside gradle.
const std::array<Runner, 26> kRunners = {{
    {"cargo", {"test", "nextest", "check", "clippy", "build"}},
    {"bun", {"test", "run"}},
    {"npm", {"test", "t", "run", "run-script"}},
    {"pnpm", {"test", "t", "run"}},
    {"yarn", {"test", "run", "jest", "vitest"}},
    {"deno", {"test", "check", "task", "lint"}},
    {"go", {"test", "vet", "build"}},
    {"mix", {"test", "compile"}},
    {"swift", {"test", "build"}},
    {"gradle", {"test", "check", "build"}},
    {"./gradlew", {"test", "check", "build"}},
    {"mvn", {"test", "verify"}},
    {"dotnet", {"test", "build"}},
    {"zig", {"test", "build"}},
    {"dart", {"test", "analyze"}},
    {"flutter", {"test", "analyze"}},
    {"pytest", {}},
    {"make", {}},
    {"just", {}},
    {"xcodebuild", {}},
    {"jest", {}},
    {"vitest", {}},
    {"mocha", {}},
    {"rspec", {}},
    {"phpunit", {}},
    {"tsc", {}},
}};

// Covers newline and tab as well as DEL and the range 128 to 159, so a command holding a second
// line is refused.
bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// The first shell operator or control character of the text.
std::optional<char32_t> first_operator(std::string_view text) {
  // next_code_point moves i forward; the loop has no step of its own.
  for (size_t i = 0; i < text.size();) {
    const char32_t c = util::next_code_point(text, i);
    // The ASCII test guards the narrowing cast: without it U+0124 would be cut to 0x24 and taken
    // for a dollar sign.
    if (is_control(c) || (c < 0x80 && kShellOperators.find(static_cast<char>(c)) != std::string_view::npos)) {
      return c;
    }
  }
  return std::nullopt;
}

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The variable a leading "NAME=value" word sets, or none for any other word.
std::optional<std::string_view> assigned_name(std::string_view word) {
  const size_t equals = word.find('=');
  // RUST_LOG=debug gives RUST_LOG, while =x, 1A=x and --flag=x give none, which makes vet take
  // such a word as the program.
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  if (word[0] >= '0' && word[0] <= '9') return std::nullopt;
  const std::string_view name = word.substr(0, equals);
  if (!std::all_of(name.begin(), name.end(), is_ascii_word_char)) return std::nullopt;
  return name;
}

// Variables that choose which program or start-up code actually runs, so
// that a listed runner in front of them proves nothing.
bool changes_what_runs(std::string_view name) {
  return name == "PATH" || name == "BASH_ENV" || name == "ENV" || name == "SHELL" || name.substr(0, 3) == "LD_";
}

// The pointer refers to the static table, so callers need not copy or free it; null means the
// program is not listed.
const Runner* runner_for(std::string_view program) {
  const auto found =
      std::find_if(kRunners.begin(), kRunners.end(), [&](const Runner& runner) { return runner.program == program; });
  return found == kRunners.end() ? nullptr : &*found;
}

}  // namespace

tl::expected<std::string, std::string> vet(std::string_view command, const std::optional<std::string>& recorded) {
  // Trimming comes first, so a newline at the end is dropped here rather than refused as a control
  // character.
  const std::string_view trimmed = util::trim_unicode(command);
  if (trimmed.empty()) return tl::unexpected(std::string("empty command"));
  if (util::char_count(trimmed) > kLongestCommand) {
    return tl::unexpected("longer than " + std::to_string(kLongestCommand) + " characters");
  }
  if (const auto op = first_operator(trimmed)) {
    return tl::unexpected("contains the shell operator " + util::debug_char(*op));
  }

  const std::vector<std::string_view> words = util::split_whitespace(trimmed);
  auto word = words.begin();
  // Steps over leading assignments to the first other word, which is the program. For CI=1 cargo
  // test that is cargo, and the accepted command still includes CI=1.
  for (; word != words.end(); ++word) {
    const auto name = assigned_name(*word);
    if (!name) break;
    if (changes_what_runs(*name)) return tl::unexpected("sets " + std::string(*name) + ", which can change what runs");
  }
  if (word == words.end()) return tl::unexpected(std::string("no program to run"));
  const std::string_view program = *word;

  if (const Runner* runner = runner_for(program)) {
    if (runner->subcommands.empty()) return std::string(trimmed);
    // Only the word right after the program is checked: cargo test --all passes, cargo --locked
    // test is refused because of --locked, and cargo alone gives an empty word, which is in no
    // list.
    const std::string_view next = word + 1 == words.end() ? std::string_view{} : *(word + 1);
    if (std::find(runner->subcommands.begin(), runner->subcommands.end(), next) != runner->subcommands.end()) {
      return std::string(trimmed);
    }
    return tl::unexpected(std::string(program) + " " + std::string(next) + " is not a test subcommand");
  }
  if (recorded && util::trim_unicode(*recorded) == trimmed) return std::string(trimmed);
  return tl::unexpected(std::string(program) +
                        " is not a well-known test runner and the command is not the recorded one");
}

}  // namespace corvandel::dot::verify

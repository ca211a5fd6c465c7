/*
 * Checks `vet`, which decides whether a command line may be run as a test command and returns
 * either the trimmed command or a reason for refusing it. Blanks are trimmed first, then come the
 * length limit and the search for shell operators, and only then is the program looked up. A known
 * runner is judged by its sub-command or accepted with any arguments; another program passes only
 * if the whole command equals the recorded one.
 */
#include "core/dot/verify/verify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::dot::verify {
namespace {

using Strings = std::vector<std::string>;

// The runners that take a sub-command, with the sub-commands they take.
const std::vector<std::pair<std::string, Strings>> kListedRunners = {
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
};

// For these the program name alone decides. What follows is not checked against a list, though the
// length, operator and assignment rules still apply.
const Strings kAnyArgumentRunners = {"pytest", "make",  "just",  "xcodebuild", "jest",
                                     "vitest", "mocha", "rspec", "phpunit",    "tsc"};

// Folds both results into one string so that a table can hold passes and refusals in the same
// column. The "passed: " prefix keeps an accepted command from being mistaken for a reason.
std::string refusal(const std::string& command, const std::optional<std::string>& recorded = std::nullopt) {
  auto vetted = vet(command, recorded);
  return vetted ? "passed: " + *vetted : vetted.error();
}

TEST(Vet, ListedRunnersTakeOnlyTheirSubcommands) {
  for (const auto& [program, subcommands] : kListedRunners) {
    for (const std::string& sub : subcommands) {
      // The extra flag shows that only the word after the program is checked and that later
      // arguments are returned unchanged.
      const std::string command = program + " " + sub + " --verbose";
      EXPECT_EQ(vet(command, std::nullopt), command);
    }
    // None of these words is in any runner's list. "TEST" and "tests" show that the match is
    // case-sensitive and covers the whole word, not just a prefix.
    for (const std::string other : {"exec", "install", "publish", "TEST", "tests"}) {
      EXPECT_EQ(refusal(program + " " + other), program + " " + other + " is not a test subcommand");
    }
    // No sub-command at all is the empty word.
    EXPECT_EQ(refusal(program), program + "  is not a test subcommand");
  }
}

// Covers the bare program as well, which the listed runners refuse for lack of a sub-command.
// Quotes, spaces and an equals sign in the arguments come back untouched.
TEST(Vet, AnyArgumentRunnersTakeAnything) {
  for (const std::string& program : kAnyArgumentRunners) {
    EXPECT_EQ(vet(program, std::nullopt), program);
    EXPECT_EQ(vet(program + " -k 'slow or fast' --whatever=1", std::nullopt), program + " -k 'slow or fast' --whatever=1");
  }
}

TEST(Vet, RefusalsAndPassesOfWholeCommands) {
  struct Case {
    std::string command;
    // The command on record, if there is one. It is trimmed before the comparison and must then
    // match in full, so "./scripts/check.sh" does not pass on a record of "./scripts/check.sh
    // --all". It does not lift the operator rule, the sub-command rule or the refusal of
    // assignments such as PATH.
    std::optional<std::string> recorded;
    std::string expected;  // "passed: <command>" or the refusal
  } cases[] = {
      {"", std::nullopt, "empty command"},
      {" \t\n ", std::nullopt, "empty command"},
      {"  cargo test -q  ", std::nullopt, "passed: cargo test -q"},
      // The runner table is case-sensitive and exact.
      {"Cargo test", std::nullopt, "Cargo is not a well-known test runner and the command is not the recorded one"},
      {"gradlew test", std::nullopt, "gradlew is not a well-known test runner and the command is not the recorded one"},
      {"/usr/bin/make", std::nullopt,
       "/usr/bin/make is not a well-known test runner and the command is not the recorded one"},
      // Another program passes only as exactly the recorded command.
      {"./scripts/check.sh --all", std::string("  ./scripts/check.sh --all\n"), "passed: ./scripts/check.sh --all"},
      {"./scripts/check.sh", std::string("./scripts/check.sh --all"),
       "./scripts/check.sh is not a well-known test runner and the command is not the recorded one"},
      {"./scripts/check.sh", std::nullopt,
       "./scripts/check.sh is not a well-known test runner and the command is not the recorded one"},
      // A listed runner's wrong sub-command stays refused when recorded.
      {"cargo run", std::string("cargo run"), "cargo run is not a test subcommand"},
      {"npm install", std::string("npm install"), "npm install is not a test subcommand"},
      // Shell operators are refused before the table is consulted.
      {"cargo test | tee log", std::nullopt, "contains the shell operator '|'"},
      {"cargo test; rm -rf ~", std::nullopt, "contains the shell operator ';'"},
      {"./check.sh; true", std::string("./check.sh; true"), "contains the shell operator ';'"},
      {"make $TARGET", std::nullopt, "contains the shell operator '$'"},
      {"make test && make lint", std::nullopt, "contains the shell operator '&'"},
      {"make (test)", std::nullopt, "contains the shell operator '('"},
      {"make test)", std::nullopt, "contains the shell operator ')'"},
      {"make < input", std::nullopt, "contains the shell operator '<'"},
      {"make > out", std::nullopt, "contains the shell operator '>'"},
      {"make te\\st", std::nullopt, "contains the shell operator '\\\\'"},
      {"make `id`", std::nullopt, "contains the shell operator '`'"},
      {"make {a,b}", std::nullopt, "contains the shell operator '{'"},
      {"make a}", std::nullopt, "contains the shell operator '}'"},
      {"cargo\ttest", std::nullopt, "contains the shell operator '\\t'"},
      {"make test\nrm -rf ~", std::nullopt, "contains the shell operator '\\n'"},
      {"make \x1b[2J", std::nullopt, "contains the shell operator '\\u{1b}'"},
      {"make \x7f", std::nullopt, "contains the shell operator '\\u{7f}'"},
      {"make \xc2\x85test", std::nullopt, "contains the shell operator '\\u{85}'"},
      // Characters that are no operators.
      {"pytest -k 'a or b' \"x\" ~/t *.py #c", std::nullopt, "passed: pytest -k 'a or b' \"x\" ~/t *.py #c"},
      // Leading assignments are skipped to find the program.
      {"RUST_LOG=debug cargo test", std::nullopt, "passed: RUST_LOG=debug cargo test"},
      {"A=1 _B=two CI= pytest -q", std::nullopt, "passed: A=1 _B=two CI= pytest -q"},
      {"RUST_LOG=debug cargo run", std::nullopt, "cargo run is not a test subcommand"},
      {"FOO=1 BAR=2", std::nullopt, "no program to run"},
      {"1A=2 make", std::nullopt, "1A=2 is not a well-known test runner and the command is not the recorded one"},
      {"=x make", std::nullopt, "=x is not a well-known test runner and the command is not the recorded one"},
      {"A-B=1 make", std::nullopt, "A-B=1 is not a well-known test runner and the command is not the recorded one"},
      {"make A=1", std::nullopt, "passed: make A=1"},
      // Assignments that change which program or start-up code runs.
      {"PATH=./bin make test", std::nullopt, "sets PATH, which can change what runs"},
      {"LD_PRELOAD=./x.so pytest", std::nullopt, "sets LD_PRELOAD, which can change what runs"},
      {"LD_LIBRARY_PATH=. cargo test", std::nullopt, "sets LD_LIBRARY_PATH, which can change what runs"},
      {"BASH_ENV=./x make", std::nullopt, "sets BASH_ENV, which can change what runs"},
      {"ENV=./x make", std::nullopt, "sets ENV, which can change what runs"},
      {"CI=1 SHELL=./x make", std::nullopt, "sets SHELL, which can change what runs"},
      {"PATH=./bin ./check.sh", std::string("PATH=./bin ./check.sh"), "sets PATH, which can change what runs"},
      {"MYPATH=./bin ENVIRONMENT=ci make", std::nullopt, "passed: MYPATH=./bin ENVIRONMENT=ci make"},
  };
  // Prints the command on failure, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.command, c.recorded), c.expected) << c.command;
}

// The limit is inclusive: 300 characters pass and 301 are refused.
TEST(Vet, LengthCountsCharactersUpTo300) {
  // "make " is 5 characters, and 295 more make exactly 300.
  const std::string ascii = "make " + std::string(295, 'x');
  EXPECT_EQ(vet(ascii, std::nullopt), ascii);
  EXPECT_EQ(refusal(ascii + "x"), "longer than 300 characters");
  // 300 characters of 595 bytes.
  std::string wide = "make ";
  // Each step adds one character stored in two bytes, giving 5 + 295 * 2 = 595 bytes. A limit
  // counted in bytes would refuse this command.
  for (int i = 0; i < 295; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(vet(wide, std::nullopt), wide);
  EXPECT_EQ(refusal(wide + "\xc3\xa9"), "longer than 300 characters");
  // Surrounding blanks are trimmed before counting.
  EXPECT_EQ(vet("   " + ascii + "   ", std::nullopt), ascii);
  // The length test comes before the operator test.
  EXPECT_EQ(refusal(ascii + "|"), "longer than 300 characters");
}

}  // namespace
}  // namespace corvandel::dot::verify

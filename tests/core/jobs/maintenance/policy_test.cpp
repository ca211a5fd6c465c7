/*
 * Checks how a maintenance policy is read, validated and written back. Most tests parse one valid
 * policy, apply a small change to the JSON document, dump it and compare the resulting message
 * with the expected one. Failures come in two layers: the reader's refusals sit under a common
 * outer message, while a broken rule speaks with its own sentence alone. Rules run in a fixed
 * order and stop at the first failure, so a change that breaks several shows which comes first.
 * The size limit applies both to the incoming text and to the policy's written form.
 */
#include "core/jobs/maintenance/maintenance.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::automations::maintenance {
namespace {

using nlohmann::json;

// Compact, keys in the written order: what to_json gives back.
constexpr std::string_view kValidPolicy =
    R"({"revision":"r-2025.1","repository":{"id":123456,"name":"octo/repo"},)"
    R"("allowedPaths":[{"path":"src","kind":"directory"},{"path":"docs/guide.md","kind":"file"}],)"
    R"("commands":[{"id":"unit","program":"/usr/bin/python3","args":["-m","pytest"],"cwd":".","timeoutSeconds":600},)"
    R"({"id":"lint","program":"/usr/local/bin/ruff","args":["check","src"],"cwd":"src","timeoutSeconds":120}],)"
    R"("reproductionIds":["unit"],"requiredCheckIds":["unit","lint"],"providers":["codexApi","claudeApi"],)"
    R"("budget":{"attemptTimeoutSeconds":1800,"jobTimeoutSeconds":7200,"maxCostMicrousd":5000000,)"
    R"("maxCodeRepairIterations":2,"maxTestRepairIterations":1,"maxReviewRepairIterations":1,"maxHandoffs":1}})";

// The outer message of the reader's failures; the cause follows after ": ". Rule failures do not
// carry it.
const std::string kInvalidJson = "Invalid maintenance policy JSON";
// Begins with a blank because it follows a label, as in "Policy revision" or "Command ID", so one
// rule serves several fields.
const std::string kIdentifierRule = " must contain 1–80 ASCII letters, digits, dots, underscores or hyphens";
const std::string kRepositoryName = "Repository must be owner/name, not a URL or command";
const std::string kGlobs = "Use bounded literal repository paths, not globs or platform aliases";
const std::string kNotCanonical = "Paths must be canonical and repository-relative without traversal";
const std::string kForbidden = "Git metadata and workflow changes are forbidden";
// Covers the shape of the path alone; a well-formed path to a shell falls under the next message
// instead.
const std::string kProgram = "Commands require a canonical absolute executable path, not shell text";
const std::string kShell = "Shell and environment-wrapper commands are not maintenance checks";
const std::string kArgv = "Command argv exceeds its bounds or contains control characters";
const std::string kInline = "Inline interpreter programs are not maintenance checks";
const std::string kDistinct = "Choose one or two distinct API-auth providers";
const std::string kHandoff = "A handoff requires a second approved provider";
const std::string kRepairs = "At most two repairs, including one test and one review repair, are allowed";
const std::string kTooBig = "Maintenance policy exceeds 128 KiB";

using Change = std::function<void(json&)>;

// Makes an edit that writes one value at a JSON pointer. nlohmann's `operator[]` adds an object
// key that is not there yet, so the same helper can replace "/revision" or plant an unknown key
// such as "/commands/0/timeout".
Change set(const char* pointer, json value) {
  // The captures are copies held by the closure, so the edit can be stored in a case table and run
  // later.
  return [pointer = std::string(pointer), value = std::move(value)](json& doc) {
    doc[json::json_pointer(pointer)] = value;
  };
}

// Removes an object member by its key. The parent must be an object, since erasing by key throws
// on an array.
Change erase(const char* pointer) {
  return [pointer = std::string(pointer)](json& doc) {
    const json::json_pointer at(pointer);
    // For "/budget" the parent is the root pointer, so the key is erased from the whole document.
    doc[at.parent_pointer()].erase(at.back());
  };
}

// Applies two edits to the same document in order. It is needed where one change would trip
// another rule, as when a single provider is valid only once `maxHandoffs` is 0.
Change both(Change first, Change second) {
  return [first = std::move(first), second = std::move(second)](json& doc) {
    first(doc);
    second(doc);
  };
}

// "ok", or the error's messages joined.
std::string outcome(std::string_view text) {
  auto policy = MaintenancePolicy::from_json(text);
  return policy ? "ok" : policy.error().full_message();
}

std::string outcome_after(const Change& change) {
  // Parsed anew for each case, so no edit leaks into the next one. `json` sorts object keys, so
  // the dumped text also differs in key order from the constant, and the reader has to accept
  // that.
  json doc = json::parse(kValidPolicy);
  change(doc);
  return outcome(doc.dump());
}

// Numbered names (p0, p1 and so on) keep the duplicate rule quiet, so 65 entries fail on the count
// alone and 64 pass.
json paths_named(int count) {
  json paths = json::array();
  for (int i = 0; i < count; ++i) paths.push_back({{"path", "p" + std::to_string(i)}, {"kind", "file"}});
  return paths;
}

// Parentheses matter: braces around the vector could be read as a list holding one array instead
// of the array itself.
json args_of(int count) { return json(std::vector<std::string>(count, "a")); }

TEST(MaintenancePolicy, ReadsAValidPolicyAndWritesItBackInItsOwnForm) {
  auto policy = MaintenancePolicy::from_json(kValidPolicy);
  ASSERT_TRUE(policy) << policy.error().full_message();
  EXPECT_EQ(policy->repository, (RepositoryIdentity{123456, "octo/repo"}));
  EXPECT_EQ(policy->allowed_paths[0], (AllowedPath{"src", PathKind::Directory}));
  EXPECT_EQ(policy->commands[1].cwd, "src");
  EXPECT_EQ(policy->providers, (std::vector{MaintenanceProvider::CodexApi, MaintenanceProvider::ClaudeApi}));
  EXPECT_EQ(policy->budget.max_cost_microusd, 5000000u);
  // Compared byte for byte, so the writer must give compact text with keys in the order of the
  // constant.
  EXPECT_EQ(*policy->to_json(), kValidPolicy);
  // Key order is the writer's business, not the reader's.
  EXPECT_EQ(outcome(json::parse(kValidPolicy).dump(2)), "ok");
}

// One change to the valid policy per rule; the first failing rule speaks.
TEST(MaintenancePolicy, EachRuleRefusesWithItsOwnSentence) {
  // Rows sit on both sides of a limit where there is one: 80 bytes pass and 81 fail for a
  // revision, 10800 seconds pass and 10801 fail for a job, and 2^63-1 passes as a repository id
  // while 2^63 fails.
  struct Case {
    // Printed when a row fails, since the change itself is a function and has no readable form.
    const char* what;
    // Most rows make one edit. Commands that need another program and other arguments are replaced
    // whole, so that the old arguments do not interfere.
    Change change;
    // The full text, compared exactly: a rule's sentence must come without the reader's outer
    // message or any added context.
    std::string expected;
  };
  // One byte over the limit for identifiers, used for the revision.
  const std::string r81(81, 'r');
  // Exactly the longest owner or name allowed; adding one "a" in front of the slash makes the
  // owner 101 bytes.
  const std::string part100(100, 'a');
  // Several rows pin the order of the rules. ".git/../x" is refused as not canonical before it is
  // refused as Git metadata. An attempt time-out of 0 fails as "Check exceeds the attempt
  // timeout", because the commands, with 600 seconds, are compared with it before its own range is
  // checked. 33 equal ids fail on their number and not as duplicates. In braces, nlohmann reads a
  // list made up only of pairs that start with a string as an object, and other lists as an array,
  // so {"unit", "unit"} is an array of two ids.
  const std::vector<Case> cases = {
      // Revision.
      {"empty revision", set("/revision", ""), "Policy revision" + kIdentifierRule},
      {"81-byte revision", set("/revision", r81), "Policy revision" + kIdentifierRule},
      {"revision with a slash", set("/revision", "r/1"), "Policy revision" + kIdentifierRule},
      {"80-byte revision", set("/revision", std::string(80, 'r')), "ok"},
      // Repository.
      {"repository id 0", set("/repository/id", 0), "Repository ID must be positive"},
      {"repository id 2^63", set("/repository/id", 9223372036854775808u), "Repository ID must be positive"},
      {"repository id 2^63-1", set("/repository/id", 9223372036854775807), "ok"},
      {"three parts", set("/repository/name", "octo/repo/extra"), kRepositoryName},
      {"one part", set("/repository/name", "octo"), kRepositoryName},
      {"owner with hyphen first", set("/repository/name", "-octo/repo"), kRepositoryName},
      {"name ..", set("/repository/name", "octo/.."), kRepositoryName},
      {"URL", set("/repository/name", "https://github.com/octo/repo"), kRepositoryName},
      {"101-byte owner", set("/repository/name", part100 + "a/repo"), kRepositoryName},
      {"100-byte owner and name", set("/repository/name", part100 + "/" + part100), "ok"},
      // Allowed paths.
      {"no paths", set("/allowedPaths", json::array()), "Declare 1–64 bounded allowed paths"},
      {"65 paths", set("/allowedPaths", paths_named(65)), "Declare 1–64 bounded allowed paths"},
      {"64 paths", set("/allowedPaths", paths_named(64)), "ok"},
      {"leading slash", set("/allowedPaths/1/path", "/docs"), kNotCanonical},
      {"trailing slash", set("/allowedPaths/1/path", "docs/"), kNotCanonical},
      {"double slash", set("/allowedPaths/1/path", "docs//guide.md"), kNotCanonical},
      {"dot component", set("/allowedPaths/1/path", "./docs"), kNotCanonical},
      {"leading space", set("/allowedPaths/1/path", "docs/ guide.md"), kNotCanonical},
      {"trailing no-break space", set("/allowedPaths/1/path", "docs/guide\u00a0"), kNotCanonical},
      {"trailing dot", set("/allowedPaths/1/path", "docs/guide."), kNotCanonical},
      {"inner space", set("/allowedPaths/1/path", "docs/my guide.md"), "ok"},
      {"glob", set("/allowedPaths/1/path", "docs/*.md"), kGlobs},
      {"drive letter", set("/allowedPaths/1/path", "C:/x"), kGlobs},
      {"control character", set("/allowedPaths/1/path", "docs/a\u0085b"), kGlobs},
      {"1025 bytes", set("/allowedPaths/1/path", std::string(1025, 'd')), kGlobs},
      {"git metadata", set("/allowedPaths/1/path", ".git/config"), kForbidden},
      {"workflows", set("/allowedPaths/1/path", ".GitHub/workflows"), kForbidden},
      {"deep workflows", set("/allowedPaths/1/path", "docs/.GitHub/Workflows/ci.yml"), kForbidden},
      {"traversal before forbidden", set("/allowedPaths/1/path", ".git/../x"), kNotCanonical},
      {"issue templates", set("/allowedPaths/1/path", ".github/ISSUE_TEMPLATE"), "ok"},
      {".github directory", set("/allowedPaths/1", {{"path", ".GitHub"}, {"kind", "directory"}}),
       "A .github directory grant would include forbidden workflows"},
      {".github file", set("/allowedPaths/1", {{"path", ".github"}, {"kind", "file"}}), "ok"},
      {"same path as file and folder", set("/allowedPaths/1", {{"path", "src"}, {"kind", "file"}}),
       "Duplicate allowed path"},
      // Commands.
      {"no commands", set("/commands", json::array()), "Declare 1–32 commands"},
      {"bad command id", set("/commands/1/id", "lint!"), "Command ID" + kIdentifierRule},
      {"relative program", set("/commands/1/program", "bin/test"), kProgram},
      {"double slash program", set("/commands/1/program", "/usr//bin/x"), kProgram},
      {"program with ..", set("/commands/1/program", "/usr/bin/../x"), kProgram},
      {"program with a space", set("/commands/1/program", "/usr/bin/my tool"), kProgram},
      {"program with an ideographic space", set("/commands/1/program", "/usr/bin/my\u3000tool"), kProgram},
      {"program with a backslash", set("/commands/1/program", "/usr/bin/a\\b"), kProgram},
      {"root alone", set("/commands/1/program", "/"), kProgram},
      {"trailing slash program", set("/commands/1/program", "/usr/bin/"), kProgram},
      {"bash", set("/commands/1/program", "/bin/bash"), kShell},
      {"env", set("/commands/1/program", "/usr/bin/env"), kShell},
      {"upper-case pwsh", set("/commands/1/program", "/opt/x/PWSH.EXE"), kShell},
      {"line feed in an argument", set("/commands/1/args/1", "a\nb"), kArgv},
      {"tab in an argument", set("/commands/1/args/1", "a\tb"), kArgv},
      {"spaces in an argument", set("/commands/1/args/1", "src tests"), "ok"},
      {"128 arguments", set("/commands/1/args", args_of(128)), "ok"},
      {"129 arguments", set("/commands/1/args", args_of(129)), kArgv},
      {"8193-byte argument", set("/commands/1/args/1", std::string(8193, 'a')), kArgv},
      {"32769 argument bytes", set("/commands/1/args", json(std::vector<std::string>(5, std::string(6554, 'a')))),
       kArgv},
      {"python -c", set("/commands/0/args", {"-c", "print(1)"}), kInline},
      {"python -cprint(1)", set("/commands/0/args", {"-cprint(1)"}), kInline},
      {"node --eval=1", set("/commands/0", {{"id", "unit"}, {"program", "/usr/bin/node"}, {"args", {"--eval=1"}},
                                            {"cwd", "."}, {"timeoutSeconds", 600}}),
       kInline},
      {"deno eval", set("/commands/0", {{"id", "unit"}, {"program", "/usr/local/bin/deno"}, {"args", {"eval", "1"}},
                                        {"cwd", "."}, {"timeoutSeconds", 600}}),
       kInline},
      {"deno test", set("/commands/0", {{"id", "unit"}, {"program", "/usr/local/bin/deno"}, {"args", {"test"}},
                                        {"cwd", "."}, {"timeoutSeconds", 600}}),
       "ok"},
      {"-c to a tool that is no interpreter", set("/commands/1/args/0", "-c"), "ok"},
      {"cwd with traversal", set("/commands/1/cwd", "../x"), kNotCanonical},
      {"cwd in git metadata", set("/commands/1/cwd", ".git"), kForbidden},
      {"check timeout 0", set("/commands/1/timeoutSeconds", 0), "Check timeout must be 1–2700 seconds"},
      {"check timeout 2701", set("/commands/1/timeoutSeconds", 2701), "Check timeout must be 1–2700 seconds"},
      {"duplicate command id", set("/commands/1/id", "unit"), "Duplicate command ID"},
      {"check longer than an attempt", set("/commands/1/timeoutSeconds", 1801), "Check exceeds the attempt timeout"},
      {"attempt time-out 0", set("/budget/attemptTimeoutSeconds", 0), "Check exceeds the attempt timeout"},
      // Id lists.
      {"no reproduction ids", set("/reproductionIds", json::array()), "Reproduction IDs must contain 1–32 entries"},
      {"33 reproduction ids", set("/reproductionIds", json(std::vector<std::string>(33, "unit"))),
       "Reproduction IDs must contain 1–32 entries"},
      {"repeated reproduction id", set("/reproductionIds", {"unit", "unit"}), "Duplicate Reproduction IDs"},
      {"bad required check id", set("/requiredCheckIds/1", "lint check"), "Required check IDs" + kIdentifierRule},
      {"undefined reproduction", set("/reproductionIds/0", "missing"), "Policy references an undefined command"},
      {"undefined required check", set("/requiredCheckIds/1", "Lint"), "Policy references an undefined command"},
      {"ids checked before references", both(set("/reproductionIds/0", "missing"), set("/requiredCheckIds", json::array())),
       "Required check IDs must contain 1–32 entries"},
      // Providers.
      {"one provider with a handoff", set("/providers", {"codexApi"}), kHandoff},
      {"one provider without a handoff", both(set("/providers", {"claudeApi"}), set("/budget/maxHandoffs", 0)), "ok"},
      {"the same provider twice", set("/providers", {"codexApi", "codexApi"}), kDistinct},
      {"no provider", set("/providers", json::array()), kDistinct},
      {"three providers", set("/providers", {"codexApi", "claudeApi", "codexApi"}), kDistinct},
      {"two handoffs", set("/budget/maxHandoffs", 2), kHandoff},
      // Budget.
      {"attempt 2701", set("/budget/attemptTimeoutSeconds", 2701), "Attempt timeout must be 1–2700 seconds"},
      {"job shorter than an attempt", set("/budget/jobTimeoutSeconds", 1799),
       "Job timeout must cover an attempt and stay within 10800 seconds"},
      {"job 10801", set("/budget/jobTimeoutSeconds", 10801),
       "Job timeout must cover an attempt and stay within 10800 seconds"},
      {"job 10800", set("/budget/jobTimeoutSeconds", 10800), "ok"},
      {"cost over 100 USD", set("/budget/maxCostMicrousd", 100000001), "Pilot aggregate cost cap cannot exceed 100 USD"},
      {"cost of 100 USD", set("/budget/maxCostMicrousd", 100000000), "ok"},
      {"one code repair for two kinds", set("/budget/maxCodeRepairIterations", 1), kRepairs},
      {"three code repairs", set("/budget/maxCodeRepairIterations", 3), kRepairs},
      {"two test repairs", set("/budget/maxTestRepairIterations", 2), kRepairs},
      {"two review repairs", set("/budget/maxReviewRepairIterations", 2), kRepairs},
  };
  // Letter case is treated in two ways: ".GitHub/Workflows" and "PWSH.EXE" are refused like their
  // lower-case forms, while the id "Lint" does not refer to the command "lint". Repairs are added
  // up: one test and one review repair need two, so a code limit of 1 fails.
  for (const Case& c : cases) EXPECT_EQ(outcome_after(c.change), c.expected) << c.what;
}

// The reader refuses what the records do not say, under one outer message
// with the reader's own words beneath it.
TEST(MaintenancePolicy, ReaderFailuresComeUnderOneOuterMessage) {
  // These rows break the shape of the document, such as its keys, types, number widths and variant
  // names, and so fail before any rule is judged.
  struct Case {
    const char* what;
    Change change;
    // Only a part of the message, searched for anywhere in it, so the reader may add a position or
    // other detail.
    std::string cause;
  };
  // The numbers lie just outside their types: 256 is one more than an 8-bit field holds, and
  // 4294967296 is 2^32, one more than 32 bits hold. A renamed key is both unknown and absent, and
  // the message must name the absent field. A null is a wrong type, not an absent field.
  const std::vector<Case> cases = {
      {"unknown key", set("/commands/0/timeout", 600), "unknown field `timeout`"},
      {"a key under another name", both(erase("/commands/0/timeoutSeconds"), set("/commands/0/timeout", 600)),
       "missing field `timeoutSeconds`"},
      {"missing budget", erase("/budget"), "missing field `budget`"},
      {"missing cwd", erase("/commands/1/cwd"), "missing field `cwd`"},
      {"null name", set("/repository/name", nullptr), "invalid type: null"},
      {"negative id", set("/repository/id", -1), "invalid value"},
      {"fraction", set("/commands/0/timeoutSeconds", 1.5), "invalid type"},
      {"u8 too wide", set("/budget/maxHandoffs", 256), "invalid value"},
      {"u32 too wide", set("/budget/jobTimeoutSeconds", 4294967296), "invalid value"},
      {"unknown provider", set("/providers/1", "geminiApi"), "unknown variant `geminiApi`"},
      {"unknown path kind", set("/allowedPaths/0/kind", "folder"), "unknown variant `folder`"},
      {"text for a number", set("/budget/maxCostMicrousd", "5"), "invalid type"},
  };
  for (const Case& c : cases) {
    json doc = json::parse(kValidPolicy);
    c.change(doc);
    auto policy = MaintenancePolicy::from_json(doc.dump());
    // Fatal, because the lines below read the error, which a policy that was accepted does not
    // have.
    ASSERT_FALSE(policy) << c.what;
    // `message()` gives the outermost text only; the reader's own words appear in
    // `full_message()`.
    EXPECT_EQ(policy.error().message(), kInvalidJson) << c.what;
    EXPECT_NE(policy.error().full_message().find(c.cause), std::string::npos)
        << c.what << ": " << policy.error().full_message();
  }
  // Built as text, since a `json` object cannot hold the same key twice.
  std::string repeated(kValidPolicy);
  // Position 1 is just after the opening brace, so the true revision comes second and is the one
  // reported as repeated.
  repeated.insert(1, R"("revision":"r0",)");
  EXPECT_EQ(outcome(repeated), kInvalidJson + ": duplicate field `revision`");
  // Only the outer message is compared, which leaves the parser free to word its complaint about
  // trailing text.
  EXPECT_EQ(outcome(std::string(kValidPolicy) + " x").substr(0, kInvalidJson.size()), kInvalidJson);
}

TEST(MaintenancePolicy, SizeIsBoundedBeforeParsingAndInTheWrittenForm) {
  std::string padded(kValidPolicy);
  // Blanks after the document are valid JSON, so the text reaches the limit exactly without a
  // change of meaning. This relies on the constant being shorter than the limit; otherwise
  // `resize` would cut it.
  padded.resize(kMaxPolicyBytes, ' ');
  EXPECT_EQ(outcome(padded), "ok");
  padded.push_back(' ');
  EXPECT_EQ(outcome(padded), kTooBig);
  // This text is also malformed, so getting the size message shows that the length is checked
  // before parsing begins.
  EXPECT_EQ(outcome(std::string(kMaxPolicyBytes + 1, '{')), kTooBig);

  // Each command's arguments within their own bounds, the whole policy not.
  auto policy = *MaintenancePolicy::from_json(kValidPolicy);
  // A copy, not a reference: the `push_back` calls below may move the vector's elements and leave
  // a reference dangling.
  MaintenanceCommand wide = policy.commands[1];
  // Four arguments of 8192 bytes make 32768 per command. Five such commands carry 163840 bytes,
  // more than the 131072 in 128 KiB, although each command passes by itself.
  wide.args.assign(4, std::string(8192, 'a'));
  for (int i = 0; i < 5; ++i) {
    // Each copy needs its own id, or the duplicate rule would answer first. With the two commands
    // already there the total is seven, well under the limit of 32.
    wide.id = "wide" + std::to_string(i);
    policy.commands.push_back(wide);
  }
  // There is no input text here, so the size can only come from the form the policy would be
  // written in.
  auto validated = policy.validate();
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().full_message(), kTooBig);
}

}  // namespace
}  // namespace corvandel::automations::maintenance

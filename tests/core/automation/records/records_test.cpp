/*
 * Pins down the validation rules, the JSON forms and the status and trigger words of automation
 * definitions and runs. The larger tests are tables: each row starts from a fresh known-good
 * value, applies one change and compares the outcome with an exact text, so the wording of errors
 * is itself under test. One hand-written JSON text of a full run serves three ways, as the
 * expected output of the writer, as input for the reader and as the base that later rows damage.
 * Literals in the builders reappear in that text and in other expected fragments, so the two have
 * to change together.
 */
#include "core/automation/automations/records.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::automations {
namespace {

using nlohmann::ordered_json;

// The same digits are typed out again in the expected JSON texts and in hand-built input below, so
// a change here has to be repeated there.
constexpr const char* kRevisionId = "0123abcd-89ef-4a5b-8c6d-0123456789ef";

// Passes validate() as it stands, which the first row of the boundary table confirms, so a failing
// row fails because of its own change. Trigger, fork and channels keep their defaults; without a
// GitHub trigger the shortest allowed interval is 1 minute rather than 5.
AutomationConfig command_config() {
  AutomationConfig config;
  config.name = "Nightly build";
  config.execution = Execution{Execution::Command{"/usr/bin/make", {"check"}}};
  config.request = "keep it green";
  config.interval_minutes = 60;
  // Milliseconds since the Unix epoch, a moment in November 2023 and so well inside the range that
  // validate() accepts.
  config.first_run_at = 1'700'000'000'000;
  config.timeout_minutes = 30;
  config.enabled = true;
  return config;
}

// The values are positional and have to follow the member order: remote, repository, resource,
// activity, labels. Swapping the first two would still compile, since both are text.
github_trigger::GithubWatch watch() {
  return {"origin", "acme/tools", github_trigger::Resource::PullRequest, github_trigger::Activity::Updated, {"p1"}};
}

// Compares only the outermost message of a failed validation, so a deeper cause does not disturb a
// row. For Result<void> this overload is chosen over the template below, because a non-template
// function wins when both match equally well.
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message(); }

// Parse results are compared by their full message, because the expected texts include the path to
// the fault, for example "field `trigger`: field `watch`: unknown field `note`".
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().full_message();
}

// Rows sit on both sides of a limit, such as 160 and 161 bytes for a name, so an off-by-one change
// in either direction fails. Rows with two faults at once fix the order of the checks, because
// only the first failure is reported.
TEST(AutomationConfigValidate, AppliesTheRulesInOrderAtTheirBoundaries) {
  using Change = std::function<void(AutomationConfig&)>;
  // The expected text is a borrowed pointer. Rows pass c_str() of the rule strings declared below,
  // which live until the test ends; a temporary string in a row would leave the pointer dangling.
  struct Case {
    const char* what;
    Change change;
    const char* expected;
  };
  const std::string name_rule = "Use a name of 1\u2013160 bytes without control characters";
  const std::string channel_rule = "postTo channels must be 1\u201380 bytes, at most 8 of them";
  const std::string interval_rule = "Run intervals must be 1 minute to 1 year";
  const std::string timeout_rule = "Time limits must be 1\u2013120 minutes";
  const std::string first_run_rule = "Choose a first run between 2000 and 2100";
  const std::string request_rule = "Run request is limited to 8192 bytes without NUL";
  const std::string program_rule = "Choose an absolute executable path";
  const std::string args_rule = "Command arguments exceed the supported limits";
  const std::string github_interval = "GitHub checks must be at least 5 minutes apart";
  // The interval is captured by value because the returned lambda runs later, in the loop at the
  // end, when the parameter of this call no longer exists.
  auto github = [](std::uint32_t interval) {
    return [interval](AutomationConfig& c) {
      c.trigger.value = github_trigger::Trigger::Github{watch()};
      c.interval_minutes = interval;
    };
  };
  // Makes count arguments of size bytes each, so the total is their product: args(128, 256) gives
  // 32768 bytes, which is accepted, and a single byte more is refused.
  auto args = [](std::size_t count, std::size_t size) {
    return [count, size](AutomationConfig& c) {
      c.execution = Execution{Execution::Command{"/bin/echo", std::vector<std::string>(count, std::string(size, 'a'))}};
    };
  };
  const std::string three_bytes = "\u20ac";  // €
  // 54 characters of three bytes each make 162 bytes, two over the limit of 160. A check that
  // counted characters would let this name through, so the row shows that UTF-8 bytes are counted.
  std::string repeated_euro;
  for (int i = 0; i < 54; ++i) repeated_euro += three_bytes;
  const Case cases[] = {
      {"valid", [](AutomationConfig&) {}, "ok"},
      // Trigger first: it hides every later rule.
      {"github interval 4, empty name",
       [&](AutomationConfig& c) {
         github(4)(c);
         c.name = "";
       },
       github_interval.c_str()},
      {"github interval 5", github(5), "ok"},
      {"interval trigger of 1 minute", [](AutomationConfig& c) { c.interval_minutes = 1; }, "ok"},
      {"bad watch before interval",
       [&](AutomationConfig& c) {
         // Two faults within the trigger: an interval of 4 and, on the next line, an empty remote.
         // The expected message is the one about the remote, so the watch is checked before its
         // interval.
         github(4)(c);
         // std::get throws std::bad_variant_access if the trigger holds another alternative, so
         // github(4) has to run first.
         std::get<github_trigger::Trigger::Github>(c.trigger.value).watch.remote = "";
       },
       "Choose a configured GitHub remote"},
      // Name.
      {"name 160 bytes", [](AutomationConfig& c) { c.name = std::string(160, 'n'); }, "ok"},
      {"name 161 bytes", [](AutomationConfig& c) { c.name = std::string(161, 'n'); }, name_rule.c_str()},
      {"54 three-byte characters", [&](AutomationConfig& c) { c.name = repeated_euro; }, name_rule.c_str()},
      {"name of spaces", [](AutomationConfig& c) { c.name = "   "; }, name_rule.c_str()},
      {"name of U+3000 only", [](AutomationConfig& c) { c.name = "\u3000"; }, name_rule.c_str()},
      {"name with tab", [](AutomationConfig& c) { c.name = "a\tb"; }, name_rule.c_str()},
      {"name with U+0085", [](AutomationConfig& c) { c.name = "a\u0085b"; }, name_rule.c_str()},
      {"name with DEL", [](AutomationConfig& c) { c.name = "a\x7f"; }, name_rule.c_str()},
      {"name with U+00A0 inside", [](AutomationConfig& c) { c.name = "a\u00a0b"; }, "ok"},
      {"leading space", [](AutomationConfig& c) { c.name = " Nightly"; }, "ok"},
      // Channels.
      {"8 channels", [](AutomationConfig& c) { c.post_to = std::vector<std::string>(8, "ops"); }, "ok"},
      {"9 channels", [](AutomationConfig& c) { c.post_to = std::vector<std::string>(9, "ops"); }, channel_rule.c_str()},
      {"channel of one space", [](AutomationConfig& c) { c.post_to = {" "}; }, channel_rule.c_str()},
      {"channel 80 bytes", [](AutomationConfig& c) { c.post_to = {std::string(80, 'c')}; }, "ok"},
      {"channel 81 bytes", [](AutomationConfig& c) { c.post_to = {std::string(81, 'c')}; }, channel_rule.c_str()},
      {"channel with a tab", [](AutomationConfig& c) { c.post_to = {"a\tb"}; }, "ok"},
      // Interval and time limit.
      {"interval 0", [](AutomationConfig& c) { c.interval_minutes = 0; }, interval_rule.c_str()},
      {"interval 525600", [](AutomationConfig& c) { c.interval_minutes = 525'600; }, "ok"},
      {"interval 525601", [](AutomationConfig& c) { c.interval_minutes = 525'601; }, interval_rule.c_str()},
      {"timeout 0", [](AutomationConfig& c) { c.timeout_minutes = 0; }, timeout_rule.c_str()},
      {"timeout 120", [](AutomationConfig& c) { c.timeout_minutes = 120; }, "ok"},
      {"timeout 121", [](AutomationConfig& c) { c.timeout_minutes = 121; }, timeout_rule.c_str()},
      // First run, both ends included.
      {"first run 2000", [](AutomationConfig& c) { c.first_run_at = 946'684'800'000; }, "ok"},
      {"first run 2101", [](AutomationConfig& c) { c.first_run_at = 4'133'980'800'000; }, "ok"},
      {"1 ms before 2000", [](AutomationConfig& c) { c.first_run_at = 946'684'799'999; }, first_run_rule.c_str()},
      {"1 ms after 2101", [](AutomationConfig& c) { c.first_run_at = 4'133'980'800'001; }, first_run_rule.c_str()},
      {"negative first run", [](AutomationConfig& c) { c.first_run_at = -1; }, first_run_rule.c_str()},
      // Request.
      {"request 8192 bytes", [](AutomationConfig& c) { c.request = std::string(8192, 'r'); }, "ok"},
      {"request 8193 bytes", [](AutomationConfig& c) { c.request = std::string(8193, 'r'); }, request_rule.c_str()},
      {"request with NUL", [](AutomationConfig& c) { c.request = std::string("a\0b", 3); }, request_rule.c_str()},
      {"empty request", [](AutomationConfig& c) { c.request = ""; }, "ok"},
      // Command.
      {"relative program", [](AutomationConfig& c) { c.execution = Execution{Execution::Command{"make", {}}}; },
       program_rule.c_str()},
      {"program 4096 bytes",
       [](AutomationConfig& c) { c.execution = Execution{Execution::Command{"/" + std::string(4095, 'p'), {}}}; },
       "ok"},
      {"program 4097 bytes",
       [](AutomationConfig& c) { c.execution = Execution{Execution::Command{"/" + std::string(4096, 'p'), {}}}; },
       program_rule.c_str()},
      {"program with line feed",
       [](AutomationConfig& c) { c.execution = Execution{Execution::Command{"/bin/\n", {}}}; },
       program_rule.c_str()},
      {"no arguments", args(0, 0), "ok"},
      {"128 arguments of 256 bytes", args(128, 256), "ok"},
      {"129 arguments", args(129, 1), args_rule.c_str()},
      {"one argument of 8192 bytes", args(1, 8192), "ok"},
      {"one argument of 8193 bytes", args(1, 8193), args_rule.c_str()},
      {"32769 bytes in all",
       [&](AutomationConfig& c) {
         // Starts at exactly 128 times 256, or 32768 bytes. The extra byte below makes 32769,
         // while the count stays at 128 and the longest argument has only 257 bytes, so the total
         // is the one limit that is broken.
         args(128, 256)(c);
         std::get<Execution::Command>(c.execution.value).args[77] += "a";
       },
       args_rule.c_str()},
      {"argument with NUL",
       [](AutomationConfig& c) { c.execution = Execution{Execution::Command{"/bin/echo", {std::string("a\0", 2)}}}; },
       args_rule.c_str()},
      // Request comes before the execution.
      {"bad request and bad program",
       [](AutomationConfig& c) {
         c.request = std::string(8193, 'r');
         c.execution = Execution{Execution::Command{"make", {}}};
       },
       request_rule.c_str()},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that no change carries over into the next one.
    AutomationConfig config = command_config();
    c.change(config);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's label
    // tells which one failed.
    EXPECT_EQ(outcome(config.validate()), c.expected) << c.what;
  }
}

// An agent execution names its task revision by UUID, and validate() takes each of the spellings
// marked valid here: hyphenated in either letter case, in braces, with the urn:uuid: prefix, or as
// 32 digits without hyphens.
TEST(AutomationConfigValidate, ReadsRevisionIdsInTheUuidReadersForms) {
  struct Case {
    std::string revision_id;
    bool valid;
  };
  // The second refused row is the usual hyphenated form with its last digit cut off, 35 characters
  // instead of 36, so a near miss is refused as well as an empty text or a plain word.
  const Case cases[] = {
      {kRevisionId, true},
      {"0123ABCD-89EF-4A5B-8C6D-0123456789EF", true},
      {"{0123abcd-89ef-4a5b-8c6d-0123456789ef}", true},
      {"urn:uuid:0123abcd-89ef-4a5b-8c6d-0123456789ef", true},
      {"0123abcd89ef4a5b8c6d0123456789ef", true},
      {"", false},
      {"0123abcd-89ef-4a5b-8c6d-0123456789e", false},
      {"saved-task", false},
  };
  for (const auto& c : cases) {
    AutomationConfig config = command_config();
    config.execution = Execution{Execution::Agent{c.revision_id}};
    auto result = config.validate();
    // Stops the test on a mismatch, because the lines after it read result.error(), which needs a
    // failed result.
    ASSERT_EQ(result.has_value(), c.valid) << c.revision_id;
    if (c.valid) continue;
    // The reader's own error stays behind the message.
    EXPECT_EQ(result.error().message(), "Choose a saved task revision") << c.revision_id;
    // Two entries are the least that can hold both the message checked above and a cause beneath
    // it. The lower bound leaves room for a longer chain.
    EXPECT_GE(result.error().chain().size(), 2u) << c.revision_id;
  }
}

// Leaves out trigger, fork and postTo, which the test of default values relies on. ordered_json
// keeps keys in the order of insertion, so "kind" comes before "revisionId" in the text here, and
// one row below can reverse the two on purpose.
ordered_json config_value() {
  return {
      {"name", "Nightly"},
      {"execution", {{"kind", "agent"}, {"revisionId", kRevisionId}}},
      {"request", ""},
      {"intervalMinutes", 60},
      {"firstRunAt", 1'700'000'000'000},
      {"timeoutMinutes", 10},
      {"enabled", true},
  };
}

// Each row edits a JSON value, writes it as text and parses that text, so the fault passes through
// the real reader. A fault inside a nested object gets the name of each enclosing field in front,
// outermost first.
TEST(AutomationConfigJson, RefusesWhatItCannotReadNamingTheKey) {
  using Change = std::function<void(ordered_json&)>;
  struct Case {
    const char* what;
    Change change;
    const char* expected;
  };
  // Lists the keys in the order in which they are written, optional ones included. A new key in
  // the definition changes this text and the similar one in the run test.
  const std::string all_keys =
      "expected one of `name`, `execution`, `request`, `intervalMinutes`, `firstRunAt`, `timeoutMinutes`, "
      "`enabled`, `trigger`, `fork`, `postTo`";
  const std::string unknown_note = "unknown field `note`, " + all_keys;
  // Complete by itself, so rows that use it fail only on the key they add. The empty list has to
  // be spelled ordered_json::array(), because empty braces do not give an array.
  const ordered_json github_watch = {
      {"remote", "origin"},   {"repository", "acme/tools"},         {"resource", "issue"},
      {"activity", "opened"}, {"labels", ordered_json::array()}};
  // The number rows separate two kinds of refusal. A fraction, a text or null is an "invalid
  // type", while an integer out of range is an "invalid value": 4294967296 is one more than the
  // largest u32, and 9223372036854775808 is one more than the largest i64. That last literal needs
  // its u suffix because it does not fit a signed 64-bit type.
  const Case cases[] = {
      {"as written", [](ordered_json&) {}, "ok"},
      {"extra key", [](ordered_json& v) { v["note"] = 1; }, unknown_note.c_str()},
      {"missing name", [](ordered_json& v) { v.erase("name"); }, "missing field `name`"},
      {"missing enabled", [](ordered_json& v) { v.erase("enabled"); }, "missing field `enabled`"},
      {"name a number", [](ordered_json& v) { v["name"] = 5; },
       "field `name`: invalid type: integer `5`, expected a string"},
      {"enabled a string", [](ordered_json& v) { v["enabled"] = "yes"; },
       "field `enabled`: invalid type: string \"yes\", expected a boolean"},
      {"interval with a fraction", [](ordered_json& v) { v["intervalMinutes"] = 1.5; },
       "field `intervalMinutes`: invalid type: floating point `1.5`, expected u32"},
      {"interval as text", [](ordered_json& v) { v["intervalMinutes"] = "5"; },
       "field `intervalMinutes`: invalid type: string \"5\", expected u32"},
      {"interval null", [](ordered_json& v) { v["intervalMinutes"] = nullptr; },
       "field `intervalMinutes`: invalid type: null, expected u32"},
      {"interval past u32", [](ordered_json& v) { v["intervalMinutes"] = 4'294'967'296; },
       "field `intervalMinutes`: invalid value: integer `4294967296`, expected u32"},
      {"negative timeout", [](ordered_json& v) { v["timeoutMinutes"] = -1; },
       "field `timeoutMinutes`: invalid value: integer `-1`, expected u32"},
      {"first run past i64", [](ordered_json& v) { v["firstRunAt"] = 9'223'372'036'854'775'808u; },
       "field `firstRunAt`: invalid value: integer `9223372036854775808`, expected i64"},
      {"execution without kind", [](ordered_json& v) { v["execution"].erase("kind"); },
       "field `execution`: missing field `kind`"},
      {"execution of another kind", [](ordered_json& v) { v["execution"]["kind"] = "script"; },
       "field `execution`: unknown variant `script`, expected `agent` or `command`"},
      {"kind after revisionId",
       [](ordered_json& v) { v["execution"] = {{"revisionId", kRevisionId}, {"kind", "agent"}}; }, "ok"},
      {"agent with a program", [](ordered_json& v) { v["execution"]["program"] = "/bin/true"; },
       "field `execution`: unknown field `program`, expected `revisionId`"},
      {"command with a revision",
       [](ordered_json& v) {
         // Program and args are both present, so the extra key is the only fault. The accepted
         // keys depend on the kind: revisionId belongs to an agent and is refused for a command.
         v["execution"] = {{"kind", "command"},
                           {"program", "/bin/true"},
                           {"args", ordered_json::array()},
                           {"revisionId", kRevisionId}};
       },
       "field `execution`: unknown field `revisionId`, expected `program` or `args`"},
      {"command without args",
       [](ordered_json& v) { v["execution"] = {{"kind", "command"}, {"program", "/bin/true"}}; },
       "field `execution`: missing field `args`"},
      {"null trigger, fork and channels",
       [](ordered_json& v) {
         // An explicit null is accepted for these three optional keys, whereas a null
         // intervalMinutes is an error in a row above.
         v["trigger"] = nullptr;
         v["fork"] = nullptr;
         v["postTo"] = nullptr;
       },
       "ok"},
      {"trigger of another kind", [](ordered_json& v) { v["trigger"] = {{"kind", "schedule"}}; },
       "field `trigger`: unknown variant `schedule`, expected `interval` or `github`"},
      {"github trigger without watch", [](ordered_json& v) { v["trigger"] = {{"kind", "github"}}; },
       "field `trigger`: missing field `watch`"},
      {"github trigger with another key",
       [&](ordered_json& v) { v["trigger"] = {{"kind", "github"}, {"watch", github_watch}, {"note", 1}}; },
       "field `trigger`: unknown field `note`, expected `watch`"},
      {"watch with another key",
       [&](ordered_json& v) {
         // The shared watch is copied into the value first and the extra key goes into the copy,
         // so github_watch stays the same for other rows. The fault lies two levels down, hence
         // the two field names in the expected text.
         v["trigger"] = {{"kind", "github"}, {"watch", github_watch}};
         v["trigger"]["watch"]["note"] = 1;
       },
       "field `trigger`: field `watch`: unknown field `note`, expected one of `remote`, `repository`, `resource`, "
       "`activity`, `labels`"},
      {"fork policy with a hyphen", [](ordered_json& v) { v["fork"] = {{"policy", "in-place"}}; },
       "field `fork`: field `policy`: unknown variant `in-place`, expected one of `in_place`, `new_worktree`, "
       "`new_branch`"},
      {"channels not text", [](ordered_json& v) { v["postTo"] = {1}; },
       "field `postTo`: element 0: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, since the changes erase and overwrite keys in place.
    ordered_json value = config_value();
    c.change(value);
    EXPECT_EQ(outcome(parse_automation_config(util::to_compact(value))), c.expected) << c.what;
  }
}

// The texts are put together by hand because a JSON object value holds a key only once and so
// could not carry the repeat.
TEST(AutomationConfigJson, RefusesRepeatedKeysAndTrailingText) {
  // The pieces have no comma at either end, so they can be joined in different ways, for example
  // behind a second "name".
  const std::string execution = R"("execution":{"kind":"agent","revisionId":"0123abcd-89ef-4a5b-8c6d-0123456789ef"})";
  const std::string rest = R"("request":"","intervalMinutes":60,"firstRunAt":1700000000000,"timeoutMinutes":10)";
  const std::string valid = "{\"name\":\"a\"," + execution + "," + rest + ",\"enabled\":true}";
  // Shows first that the joined pieces parse, so the failures below can only come from the
  // repeated key or the added text.
  ASSERT_EQ(outcome(parse_automation_config(valid)), "ok");
  EXPECT_EQ(outcome(parse_automation_config("{\"name\":\"a\",\"name\":\"b\"," + execution + "," + rest +
                                            ",\"enabled\":true}")),
            "duplicate field `name`");
  // Other required keys are missing here too, yet the repeat is what gets reported, so it is found
  // while reading and before missing keys are looked for. Unlike the other faults inside
  // "execution", this message has no field name in front.
  EXPECT_EQ(outcome(parse_automation_config(R"({"name":"a","execution":{"kind":"agent","kind":"agent"}})")),
            "duplicate field `kind`");
  // Only the failure is fixed here, not its wording. The next check shows that blanks and line
  // feeds around the object are still accepted.
  EXPECT_NE(outcome(parse_automation_config(valid + " x")), "ok");
  EXPECT_EQ(outcome(parse_automation_config(" " + valid + "\n")), "ok");
}

// Absent optional keys give an interval trigger, for which watch() returns null, default fork
// settings and no channels. Writing then spells these defaults out, so the text that comes back is
// longer than the text that was read.
TEST(AutomationConfigJson, MissingOptionalKeysTakeDefaultsAndAreWrittenBack) {
  auto config = parse_automation_config(util::to_compact(config_value()));
  // Has to be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(config) << config.error().full_message();
  EXPECT_EQ(config->trigger.watch(), nullptr);
  EXPECT_EQ(config->fork, fork_policy::ForkSettings{});
  EXPECT_TRUE(config->post_to.empty());
  EXPECT_EQ(to_compact_json(*config),
            R"({"name":"Nightly","execution":{"kind":"agent","revisionId":"0123abcd-89ef-4a5b-8c6d-0123456789ef"},)"
            R"("request":"","intervalMinutes":60,"firstRunAt":1700000000000,"timeoutMinutes":10,"enabled":true,)"
            R"("trigger":{"kind":"interval"},"fork":{"policy":"new_worktree","cleanup":"always_keep"},"postTo":[]})");
}

// Trigger, fork and channels are all set away from their defaults, so a key lost in writing or
// reading cannot be hidden by a default that happens to match. The next run time is simply a value
// distinct from first_run_at, one minute later; it is not worked out from the interval of 60.
Automation sample_automation() {
  AutomationConfig config = command_config();
  config.trigger.value = github_trigger::Trigger::Github{watch()};
  config.fork = {fork_policy::ForkPolicy::NewBranch, fork_policy::CleanupPolicy::KeepOnFailure};
  config.post_to = {"ops"};
  return {"aaaaaaaa-0000-4000-8000-000000000001", "/home/u/project", 3, config, 1'700'000'060'000, false};
}

// Gives every optional field a value and sets the run's own flags to true, so a field dropped in
// either direction makes the texts or the runs differ. The combination need not make sense: a
// revision stands beside a command execution, and the reader is still expected to take it.
AutomationRun full_run() {
  AutomationRun run;
  run.id = "bbbbbbbb-0000-4000-8000-000000000002";
  run.automation = sample_automation();
  workflows::TaskRevision revision;
  revision.task_id = "t1";
  revision.revision_id = kRevisionId;
  revision.version = 2;
  revision.created_at = 5;
  // Agent, files and skills are not set, so the expected text shows their defaults: "claude" and
  // two empty lists.
  revision.config.name = "Fix";
  revision.config.instructions = "do it";
  run.revision = revision;
  run.trigger = RunTrigger::Github;
  run.scheduled_at = 1'700'000'000'000;
  run.missed_count = 2;
  run.status = RunStatus::TimedOut;
  run.started_at = 1'700'000'000'100;
  run.finished_at = 1'700'000'000'900;
  run.exit_code = -2;
  run.error = "Stopped";
  // Written under the keys "stdout" and "stderr", without the suffix. The final line feed has to
  // survive the round trip.
  run.stdout_text = "out\n";
  run.stderr_text = "err\n";
  run.worktree = "/store/automation-worktrees/b";
  run.branch = "corvandel/automation/b";
  run.base_head = "abc123";
  run.changes = " M a.txt";
  run.changes_truncated = true;
  run.read = true;
  run.cancel_requested = true;
  // Positional, in the same order as the keys of "triggerEvent" in the text below. Number,
  // creation time and update time are 7, 8 and 9, so a swap between them would show.
  run.trigger_event = github_trigger::GithubEvent{
      "acme/tools:7:9", "acme/tools", github_trigger::Resource::PullRequest, github_trigger::Activity::Updated, 7,
      "Title", "Body", false, "https://github.com/acme/tools/pull/7", "octo", {"p1"}, 8, 9};
  return run;
}

// Has to match the writer byte for byte: no blanks, and keys in writing order. The adjacent
// literals join into one line, so the commas at their ends count. In a raw string \n stays a
// backslash and an n, which is the JSON escape for a line feed.
constexpr const char* kFullRunText =
    R"({"id":"bbbbbbbb-0000-4000-8000-000000000002","automation":{"id":"aaaaaaaa-0000-4000-8000-000000000001",)"
    R"("workspace":"/home/u/project","version":3,"config":{"name":"Nightly build",)"
    R"("execution":{"kind":"command","program":"/usr/bin/make","args":["check"]},"request":"keep it green",)"
    R"("intervalMinutes":60,"firstRunAt":1700000000000,"timeoutMinutes":30,"enabled":true,)"
    R"("trigger":{"kind":"github","watch":{"remote":"origin","repository":"acme/tools","resource":"pullRequest",)"
    R"("activity":"updated","labels":["p1"]}},"fork":{"policy":"new_branch","cleanup":"keep_on_failure"},)"
    R"("postTo":["ops"]},"nextRunAt":1700000060000,"deleted":false},)"
    R"("revision":{"taskId":"t1","revisionId":"0123abcd-89ef-4a5b-8c6d-0123456789ef","version":2,"createdAt":5,)"
    R"("config":{"name":"Fix","agent":"claude","instructions":"do it","files":[],"skills":[]}},)"
    R"("trigger":"github","scheduledAt":1700000000000,"missedCount":2,"status":"timedOut",)"
    R"("startedAt":1700000000100,"finishedAt":1700000000900,"exitCode":-2,"error":"Stopped",)"
    R"("stdout":"out\n","stderr":"err\n","worktree":"/store/automation-worktrees/b",)"
    R"("branch":"corvandel/automation/b","baseHead":"abc123","changes":" M a.txt","changesTruncated":true,)"
    R"("read":true,"cancelRequested":true,"triggerEvent":{"key":"acme/tools:7:9","repository":"acme/tools",)"
    R"("resource":"pullRequest","activity":"updated","number":7,"title":"Title","body":"Body",)"
    R"("bodyTruncated":false,"url":"https://github.com/acme/tools/pull/7","author":"octo","labels":["p1"],)"
    R"("createdAt":8,"updatedAt":9}})";

TEST(AutomationRunJson, WritesEveryKeyInOrderAndReadsItBack) {
  const AutomationRun run = full_run();
  // Comparing text also checks the order of the keys, which comparing parsed values would not.
  EXPECT_EQ(to_compact_json(run), kFullRunText);
  // Reads the fixed text instead of the writer's output, so a mistake shared by writer and reader
  // cannot cancel itself out.
  auto read = parse_automation_run(kFullRunText);
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, run);

  // An automation can also be written and read by itself, outside a run, and has to come back
  // equal.
  auto automation = parse_automation(to_compact_json(run.automation));
  ASSERT_TRUE(automation) << automation.error().full_message();
  EXPECT_EQ(*automation, run.automation);
}

// Sets only the ID, the automation and the scheduled time. The rest comes from member defaults, so
// the expected text also fixes those: a manual trigger, the status "queued" and null for each
// absent value.
TEST(AutomationRunJson, NewRunWritesAbsentValuesAsNull) {
  AutomationRun run;
  run.id = "r";
  run.automation = sample_automation();
  run.scheduled_at = 1;
  const std::string text = to_compact_json(run);
  // Drops the automation part, which another test covers. The closing quote in the search text
  // keeps it from matching "revisionId". If the key were not found, substr would throw
  // std::out_of_range.
  const std::string tail = text.substr(text.find(R"(,"revision")"));
  EXPECT_EQ(tail,
            R"(,"revision":null,"trigger":"manual","scheduledAt":1,"missedCount":0,"status":"queued",)"
            R"("startedAt":null,"finishedAt":null,"exitCode":null,"error":null,"stdout":"","stderr":"",)"
            R"("worktree":null,"branch":null,"baseHead":null,"changes":"","changesTruncated":false,"read":false,)"
            R"("cancelRequested":false,"triggerEvent":null})");
  auto read = parse_automation_run(text);
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, run);
}

// A run and its automation pass over keys they do not know, while the definition under "config"
// stays strict. An absent "error" is accepted like null, but "stdout" and the automation's version
// are required.
TEST(AutomationRunJson, SkipsUnknownKeysButNotInsideTheDefinition) {
  using Change = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* what;
    Change change;
    const char* expected;
  };
  // As in the definition, a wrong type and a value out of range read differently: 2147483648 is
  // one more than the largest i32 and gives "invalid value", while the text "1" gives "invalid
  // type".
  const Case cases[] = {
      {"extra top-level key", [](nlohmann::json& v) { v["note"] = 1; }, "ok"},
      {"extra key in the automation", [](nlohmann::json& v) { v["automation"]["note"] = 1; }, "ok"},
      {"no error key", [](nlohmann::json& v) { v.erase("error"); }, "ok"},
      {"extra key in the stored definition", [](nlohmann::json& v) { v["automation"]["config"]["note"] = 1; },
       "field `automation`: field `config`: unknown field `note`, expected one of `name`, `execution`, `request`, "
       "`intervalMinutes`, `firstRunAt`, `timeoutMinutes`, `enabled`, `trigger`, `fork`, `postTo`"},
      {"missing stdout", [](nlohmann::json& v) { v.erase("stdout"); }, "missing field `stdout`"},
      {"missing automation version", [](nlohmann::json& v) { v["automation"].erase("version"); },
       "field `automation`: missing field `version`"},
      {"unknown status", [](nlohmann::json& v) { v["status"] = "done"; },
       "field `status`: unknown variant `done`, expected one of `queued`, `running`, `exited`, `failed`, "
       "`timedOut`, `outputLimit`, `cancelled`, `interrupted`"},
      {"unknown trigger", [](nlohmann::json& v) { v["trigger"] = "cron"; },
       "field `trigger`: unknown variant `cron`, expected one of `manual`, `schedule`, `github`"},
      {"negative missed count", [](nlohmann::json& v) { v["missedCount"] = -1; },
       "field `missedCount`: invalid value: integer `-1`, expected u64"},
      {"exit code past i32", [](nlohmann::json& v) { v["exitCode"] = 2'147'483'648; },
       "field `exitCode`: invalid value: integer `2147483648`, expected i32"},
      {"started at as text", [](nlohmann::json& v) { v["startedAt"] = "1"; },
       "field `startedAt`: invalid type: string \"1\", expected i64"},
      {"read null", [](nlohmann::json& v) { v["read"] = nullptr; },
       "field `read`: invalid type: null, expected a boolean"},
      {"event missing its number", [](nlohmann::json& v) { v["triggerEvent"].erase("number"); },
       "field `triggerEvent`: missing field `number`"},
  };
  // nlohmann::json sorts its keys, so the dumped rows reach the reader in another order than the
  // writer's; "args", for instance, comes before "kind". The rows expected to succeed therefore
  // also show that key order does not matter.
  const nlohmann::json base = nlohmann::json::parse(kFullRunText);
  for (const auto& c : cases) {
    nlohmann::json value = base;
    c.change(value);
    EXPECT_EQ(outcome(parse_automation_run(value.dump())), c.expected) << c.what;
  }

  // What was skipped is gone once written again; a missing error is null.
  nlohmann::json value = base;
  value["note"] = 1;
  value.erase("error");
  auto run = parse_automation_run(value.dump());
  ASSERT_TRUE(run) << run.error().full_message();
  const std::string text = to_compact_json(*run);
  // The word occurs nowhere in the full text, so finding it could only mean that the added key was
  // kept.
  EXPECT_EQ(text.find("note"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":null)"), std::string::npos) << text;
}

TEST(AutomationRunJson, SortedValueHoldsTheSameKeysInByteOrder) {
  const AutomationRun run = full_run();
  const nlohmann::json value = to_sorted_value(run);
  // Both sides are sorted objects, so this compares keys and values regardless of the writer's
  // order. The key list below checks the order itself.
  EXPECT_EQ(value, nlohmann::json::parse(kFullRunText));
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"automation", "baseHead", "branch", "cancelRequested", "changes",
                                            "changesTruncated", "error", "exitCode", "finishedAt", "id",
                                            "missedCount", "read", "revision", "scheduledAt", "startedAt", "status",
                                            "stderr", "stdout", "trigger", "triggerEvent", "worktree"}));
  // Looks only at the two ends of the text. They are enough to show that nested objects are sorted
  // as well: "config" leads, inside it "enabled" precedes "execution", and "args" precedes "kind".
  const std::string automation = util::to_compact(to_sorted_value(run.automation));
  EXPECT_TRUE(automation.starts_with(R"({"config":{"enabled":true,"execution":{"args":["check"],"kind":"command",)"))
      << automation;
  EXPECT_TRUE(automation.ends_with(R"("deleted":false,"id":"aaaaaaaa-0000-4000-8000-000000000001",)"
                                   R"("nextRunAt":1700000060000,"version":3,"workspace":"/home/u/project"})"))
      << automation;
}

TEST(RunWords, StatusAndTriggerWordsReadBack) {
  // The list is written by hand, so a new status is covered only once it is added here.
  for (auto status : {RunStatus::Queued, RunStatus::Running, RunStatus::Exited, RunStatus::Failed, RunStatus::TimedOut,
                      RunStatus::OutputLimit, RunStatus::Cancelled, RunStatus::Interrupted}) {
    EXPECT_EQ(run_status_from_word(status_word(status)), status) << status_word(status);
    // Only a queued or running status counts as active; the other six do not.
    EXPECT_EQ(is_active(status), status == RunStatus::Queued || status == RunStatus::Running);
  }
  // The loop would also pass with misspelled words as long as both directions agreed, so one word
  // is fixed literally. The next check shows that letter case matters, since "queued" is a status
  // word and "Queued" is not.
  EXPECT_EQ(status_word(RunStatus::OutputLimit), "outputLimit");
  EXPECT_EQ(run_status_from_word("Queued"), std::nullopt);
  EXPECT_EQ(trigger_word(RunTrigger::Schedule), "schedule");
  EXPECT_EQ(run_trigger_from_word("github"), RunTrigger::Github);
  EXPECT_EQ(run_trigger_from_word("cron"), std::nullopt);
}

}  // namespace
}  // namespace corvandel::automations

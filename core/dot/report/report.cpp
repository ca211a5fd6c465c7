/*
 * Fills in a task's report from its run outcome, words it for people and converts it to and from
 * JSON. finished copies the outcome into the report and settles its status; one_line and the two
 * next-step texts then read only the stored fields. Turn records are numbered as they are
 * appended, so the report's id and task id must be set before any are added. to_json and
 * read_report use the same keys, and status words come from one function in both directions.
 */
#include "core/dot/report/report.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"
#include "core/base/util/text.h"
#include "core/dot/run/outcome.h"

namespace corvandel::dot::report {

namespace {

// Caps the agent's final text when finished stores it as the summary.
constexpr std::size_t kSummaryLimit = 600;

std::string file_phrase(std::size_t files) {
  return files == 1 ? "1 file changed" : fmt::format("{} files changed", files);
}

std::string test_phrase(const Report& report) {
  // Without a test result the reason decides the wording: a filled unverified field means a
  // command was refused, otherwise none was known. A retry is mentioned only when tests still
  // fail, so a pass on the second attempt reads simply as "tests pass".
  if (!report.tests) {
    return report.unverified ? ", test command refused, not verified" : ", no test command known";
  }
  if (report.tests->passed) return ", tests pass";
  return report.retried ? ", tests still fail after one retry" : ", tests fail";
}

nlohmann::ordered_json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? nlohmann::ordered_json(path->string()) : nlohmann::ordered_json(nullptr);
}

Result<Status> read_status(const nlohmann::json& value) {
  constexpr std::string_view expected = "one of `done`, `failed`, `dry-run`";
  // A value of the wrong type and an unknown word give different errors; the check must also come
  // first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return fail(util::json_invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  // Compares against status_word instead of repeating the words, so reading accepts exactly what
  // writing produces. A new status must be added to this list as well, or its reports cannot be
  // read back.
  for (Status status : {Status::Done, Status::Failed, Status::DryRun}) {
    if (text == status_word(status)) return status;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

Result<std::filesystem::path> read_path(const nlohmann::json& value) {
  return std::filesystem::path(TRY(util::read_json_value<std::string>(value)));
}

Result<TestSummary> read_test_summary(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct TestSummary"));
  TestSummary tests;
  tests.command = TRY(r.required<std::string>("command"));
  tests.passed = TRY(r.required<bool>("passed"));
  return tests;
}

}  // namespace

std::string_view status_word(Status status) {
  // There is no default case, so a compiler can warn about a status that is added but not handled.
  switch (status) {
    case Status::Done: return "done";
    case Status::Failed: return "failed";
    case Status::DryRun: break;
  }
  return "dry-run";
}

// Callable only on a report that is given up, since its contents are moved into the result. Fields
// taken from the outcome are overwritten, but turns are appended, so those recorded earlier, such
// as planning turns, keep their place and numbers.
Report Report::finished(run::Outcome outcome) && {
  // Refers into outcome, which lives until the return; the moves below take only its guard and
  // turns, never this part.
  const run::AgentOutput& output = outcome.output;
  if (outcome.test) {
    tests = TestSummary{outcome.test->command, outcome.test->passed};
    // Both must succeed: passing tests with an agent that reported failure still give Failed. With
    // no test result the agent's success alone decides.
    status = outcome.test->passed && output.success ? Status::Done : Status::Failed;
  } else {
    tests.reset();
    status = output.success ? Status::Done : Status::Failed;
  }
  files_changed = outcome.files_changed;
  retried = outcome.retried;
  // Cleared first so that a run without a final text does not keep an earlier summary.
  summary.reset();
  if (output.final_text) summary = util::truncate(*output.final_text, kSummaryLimit);
  limit = output.limit;
  commit_guard = std::move(outcome.guard);
  add_turns(std::move(outcome.turns));
  return std::move(*this);
}

void Report::add_turns(std::optional<turns::TurnRecord> record) {
  if (!record) return;
  // Numbers count from 1 and follow the position in the list: with two turns stored, the next is
  // stamped 3. The size is read before the append, so the new record is not counted.
  turns.push_back(std::move(*record).stamped(id, task_id, turns.size() + 1));
}

void Report::add_turns(std::vector<turns::TurnRecord> records) {
  // Wrapping each record in an optional selects the single-record overload, which stamps them one
  // by one so the numbering runs on without gaps.
  for (turns::TurnRecord& record : records) add_turns(std::optional(std::move(record)));
}

std::string Report::one_line() const {
  // A run with three changed files and passing tests reads "done, 3 files changed, tests pass".
  switch (status) {
    case Status::Done: return "done, " + file_phrase(files_changed) + test_phrase(*this);
    case Status::Failed: return "failed, " + file_phrase(files_changed) + test_phrase(*this);
    case Status::DryRun: break;
  }
  return "dry run, nothing ran";
}

std::string Report::next_step() const {
  if (status == Status::DryRun) return "Run it again without --dry-run to do the work.";
  // Has to come before the status checks, because both texts below dereference the branch. A
  // finished task without a branch is therefore also told to run again.
  if (!branch) return "Run the task again.";
  if (status == Status::Done) {
    return "Review the diff, then merge when happy: git merge " + *branch + ". Dot never merges on its own.";
  }
  return "Look at the branch " + *branch +
         ", then run the task again with a sharper sentence or another agent (--agent).";
}

// Replaces only the texts that would name a command-line flag. A finished task, or a failed one
// without a branch, gets the same advice as next_step.
std::string Report::window_next_step() const {
  if (status == Status::DryRun) return "This was a dry run: create the task again to do the work.";
  if (status == Status::Failed && branch) {
    return "Look at the branch " + *branch +
           ", then create the task again with a sharper sentence or another agent from the Agent list.";
  }
  return next_step();
}

std::string name(const std::filesystem::path& path) {
  // Component by component as paths are displayed: empty and "." parts
  // name nothing, so "a/b/" and "a/b/." both end in "b".
  const std::string& text = path.native();
  // A view into the path's own text, valid because the caller's path outlives this call; the
  // result is built as a separate string.
  std::string_view last;
  std::size_t start = 0;
  // The bound includes the end of the text. For "a/b/" the last round starts at 4, the length,
  // finds an empty part and leaves "b" in place; start then becomes 5 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Paths with no usable last name are shown whole: "/" has only empty parts, and "a/.." ends in a
  // step upwards, so it comes back as "a/..".
  if (last.empty() || last == "..") return util::lossy_utf8(text);
  return util::lossy_utf8(last);
}

void to_json(nlohmann::ordered_json& out, const TestSummary& tests) {
  out = nlohmann::ordered_json::object();
  out["command"] = tests.command;
  out["passed"] = tests.passed;
}

void to_json(nlohmann::ordered_json& out, const Report& report) {
  // Keys keep the order in which they are added. Absent values are written as null rather than
  // left out, so the set of keys is the same for every report.
  out = nlohmann::ordered_json::object();
  out["id"] = report.id;
  out["task"] = report.task;
  out["project"] = report.project.string();
  out["brain"] = report.brain;
  out["agent"] = report.agent;
  out["status"] = std::string(status_word(report.status));
  out["files_changed"] = report.files_changed;
  out["tests"] = util::or_null(report.tests);
  out["retried"] = report.retried;
  out["worktree"] = path_or_null(report.worktree);
  out["branch"] = util::or_null(report.branch);
  out["receipt"] = util::or_null(report.receipt);
  out["summary"] = util::or_null(report.summary);
  out["unverified"] = util::or_null(report.unverified);
  out["plan"] = report.plan;
  out["command"] = util::or_null(report.command);
  out["limit"] = util::or_null(report.limit);
  out["task_id"] = util::or_null(report.task_id);
  out["route"] = util::or_null(report.route);
  // Set to an array before the loop so that a report without turns holds [] and not null.
  out["turns"] = nlohmann::ordered_json::array();
  for (const turns::TurnRecord& turn : report.turns) out["turns"].push_back(turn);
  out["commit_guard"] = util::or_null(report.commit_guard);
}

std::string to_compact_json(const Report& report) {
  nlohmann::ordered_json out;
  to_json(out, report);
  return util::to_compact(out);
}

Result<Report> read_report(const nlohmann::json& value) {
  // Unlike read_plan, this does not end by refusing unknown keys, so extra ones at the top level
  // are let through. The nested plan is still read by read_plan and stays strict.
  auto r = TRY(util::ObjectReader::open(value, "struct Report"));
  Report report;
  report.id = TRY(r.required<std::string>("id"));
  report.task = TRY(r.required<std::string>("task"));
  report.project = TRY(r.required("project", read_path));
  report.brain = TRY(r.required<std::string>("brain"));
  report.agent = TRY(r.required("agent", model::read_agent_name));
  report.status = TRY(r.required("status", read_status));
  report.files_changed = TRY(r.required<std::size_t>("files_changed"));
  report.tests = TRY(r.optional("tests", read_test_summary));
  report.retried = TRY(r.required<bool>("retried"));
  report.worktree = TRY(r.optional("worktree", read_path));
  report.branch = TRY(r.optional<std::string>("branch"));
  report.receipt = TRY(r.optional<std::string>("receipt"));
  report.summary = TRY(r.optional<std::string>("summary"));
  report.unverified = TRY(r.optional<std::string>("unverified"));
  report.plan = TRY(r.required("plan", plan::read_plan));
  report.command = TRY(r.optional<std::string>("command"));
  report.limit = TRY(r.optional("limit", limits::read_limit_event));
  report.task_id = TRY(r.optional<std::string>("task_id"));
  report.route = TRY(r.optional("route", routing::read_route));
  // Missing or null turns read as an empty list instead of failing the whole report.
  report.turns =
      TRY(r.optional("turns", util::array_of(turns::read_turn_record))).value_or(std::vector<turns::TurnRecord>{});
  report.commit_guard = TRY(r.optional("commit_guard", run_guard::read_commit_guard));
  return report;
}

// The way back from to_compact_json: text that is not valid JSON fails here, before any field is
// looked at.
Result<Report> parse_report(std::string_view text) {
  auto value = TRY(util::parse_strict(text));
  return read_report(value);
}

}  // namespace corvandel::dot::report

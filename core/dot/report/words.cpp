/*
 * Turns a report into the text a user reads. A dry run becomes a line-by-line plan. Other reports
 * go through finished_text, which picks one sentence builder by status, then changed files, then
 * tests. The builders end optional parts with a space so the next part can follow directly; render
 * trims what is left over at the end and adds one line break.
 */
#include "core/dot/report/words.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/base/util/text.h"
#include "core/dot/report/report.h"

namespace corvandel::dot::report::words {

namespace {

std::string file_phrase(std::size_t files) { return files == 1 ? "1 file" : fmt::format("{} files", files); }

// The first line of the summary that holds more than white space, trimmed.
std::optional<std::string> first_summary_line(const std::optional<std::string>& summary) {
  if (!summary) return std::nullopt;
  std::string_view rest = *summary;
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = util::trim_unicode(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    // Must come before the step below: at the last line end is npos, and npos + 1 wraps to 0, so
    // the loop would read the same line forever.
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

// The space belongs to the line, so an absent line leaves no double space between its neighbours.
std::string with_space(const std::optional<std::string>& line) { return line ? *line + " " : ""; }

// The caller adds its own full stop after the closing quote, so "Out of time..." is shown as "Out
// of time" with one stop behind it.
std::string without_trailing_full_stops(std::string line) {
  while (!line.empty() && line.back() == '.') line.pop_back();
  return line;
}

std::string nothing_changed(const Report& report, const std::string& project) {
  return "Nothing needed changing in " + project + ". " + with_space(first_summary_line(report.summary));
}

// Does not look at tests->passed itself. It relies on finished_text calling it with a Done status
// and tests present.
std::string done_with_tests(const Report& report, const std::string& project) {
  std::string text = "Done! " + file_phrase(report.files_changed) + " changed in " + project +
                     " and the tests pass. " + with_space(first_summary_line(report.summary));
  if (report.branch) {
    text += "It's on branch " + *report.branch + ", ready for you to look at and merge when you're happy.";
  }
  return text;
}

std::string done_without_tests(const Report& report, const std::string& project) {
  std::string text = "Done! " + file_phrase(report.files_changed) + " changed in " + project + ". ";
  // The presence of unverified alone picks the sentence; its text, the reason for the refusal, is
  // not shown.
  text += report.unverified
              ? "I didn't run the tests because the suggested test command didn't look safe; record the right one "
                "once with `corvandel memory open`."
              : "I couldn't run the tests because I don't know this project's test command yet; tell me once with "
                "`corvandel memory open`.";
  text += " ";
  if (report.branch) text += "It's on branch " + *report.branch + ".";
  return text;
}

std::string tests_still_fail(const Report& report, const std::string& project) {
  std::string text = "I made the change (" + file_phrase(report.files_changed) + " in " + project +
                     ") but the tests still fail" + (report.retried ? " after one retry" : "") + ". ";
  if (report.branch) text += "The work is on branch " + *report.branch + " so you can take a look; ";
  return text + "tell me to try again or try with another agent.";
}

std::string could_not_finish(const Report& report) {
  auto line = first_summary_line(report.summary);
  std::string cause = line ? "the agent said \"" + without_trailing_full_stops(*line) + "\""
                           : "the agent stopped before it was done";
  std::string text = "I couldn't finish this one: " + cause + ". ";
  // With 0 files changed the branch is left out, as it would hold nothing to look at.
  if (report.branch && report.files_changed >= 1) {
    text += "What it got through (" + file_phrase(report.files_changed) + ") is on branch " + *report.branch + ". ";
  }
  return text + "Try again with a sharper sentence, or pick another agent.";
}

// Nothing is trimmed here: the command line ends the text as it stands.
std::string plan_text(const Report& report) {
  std::string text;
  auto line = [&text](std::string_view content) {
    text.append(content);
    text.push_back('\n');
  };
  line("Plan (nothing ran). Brain: " + report.brain + ".");
  line("Project: " + util::lossy_utf8(report.project.native()));
  line("Agent: " + std::string(model::id(report.agent)));
  line("Done when: " + report.plan.done_when);
  line("Test command: " + report.plan.test_command.value_or("none"));
  line("");
  line("Prompt for the agent:");
  // Trimmed so that exactly one empty line stands between the prompt and the command, however the
  // prompt ends.
  line(util::trim_unicode(report.plan.prompt));
  line("");
  line("Exact command (runs in a fresh worktree of " + name(report.project) + "):");
  line(report.command.value_or(""));
  return text;
}

std::string finished_text(const Report& report) {
  const std::string project = name(report.project);
  if (report.status == Status::Done) {
    // Checked before the tests: a Done run with 0 files reads "Nothing needed changing" even when
    // tests ran and passed.
    if (report.files_changed == 0) return nothing_changed(report, project);
    return report.tests ? done_with_tests(report, project) : done_without_tests(report, project);
  }
  // Only a failing test result leads here. A Failed report without tests, or with passing ones, is
  // told as an agent that did not finish.
  if (report.tests && !report.tests->passed) return tests_still_fail(report, project);
  return could_not_finish(report);
}

}  // namespace

std::string render(const Report& report) {
  if (report.status == Status::DryRun) return plan_text(report);
  std::string text(util::trim_end_unicode(finished_text(report)));
  text.push_back('\n');
  return text;
}

}  // namespace corvandel::dot::report::words

/*
 * Reads stored task reports from the reports folder of the home and turns a report into the JSON
 * shown for it, in full or as a shorter dry-run answer. status_word() stands apart and cuts the
 * leading word from a result text.
 */
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/util/read_file.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/report/report.h"
#include "core/dot/report/words.h"

namespace corvandel::mcp_server::dot_tasks {

namespace {

Result<std::string> read_whole(const std::filesystem::path& path) {
  return TRY(util::read_existing(path, util::kSmallFileLimit)).bytes;
}

}  // namespace

// A missing, unreadable, oversized or unparsable report all give none; the caller cannot tell them
// apart.
std::optional<dot::report::Report> read_report(const std::filesystem::path& home, const std::string& task_id) {
  auto text = read_whole(reports_dir(home) / (task_id + ".json"));
  if (!text) return std::nullopt;
  auto report = dot::report::parse_report(*text);
  if (!report) return std::nullopt;
  return std::move(*report);
}

nlohmann::json report_value(const dot::report::Report& report) {
  nlohmann::json value;
  try {
    value = nlohmann::ordered_json(report);
  } catch (const nlohmann::json::exception&) {
    value = nullptr;  // a text that is not valid UTF-8 cannot be encoded
  }
  // After a failed encoding the value is null, and the first key set turns it into an object, so
  // the three texts below are still delivered.
  value["text"] = dot::report::words::render(report);
  value["one_line"] = report.one_line();
  value["next_step"] = report.next_step();
  return value;
}

nlohmann::json dry_run_value(const dot::report::Report& report) {
  nlohmann::json value = nlohmann::json::object();
  // Falls back to the report's own id when it names no task.
  value["task_id"] = report.task_id.value_or(report.id);
  value["status"] = "dry_run";
  value["project"] = util::path_text(report.project);
  value["agent"] = std::string(model::id(report.agent));
  value["brain"] = report.brain;
  value["plan"] = nlohmann::ordered_json(report.plan);
  value["text"] = dot::report::words::render(report);
  return value;
}

// "done, 3 files" gives "done"; an empty text, or one that starts with a comma or whitespace,
// gives "unknown".
std::string status_word(std::string_view result) {
  std::size_t end = 0;
  while (end < result.size()) {
    std::size_t next = end;
    const char32_t c = util::next_code_point(result, next);
    if (c == U',' || util::is_unicode_whitespace(c)) break;
    // Moves only past a whole accepted character, so the cut cannot split a multi-byte one.
    end = next;
  }
  if (end == 0) return "unknown";
  return std::string(result.substr(0, end));
}

}  // namespace corvandel::mcp_server::dot_tasks

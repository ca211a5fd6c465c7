// Saved tasks: validation, optimistic saves and the revision reads.
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/workflows.h"
#include "core/work/workflows/workflows_internal.h"

namespace corvandel::workflows {
namespace {

namespace fs = std::filesystem;

// The text limits count bytes, not characters, so "é" in UTF-8 uses two. The messages in validate
// and save repeat several of these numbers and must change with them.
constexpr std::size_t kMaxNameBytes = 160;
constexpr std::size_t kMaxInstructionBytes = 32768;
constexpr std::size_t kMaxFiles = 32;
constexpr std::size_t kMaxSkills = 16;
constexpr std::size_t kMaxSkillPathBytes = 4096;
constexpr std::size_t kMaxSkillNameBytes = 64;
constexpr std::size_t kMaxFileBytes = 512;
constexpr std::int64_t kMaxTasksPerProject = 200;

// revision_row reads these columns by position, 0 to 4. Queries built on it must alias
// task_revisions as r; the trailing space separates the FROM that follows.
constexpr std::string_view kRevisionColumns = "SELECT r.task_id,r.id,r.version,r.created_at,r.config ";

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

bool valid_name(const std::string& name) {
  return !blank(name) && name.size() <= kMaxNameBytes && !util::has_control_character(name);
}

// Unlike names, instructions may hold line breaks and tabs; only NUL is refused.
bool valid_instructions(const std::string& text) {
  return !blank(text) && text.size() <= kMaxInstructionBytes && text.find('\0') == std::string::npos;
}

// The id must repeat the path exactly, so a reference whose two fields disagree is refused.
// Nothing here looks at the disk: a skill whose file is gone still passes.
bool valid_skill(const catalog::SkillReference& skill) {
  return skill.id == skill.path && fs::path(skill.path).is_absolute() && skill.path.size() <= kMaxSkillPathBytes &&
         !util::has_control_character(skill.path) && !skill.name.empty() && skill.name.size() <= kMaxSkillNameBytes &&
         !util::has_control_character(skill.name);
}

// Every component an ordinary name. Repeated separators and interior "."
// fold away; a leading ".", any "..", or a root does not.
bool ordinary_components(std::string_view reference) {
  // front() needs a non-empty reference; valid_file tests for that before calling.
  if (reference.front() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  // The bound includes size() so that the text after a trailing slash is visited as an empty part:
  // for "src/", start becomes 4, equal to the size, then 5, which ends the loop.
  while (start <= reference.size()) {
    std::size_t end = reference.find('/', start);
    if (end == std::string_view::npos) end = reference.size();
    std::string_view part = reference.substr(start, end - start);
    // Only a whole component counts: "a/../b" is refused, while "a..b" passes.
    if (part == "..") return false;
    // So "./a" is refused, but "src/./a" passes because "src" has already cleared the flag.
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return true;
}

bool valid_file(const std::string& reference) {
  return !reference.empty() && reference.size() <= kMaxFileBytes && !util::has_control_character(reference) &&
         ordinary_components(reference);
}

// Reports the first rule broken. The counts are checked before the loops, so an oversized list is
// refused without examining its entries.
Result<void> validate(const TaskConfig& config) {
  if (!valid_name(config.name)) return fail("Use a task name of 1–160 bytes without control characters");
  if (!valid_instructions(config.instructions)) {
    return fail("Task instructions must contain 1–32768 bytes without NUL characters");
  }
  if (config.files.size() > kMaxFiles) return fail("Use at most 32 file references");
  if (config.skills.size() > kMaxSkills) return fail("Attach at most 16 skills");
  for (const auto& skill : config.skills) {
    if (!valid_skill(skill)) return fail("Invalid skill reference; select it again from the catalog");
  }
  for (const auto& file : config.files) {
    if (!valid_file(file)) return fail("File references must be project-relative paths without .. or control characters");
  }
  return {};
}

struct Latest {
  std::string id;
  std::int64_t version;
};

// Empty when the task is unknown or belongs to another workspace; save treats both as not found.
// UNIQUE(task_id, version) means the highest version is a single row, so LIMIT 1 never has to
// break a tie.
Result<std::optional<Latest>> latest_revision(util::Database& db, const std::string& task_id,
                                              const std::string& workspace) {
  auto stmt = TRY(rows::prepare(db,
                                "SELECT r.id,r.version FROM task_revisions r JOIN tasks t ON t.id=r.task_id "
                                "WHERE t.id=?1 AND t.workspace=?2 ORDER BY r.version DESC LIMIT 1",
                                task_id, workspace));
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<Latest>();
  std::string id = TRY(rows::text(stmt, 0));
  const std::int64_t version = TRY(rows::integer(stmt, 1));
  return std::optional<Latest>(Latest{std::move(id), version});
}

// Does not filter by project: the caller must pass an id already tied to the workspace, as save
// does with the one from latest_revision.
Result<TaskConfig> stored_config(util::Database& db, const std::string& revision_id) {
  auto stmt = TRY(rows::prepare(db, "SELECT config FROM task_revisions WHERE id=?1", revision_id));
  if (TRY(stmt.step()) == util::StepResult::Done) return fail("Task revision not found in this project");
  return read_task_config_text(TRY(rows::text(stmt, 0)));
}

// Like stored_config, relies on the caller for the project check. Its SELECT keeps the column
// order revision_row expects.
Result<TaskRevision> revision_by_id(util::Database& db, const std::string& revision_id) {
  auto stmt = TRY(rows::prepare(db, "SELECT task_id,id,version,created_at,config FROM task_revisions WHERE id=?1",
                                revision_id));
  if (TRY(stmt.step()) == util::StepResult::Done) return fail("Task revision not found in this project");
  return revision_row(stmt);
}

Result<std::int64_t> project_task_count(util::Database& db, const std::string& workspace) {
  auto stmt = TRY(rows::prepare(db, "SELECT COUNT(*) FROM tasks WHERE workspace=?1", workspace));
  // COUNT(*) without grouping yields one row even for an unknown workspace, so only an error needs
  // handling.
  TRY(stmt.step());
  return rows::integer(stmt, 0);
}

Result<std::vector<TaskRevision>> collect_revisions(util::Statement& stmt) {
  std::vector<TaskRevision> out;
  while (TRY(stmt.step()) == util::StepResult::Row) out.push_back(TRY(revision_row(stmt)));
  return out;
}

}  // namespace

// Reads the revision from columns 0 to 4 of the current row. run_row uses it on its wider queries
// too, so new columns belong after these five. A stored configuration that cannot be read is
// reported against column 4.
Result<TaskRevision> revision_row(const util::Statement& row) {
  auto config_text = TRY(rows::text(row, 4));
  auto config = read_task_config_text(config_text);
  if (!config) return fail(rows::conversion_failure(4, "Text", std::move(config).error()));
  TaskRevision revision;
  revision.task_id = TRY(rows::text(row, 0));
  revision.revision_id = TRY(rows::text(row, 1));
  revision.version = TRY(rows::integer(row, 2));
  revision.created_at = TRY(rows::integer(row, 3));
  revision.config = std::move(*config);
  return revision;
}

Result<TaskRevision> WorkflowStore::save(const fs::path& project, std::optional<std::string> task_id,
                                         std::optional<std::string> base_revision, TaskConfig config) {
  // Runs before the transaction begins, so an invalid draft never takes the write lock.
  TRY(validate(config));
  // Both ids mean an edit and neither means a new task; one alone is refused.
  if (task_id.has_value() != base_revision.has_value()) return fail("Editing a task requires its last saved revision");
  std::string workspace = rows::workspace_text(project);
  // Holds the write lock from the first read, so the stale check and the
  // insert are one step across processes; dropped without commit it rolls
  // back.
  auto transaction = TRY(util::Transaction::begin(db_));

  std::string saved_task_id;
  std::int64_t version = 1;
  if (task_id) {
    auto latest = TRY(latest_revision(db_, *task_id, workspace));
    if (!latest) return fail("Task not found in this project");
    // If two windows both opened version 3 and one saved version 4, the other still names version
    // 3's id as its base and is refused instead of burying that change.
    if (latest->id != *base_revision) {
      return fail("Task changed in another window. Your draft is kept; reload the latest revision or save a new task");
    }
    // Compares the parsed configurations, not the stored text, so a difference in JSON layout
    // alone adds no version. File and skill order does count.
    if (TRY(stored_config(db_, latest->id)) == config) {
      auto unchanged = TRY(revision_by_id(db_, latest->id));
      TRY(transaction.commit());
      return unchanged;
    }
    saved_task_id = *task_id;
    version = latest->version + 1;
  } else {
    // Counted under the write lock, so two windows cannot both take the last place: with 199 tasks
    // one more is accepted, with 200 none. Edits skip this check.
    if (TRY(project_task_count(db_, workspace)) >= kMaxTasksPerProject) {
      return fail("This project has reached its limit of 200 saved tasks");
    }
    saved_task_id = util::new_uuid_v4();
    // The task row goes in first because its revision refers to it by foreign key. If a later step
    // fails, the rollback removes it, so no task is left without a revision.
    TRY(rows::execute(db_, "INSERT INTO tasks(id,workspace) VALUES(?1,?2)", saved_task_id, workspace));
  }

  // The configuration is moved into the revision here, so the insert below must read
  // revision.config.
  TaskRevision revision{saved_task_id, util::new_uuid_v4(), version, util::now_unix_ms(), std::move(config)};
  TRY(rows::execute(db_, "INSERT INTO task_revisions(id,task_id,version,created_at,config) VALUES(?1,?2,?3,?4,?5)",
                    revision.revision_id, revision.task_id, revision.version, revision.created_at,
                    util::to_compact(task_config_json(revision.config))));
  TRY(transaction.commit());
  return revision;
}

// Joins the task to check its workspace, which begin_run relies on to keep runs within their
// project.
Result<TaskRevision> WorkflowStore::revision(const fs::path& project, std::string_view revision_id) {
  auto stmt = TRY(rows::prepare(db_,
                                std::string(kRevisionColumns) +
                                    "FROM task_revisions r JOIN tasks t ON t.id=r.task_id "
                                    "WHERE t.workspace=?1 AND r.id=?2",
                                rows::workspace_text(project), revision_id));
  if (TRY(stmt.step()) == util::StepResult::Done) return fail("Task revision not found in this project");
  return revision_row(stmt);
}

// An unknown task, or one from another project, gives an empty list rather than an error.
Result<std::vector<TaskRevision>> WorkflowStore::history(const fs::path& project, std::string_view task_id) {
  auto stmt = TRY(rows::prepare(db_,
                                std::string(kRevisionColumns) +
                                    "FROM task_revisions r JOIN tasks t ON t.id=r.task_id "
                                    "WHERE t.workspace=?1 AND t.id=?2 ORDER BY r.version DESC LIMIT 100",
                                rows::workspace_text(project), task_id));
  return collect_revisions(stmt);
}

// The subquery keeps each task's highest version, a single row thanks to UNIQUE(task_id, version).
// The rowid settles the order of revisions saved in the same millisecond. There is no LIMIT here;
// the cap on new tasks in save bounds the result.
Result<std::vector<TaskRevision>> WorkflowStore::list(const fs::path& project) {
  auto stmt = TRY(rows::prepare(db_,
                                std::string(kRevisionColumns) +
                                    "FROM task_revisions r JOIN tasks t ON t.id=r.task_id WHERE t.workspace=?1 "
                                    "AND r.version=(SELECT MAX(version) FROM task_revisions WHERE task_id=t.id) "
                                    "ORDER BY r.created_at DESC,r.rowid DESC",
                                rows::workspace_text(project)));
  return collect_revisions(stmt);
}

}  // namespace corvandel::workflows

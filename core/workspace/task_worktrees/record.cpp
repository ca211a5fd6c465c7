// The record's JSON text, and the repository identity by which a checkout
// is checked against its project.
#include <nlohmann/json.hpp>

#include <system_error>

#include "core/base/source_control/source_control.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"
#include "core/base/util/text.h"
#include "core/workspace/task_worktrees/task_worktrees.h"

namespace corvandel::task_worktrees {

namespace fs = std::filesystem;

namespace {

// A POSIX path may hold arbitrary bytes but JSON text must be UTF-8, so such a path is refused
// here instead of being stored altered.
Result<std::string> path_json(const fs::path& path) {
  if (!util::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

Result<fs::path> read_path(const nlohmann::json& value) { return fs::path(TRY(util::read_json_value<std::string>(value))); }

}  // namespace

Result<std::string> record_text(const TaskWorktree& record) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["workspace"] = TRY(path_json(record.workspace));
  out["sourceRevisionId"] = record.source_revision_id;
  out["revisionId"] = util::or_null(record.revision_id);
  out["request"] = record.request;
  out["worktree"] = record.worktree ? nlohmann::ordered_json(TRY(path_json(*record.worktree))) : nullptr;
  out["branch"] = record.branch;
  out["baseHead"] = record.base_head;
  out["status"] = record.status;
  out["error"] = util::or_null(record.error);
  out["createdAt"] = record.created_at;
  return util::to_compact(out);
}

// The first failing field ends the read, so a caller never gets a half-filled record. Only
// presence and type are checked: whether the paths still exist or the branch fits the id is not
// looked at here.
Result<TaskWorktree> read_record(std::string_view text) {
  nlohmann::json value = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(value, "struct TaskWorktree"));
  TaskWorktree record;
  record.id = TRY(reader.required<std::string>("id"));
  record.workspace = TRY(reader.required("workspace", read_path));
  record.source_revision_id = TRY(reader.required<std::string>("sourceRevisionId"));
  record.revision_id = TRY(reader.optional<std::string>("revisionId"));
  record.request = TRY(reader.required<std::string>("request"));
  record.worktree = TRY(reader.optional("worktree", read_path));
  record.branch = TRY(reader.required<std::string>("branch"));
  record.base_head = TRY(reader.required<std::string>("baseHead"));
  record.status = TRY(reader.required<std::string>("status"));
  record.error = TRY(reader.optional<std::string>("error"));
  record.created_at = TRY(reader.required<std::uint64_t>("createdAt"));
  return record;
}

Result<fs::path> repository_identity(const source_control::Repository& repository) {
  auto output = TRY(TRY(repository.run_git({"rev-parse", "--git-common-dir"}, 10)).checked());
  // Git may print a relative or an absolute path. Joining handles both, since an absolute right
  // side replaces the left: root /p with ".git" gives /p/.git, and "/p/.git" printed from a linked
  // worktree stays as it is.
  const fs::path common = repository.root() / fs::path(output.text());
  std::error_code ec;
  // Links are resolved so that two spellings of one directory compare equal in retained().
  fs::path identity = fs::canonical(common, ec);
  if (ec) return fail(Error::os(ec.value()));
  return identity;
}

}  // namespace corvandel::task_worktrees

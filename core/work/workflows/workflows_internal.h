// Internal to the workflows module (and its tests): the record forms and
// row readers its files share, and the setup of the native-session table.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::workflows {

// "launching", "running", "exited", "launchFailed".
std::string_view status_word(RunStatus status);

// Stored JSON texts as their JSON readers read them (read_task_config,
// read_native_session), after a strict parse.
[[nodiscard]] Result<TaskConfig> read_task_config_text(std::string_view text);
[[nodiscard]] Result<NativeTaskSession> read_native_session_text(std::string_view text);

// Row readers over "task_id,id,version,created_at,config" and, for runs,
// the run's own eight columns after them and its native session's three
// (native_session, resume_of, diagnostic; NULL when it has none).
[[nodiscard]] Result<TaskRevision> revision_row(const util::Statement& row);
[[nodiscard]] Result<TaskRun> run_row(const util::Statement& row);

namespace native_runs {

// Creates `task_native_sessions` when missing.
[[nodiscard]] Result<void> initialize(util::Database& db);

}  // namespace native_runs

}  // namespace corvandel::workflows

// What every maintenance tool shares: who calls and where the home and the
// two programs are, the argument conventions of the tools, how the job
// store is found and opened, and how its refusals become tool errors.
//
// Arguments: a required text is a non-empty JSON string (else the key +
// " is required", invalid_params); an optional count is a non-negative
// JSON integer, an optional text a JSON string, an optional flag a JSON
// boolean; anything else counts as absent. Arguments that are not an
// object have no keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/auth/context.h"
#include "core/base/util/error.h"
#include "core/control/protocol/protocol.h"
#include "core/jobs/model/model.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools {

using control::protocol::ControlError;
using control::protocol::ErrorCode;

template <class T>
using ToolResult = tl::expected<T, ControlError>;

// Where the tools find the home and the two programs; the desktop leaves
// every field absent.
struct EngineConfig {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> gh;
  // The run program: `corvandel maint run` and its help probe.
  std::optional<std::filesystem::path> corvandel;

  // The configured home, else the Corvandel home.
  std::filesystem::path resolved_home() const;
  // The configured program, else the bare name "gh" found on PATH.
  std::filesystem::path resolved_gh() const;
  // The configured program, else the sidecar beside the desktop (the
  // desktop's own executable would open a second window). Fails with
  // "cannot locate the corvandel binary: " + the system error, internal,
  // when no regular file is there.
  ToolResult<std::filesystem::path> resolved_corvandel() const;
};

struct ToolContext {
  auth::AuthContext auth;
  EngineConfig config;
};

// CORVANDEL_HOME (a leading ~ expanded), else ".corvandel" in the home.
std::filesystem::path default_home();

// A job store lent to one call. Opening one (its folder and file checked,
// its schema created or checked, a write transaction for its migrations)
// costs more than most calls, so a store goes back to the process's idle
// stores when its lease ends and serves a later call on the same home.
// Others' writes are seen as SQLite shows them to any connection; a store
// whose file was replaced or whose schema changed since it was opened is
// opened afresh, as it would have been.
class StoreLease {
 public:
  struct Held;
  explicit StoreLease(std::unique_ptr<Held> held);
  StoreLease(StoreLease&&) noexcept;
  StoreLease& operator=(StoreLease&&) noexcept;
  ~StoreLease();

  jobs::store::JobStore& operator*() const;
  jobs::store::JobStore* operator->() const;

 private:
  std::unique_ptr<Held> held_;
};

// Opens, creating when missing, the job store under the home; a failure
// goes through store_error without a job id.
ToolResult<StoreLease> open_store(const EngineConfig& config);
// No store (and nothing created) when the database file is not an existing
// regular file; otherwise as open_store.
ToolResult<std::optional<StoreLease>> existing_store(const EngineConfig& config);
// The job of the caller's tenant; "unknown job_id <id>" (not_found) when
// there is none.
ToolResult<jobs::model::Job> find_job(const ToolContext& context, jobs::store::JobStore& store,
                                      const std::string& job_id);
// The existing store holding the caller's job; "unknown job_id <id>" when
// either is missing. Nothing is created.
struct FoundJob {
  StoreLease store;
  jobs::model::Job job;
};
ToolResult<FoundJob> existing_job(const ToolContext& context, const std::string& job_id);
// A job-store failure as a tool error: its typed refusal when the chain
// holds one, else "job store: " + the whole chain (internal).
ControlError store_error(const Error& error, const std::optional<std::string>& job_id);
// "unknown job_id <id>", not_found.
ControlError unknown_job(const std::string& job_id);

namespace args {
ToolResult<std::string> required_text(const nlohmann::json& arguments, std::string_view key);
std::optional<std::uint64_t> optional_count(const nlohmann::json& arguments, std::string_view key);
std::optional<std::string> optional_text(const nlohmann::json& arguments, std::string_view key);
bool optional_flag(const nlohmann::json& arguments, std::string_view key);
// Whether the arguments are an object holding the key, whatever its value.
bool has_key(const nlohmann::json& arguments, std::string_view key);
// An optional count clamped for a page: absent gives `fallback`, 0 gives 1,
// above `maximum` gives `maximum`.
std::uint64_t page_limit(const nlohmann::json& arguments, std::string_view key, std::uint64_t fallback,
                         std::uint64_t maximum);
}  // namespace args

}  // namespace corvandel::mcp_server::maint_tools

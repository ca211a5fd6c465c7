// A job's evidence: the JSON document a maintenance run leaves below the
// home (the job records where, and its SHA-256), found again, digested,
// compared with the recorded digest and read for its verdict and checks.
// The document is an agent's output, so it is read only below the home,
// never through a symbolic link, and handed on with a note not to obey it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/jobs/model/model.h"

namespace corvandel::mcp_server::maint_tools::evidence {

// Larger documents are digested but not parsed.
inline constexpr std::uint64_t kContentLimit = 262144;

struct Inspected {
  std::string digest;  // SHA-256 of every byte, lower-case hexadecimal
  // Both shared with the later calls that find the same bytes; none: too
  // large or not JSON.
  std::shared_ptr<const nlohmann::json> content;
  // checks(*content).
  std::shared_ptr<const nlohmann::json> checks;
  std::string kind;                       // "bundle" or "partial"
  std::uint64_t size = 0;                 // from the metadata, before reading
  bool digest_matches = false;
  // The document's own verdict, trusted only for a bundle whose digest
  // matches the recorded one.
  bool verified = false;
};

// Nothing when the job has no evidence ref, the ref is not made of plain
// names, or the file is missing, a link, not a regular file or unreadable.
std::optional<Inspected> inspect(const jobs::store::JobStore& store, const jobs::model::Job& job);
// One {"id", "pass", "exit_code", "duration_ms"} per element of the
// document's "checks" array.
nlohmann::json checks(const nlohmann::json& document);
// The get_evidence tool: {"job_id", "evidence", "note"}.
control::protocol::CallResult get(const ToolContext& context, const nlohmann::json& arguments);

}  // namespace corvandel::mcp_server::maint_tools::evidence

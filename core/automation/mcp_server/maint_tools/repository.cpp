/*
 * Finds a repository's enrollment below the home and reports its status. A repository name becomes
 * a folder name, directory looks that folder up, and enrollment reads the policy in it and checks
 * that it is meant for this repository. canonical and status build on enrollment, so that jobs are
 * looked up under the policy's spelling, whatever case the caller used. status then adds counts
 * from the job store and, for enrolled repositories, the open pull requests from GitHub.
 */
#include "core/automation/mcp_server/maint_tools/repository.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/github.h"
#include "core/automation/mcp_server/maint_tools/view.h"
#include "core/base/util/fd.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/jobs/maintenance/maintenance.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools::repository {

namespace {

namespace fs = std::filesystem;
using automations::maintenance::MaintenancePolicy;
using automations::maintenance::MaintenanceProvider;
using jobs::state::JobState;
using nlohmann::json;

constexpr const char* kFolder = "maintenance";
constexpr std::uint32_t kNewestJobs = 100;

// "acme/site" becomes "acme--site", so no slash is left to lead into another folder. The mapping
// is not reversible: "acme--site" gives the same folder, which is why enrollment compares the name
// inside the policy too.
std::string folder_name(const std::string& repository) {
  std::string name;
  for (char c : repository) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

// An agent's name that would step out of the maintenance folder (".",
// "..") or be cut short by the system (a NUL) names no folder.
bool one_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Comparing the sizes first spares the two lowered copies for most entries of a scan; lowering
  // ASCII letters does not change a length.
  return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

// The policy document's bytes, one past the policy limit at most so that
// an oversized file is refused by the policy reader without being held.
std::optional<std::string> read_policy_bytes(const fs::path& folder) {
  auto fd = util::open_regular(folder / "policy.json");
  if (!fd) return std::nullopt;
  auto bytes = util::read_up_to(fd->get(), automations::maintenance::kMaxPolicyBytes + 1);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string provider_tool_name(MaintenanceProvider provider) {
  switch (provider) {
    case MaintenanceProvider::CodexApi: return "codex";
    case MaintenanceProvider::ClaudeApi: return "claude";
  }
  // Reached only by a value outside the enumeration, since both providers return above.
  return "codex";
}

Enrollment enrollment_of(const MaintenancePolicy& policy) {
  Enrollment enrollment;
  enrollment.repository = policy.repository.name;
  enrollment.revision = policy.revision;
  for (MaintenanceProvider provider : policy.providers) enrollment.providers.push_back(provider_tool_name(provider));
  enrollment.repository_id = policy.repository.id;
  return enrollment;
}

// Jobs on their way, not waiting for someone and not finished.
bool active(JobState state) {
  // Without a default, a compiler that warns about unhandled enumerators points at this switch
  // when a state is added.
  switch (state) {
    case JobState::Queued:
    case JobState::Admitted:
    case JobState::Claimed:
    case JobState::Preparing:
    case JobState::Reproducing:
    case JobState::Running:
    case JobState::LimitDetected:
    case JobState::HandingOff:
    case JobState::Resumed:
    case JobState::Checking:
    case JobState::EvidenceGenerating:
    case JobState::OpeningPr: return true;
    case JobState::WaitingForProvider:
    case JobState::Completed:
    case JobState::Failed:
    case JobState::Cancelled:
    case JobState::TimedOut:
    case JobState::Blocked: return false;
  }
  return false;
}

// Blocked and WaitingForProvider are neither finished nor active, so a job in one of them adds to
// no field of JobCounts.
bool finished(JobState state) {
  return state == JobState::Completed || state == JobState::Failed || state == JobState::Cancelled ||
         state == JobState::TimedOut;
}

struct JobCounts {
  std::uint64_t active = 0;
  // Stays null until a finished job is found, which is also how job_counts knows that it is still
  // looking.
  json last_outcome = nullptr;
};

// Over the newest jobs of the repository only: an old finished job behind
// a hundred newer ones is not the last outcome.
ToolResult<JobCounts> job_counts(const ToolContext& context, const std::string& repository) {
  auto store = existing_store(context.config);
  if (!store) return tl::unexpected(std::move(store).error());
  JobCounts counts;
  // Without a job store the answer is no active jobs and no outcome, not an error.
  if (!*store) return counts;
  auto page = (**store)->list(context.auth.tenant, repository, std::nullopt, std::nullopt, std::nullopt, kNewestJobs);
  if (!page) return tl::unexpected(store_error(page.error(), std::nullopt));
  for (const jobs::model::Job& job : page->jobs) {
    if (active(job.state)) ++counts.active;
    // Jobs come newest first, so the first finished one is the latest and later ones must not
    // replace it. Running, Blocked, Failed, Completed gives one active job and Failed as the last
    // outcome.
    if (counts.last_outcome.is_null() && finished(job.state)) {
      counts.last_outcome = view::row(job, context.auth.correlation_id);
    }
  }
  return counts;
}

}  // namespace

// An exact match wins over the scan, which matters on a file system that tells case apart:
// "Acme--Site" and "acme--site" can both exist there. Otherwise the first entry that differs only
// in ASCII case is taken. A missing maintenance folder gives nothing.
std::optional<fs::path> directory(const fs::path& home, const std::string& repository) {
  const std::string name = folder_name(repository);
  if (!one_component(name)) return std::nullopt;
  const fs::path root = home / kFolder;
  std::error_code ec;
  if (fs::is_directory(root / name, ec)) return root / name;
  fs::directory_iterator entries(root, ec);
  if (ec) return std::nullopt;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string entry = entries->path().filename().string();
    if (util::is_valid_utf8(entry) && same_ignoring_ascii_case(entry, name)) return entries->path();
  }
  return std::nullopt;
}

ToolResult<std::optional<Enrollment>> enrollment(const fs::path& home, const std::string& repository) {
  const std::optional<fs::path> folder = directory(home, repository);
  if (!folder) return std::optional<Enrollment>();
  const std::optional<std::string> bytes = read_policy_bytes(*folder);
  std::error_code ec;
  if (!bytes || !fs::is_regular_file(*folder / "intake.json", ec)) return std::optional<Enrollment>();
  auto policy = MaintenancePolicy::from_json(*bytes);
  if (!policy) {
    return tl::unexpected(ControlError{ErrorCode::Internal, "the enrollment policy of " + repository +
                                                                " does not validate: " + policy.error().full_message()});
  }
  // The folder name alone proves little, as different names can share a folder; the policy has to
  // name this repository, in whatever case.
  if (!same_ignoring_ascii_case(policy->repository.name, repository)) return std::optional<Enrollment>();
  return std::optional<Enrollment>(enrollment_of(*policy));
}

std::vector<std::string> enrolled(const fs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator entries(home / kFolder, ec);
  if (ec) return names;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::optional<std::string> bytes = read_policy_bytes(entries->path());
    if (!bytes) continue;
    auto policy = MaintenancePolicy::from_json(*bytes);
    // A policy that does not parse is skipped, so one broken folder does not hide the other
    // repositories.
    if (policy) names.push_back(std::move(policy->repository.name));
  }
  // Directory order is unspecified; sorting makes the result repeatable, which list_prs needs when
  // it keeps only the first ten.
  std::sort(names.begin(), names.end());
  return names;
}

// Falls back to the caller's spelling both when nothing is enrolled and when the policy is broken,
// so callers never see that error here; status calls enrollment itself and reports it.
std::string canonical(const fs::path& home, const std::string& repository) {
  auto found = enrollment(home, repository);
  if (found && *found) return (*found)->repository;
  return repository;
}

control::protocol::CallResult status(const ToolContext& context, const json& arguments) {
  auto repo = args::required_text(arguments, "repo");
  if (!repo) return tl::unexpected(std::move(repo).error());
  auto found = enrollment(context.config.resolved_home(), *repo);
  if (!found) return tl::unexpected(std::move(found).error());
  const std::optional<Enrollment>& enrolled = *found;
  // The job filter has to use the spelling jobs are stored under, so the policy's name replaces
  // the caller's.
  const std::string name = enrolled ? enrolled->repository : *repo;
  auto counts = job_counts(context, name);
  if (!counts) return tl::unexpected(std::move(counts).error());

  json open_prs = nullptr;
  json github_error = nullptr;
  // gh is run for enrolled repositories only, and its failure does not fail the tool. Both values
  // null means not enrolled, a number means gh answered, and null beside an error text means that
  // it did not.
  if (enrolled) {
    auto prs = github::open_prs(context.config, name);
    if (prs) {
      open_prs = prs->size();
    } else {
      github_error = std::move(prs).error();
    }
  }
  return json{{"repository", name},
              {"enrolled", enrolled.has_value()},
              {"repository_id", enrolled ? json(enrolled->repository_id) : json(nullptr)},
              {"policy_revision", enrolled ? json(enrolled->revision) : json(nullptr)},
              {"label", "maintenance"},
              {"providers", enrolled ? json(enrolled->providers) : json::array()},
              {"active_jobs", counts->active},
              {"last_outcome", std::move(counts->last_outcome)},
              {"open_corvandel_prs", std::move(open_prs)},
              {"github_error", std::move(github_error)}};
}

}  // namespace corvandel::mcp_server::maint_tools::repository

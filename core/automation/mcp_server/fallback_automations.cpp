// The automation tools and the receipts: the workflow store's automations
// and runs of a project, a manual run queued for the background scheduler,
// and the handoff ledger beside the connector receipts.
#include <system_error>

#include "core/agents/runner/runner.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/background/background.h"
#include "core/automation/mcp_server/fallback_internal.h"
#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/base/util/process_info.h"
#include "core/control/receipts/receipts.h"
#include "core/work/ledger/ledger.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::mcp_server::fallback {

namespace {

namespace fs = std::filesystem;
namespace args = maint_tools::args;
using control::protocol::ErrorCode;
using nlohmann::json;

// Each record becomes ordered_json first and is then converted to the plain json the answers are
// built from, which sorts its keys. The records keep the order of the vector, and an empty vector
// gives [] rather than null.
template <class Record>
json records_json(const std::vector<Record>& records) {
  json out = json::array();
  for (const Record& record : records) out.push_back(json(nlohmann::ordered_json(record)));
  return out;
}

// TRY leaves with the ledger's error, so get_receipts sees either the whole list or a failure. The
// project text is used as given, with no check that the folder exists.
Result<json> handoffs(const std::string& project, std::size_t limit) {
  const std::vector<ledger::LedgerEntry> entries = TRY(ledger::list(project, limit));
  json out = json::array();
  for (const ledger::LedgerEntry& entry : entries) out.push_back(ledger::to_value(entry));
  return out;
}

}  // namespace

ControlError internal(const Error& error) { return ControlError{ErrorCode::Internal, error.message()}; }

tl::expected<std::string, ControlError> project_path(const json& arguments) {
  auto project = args::required_text(arguments, "project");
  if (!project) return project;
  std::error_code error;
  // With the error_code form a path that cannot be looked at does not throw; it is refused as not
  // a folder, like a missing one.
  if (!fs::is_directory(*project, error)) {
    return tl::unexpected(ControlError{ErrorCode::NotFound, *project + " is not a folder"});
  }
  return project;
}

tl::expected<OpenStore, ControlError> open_store() {
  auto directory = workflow_storage::resolve(std::nullopt);
  if (!directory) return tl::unexpected(internal(directory.error()));
  auto store = workflows::WorkflowStore::open(*directory);
  if (!store) return tl::unexpected(internal(store.error()));
  // The directory travels with the store because start_automation builds its scheduler on that
  // same folder. It may be moved only here, after open has used it.
  return OpenStore{std::move(*directory), std::move(*store)};
}

// Automations and runs are two separate reads of one store, and a failure of either fails the
// whole answer, so a caller never gets one list without the other.
CallResult list_automations(const json& arguments) {
  auto project = project_path(arguments);
  if (!project) return tl::unexpected(std::move(project).error());
  auto store = open_store();
  if (!store) return tl::unexpected(std::move(store).error());
  auto automations = automations::automations(store->store, *project);
  if (!automations) return tl::unexpected(internal(automations.error()));
  auto runs = automations::automation_runs(store->store, *project);
  if (!runs) return tl::unexpected(internal(runs.error()));
  return json{{"automations", records_json(*automations)}, {"runs", records_json(*runs)}};
}

// Only queues a run and answers with its id, status word and scheduled time; the background
// scheduler does the work later. Arguments are checked before the store is opened, and nothing is
// written until queue is called.
CallResult start_automation(const json& arguments) {
  auto project = project_path(arguments);
  if (!project) return tl::unexpected(std::move(project).error());
  auto id = args::required_text(arguments, "automation_id");
  if (!id) return tl::unexpected(std::move(id).error());
  auto store = open_store();
  if (!store) return tl::unexpected(std::move(store).error());
  auto executable = util::current_executable();
  if (!executable) return tl::unexpected(internal(executable.error()));

  const automations::background::BackgroundScheduler scheduler(store->directory, *executable);
  const automations::background::SchedulerStatus status = scheduler.status();
  // Asked before anything is queued: without a running scheduler the run would wait with nothing
  // to pick it up. The scheduler's own message tells the caller why.
  if (!status.running) return tl::unexpected(ControlError{ErrorCode::NotRunning, status.message});

  // Read for two reasons: an unknown id is answered as not_found before queueing, and the manual
  // trigger below needs the automation's version.
  auto automation = automations::automation(store->store, *project, *id);
  if (!automation) return tl::unexpected(ControlError{ErrorCode::NotFound, automation.error().message()});
  // The version just read goes into the trigger and the owner comes from the status checked above,
  // so both steps have to stay ahead of this call.
  auto run = automations::queue(store->store, *project, *id, automations::QueueTrigger::manual(automation->version),
                                automations::runner::now(), status.owner);
  if (!run) return tl::unexpected(internal(run.error()));
  return json{
      {"run_id", run->id}, {"status", automations::status_word(run->status)}, {"scheduled_at", run->scheduled_at}};
}

CallResult cancel_automation_run(const json& arguments) {
  auto project = project_path(arguments);
  if (!project) return tl::unexpected(std::move(project).error());
  auto run_id = args::required_text(arguments, "run_id");
  if (!run_id) return tl::unexpected(std::move(run_id).error());
  auto store = open_store();
  if (!store) return tl::unexpected(std::move(store).error());
  auto cancelled = automations::cancel_automation_run(store->store, *project, *run_id, automations::runner::now());
  // A refused cancellation is answered as not_found with the store's own message, so the true
  // below is sent only after the store accepted it.
  if (!cancelled) return tl::unexpected(ControlError{ErrorCode::NotFound, cancelled.error().message()});
  return json{{"run_id", *run_id}, {"cancelled", true}};
}

CallResult get_receipts(const json& arguments) {
  // The limit goes to both lists separately, so it does not cap the answer as a whole: a limit of
  // 50 can bring 50 handoffs and 50 receipts.
  const std::uint64_t limit = args::page_limit(arguments, "limit", kDefaultRows, kMaxRows);
  const std::optional<std::string> project = args::optional_text(arguments, "project");
  json ledger_entries = json::array();
  // Handoffs are read per project, so without one the list stays an empty array. The receipts are
  // still read, with no project given. Unlike the automation tools, the folder need not exist.
  if (project) {
    auto listed = handoffs(*project, limit);
    if (!listed) return tl::unexpected(internal(listed.error()));
    ledger_entries = std::move(*listed);
  }
  auto receipts = control::receipts::list_at(control::receipts::path(), project, limit);
  if (!receipts) return tl::unexpected(internal(receipts.error()));
  json receipt_values = json::array();
  for (const control::receipts::Receipt& receipt : *receipts) receipt_values.push_back(receipt.to_json());
  return json{{"handoffs", std::move(ledger_entries)}, {"receipts", std::move(receipt_values)}};
}

}  // namespace corvandel::mcp_server::fallback

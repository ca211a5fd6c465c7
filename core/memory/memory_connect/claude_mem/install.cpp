/*
 * Builds one plan and runs it. Prerequisites are checked first, then the connect plan is made and
 * widened with file writes, closing commands, a launcher check and the bridge, and only then does
 * engine::apply start changing the user's files. Each stage edits the same Plan, so their order
 * decides the order of the steps.
 */
#include "core/memory/memory_connect/claude_mem/install.h"

#include <utility>
#include <variant>

#include "core/memory/memory_connect/engine/apply.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory_connect::claude_mem {

namespace {

bool names_model(ProviderArg provider) { return provider == ProviderArg::Gemini || provider == ProviderArg::Openrouter; }

Result<void> add_files(const InstallRequest& request, const memory::registry::ToolRecord& record, engine::Plan& plan) {
  // An unset model is passed on as an empty string. The files are merged here once for the plan,
  // and the change functions go along so that apply can merge again at write time.
  const ClaudeMemFiles files =
      TRY(claude_mem_files(request.roots.home, request.provider, request.model.value_or(""), record));
  // Each goes to the very front: the settings write runs first.
  plan.push_front_write(request.roots.home / kTelemetryFile, files.telemetry, std::string(kTelemetryLabel),
                        files.telemetry_change);
  plan.push_front_write(request.roots.home / kSettingsFile, files.settings, std::string(kSettingsLabel),
                        files.settings_change);
  return {};
}

void stamp_every_command(engine::Plan& plan, const std::vector<SecretVariable>& variables) {
  // Only steps already in the plan are stamped, so this must follow the last push_run.
  for (engine::Step& step : plan.steps) {
    if (auto* run = std::get_if<engine::Run>(&step)) stamp_track(run->command, variables);
  }
}

}  // namespace

Result<engine::Receipt> install(const InstallRequest& request) {
  engine::Runner& runner = *request.runner;
  const memory::registry::ToolRecord& record = *TRY(claude_mem_record());
  TRY(check_prerequisites(runner, request.roots.home, request.clis));
  const Result<memory::load::Catalogue>& catalogue = memory::load::tools();
  if (!catalogue) return fail(catalogue.error());
  engine::Plan plan = TRY(engine::plan_connect(request.roots, record, *catalogue, request.clis,
                                               [&](std::string_view program) { return runner.which(program); }));
  // With every CLI skipped there is nothing to install, and stopping here leaves the model's key
  // unstored.
  if (plan.clients.empty()) return fail(Error::msg(no_installer_message(plan.skipped)));
  TRY(add_files(request, record, plan));
  if (auto note = provider_note(request.provider)) plan.notes.emplace_back(*note);
  const std::string package = TRY(pinned_package(record));
  for (LabelledCommand& step : closing_commands(package)) plan.push_run(std::move(step.command), std::move(step.label));
  const ModelKey key = TRY(model_key(request.provider, request.key, *request.store));
  if (key.note) plan.notes.push_back(*key.note);
  stamp_every_command(plan, key.variables);
  plan.health.emplace_back(engine::FileExists{request.roots.home / kHookLauncher, std::string(kHookLauncherLabel)});
  // For claude and host the bridge gets no model, even if the request holds one.
  TRY(engine::attach_bridge(request.roots, plan, record, names_model(request.provider) ? request.model : std::nullopt));
  return engine::apply(request.roots, plan, runner);
}

}  // namespace corvandel::memory_connect::claude_mem

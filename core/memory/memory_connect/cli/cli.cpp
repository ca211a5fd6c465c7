/*
 * Turns the arguments of the memory verbs into engine calls. Connect and preview share prepare,
 * which checks the names and builds the plan; connect then attaches the bridge and applies it,
 * while preview only works out the bridge assignment and renders everything as JSON. Install does
 * not go through prepare, because claude_mem::install makes its own plan.
 */
#include "core/memory/memory_connect/cli/cli.h"

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/memory/bridge/bridge.h"
#include "core/memory/memory_connect/claude_mem/install.h"
#include "core/memory/memory_connect/engine/apply.h"
#include "core/memory/memory_connect/engine/runner.h"
#include "core/memory/memory_connect/engine/uninstall.h"
#include "core/memory/memory_connect/layout/layout.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory_connect::cli {

using engine::ConnectRoots;

Result<ProviderArg> ProviderArg::parse(std::string_view word) {
  // Only surrounding whitespace is forgiven; the match is case-sensitive, so " gemini " is
  // accepted and "Gemini" is an error.
  const std::string_view trimmed = util::trim_unicode(word);
  using enum claude_mem::ProviderArg;
  if (trimmed == "claude") return ProviderArg{Claude};
  if (trimmed == "host") return ProviderArg{Host};
  if (trimmed == "gemini") return ProviderArg{Gemini};
  if (trimmed == "openrouter") return ProviderArg{Openrouter};
  return fail("unknown note-taking model " + std::string(trimmed));
}

ConnectRoots current_roots() {
  const auto home = util::home_dir();
  return {home, util::env_path("CORVANDEL_HOME", home / ".corvandel")};
}

Result<std::vector<std::string>> parse_clis(const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const auto& name : names) ids.push_back(TRY(layout::parse_cli(name)));
  return ids;
}

Result<Prepared> prepare(const ConnectRoots& roots, const std::string& tool, const std::vector<std::string>& clis,
                         engine::Runner& runner) {
  // An empty list is an error here, whereas execute_install falls back to claude.
  if (clis.empty()) return fail(std::string(kNoClis));
  const auto ids = TRY(parse_clis(clis));
  const auto& catalogue = memory::load::tools();
  if (!catalogue) return fail(catalogue.error());
  const auto* record = memory::load::find(*catalogue, tool);
  if (record == nullptr) return fail("unknown memory tool " + tool);
  auto plan = TRY(engine::plan_connect(roots, *record, *catalogue, ids,
                                       [&runner](std::string_view program) { return runner.which(program); }));
  // The record is copied out of the catalogue, so Prepared owns its tool and its plan.
  return Prepared{*record, std::move(plan)};
}

Result<engine::Receipt> execute_connect(const ConnectArgs& args) {
  // The roots are read once and reused, so planning, the bridge and apply agree on the same
  // folders even if the environment changes in between.
  const auto roots = current_roots();
  engine::ProcessRunner runner;
  auto prepared = TRY(prepare(roots, args.tool, args.clis, runner));
  TRY(engine::attach_bridge(roots, prepared.plan, prepared.tool, std::nullopt));
  return engine::apply(roots, prepared.plan, runner);
}

Result<nlohmann::json> execute_preview(const ConnectArgs& args) {
  engine::ProcessRunner runner;
  const auto prepared = TRY(prepare(current_roots(), args.tool, args.clis, runner));
  const auto& plan = prepared.plan;
  std::vector<memory::bridge::ConnectedCli> connected;
  for (const auto& row : plan.clients) connected.push_back({row.cli, row.mode});
  // The assignment is computed directly from the planned clients and shown, without being attached
  // to the plan or written.
  const auto bridge = memory::bridge::assign(prepared.tool, connected, std::nullopt);
  // nlohmann::json keeps object members sorted by key, the preview's order.
  nlohmann::json result = nlohmann::json::object();
  result["tool"] = plan.tool;
  result["clients"] = engine::to_tree(plan.clients);
  result["skipped"] = engine::to_tree(plan.skipped);
  result["notes"] = plan.notes;
  result["preview"] = engine::preview(plan);
  result["bridge"] = nlohmann::json(memory::bridge::to_json(bridge));
  return result;
}

Result<std::vector<std::string>> execute_uninstall(const UninstallArgs& args) {
  return engine::uninstall(current_roots(), args.receipt);
}

namespace {

// Only gemini and openrouter name a model; a given one counts even when empty.
std::optional<std::string> note_model(const InstallArgs& args) {
  // There is no default branch, so a compiler can warn when a new provider is added without a
  // choice here. An absent model for gemini becomes "gemini-flash-latest", while a given "" stays
  // "".
  switch (args.provider.kind) {
    case ProviderArg::Kind::Gemini:
      return args.model.value_or("gemini-flash-latest");
    case ProviderArg::Kind::Openrouter:
      return args.model.value_or("cohere/north-mini-code:free");
    case ProviderArg::Kind::Claude:
    case ProviderArg::Kind::Host:
      break;
  }
  // A model given together with claude or host is dropped.
  return std::nullopt;
}

}  // namespace

Result<engine::Receipt> execute_install(const InstallArgs& args, secrets::SecretStore& store) {
  // Checked before anything else, so a wrong tool name starts no process and touches no file.
  if (args.tool != claude_mem::kToolId) {
    return fail("One-click install is for claude-mem. Use `corvandel memory connect --tool " + args.tool +
                "` for other tools");
  }
  std::vector<std::string> clis = args.clis.empty() ? std::vector<std::string>{"claude"} : TRY(parse_clis(args.clis));
  engine::ProcessRunner runner;
  // The values follow the field order of InstallRequest. The last one, the key, is left unset, so
  // model_key looks in the environment and then in the store.
  return claude_mem::install(
      {args.provider.kind, note_model(args), current_roots(), std::move(clis), &runner, &store, std::nullopt});
}


}  // namespace corvandel::memory_connect::cli

/*
 * Runs a connect plan and records what is needed to undo it. apply copies the target files under a
 * new connection id and saves a manifest, then runs the steps, the health checks and the bridge
 * write, each only if everything before it succeeded. After an error in one of these the later
 * ones are skipped, but the manifest is still updated and the receipt saved. StepResults ties
 * steps to checks: run_step stores exit codes by step index and passes reads them back.
 */
#include "core/memory/memory_connect/engine/apply.h"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core/base/util/fd.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/connections/config_edit/config_edit.h"
#include "core/connections/edits/edits.h"
#include "core/memory/memory_connect/engine/brief.h"
#include "core/memory/memory_connect/guards/global_npm.h"
#include "core/memory/memory_connect/render/render.h"
#include "core/memory/memory_connect/secrets/secrets.h"

namespace corvandel::memory_connect::engine {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /home/annex is not under /home/ann, though a plain string prefix
// test would say so. A path equal to the base counts as inside. The test is on the text of the
// paths alone; no link or ".." is resolved.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  if (base.empty()) return false;  // an unset home holds nothing
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

// A missing file and an empty one are different states: an empty text still goes through
// of_content.
FileState state_of(const std::optional<std::string>& text) {
  return text ? FileState::of_content(*text) : FileState::missing();
}

std::vector<fs::path> targets_of(const ConnectRoots& roots, const Plan& plan) {
  std::vector<fs::path> targets = plan.backups;
  for (const auto& step : plan.steps) {
    if (const auto* write = std::get_if<Write>(&step)) targets.push_back(write->path);
  }
  // write_bridge looks for config.toml in the manifest and refuses to write without its entry, so
  // it has to be a target whenever the plan has a bridge.
  if (plan.bridge) targets.push_back(roots.corvandel_home / "config.toml");
  sort_paths(targets);
  return targets;
}

Result<Manifest> back_up(const ConnectRoots& roots, const std::string& id, const std::vector<fs::path>& targets) {
  const fs::path files = backup_folder(roots.corvandel_home, id) / "files";
  std::error_code ec;
  fs::create_directories(files, ec);
  if (ec) return fail(Error::os(ec.value()).context("could not create " + files.string()));
  Manifest manifest{id, {}};
  for (std::size_t n = 0; n < targets.size(); ++n) {
    const fs::path& target = targets[n];
    if (!starts_with_components(target, roots.home) && !starts_with_components(target, roots.corvandel_home)) {
      return fail("refusing to back up " + target.string() + " outside the home directory");
    }
    const auto text = TRY(render::read_optional_text(target));
    // A missing target gets an entry too, with no backup name, which records that the file did not
    // exist before.
    BackupEntry entry{target.string(), text.has_value(), std::nullopt, std::nullopt, state_of(text)};
    if (text) {
      // Copies are numbered by position among all targets, so numbers can have gaps: if target 0
      // is missing and target 1 exists, the only copy is files/1.
      TRY(write_text(files / std::to_string(n), *text));
      entry.backup = backup_name(n);
    }
    manifest.files.push_back(std::move(entry));
  }
  return manifest;
}

// Secrets are scrubbed before the text is cut. The other way round, the cut could split a secret
// and leave a piece that scrub no longer matches.
std::string kept_message(std::string_view text, const std::vector<secrets::Secret>& secrets) {
  return brief(secrets::scrub(text, secrets));
}

bool blank(std::string_view text) {
  // Empty text counts as blank. The unsigned char parameter matters because isspace is undefined
  // for negative values, which UTF-8 bytes can be where char is signed.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// In the turn of the agents' files, the step's change made to the text the
// file holds now (an agent may have written it since the plan read it).
Result<void> write_step(const ConnectRoots& roots, const Write& write) {
  // The lock is held until the function returns, so it covers the read, the change and the write
  // together.
  const util::UniqueFd turn = TRY(connections::lock_agent_files(roots.corvandel_home));
  if (!write.change) return write_text(write.path, write.contents);
  const auto text = TRY(render::read_optional_text(write.path));
  // A missing file is handed to the change as empty text. If the change fails, nothing is written.
  return write_text(write.path, TRY(write.change(text.value_or(""))));
}

// The error of the step, if it failed.
std::optional<std::string> run_step(const ConnectRoots& roots, const Step& step, std::size_t index,
                                    const std::vector<secrets::Secret>& all, Runner& runner, StepResults& results) {
  // A write leaves its slot in results empty, so a StepSucceeded check pointing at a write step
  // does not pass.
  if (const auto* write = std::get_if<Write>(&step)) {
    auto written = write_step(roots, *write);
    if (!written) return kept_message(written.error().message(), all);
    return std::nullopt;
  }
  const auto& run = std::get<Run>(step);
  const auto argv = run.command.argv();
  // Tested before the runner is called, so a refused command is never started.
  if (guards::forbidden_global_npm(argv)) return std::string(kGlobalNpmRefused);
  const auto own = run.command.secret_values();
  auto output = runner.run(run.command);
  if (!output) return kept_message(output.error().message(), own);
  // Stored before the code is tested, so a failing exit code is recorded as well. If the runner
  // itself fails, the slot stays empty.
  results[index] = output->code;
  if (output->code == 0) return std::nullopt;
  // Standard output is used when the error stream is blank: exit code 1 with "\n" on stderr and
  // "bad" on stdout ends in "exited 1: bad".
  const std::string& said = blank(output->err) ? output->out : output->err;
  return brief(run.command.program + " exited " + std::to_string(output->code) + ": " + secrets::scrub(said, own));
}

std::optional<std::string> run_steps(const ConnectRoots& roots, const Plan& plan, Runner& runner,
                                     StepResults& results) {
  const auto all = plan_secrets(plan.steps);
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    // The first failure ends the run, and the slots of the steps after it stay empty.
    if (auto error = run_step(roots, plan.steps[i], i, all, runner, results)) return error;
  }
  return std::nullopt;
}

bool file_contains(const fs::path& path, std::string_view needle) {
  auto text = read_whole_text(path);
  // A file that cannot be read, or is not UTF-8, counts as not containing the text.
  return text && text->find(needle) != std::string::npos;
}

bool passes(const HealthCheck& check, const StepResults& results) {
  if (const auto* step = std::get_if<StepSucceeded>(&check)) {
    // An empty slot does not equal 0, so a step that never ran fails its check, as does an index
    // past the end.
    return step->step < results.size() && results[step->step] == 0;
  }
  if (const auto* exists = std::get_if<FileExists>(&check)) {
    std::error_code ec;
    // Links are followed, so a link to a regular file passes. The ec overload turns a missing or
    // unreachable path into a failed check instead of an exception.
    return fs::is_regular_file(exists->path, ec);
  }
  const auto& contains = std::get<FileContains>(check);
  return file_contains(contains.path, contains.needle);
}

std::string label_of(const HealthCheck& check) {
  return std::visit([](const auto& c) { return c.label; }, check);
}

// The settings are written only over the config.toml that was backed up:
// another writer's edit in the meantime is kept and reported.
Result<FileState> write_bridge(const ConnectRoots& roots, const memory::bridge::BridgeAssignment& settings,
                              const Manifest& manifest) {
  const fs::path config = roots.corvandel_home / "config.toml";
  // Held through the comparison and the write, so a writer that takes the same lock cannot slip in
  // between them.
  const util::UniqueFd turn = TRY(connections::config_edit::lock(config));
  const auto text = TRY(render::read_optional_text(config));
  const auto entry = std::find_if(manifest.files.begin(), manifest.files.end(),
                                  [&](const BackupEntry& e) { return fs::path(e.path) == config; });
  if (entry == manifest.files.end() || entry->at_backup != state_of(text)) {
    return fail("memory bridge config changed during installation");
  }
  const std::string merged = TRY(memory::bridge::validated_config(config, text.value_or(""), settings));
  TRY(write_text(config, merged));
  return FileState::of_content(merged);
}

void record_post_install(const ConnectRoots& roots, Manifest& manifest, const std::optional<FileState>& config_state) {
  const fs::path config = roots.corvandel_home / "config.toml";
  for (auto& entry : manifest.files) {
    if (fs::path(entry.path) == config) {
      // Takes the state write_bridge returned instead of reading the file again, so an edit made
      // since is not recorded as this connection's own. It is empty when the bridge was not
      // written.
      entry.post_install = config_state;
      continue;
    }
    auto text = render::read_optional_text(entry.path);
    // If the file cannot be read now, post_install stays unset and the connection goes on.
    if (text) entry.post_install = state_of(*text);
  }
}

Receipt receipt_of(const std::string& id, const Plan& plan, const std::optional<std::string>& error,
                   std::vector<HealthItem> checked, const std::optional<fs::path>& written_config) {
  Receipt receipt;
  receipt.id = id;
  receipt.backup = id;
  receipt.tool = plan.tool;
  receipt.ok = !error;
  receipt.error = error;
  // Lists the steps as planned, not as run: if the second of four steps fails, the receipt still
  // names all four. Only config.toml depends on having been written.
  for (const auto& step : plan.steps) {
    if (const auto* write = std::get_if<Write>(&step)) {
      receipt.files.push_back(write->path.string());
    } else {
      const auto& run = std::get<Run>(step);
      receipt.commands.push_back(run.command.argv());
      if (!run.undo.empty()) receipt.uninstall.push_back(run.undo);
    }
  }
  if (written_config) receipt.files.push_back(written_config->string());
  receipt.skipped = plan.skipped;
  receipt.notes = plan.notes;
  receipt.clients = plan.clients;
  receipt.health = std::move(checked);
  return receipt;
}

}  // namespace

std::vector<HealthItem> health(const std::vector<HealthCheck>& checks, const StepResults& results) {
  std::vector<HealthItem> items;
  for (const auto& check : checks) items.push_back(HealthItem{label_of(check), passes(check, results)});
  return items;
}

Result<Receipt> apply(const ConnectRoots& roots, const Plan& plan, Runner& runner) {
  const std::string id = new_connection_id();
  Manifest manifest = TRY(back_up(roots, id, targets_of(roots, plan)));
  // Saved before the first step, so the backups are on record even if the process dies midway.
  TRY(save_manifest(roots.corvandel_home, manifest));

  // One empty slot per step, so step indexes can be used directly.
  StepResults results(plan.steps.size());
  std::optional<std::string> error = run_steps(roots, plan, runner, results);
  std::vector<HealthItem> checked;
  if (!error) {
    checked = health(plan.health, results);
    std::string failed;
    for (const auto& item : checked) {
      if (!item.ok) failed += (failed.empty() ? "" : ", ") + item.label;
    }
    if (!failed.empty()) error = "health check failed: " + failed;
  }
  std::optional<FileState> config_state;
  // The bridge comes last because it should point only at a connection whose steps and checks have
  // passed.
  if (plan.bridge && !error) {
    auto written = write_bridge(roots, *plan.bridge, manifest);
    if (written) {
      config_state = *written;
    } else {
      error = kept_message(written.error().message(), plan_secrets(plan.steps));
    }
  }
  // Runs after a failure too, since the steps before it may already have changed files.
  record_post_install(roots, manifest, config_state);
  TRY(save_manifest(roots.corvandel_home, manifest));

  std::optional<fs::path> written_config;
  if (config_state) written_config = roots.corvandel_home / "config.toml";
  Receipt receipt = receipt_of(id, plan, error, std::move(checked), written_config);
  TRY(save_receipt(roots.corvandel_home, receipt));
  // The receipt is on disk by now, so the id in the message can be handed to uninstall.
  if (error) return fail(*error + "\nReceipt: " + id);
  return receipt;
}

Result<std::string> read_whole_text(const fs::path& path) {
  std::string bytes = TRY(util::read_existing(path, util::kLargeFileLimit)).bytes;
  if (!util::is_valid_utf8(bytes)) return fail("could not read " + path.string() + ": not UTF-8 text");
  return bytes;
}

Result<fs::path> checked_path(const fs::path& base, const fs::path& relative) {
  std::error_code ec;
  const auto base_status = fs::symlink_status(base, ec);
  // A base that does not exist yet is accepted. A base that is itself a link is refused below,
  // because symlink_status describes the link and not its target.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::os(ec.value()));
  if (!ec && fs::exists(base_status) && !fs::is_directory(base_status)) {
    return fail("invalid memory storage directory");
  }
  if (relative.empty()) return base;
  fs::path so_far = base;
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    // Only plain names: no root, no "." and no "..".
    const std::string name = part->string();
    // An absolute path fails on its "/" component, "a/../b" on "..", and "a/" on the empty
    // component after the slash.
    if (name.empty() || name == "/" || name == "." || name == "..") return fail("invalid memory storage path");
    so_far /= *part;
    const auto status = fs::symlink_status(so_far, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::os(ec.value()));
    // A missing component is no error, but the loop goes on so that the names after it are still
    // checked.
    if (ec || !fs::exists(status)) continue;
    // For "a/b", an existing a must be a real folder and an existing b a regular file.
    const bool fits = part == last ? fs::is_regular_file(status) : fs::is_directory(status);
    if (!fits) return fail("memory storage path is a symlink or has the wrong file type");
  }
  return base / relative;
}

}  // namespace corvandel::memory_connect::engine

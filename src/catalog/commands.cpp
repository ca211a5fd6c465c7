#include "src/catalog/commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/catalog/bundle/bundle.h"
#include "core/catalog/catalog/catalog.h"
#include "src/shell/blocking.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/workflows/project_store.h"

namespace corvandel::desktop_catalog {

namespace {

namespace fs = std::filesystem;
using catalog::Catalog;
using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;
using state::DesktopState;

// The window's project ("Choose a project first" when it has none, or it
// is the filesystem root) and the user's own home folder go to `work`,
// which runs on the blocking pool; its failure answers its outermost
// message alone. No lock is held while the work runs.
template <class Work>
Outcome<ordered_json> scoped(shell::App& app, const shell::Window& window, const DesktopState& desktop, Work work) {
  auto project = desktop_workflows::chosen_project(window, desktop);
  if (!project) return Failure(std::move(project).error());
  return shell::on_blocking_pool(app, [work = std::move(work), project = std::move(*project),
                                       home = util::home_dir()]() -> Outcome<ordered_json> {
    Result<ordered_json> answer = work(project, home);
    if (!answer) return Failure(answer.error().message());
    return std::move(*answer);
  });
}

template <class Work>
auto window_scoped(Work work) {
  return [work = std::move(work)](shell::App& app, const shell::WindowPtr& window,
                                  const std::shared_ptr<DesktopState>& desktop, auto&&... args) {
    return scoped(app, *window, *desktop, [work, args...](const fs::path& project, const fs::path& home) {
      return work(project, home, args...);
    });
  };
}

auto scope_params(auto... args) {
  return shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(), std::move(args)...);
}

Result<ordered_json> listing(const fs::path& project, const fs::path& home) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  return ordered_json(std::move(scanned).take_inventory());
}

Result<ordered_json> document(const fs::path& project, const fs::path& home, const std::string& id) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  return ordered_json(TRY(scanned.document(id)));
}

Result<ordered_json> save(const fs::path& project, const fs::path& home, const std::string& id,
                          const std::string& content, const std::string& expected) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  TRY(scanned.save(id, content, expected));
  return ordered_json(nullptr);
}

Result<ordered_json> create(const fs::path& project, const fs::path& home,
                            const catalog::CreateInstruction& request) {
  return ordered_json(TRY(catalog::create(project, home, request)));
}

Result<ordered_json> reference(const fs::path& project, const fs::path& home, const std::string& id) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  return catalog::skill_reference_json(TRY(scanned.reference(id)));
}

// The bundle needs no project, but the command is still the window's.
Result<ordered_json> review(const fs::path&, const fs::path&, const std::string& directory) {
  return catalog::bundle_review_json(TRY(catalog::review_import(directory)));
}

Result<ordered_json> import(const fs::path& project, const fs::path& home, const std::string& directory,
                            const std::string& provider, const std::string& scope, const std::string& fingerprint) {
  return ordered_json(TRY(catalog::import_bundle(project, home, directory, provider, scope, fingerprint)));
}

Result<catalog::CreateInstruction> read_request(const nlohmann::json& value) {
  return catalog::read_create_instruction(value);
}

class ScannedCatalog : public desktop_workflows::ScannedSkills {
 public:
  explicit ScannedCatalog(Catalog scanned) : scanned_(std::move(scanned)) {}
  Result<catalog::SkillReference> reference(std::string_view id) const override { return scanned_.reference(id); }

 private:
  Catalog scanned_;
};

}  // namespace

void register_catalog_commands(shell::CommandTable& table) {
  using shell::arg;
  using shell::path_arg;
  shell::add_async(table, "instruction_catalog", scope_params(), window_scoped(listing));
  shell::add_async(table, "instruction_document", scope_params(arg<std::string>("id")), window_scoped(document));
  shell::add_async(table, "save_instruction",
                   scope_params(arg<std::string>("id"), arg<std::string>("content"),
                                arg<std::string>("expectedContent")),
                   window_scoped(save));
  shell::add_async(table, "create_instruction", scope_params(arg("request", read_request)), window_scoped(create));
  shell::add_async(table, "skill_reference", scope_params(arg<std::string>("id")), window_scoped(reference));
  shell::add_async(table, "review_skill_import", scope_params(path_arg("directory")), window_scoped(review));
  shell::add_async(table, "import_skill_bundle",
                   scope_params(path_arg("directory"), arg<std::string>("provider"), arg<std::string>("scope"),
                                arg<std::string>("fingerprint")),
                   window_scoped(import));
}

desktop_workflows::ScanSkills skills_scan() {
  return [](const fs::path& project,
            const fs::path& home) -> Result<std::unique_ptr<desktop_workflows::ScannedSkills>> {
    Catalog scanned = TRY(Catalog::scan(project, home));
    return std::make_unique<ScannedCatalog>(std::move(scanned));
  };
}

}  // namespace corvandel::desktop_catalog

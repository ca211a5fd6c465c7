/*
 * Lets a project window list, read, edit and create instruction documents, and review and import
 * skill bundles. Each command pairs a work function with its page arguments; the scoped wrapper
 * settles the window's project first and hands the work the project and home folders ahead of
 * those arguments. Work that looks something up scans the catalogue anew, and no scan is kept
 * between commands, so a command does not rely on what an earlier one found. skills_scan offers
 * the same scan to the workflow code through an interface, without exposing Catalog itself.
 */
#include "src/catalog/commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/catalog/bundle/bundle.h"
#include "core/catalog/catalog/catalog.h"
#include "src/shell/command_args.h"
#include "src/state/window_work.h"
#include "src/workflows/project_store.h"

namespace corvandel::desktop_catalog {

namespace {

namespace fs = std::filesystem;
using catalog::Catalog;
using nlohmann::ordered_json;
using state::DesktopState;

// The window's project, refused ("Choose a project first") when it has
// none or it is the filesystem root; not otherwise checked here.
shell::Outcome<fs::path> chosen_project(const shell::Window& window, const DesktopState& desktop, const fs::path&) {
  // The shared check takes two arguments. The unnamed path in this function's signature is there
  // to fit the way window_scoped calls it and is not used.
  return desktop_workflows::chosen_project(window, desktop);
}

Result<ordered_json> listing(const fs::path& project, const fs::path& home) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  // The inventory is moved out of the scan, which must not be used afterwards; here it ends with
  // the function.
  return ordered_json(std::move(scanned).take_inventory());
}

// The id is looked up in a scan made for this call, not in the listing the page got earlier, so an
// id from an old listing may no longer be found.
Result<ordered_json> document(const fs::path& project, const fs::path& home, const std::string& id) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  return ordered_json(TRY(scanned.document(id)));
}

// The new text comes before the expected one. Both are plain strings, so swapping them here or in
// the registration would still compile and would offer the old text as the new content.
Result<ordered_json> save(const fs::path& project, const fs::path& home, const std::string& id,
                          const std::string& content, const std::string& expected) {
  Catalog scanned = TRY(Catalog::scan(project, home));
  TRY(scanned.save(id, content, expected));
  // A save has no data to return, so success is a JSON null.
  return ordered_json(nullptr);
}

// Needs no scan of its own: the paths and the parsed request go straight to the catalogue.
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

// Four strings in a row follow the two folders, and the compiler cannot tell them apart. Their
// order must stay the same here, in the call below and in the registration.
Result<ordered_json> import_skill(const fs::path& project, const fs::path& home, const std::string& directory,
                                  const std::string& provider, const std::string& scope,
                                  const std::string& fingerprint) {
  return ordered_json(TRY(catalog::import_bundle(project, home, directory, provider, scope, fingerprint)));
}

// Given to arg as the reader of "request", so that create receives a finished CreateInstruction
// and never sees raw JSON.
Result<catalog::CreateInstruction> read_request(const nlohmann::json& value) {
  return catalog::read_create_instruction(value);
}

// Fits a Catalog to the interface the workflow code expects. It owns the scan, so all lookups
// through one object go to the same scan for as long as the caller keeps it.
class ScannedCatalog : public desktop_workflows::ScannedSkills {
 public:
  explicit ScannedCatalog(Catalog scanned) : scanned_(std::move(scanned)) {}
  Result<catalog::SkillReference> reference(std::string_view id) const override { return scanned_.reference(id); }

 private:
  Catalog scanned_;
};

}  // namespace

// The arguments in window_params must stand in the order of the work function's parameters after
// project and home. For save, "id", "content" and "expectedContent" arrive as id, content and
// expected.
void register_catalog_commands(shell::CommandTable& table) {
  using shell::arg;
  using shell::path_arg;
  using state::window_params;
  // The catalogue's wrapper: every command works on the window's chosen project.
  const auto scoped = [](auto work) { return state::window_scoped(chosen_project, std::move(work)); };
  // listing takes nothing beyond the two folders, so its parameter list is empty.
  shell::add_async(table, "instruction_catalog", window_params(), scoped(listing));
  shell::add_async(table, "instruction_document", window_params(arg<std::string>("id")), scoped(document));
  shell::add_async(table, "save_instruction",
                   window_params(arg<std::string>("id"), arg<std::string>("content"),
                                arg<std::string>("expectedContent")),
                   scoped(save));
  shell::add_async(table, "create_instruction", window_params(arg("request", read_request)), scoped(create));
  shell::add_async(table, "skill_reference", window_params(arg<std::string>("id")), scoped(reference));
  shell::add_async(table, "review_skill_import", window_params(path_arg("directory")), scoped(review));
  shell::add_async(table, "import_skill_bundle",
                   window_params(path_arg("directory"), arg<std::string>("provider"), arg<std::string>("scope"),
                                arg<std::string>("fingerprint")),
                   scoped(import_skill));
}

// Returns a function and scans nothing yet; each call of that function makes a new scan. The
// lambda captures nothing, so it can be kept as long as needed.
desktop_workflows::ScanSkills skills_scan() {
  return [](const fs::path& project,
            const fs::path& home) -> Result<std::unique_ptr<desktop_workflows::ScannedSkills>> {
    Catalog scanned = TRY(Catalog::scan(project, home));
    // The scan moves into an object that the caller owns, so lookups stay possible after this
    // function has returned. A failed scan has already left through TRY and yields no object.
    return std::make_unique<ScannedCatalog>(std::move(scanned));
  };
}

}  // namespace corvandel::desktop_catalog

// The window's skills and instructions commands, each over the calling
// window's project and the user's home folder:
//   instruction_catalog                                   → Inventory
//   instruction_document (id)                             → CatalogDocument
//   save_instruction (id, content, expectedContent)       → null
//   create_instruction (request)                          → the new file's path
//   skill_reference (id)                                  → SkillReference
//   review_skill_import (directory)                       → BundleReview
//   import_skill_bundle (directory, provider, scope, fingerprint) → the new SKILL.md's path
// Every command that takes an id scans again and looks the id up in that
// scan, so an id reaches no file the catalogue does not list.
#pragma once

#include "src/shell/commands.h"
#include "src/workflows/skills.h"

namespace corvandel::desktop_catalog {

void register_catalog_commands(shell::CommandTable& table);

// The catalogue's scan behind a task's attached skills.
desktop_workflows::ScanSkills skills_scan();

}  // namespace corvandel::desktop_catalog

/*
 * Turns a request for a new skill or rule into a file below the project or the home folder.
 * destination() checks the request, finds the provider's row in a fixed table and pairs the
 * resolved base with a relative path. create() runs it before touching the disk, then makes
 * missing parent folders and saves, so a request that destination() refuses leaves no folders
 * behind.
 */
#include <array>

#include "core/base/util/paths.h"
#include "core/catalog/catalog/internal.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::catalog {
namespace {

struct ProviderPlaces {
  std::string_view provider;
  std::string_view project_skills;
  std::string_view user_skills;
  std::string_view project_rule;
  std::string_view user_rule;
};

// Each path lies in a place that the tables in scan.cpp also look at, so a later scan can find
// what was created; keep the two in step. The array size must equal the number of rows, as a spare
// row would have an empty provider name and match an empty request.
constexpr std::array<ProviderPlaces, 9> kDestinations = {{
    {"claude", ".claude/skills", ".claude/skills", "CLAUDE.md", ".claude/CLAUDE.md"},
    {"codex", ".agents/skills", ".agents/skills", "AGENTS.md", ".codex/AGENTS.md"},
    {"shared", ".agents/skills", ".agents/skills", "AGENTS.md", ".codex/AGENTS.md"},
    {"goose", ".agents/skills", ".agents/skills", ".goosehints", ".config/goose/.goosehints"},
    {"agy", ".agents/skills", ".gemini/config/skills", ".agents/rules/project.md", ".gemini/GEMINI.md"},
    {"opencode", ".opencode/skills", ".config/opencode/skills", "AGENTS.md", ".config/opencode/AGENTS.md"},
    {"pi", ".pi/skills", ".pi/agent/skills", "AGENTS.md", ".pi/agent/AGENTS.md"},
    {"copilot", ".github/skills", ".copilot/skills", ".github/copilot-instructions.md",
     ".copilot/copilot-instructions.md"},
    {"cursor", ".cursor/skills", ".cursor/skills", ".cursor/rules/project.mdc", ".cursor/rules/project.mdc"},
}};

const ProviderPlaces* places_of(std::string_view provider) {
  for (const ProviderPlaces& places : kDestinations) {
    if (places.provider == provider) return &places;
  }
  return nullptr;
}

}  // namespace

Result<Destination> destination(const fs::path& project, const fs::path& home, const CreateInstruction& request) {
  const bool project_scope = request.scope == kScopeProject;
  if (!project_scope && request.scope != kScopeUser) return fail("Choose project or user scope");
  const fs::path base = TRY(util::canonical(project_scope ? project : home));
  // A file system root is its own parent, so this refuses "/" as a base.
  if (base == base.parent_path()) return fail("Choose a project first");
  if (request.kind != kRule && request.kind != kSkill) return fail("Choose skill or rule");
  const ProviderPlaces* places = places_of(request.provider);
  if (request.kind == kSkill) {
    if (!internal::valid_skill_name(request.name)) return fail("Use 1–64 lowercase letters, digits and single hyphens");
    if (places == nullptr) return fail("Unknown provider");
    // The name inside the content must equal request.name, which becomes the folder name below.
    TRY(metadata(request.content, request.name));
    const std::string_view skills = project_scope ? places->project_skills : places->user_skills;
    // For claude, user scope and the name "lint" this gives home plus
    // ".claude/skills/lint/SKILL.md".
    return Destination{base, std::string(skills) + "/" + request.name + "/SKILL.md"};
  }
  if (places == nullptr) return fail("No supported rule destination for this scope and provider");
  return Destination{base, std::string(project_scope ? places->project_rule : places->user_rule)};
}

Result<std::string> create(const fs::path& project, const fs::path& home, const CreateInstruction& request) {
  if (request.content.size() > kTextLimit) return fail("Instructions are limited to 256 KiB");
  const Destination target = TRY(destination(project, home, request));
  TRY(regular_path(target.base, target.relative, CreateFolders::Yes));
  TRY(workspace_files::save_document(target.base, target.relative, request.content, std::nullopt));
  return util::path_text(target.base / target.relative);
}

}  // namespace corvandel::catalog

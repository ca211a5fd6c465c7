/*
 * Looks up catalogued instructions by id and reads, saves or references them. The id leads to an
 * item, which is what the scan reported, and to a location, which says where the file lies; an id
 * the scan did not record is refused, so callers cannot pass in paths of their own. File content
 * is read from disk on each call, while item details date from the scan, which is why saving and
 * referencing check the metadata again.
 */
#include <algorithm>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/catalog/catalog/internal.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::catalog {
namespace {

constexpr std::size_t kResourceResults = 300;
constexpr unsigned kResourceDepth = 8;

// The name of the folder that holds a skill's SKILL.md.
Result<std::string> skill_folder_name(const fs::path& skill_file) {
  const std::string name = skill_file.parent_path().filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) return fail("Invalid skill directory");
  return name;
}

// The entries of a skill's folder, in name order, at most 300 walk results
// and 8 levels deep; nothing below a link.
Result<bool> list_resources(const fs::path& folder, std::vector<std::string>& out) {
  const std::string root = folder.native();
  std::size_t results = 0;
  bool truncated = false;
  std::optional<Error> failure;
  internal::WalkOptions options;
  options.by_name = true;
  options.max_depth = kResourceDepth;
  internal::walk(root, options, [&](const internal::WalkEntry& entry) {
    if (entry.depth == 0) return internal::WalkStep::Continue;
    // Folders and unreadable entries count towards the limit although they are not listed; the
    // root does not. The 301st result marks the list as cut off.
    if (++results > kResourceResults) {
      truncated = true;
      return internal::WalkStep::Stop;
    }
    if (entry.error != 0) return internal::WalkStep::Continue;
    if (entry.is_directory) {
      // The walk goes no deeper than this folder, so the list is reported as cut off even if the
      // folder is empty.
      if (entry.depth == kResourceDepth) truncated = true;
      return internal::WalkStep::Continue;
    }
    // Guards the substr below: with root "/p/s" the path "/p/s/a.txt" is cut at offset 5 and
    // listed as "a.txt".
    if (entry.path.size() <= root.size() + 1 || entry.path.compare(0, root.size(), root) != 0) {
      // The visitor can return nothing but a WalkStep, so the error is kept outside and returned
      // after the walk.
      failure = Error::msg("prefix not found");
      return internal::WalkStep::Stop;
    }
    std::string listed = util::lossy_utf8(std::string_view(entry.path).substr(root.size() + 1));
    if (entry.is_link) listed += " (link)";
    out.push_back(std::move(listed));
    return internal::WalkStep::Continue;
  });
  if (failure) return fail(std::move(*failure));
  return truncated;
}

}  // namespace

// The pointer leads into the inventory's vector and holds until that vector changes.
const CatalogItem* Catalog::item(std::string_view id) const {
  const auto& items = inventory_.items;
  auto found = std::find_if(items.begin(), items.end(), [&](const CatalogItem& item) { return item.id == id; });
  return found == items.end() ? nullptr : &*found;
}

const Location* Catalog::location(std::string_view id) const {
  auto found = locations_.find(std::string(id));
  return found == locations_.end() ? nullptr : &found->second;
}

Result<CatalogDocument> Catalog::document(std::string_view id) const {
  const Location* place = location(id);
  if (place == nullptr) return fail("Instruction not found in this project's catalog; refresh and select it again");
  const CatalogItem* listed = item(id);
  if (listed == nullptr) return fail("Instruction not found");
  const fs::path path = place->base / place->relative;
  std::string content = TRY(read_text(path));
  CatalogDocument document{*listed, std::move(content), {}, false};
  if (place->kind == kSkill) {
    if (!path.has_parent_path()) return fail("Missing skill directory");
    document.resources_truncated = TRY(list_resources(path.parent_path(), document.resources));
  }
  return document;
}

Result<void> Catalog::save(std::string_view id, std::string_view content,
                           const std::optional<std::string>& expected) const {
  const CatalogItem* listed = item(id);
  if (listed == nullptr) return fail("Instruction not found");
  // read_only carries the reason found by the scan, which becomes the error text.
  if (listed->read_only) return fail(*listed->read_only);
  const Location* place = location(id);
  if (place == nullptr) return fail("Instruction not found");
  if (content.size() > kTextLimit) return fail("Instructions are limited to 256 KiB");
  // A skill's front matter must still name its own folder, so an edit cannot rename the skill: for
  // ".claude/skills/lint/SKILL.md" the name has to stay "lint".
  if (place->kind == kSkill) TRY(metadata(content, TRY(skill_folder_name(place->relative))));
  // The scan's findings may be out of date, so links and file types are checked again just before
  // writing. A parent folder that has vanished is an error here and is not made anew.
  TRY(regular_path(place->base, place->relative, CreateFolders::No));
  TRY(workspace_files::save_document(place->base, place->relative.native(), content, expected));
  return {};
}

Result<SkillReference> Catalog::reference(std::string_view id) const {
  const CatalogDocument document = TRY(this->document(id));
  if (document.item.kind != kSkill || document.item.diagnostic) {
    return fail("Fix skill metadata before attaching it to a task");
  }
  // The diagnostic tested above dates from the scan; this checks the content just read.
  TRY(metadata(document.content, TRY(skill_folder_name(fs::path(document.item.path)))));
  return SkillReference{document.item.id, document.item.name, document.item.path};
}

}  // namespace corvandel::catalog

/*
 * Builds the catalogue by looking in fixed places for skills and rules. scan() covers the project,
 * then its ancestors up to the repository root, then nested folders, then the home folder, and
 * marks duplicates and sorts at the end. Each source ends in add(), which records a path once, so
 * the order of the sources decides which scope a shared file gets. One set of counters for visits,
 * items and bytes spans the whole scan, and reaching a limit adds a warning and leaves a partial
 * catalogue.
 */
#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/unicode.h"
#include "core/catalog/catalog/internal.h"
#include "core/workspace/workspace_search/ignore_rules.h"

namespace corvandel::catalog {
namespace {

using Providers = std::vector<std::string>;

constexpr std::uint64_t kVisitLimit = 40'000;
constexpr std::size_t kItemLimit = 2'000;
constexpr std::uint64_t kByteLimit = 64ull * 1024 * 1024;
constexpr std::size_t kWarningLimit = 32;
constexpr unsigned kNestedDepth = 12;
constexpr std::size_t kNestedResults = 10'001;
// Compared with the visit count of the whole scan so far, so a project with large skill folders
// leaves less room for the nested walk.
constexpr std::uint64_t kNestedVisits = 10'000;
constexpr unsigned kProjectTreeDepth = 5;

constexpr std::string_view kLimitReached =
    "Catalog limit reached; some instructions are omitted. Open a narrower project or remove unused cached "
    "packages.";
constexpr std::string_view kNestedUnscanned = "Some nested project folders could not be scanned";
constexpr std::string_view kNestedLimited =
    "Nested project discovery was limited; open a subfolder as a project to narrow the catalog";
constexpr std::string_view kHomeUnavailable =
    "User configuration directory is unavailable; only project instructions are shown";
constexpr std::string_view kTreeUnavailable = "Some instruction paths are unavailable or contain a link cycle";
constexpr std::string_view kPathsNotUtf8 = "Some instruction paths are not UTF-8 and were omitted";

constexpr std::string_view kRuleDescription =
    "Provider instructions; activation and file scope follow the source configuration.";

// A path relative to a project folder, with the providers that get listed on what is found there.
struct Place {
  std::string_view path;
  Providers providers;
};

const std::vector<Place>& project_skill_folders() {
  static const std::vector<Place> places = {
      {".agents/skills", {"codex", "opencode", "agy", "pi", "copilot", "goose"}},
      {".claude/skills", {"claude", "opencode", "copilot", "goose"}},
      {".codex/skills", {"codex"}},
      {".opencode/skills", {"opencode"}},
      {".agent/skills", {"agy"}},
      {".cursor/skills", {"cursor"}},
      {".github/skills", {"copilot"}},
      {".pi/skills", {"pi"}},
      {".goose/skills", {"goose"}},
  };
  return places;
}

// Single files, passed straight to add(); the folders in the other two tables are walked.
const std::vector<Place>& project_instruction_files() {
  static const std::vector<Place> places = {
      {"AGENTS.md", {"codex", "opencode", "pi", "copilot"}},
      {"AGENTS.override.md", {"codex"}},
      {"CLAUDE.md", {"claude"}},
      {"CLAUDE.local.md", {"claude"}},
      {".claude/CLAUDE.md", {"claude"}},
      {"GEMINI.md", {"agy"}},
      {".github/copilot-instructions.md", {"copilot"}},
      {".goosehints", {"goose"}},
  };
  return places;
}

const std::vector<Place>& project_rule_folders() {
  static const std::vector<Place> places = {
      {".agents/rules", {"agy"}},
      {".agent/rules", {"agy"}},
      {".claude/rules", {"claude"}},
      {".cursor/rules", {"cursor"}},
      {".github/instructions", {"copilot"}},
  };
  return places;
}

// Tree walks a folder for matching files; Add takes the path as one file.
enum class Operation { Tree, Add };

// A place below the home folder. depth matters to Tree rows alone, so Add rows hold 0.
struct UserPlace {
  std::string_view path;
  Operation operation;
  std::string_view kind;
  unsigned depth;
  std::string_view scope;
  Providers providers;
};

const std::vector<UserPlace>& user_place_table() {
  using enum Operation;
  static const std::vector<UserPlace> places = {
      {".agents/skills", Tree, kSkill, 6, kScopeUser, {"codex", "opencode", "pi", "copilot", "goose"}},
      {".claude/skills", Tree, kSkill, 6, kScopeUser, {"claude", "opencode", "goose"}},
      {".codex/skills", Tree, kSkill, 6, kScopeUser, {"codex"}},
      {".config/opencode/skills", Tree, kSkill, 6, kScopeUser, {"opencode"}},
      {".gemini/config/skills", Tree, kSkill, 6, kScopeUser, {"agy"}},
      {".gemini/antigravity/skills", Tree, kSkill, 6, kScopeUser, {"agy"}},
      {".cursor/skills", Tree, kSkill, 6, kScopeUser, {"cursor"}},
      {".copilot/skills", Tree, kSkill, 6, kScopeUser, {"copilot"}},
      {".pi/agent/skills", Tree, kSkill, 6, kScopeUser, {"pi"}},
      {".config/goose/skills", Tree, kSkill, 6, kScopeUser, {"goose"}},
      {".codex/AGENTS.md", Add, kRule, 0, kScopeUser, {"codex"}},
      {".claude/CLAUDE.md", Add, kRule, 0, kScopeUser, {"claude"}},
      {".gemini/GEMINI.md", Add, kRule, 0, kScopeUser, {"agy"}},
      {".config/opencode/AGENTS.md", Add, kRule, 0, kScopeUser, {"opencode"}},
      {".pi/agent/AGENTS.md", Add, kRule, 0, kScopeUser, {"pi"}},
      {".copilot/copilot-instructions.md", Add, kRule, 0, kScopeUser, {"copilot"}},
      {".config/goose/.goosehints", Add, kRule, 0, kScopeUser, {"goose"}},
      {".claude/rules", Tree, kRule, 5, kScopeUser, {"claude"}},
      {".cursor/rules", Tree, kRule, 5, kScopeUser, {"cursor"}},
      {".copilot/instructions", Tree, kRule, 5, kScopeUser, {"copilot"}},
      {".codex/plugins/cache", Tree, kSkill, 10, kScopePluginCache, {"codex"}},
      {".claude/plugins/cache", Tree, kSkill, 10, kScopePluginCache, {"claude"}},
      {".agents/plugins", Tree, kSkill, 8, kScopePluginPackage, {"goose"}},
  };
  return places;
}

// The first names of the project places: a folder that holds none of them
// adds nothing.
bool holds_project_place(const std::vector<internal::ListedEntry>& entries) {
  // Built once, on first use. The views point at the string literals of the tables, so they stay
  // valid.
  static const std::unordered_set<std::string_view> first_names = [] {
    std::unordered_set<std::string_view> names;
    for (const auto* table : {&project_skill_folders(), &project_instruction_files(), &project_rule_folders()}) {
      // ".agents/skills" adds ".agents". "AGENTS.md" has no slash, so find gives npos and the
      // whole name is added.
      for (const Place& place : *table) names.insert(place.path.substr(0, place.path.find('/')));
    }
    return names;
  }();
  return std::any_of(entries.begin(), entries.end(),
                     [](const internal::ListedEntry& entry) { return first_names.count(entry.name) != 0; });
}

// These names are left out at any depth and whatever the entry is, so a skill whose folder is
// called "assets" does not appear.
bool skipped_by_trees(std::string_view name) {
  return name == ".git" || name == "dist" || name == "target" || name == "assets" || name == "scripts" ||
         name == "references" || name == "node_modules";
}

bool skipped_by_nested_walk(std::string_view name) {
  return name == ".git" || name == "dist" || name == ".venv" || name == "target" || name == "vendor" ||
         name == "node_modules" || name == "graphify-out";
}

// Rust-like: the text after the last "." of a name that does not start
// with its only ".".
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// A skill is known by its exact file name, any other kind by its extension. Both tests are
// case-sensitive, so "README.MD" is not taken.
bool wanted_file(std::string_view kind, std::string_view name) {
  if (kind == kSkill) return name == "SKILL.md";
  const std::string_view ext = extension(name);
  return ext == "md" || ext == "mdc";
}

std::string joined(const std::string& relative, std::string_view entry) {
  return relative.empty() ? std::string(entry) : relative + "/" + std::string(entry);
}

// Looks at the mode bits for owner, group and others, not at what the current user may do: 0444
// gives false and 0644 true.
bool has_write_bit(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // unreadable: no reason to give
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// Whether the path exists, links followed.
bool reachable(const fs::path& path) {
  struct stat st {};
  // stat fails on a dangling link, so such a link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// Climbs to the nearest folder with a ".git" entry. Existence is enough, so a ".git" file, as in a
// linked worktree, counts as well.
std::optional<fs::path> git_root(const fs::path& root) {
  for (fs::path folder = root;; folder = folder.parent_path()) {
    if (reachable(folder / ".git")) return folder;
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

}  // namespace

Result<Catalog> Catalog::scan(const fs::path& project, const fs::path& home) {
  auto canonical = util::canonical(project);
  if (!canonical) return fail(std::move(canonical).error().context("Project is unavailable"));
  const fs::path root = std::move(*canonical);
  if (root == root.parent_path()) return fail("Choose a project first");

  Catalog catalog;
  // Comes first so that the project's own files are recorded with project scope before any other
  // source reaches them.
  catalog.project_at(root, kScopeProject, "");
  // With the repository at /r and the project at /r/a/b, this visits /r/a and then /r. Without a
  // repository, or when the project is its root, nothing is inherited.
  if (const auto repository = git_root(root); repository && *repository != root) {
    for (fs::path ancestor = root.parent_path();; ancestor = ancestor.parent_path()) {
      catalog.project_at(ancestor, kScopeInherited, "");
      if (ancestor == *repository || ancestor == ancestor.parent_path()) break;
    }
  }
  catalog.nested_projects(root);
  catalog.user_places(home);
  // Needs the items from all sources, as a name may repeat across scopes.
  catalog.mark_duplicates();
  catalog.sort_items();
  return catalog;
}

// Collects the project places below base. relative is empty for base itself and otherwise names a
// nested folder: "web" leads to "web/.claude/skills". Nested finds thus keep the project root as
// their base.
void Catalog::project_at(const fs::path& base, std::string_view scope, const std::string& relative) {
  for (const Place& place : project_skill_folders()) {
    tree(base, scope, joined(relative, place.path), place.providers, kSkill, kProjectTreeDepth);
  }
  for (const Place& place : project_instruction_files()) {
    const std::string path = joined(relative, place.path);
    add(base, scope, path, util::lossy_utf8(path), place.providers, kRule);
  }
  for (const Place& place : project_rule_folders()) {
    tree(base, scope, joined(relative, place.path), place.providers, kRule, kProjectTreeDepth);
  }
}

// Charges one step to the scan and says whether it may go on. The three totals only grow, so once
// this returns false it does so for the rest of the scan.
bool Catalog::visit() {
  ++visits_;
  // Bytes are added after a file is read, so the last file may carry the total past the limit.
  if (visits_ > kVisitLimit || inventory_.items.size() >= kItemLimit || bytes_ > kByteLimit) {
    warn(kLimitReached);
    return false;
  }
  return true;
}

void Catalog::warn(std::string_view text) {
  auto& warnings = inventory_.warnings;
  // A repeated warning is dropped, so callers can warn once per entry without checking.
  if (warnings.size() >= kWarningLimit || std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
  warnings.emplace_back(text);
}

void Catalog::tree(const fs::path& base, std::string_view scope, const std::string& relative,
                   const Providers& providers, std::string_view kind, unsigned depth) {
  const fs::path folder = base / relative;
  // Most places do not exist in a given project; leaving here costs no visit and gives no warning.
  if (!reachable(folder)) return;
  const std::string base_text = base.native();
  const std::string origin = util::lossy_utf8(relative);
  internal::WalkOptions options;
  // Files behind a linked folder are found under the link's path, and add() then marks them
  // read-only.
  options.follow_links = true;
  options.by_name = true;
  options.max_depth = depth;
  internal::walk(folder.native(), options, [&](const internal::WalkEntry& entry) {
    // Tested before visit(), so skipped entries use up none of the limit.
    if (entry.error == 0 && skipped_by_trees(entry.name)) return internal::WalkStep::SkipFolder;
    if (!visit()) return internal::WalkStep::Stop;
    if (entry.error != 0) {
      warn(kTreeUnavailable);
      return internal::WalkStep::Continue;
    }
    if (!entry.is_regular || !wanted_file(kind, entry.name)) return internal::WalkStep::Continue;
    // The walk starts at base joined with the tree's folder, so every path
    // lies below base.
    const std::string file = entry.path.substr(base_text.size() + (base_text.back() == '/' ? 0 : 1));
    if (!util::is_valid_utf8(file)) {
      warn(kPathsNotUtf8);
      return internal::WalkStep::Continue;
    }
    add(base, scope, file, origin, providers, kind);
    return internal::WalkStep::Continue;
  });
}

// Records one file, whether or not it can be used: a file that fails to read or validate is still
// listed, with the reason as its diagnostic.
void Catalog::add(const fs::path& base, std::string_view scope, const fs::path& relative, const std::string& origin,
                  const Providers& providers, std::string_view kind) {
  const fs::path path = base / relative;
  if (!reachable(path)) return;
  std::string id = util::path_text(path);
  // The first source to reach a path wins. Links are not resolved for this, so one file reached by
  // two paths gives two items.
  if (locations_.count(id) != 0) return;
  // A file found by tree() has been charged once as a walk entry and is charged again here.
  if (!visit()) return;

  CatalogItem item;
  item.kind = kind;
  // A skill is named after its folder and a rule after its file: ".claude/skills/lint/SKILL.md"
  // gives "lint", "CLAUDE.md" gives "CLAUDE.md".
  item.name = util::path_text((kind == kSkill ? path.parent_path() : path).filename());
  if (auto text = read_text(path); !text) {
    item.diagnostic = text.error().message();
  } else {
    // Rule files count towards the byte limit too, although their content is not examined.
    bytes_ += text->size();
    if (kind == kRule) {
      item.description = kRuleDescription;
    } else if (auto checked = metadata(*text, item.name); checked) {
      item.description = std::move(checked->description);
      item.compatibility = std::move(checked->compatibility);
    } else {
      item.diagnostic = checked.error().message();
    }
  }
  // The first reason that applies is the one shown, so scope comes before the state of the file.
  if (scope == kScopeInherited) {
    item.read_only = "Open the parent project to edit inherited instructions";
  } else if (scope.substr(0, 6) == "plugin") {
    // Uses the same check as Catalog::save(), with No so that scanning creates no folders.
    item.read_only = "Managed package cache; copy this skill to a project before editing";
  } else if (!regular_path(base, relative, CreateFolders::No)) {
    item.read_only = "Linked instructions are read-only; edit their source or copy the bundle";
  } else if (!has_write_bit(path)) {
    item.read_only = "Read-only on disk";
  }

  // id is copied here and into item.id before it is moved into item.path; the move has to stay
  // last.
  locations_.emplace(id, Location{base, relative, std::string(kind)});
  item.id = id;
  item.path = std::move(id);
  item.scope = scope;
  item.origin = origin;
  item.providers = providers;
  inventory_.items.push_back(std::move(item));
}

// Walks the folders below the project and treats each visible one that holds a known place as a
// project of its own. Links are not followed.
void Catalog::nested_projects(const fs::path& root) {
  workspace_search::IgnoreStack ignores = workspace_search::IgnoreStack::for_root(root);
  const std::string root_text = root.native();
  std::size_t results = 0;
  internal::WalkOptions options;
  options.max_depth = kNestedDepth;
  // Needed so that entry.children is filled in when the visitor decides on a folder.
  options.list_before_visit = true;
  options.exclude = [&](const std::string& path, std::string_view name, bool is_directory) {
    if (util::is_valid_utf8(name) && skipped_by_nested_walk(name)) return true;
    // Ignored entries are left out before the visitor sees them, so they cost no visit.
    return ignores.match(path, is_directory) == workspace_search::Verdict::Ignore;
  };
  // Each folder's ignore rules apply while its entries are listed and walked; leave takes them off
  // again, so the stack always matches the current path.
  options.enter = [&](const std::string& folder) { ignores.push(workspace_search::IgnoreStack::read_folder(folder)); };
  options.leave = [&] { ignores.pop(); };
  internal::walk(root_text, options, [&](const internal::WalkEntry& entry) {
    // The root is counted as well, which leaves 10,000 results below it.
    if (++results > kNestedResults) return internal::WalkStep::Stop;
    if (entry.error != 0) {
      warn(kNestedUnscanned);
      return internal::WalkStep::Continue;
    }
    if (!visit()) return internal::WalkStep::Stop;
    // Depth 0 is the project itself, which scan() has already covered.
    if (entry.is_directory && !entry.is_link && entry.depth > 0) {
      // The root cannot be "/", as scan() refuses it, so one slash always follows the root's text.
      const std::string relative = entry.path.substr(root_text.size() + 1);
      const std::string text = util::lossy_utf8(relative);
      // True if any component starts with a dot, as in ".x" or "a/.b". Such a folder is not taken
      // as a project, but the walk still goes into it.
      const bool hidden = text.front() == '.' || text.find("/.") != std::string::npos;
      // Without a listing it is unknown what the folder holds, so its places are tried directly.
      if (!hidden && (entry.children == nullptr || holds_project_place(*entry.children))) {
        project_at(root, kScopeProject, relative);
      }
    }
    // Tested after the entry is handled, so the folder that reaches the limit is still scanned.
    if (visits_ >= kNestedVisits) {
      warn(kNestedLimited);
      return internal::WalkStep::Stop;
    }
    return internal::WalkStep::Continue;
  });
}

void Catalog::user_places(const fs::path& home) {
  auto canonical = util::canonical(home);
  if (!canonical) {
    // An unusable home folder costs the user places alone; what the project gave is kept.
    warn(kHomeUnavailable);
    return;
  }
  for (const UserPlace& place : user_place_table()) {
    const std::string path(place.path);
    if (place.operation == Operation::Add) {
      add(*canonical, place.scope, path, path, place.providers, place.kind);
    } else {
      tree(*canonical, place.scope, path, place.providers, place.kind, place.depth);
    }
  }
}

void Catalog::mark_duplicates() {
  std::unordered_map<std::string, std::size_t> counts;
  // The NUL keeps kind and name apart, so no two different pairs run together into the same key.
  auto key = [](const CatalogItem& item) { return item.kind + '\0' + item.name; };
  for (const CatalogItem& item : inventory_.items) ++counts[key(item)];
  // A second pass, because a count is final only after all items are seen. Each member of a group
  // is marked, the first included.
  for (CatalogItem& item : inventory_.items) item.duplicate = counts[key(item)] > 1;
}

void Catalog::sort_items() {
  auto& items = inventory_.items;
  std::vector<std::string> lowered;
  lowered.reserve(items.size());
  // Lowered once per item, not in each comparison.
  for (const CatalogItem& item : items) lowered.push_back(util::unicode_lower(item.name));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, so that lowered and items stay aligned while comparing. Names that differ in
  // case alone are ordered by path.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
    return items[a].path < items[b].path;
  });
  std::vector<CatalogItem> sorted;
  sorted.reserve(items.size());
  // Each index occurs once, so no item is moved from twice. This has to wait for the sort, which
  // still reads the paths.
  for (std::size_t index : order) sorted.push_back(std::move(items[index]));
  items = std::move(sorted);
}

}  // namespace corvandel::catalog

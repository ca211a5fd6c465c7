// The catalogue of instruction files ("rule") and skills ("skill") that the
// coding agents read for one project: the scan that lists them, reading,
// saving and creating them, and the rules every one of those applies to a
// file's text, a skill's front matter and a path that is written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/work/catalog/skill_reference.h"

namespace corvandel::catalog {

namespace fs = std::filesystem;

// Kinds of item.
inline constexpr std::string_view kSkill = "skill";
inline constexpr std::string_view kRule = "rule";

// Scopes: where an item was found.
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeInherited = "inherited";
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopePluginCache = "plugin cache";
inline constexpr std::string_view kScopePluginPackage = "plugin package";

// The agents whose places the catalogue knows.
inline constexpr std::array<std::string_view, 8> kProviders = {"claude", "codex", "opencode", "agy",
                                                                "pi",     "copilot", "goose", "cursor"};
// A new rule or skill may also go to the place the agents share.
inline constexpr std::string_view kSharedProvider = "shared";

// Largest instruction text, in bytes (256 KiB).
inline constexpr std::size_t kTextLimit = 262'144;

// One entry of the catalogue.
struct CatalogItem {
  std::string id;  // the file's absolute path as text (invalid UTF-8 replaced)
  std::string kind;
  std::string name;  // a skill's folder name, a rule's file name
  std::string description;
  std::string path;  // the same text as `id`
  std::string scope;
  std::string origin;  // the single file or tree, relative to the scope's base folder
  std::vector<std::string> providers;
  std::string compatibility;
  std::optional<std::string> diagnostic;  // why the item is not usable
  std::optional<std::string> read_only;   // why the item must not be edited
  bool duplicate = false;                 // another item has the same kind and name

  bool operator==(const CatalogItem&) const = default;
};

// What a listing returns: items in their sort order, warnings in the
// order first raised.
struct Inventory {
  std::vector<CatalogItem> items;
  std::vector<std::string> warnings;
};

// Where an item lives.
struct Location {
  fs::path base;      // canonical project, inherited ancestor or home folder
  fs::path relative;  // plain names only
  std::string kind;
};

// One item read in full.
struct CatalogDocument {
  CatalogItem item;
  std::string content;
  std::vector<std::string> resources;  // a skill's folder entries; empty for a rule
  bool resources_truncated = false;
};

// A request to create a rule or a skill; every field required.
struct CreateInstruction {
  std::string kind;      // "skill" or "rule"
  std::string provider;  // one of kProviders, or "shared"
  std::string scope;     // "project" or "user"
  std::string name;      // the skill's name (skills only)
  std::string content;   // the whole new file
};

// Where a new file goes.
struct Destination {
  fs::path base;  // canonical project or home folder
  std::string relative;
};

// A skill's front matter, checked.
struct SkillMetadata {
  std::string name;
  std::string description;    // as written
  std::string compatibility;  // empty when absent
};

// Compact JSON, keys in the records' order, every key always written.
void to_json(nlohmann::ordered_json& out, const CatalogItem& item);
void to_json(nlohmann::ordered_json& out, const Inventory& inventory);
void to_json(nlohmann::ordered_json& out, const CatalogDocument& document);
void to_json(nlohmann::ordered_json& out, const CreateInstruction& request);

// An object with exactly the five keys (none repeated), or an array of the
// five values in field order.
[[nodiscard]] Result<CreateInstruction> read_create_instruction(const nlohmann::json& value);
// The same from JSON text, refusing duplicate keys.
[[nodiscard]] Result<CreateInstruction> parse_create_instruction(std::string_view text);

// The result of one scan, for one request: nothing is cached between scans.
class Catalog {
 public:
  // Scans the project (its folder, the folders up to its git root, nested
  // project folders) and the user's home folder. Both paths arrive as the
  // caller has them; the scan resolves them itself.
  [[nodiscard]] static Result<Catalog> scan(const fs::path& project, const fs::path& home);

  const Inventory& inventory() const { return inventory_; }
  Inventory take_inventory() && { return std::move(inventory_); }
  // The listed item and its location, or null for an id this scan lacks.
  const CatalogItem* item(std::string_view id) const;
  const Location* location(std::string_view id) const;

  // The item's text and, for a skill, the entries of its folder.
  [[nodiscard]] Result<CatalogDocument> document(std::string_view id) const;
  // Replaces the item's text when the file still holds `expected` (none:
  // only a file that does not exist yet would be written).
  [[nodiscard]] Result<void> save(std::string_view id, std::string_view content,
                                  const std::optional<std::string>& expected) const;
  // A usable skill as a saved task keeps it.
  [[nodiscard]] Result<SkillReference> reference(std::string_view id) const;

  // Everything the scan looked at, and the bytes of text it read.
  std::uint64_t visits() const { return visits_; }
  std::uint64_t bytes_read() const { return bytes_; }

 private:
  Catalog() = default;

  void project_at(const fs::path& base, std::string_view scope, const std::string& relative);
  void tree(const fs::path& base, std::string_view scope, const std::string& relative,
            const std::vector<std::string>& providers, std::string_view kind, unsigned depth);
  void add(const fs::path& base, std::string_view scope, const fs::path& relative, const std::string& origin,
           const std::vector<std::string>& providers, std::string_view kind);
  void warn(std::string_view text);
  // Counts one visit; false (with the warning) once a limit is passed.
  bool visit();
  void nested_projects(const fs::path& root);
  void user_places(const fs::path& home);
  void mark_duplicates();
  void sort_items();

  Inventory inventory_;
  std::unordered_map<std::string, Location> locations_;
  std::uint64_t visits_ = 0;
  std::uint64_t bytes_ = 0;
};

// Where a new rule or skill of that provider and scope goes.
[[nodiscard]] Result<Destination> destination(const fs::path& project, const fs::path& home,
                                              const CreateInstruction& request);
// Creates the file (never replacing one) and returns its absolute path as
// text.
[[nodiscard]] Result<std::string> create(const fs::path& project, const fs::path& home,
                                         const CreateInstruction& request);

// One instruction file as text: regular, at most 256 KiB, UTF-8, no NUL.
[[nodiscard]] Result<std::string> read_text(const fs::path& path);
// Checks a SKILL.md's front matter against the folder that holds it.
[[nodiscard]] Result<SkillMetadata> metadata(std::string_view text, std::string_view folder_name);

enum class CreateFolders { No, Yes };
// The canonical base joined with `relative`, once every component is known
// to be a real folder (or, last, a regular file or nothing yet); missing
// folders are made one level at a time when allowed.
[[nodiscard]] Result<fs::path> regular_path(const fs::path& base, const fs::path& relative, CreateFolders create);

}  // namespace corvandel::catalog

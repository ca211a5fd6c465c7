// Shared by the catalogue's files; nobody outside the module includes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog/catalog.h"

namespace corvandel::catalog::internal {

// 1 to 64 bytes of lowercase ASCII letters, digits and single hyphens, no
// hyphen at either end.
bool valid_skill_name(std::string_view name);

// What one top-level key of a skill's front matter holds.
struct FrontMatterValue {
  enum class Kind { Missing, Text, Other };
  Kind kind = Kind::Missing;
  std::string text;
};

struct FrontMatterFields {
  FrontMatterValue name;
  FrontMatterValue description;
  FrontMatterValue compatibility;
};

// One YAML document, read for the three keys of its top-level mapping
// (none when it is no mapping); fails (without the parser's own words)
// when the text is not one well-formed document.
[[nodiscard]] Result<FrontMatterFields> read_front_matter(std::string_view yaml);

// One entry of a folder's listing.
struct ListedEntry {
  std::string name;
  unsigned char type = 0;  // the listing's d_type
};

// One result of a folder walk.
struct WalkEntry {
  const std::string& path;  // the walk's root joined with the names below it
  std::string_view name;    // the last component
  unsigned depth = 0;       // 0: the root itself
  int error = 0;            // an errno: the entry could not be read, or a link cycle (ELOOP)
  bool is_directory = false;  // links followed when the walk follows them
  bool is_regular = false;    // likewise
  bool is_link = false;       // the entry itself
  // A folder's entries, when the walk lists folders before giving them to
  // the visitor and the listing worked; null otherwise.
  const std::vector<ListedEntry>* children = nullptr;
};

enum class WalkStep { Continue, SkipFolder, Stop };

struct WalkOptions {
  bool follow_links = false;  // with loop detection
  bool by_name = false;       // entries of each folder in byte order of their names, else as listed
  unsigned max_depth = 0;     // folder levels below the root
  // Lists each folder it will enter before the visitor sees the folder.
  bool list_before_visit = false;
  // Entries left out entirely: neither given to the visitor nor entered.
  std::function<bool(const std::string& path, std::string_view name, bool is_directory)> exclude;
  // Called around the listing of every folder below the root.
  std::function<void(const std::string& folder)> enter;
  std::function<void()> leave;
};

// Depth first: the root, then each entry followed at once by what lies
// below it.
void walk(const std::string& root, const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace corvandel::catalog::internal

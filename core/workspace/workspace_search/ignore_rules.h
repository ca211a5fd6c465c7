// Git's ignore rules, as the workspace search applies them: `.gitignore`
// files inside a repository, `.ignore` files anywhere, the repository's
// `info/exclude` and the user's global excludes file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::workspace_search {

// Git's wildmatch with WM_PATHNAME: "*", "?" and classes never match "/",
// "**" between slashes matches any number of folders.
bool wildmatch(std::string_view pattern, std::string_view text);

enum class Verdict { None, Ignore, Keep };

// The patterns of one ignore file, matched against paths relative to the
// folder it applies to.
class IgnoreFile {
 public:
  static IgnoreFile parse(std::string_view text);
  // The last pattern that matches decides; None when none does.
  Verdict match(std::string_view relative, bool is_directory) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool directory_only = false;
    bool basename_only = false;  // no "/" but a trailing one: any folder level
  };
  std::vector<Pattern> patterns_;
};

// The ignore files of one folder of a walk.
struct IgnoreFolder {
  std::size_t prefix = 0;  // length of the folder's absolute path
  bool has_git = false;    // the folder holds ".git": a repository's root
  IgnoreFile ignore;       // .ignore
  IgnoreFile gitignore;    // .gitignore
  IgnoreFile exclude;      // .git/info/exclude of a repository root
};

// The rules in force at one point of a walk: the folders from the file
// system's root down to the folder being listed, deepest last.
class IgnoreStack {
 public:
  // The ancestors of `root` and `root` itself, with the global excludes.
  static IgnoreStack for_root(const std::filesystem::path& root);
  // Reads a folder's ignore files (the folder being `absolute`).
  static IgnoreFolder read_folder(const std::string& absolute);

  void push(IgnoreFolder folder);
  void pop();
  // The verdict for an entry given by its absolute path.
  Verdict match(std::string_view absolute, bool is_directory) const;
  // Whether a path relative to the root is ignored, its folders included,
  // reading the folders' ignore files on the way (for tests and tools).
  bool ignored(const std::filesystem::path& root, std::string_view relative, bool is_directory);

 private:
  std::vector<IgnoreFolder> folders_;
  IgnoreFile global_;
};

// The user's global excludes file: git's core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::filesystem::path global_excludes_file();

}  // namespace corvandel::workspace_search

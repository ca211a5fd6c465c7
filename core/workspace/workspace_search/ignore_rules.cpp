/*
 * Decides whether a path is ignored, by git's rules plus .ignore files. IgnoreFile::parse turns a
 * file's lines into patterns, and its match tries them from the last upwards with dowild, the glob
 * matcher. IgnoreStack keeps one record per folder, outermost first: for_root loads the root and
 * its ancestors, and a caller walking down pushes a folder's rules before matching its children
 * and pops them afterwards. IgnoreStack::match prefers .ignore, then .gitignore, the repository's
 * exclude file and the global file, and within a kind the innermost folder that has an answer.
 */
#include "core/workspace/workspace_search/ignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "core/base/util/read_file.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::workspace_search {
namespace {

namespace fs = std::filesystem;

// kNoMatch lets an enclosing star try its next position. kAbortAll says no position can help, as
// when the text has run out, and kAbortToStarStar that a single star met a "/", so only an
// enclosing "**" may go on. The aborts keep patterns with many stars from retrying hopeless
// positions.
enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool class_matches(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// git's dowild, with WM_PATHNAME; both texts are NUL-terminated.
WildResult dowild(const char* p, const char* text, const char* pattern) {
  for (; *p != '\0'; ++text, ++p) {
    auto t_ch = static_cast<unsigned char>(*text);
    auto p_ch = static_cast<unsigned char>(*p);
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // The character after a backslash is compared literally, so \* matches just a star. A
        // backslash at the pattern's end yields NUL, which no remaining text equals.
        p_ch = static_cast<unsigned char>(*++p);
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (*++p == '*') {
          // p is on the second star, so this is the character before the first one.
          const char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if ((prev_p < pattern || *prev_p == '/') && (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            if (p[0] == '/' && dowild(p + 1, text, pattern) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (*p == '\0') {
          // A trailing "**" matches everything, a trailing "*" only what
          // holds no further "/".
          if (!match_slash && std::strchr(text, '/') != nullptr) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // One "*" before a "/" matches up to the next folder.
          const char* slash = std::strchr(text, '/');
          if (slash == nullptr) return kNoMatch;
          text = slash;
          break;  // the loop's step consumes the "/" on both sides
        }
        // Each round tries the rest of the pattern at one text position. For *.log and a.log, the
        // literal "." moves text straight to index 1, where .log matches.
        while (true) {
          if (t_ch == '\0') break;
          if (!is_glob_special(*p)) {
            // Skip ahead to the literal that must come next.
            p_ch = static_cast<unsigned char>(*p);
            while ((t_ch = static_cast<unsigned char>(*text)) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              ++text;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          const WildResult matched = dowild(p, text, pattern);
          if (matched != kNoMatch) {
            // A "**" disregards the abort that a nested single star raises at a "/" and carries on
            // past it; a single star passes it up.
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = static_cast<unsigned char>(*++text);
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = static_cast<unsigned char>(*++p);
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = static_cast<unsigned char>(*++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        // The "]" test comes after the first member, so []a] holds "]" and "a".
        do {
          if (p_ch == '\0') return kAbortAll;
          if (p_ch == '\\') {
            p_ch = static_cast<unsigned char>(*++p);
            if (p_ch == '\0') return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p[1] != '\0' && p[1] != ']') {
            // A dash forms a range only between two members: in [a-c] the text b lies between
            // prev_ch a and c, while in [a-] the dash stands for itself.
            p_ch = static_cast<unsigned char>(*++p);
            if (p_ch == '\\') {
              p_ch = static_cast<unsigned char>(*++p);
              if (p_ch == '\0') return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range ends: no "prev" for a following "-"
          } else if (p_ch == '[' && p[1] == ':') {
            const char* s = p += 2;
            while ((p_ch = static_cast<unsigned char>(*p)) != '\0' && p_ch != ']') ++p;
            if (p_ch == '\0') return kAbortAll;
            // In [[:digit:]] s is at the d and p at the first "]", six characters on; taking off
            // the colon leaves 5.
            const long length = p - s - 1;
            if (length < 0 || p[-1] != ':') {
              // No ":]": the "[" is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            bool known = false;
            if (class_matches(std::string_view(s, static_cast<std::size_t>(length)), t_ch, known)) matched = true;
            if (!known) return kAbortAll;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = static_cast<unsigned char>(*++p)) != ']');
        // Even a negated set such as [!a] refuses "/".
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  return *text != '\0' ? kNoMatch : kMatch;
}

// Trailing blanks go unless a backslash escapes them.
std::string_view trim_trailing_blanks(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // An odd run of backslashes escapes the blank: a single one keeps it, while two are an escaped
    // backslash and the blank goes.
    std::size_t backslashes = 0;
    while (backslashes + 1 < end && line[end - 2 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

// Generated ignore files can be long; one past any size made by hand or by
// a tool reads as empty.
std::string read_ignore_file(const std::string& path) {
  auto read = util::read_file(path, util::kStoreFileLimit);
  // A file that is absent or unreadable also reads as empty, so it adds no rules and raises no
  // error.
  return read && *read ? std::move((*read)->bytes) : std::string();
}

bool exists(const std::string& path, bool& is_directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  is_directory = S_ISDIR(st.st_mode);
  return true;
}

std::string_view relative_to(std::string_view absolute, std::size_t prefix) {
  return prefix >= absolute.size() ? std::string_view() : absolute.substr(prefix);
}

// The value of core.excludesFile in one git configuration file, if set.
std::optional<std::string> excludes_setting(const fs::path& config) {
  const std::string text = read_ignore_file(config.string());
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = util::trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      in_core = util::ascii_lower(util::trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1))) == "core";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_core || equals == std::string_view::npos) continue;
    if (util::ascii_lower(util::trim(line.substr(0, equals))) != "excludesfile") continue;
    std::string_view value = util::trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Reading goes on, so a later setting replaces an earlier one.
    found = util::expand_home(fs::path(std::string(value))).string();
  }
  return found;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  const std::string p(pattern);
  const std::string t(text);
  return dowild(p.c_str(), t.c_str(), p.c_str()) == kMatch;
}

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile file;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    Pattern pattern;
    if (line.front() == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pattern.directory_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Tested after the trailing slash is gone but before the leading one is: build/ matches a
    // folder of that name at any depth, while /build and docs/build are tied to the ignore file's
    // own folder.
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    pattern.glob = std::string(line);
    file.patterns_.push_back(std::move(pattern));
  }
  return file;
}

Verdict IgnoreFile::match(std::string_view relative, bool is_directory) const {
  if (relative.empty()) return Verdict::None;
  const std::string text(relative);  // NUL-terminated, as the matcher reads it
  const std::size_t slash = text.rfind('/');
  const char* name = text.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  // The last matching line wins: after *.log, a line !keep.log gives Keep for keep.log. Keep
  // differs from None, which leaves the decision to the next source.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    const char* glob = it->glob.c_str();
    if (dowild(glob, it->basename_only ? name : text.c_str(), glob) == kMatch) {
      return it->negated ? Verdict::Keep : Verdict::Ignore;
    }
  }
  return Verdict::None;
}

fs::path global_excludes_file() {
  const fs::path config_home = util::xdg_dir("XDG_CONFIG_HOME", ".config");
  std::optional<std::string> setting = excludes_setting(config_home / "git" / "config");
  if (auto user = excludes_setting(util::home_dir() / ".gitconfig")) setting = std::move(user);
  if (setting) return *setting;
  return config_home / "git" / "ignore";
}

IgnoreFolder IgnoreStack::read_folder(const std::string& absolute) {
  IgnoreFolder folder;
  // absolute must not be empty, as back() needs a character. The prefix counts the final slash, so
  // cutting it off leaves a path without a leading one; the slash of / is not doubled.
  const std::string base = absolute.back() == '/' ? absolute : absolute + "/";
  folder.prefix = base.size();
  folder.ignore = IgnoreFile::parse(read_ignore_file(base + ".ignore"));
  folder.gitignore = IgnoreFile::parse(read_ignore_file(base + ".gitignore"));
  bool git_is_directory = false;
  // A .git that is a file, as in a linked worktree, still marks the repository's root.
  folder.has_git = exists(base + ".git", git_is_directory);
  if (git_is_directory) folder.exclude = IgnoreFile::parse(read_ignore_file(base + ".git/info/exclude"));
  return folder;
}

IgnoreStack IgnoreStack::for_root(const fs::path& root) {
  IgnoreStack stack;
  std::vector<std::string> chain;
  for (fs::path folder = root; !folder.empty(); folder = folder.parent_path()) {
    chain.push_back(folder.string());
    if (folder == folder.parent_path()) break;
  }
  // The chain runs from the root upwards; reversing it puts the innermost folder on top.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) stack.push(read_folder(*it));
  stack.global_ = IgnoreFile::parse(read_ignore_file(global_excludes_file().string()));
  return stack;
}

void IgnoreStack::push(IgnoreFolder folder) { folders_.push_back(std::move(folder)); }

// Needs a matching push; popping an empty stack is undefined.
void IgnoreStack::pop() { folders_.pop_back(); }

Verdict IgnoreStack::match(std::string_view absolute, bool is_directory) const {
  Verdict by_ignore = Verdict::None;
  Verdict by_gitignore = Verdict::None;
  Verdict by_exclude = Verdict::None;
  const IgnoreFolder* repository = nullptr;
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    const std::string_view relative = relative_to(absolute, it->prefix);
    // Unlike git's files, .ignore files count from folders above the repository too.
    if (by_ignore == Verdict::None && !it->ignore.empty()) by_ignore = it->ignore.match(relative, is_directory);
    // A repository's .gitignore files end at its root.
    if (repository == nullptr) {
      if (by_gitignore == Verdict::None && !it->gitignore.empty()) {
        by_gitignore = it->gitignore.match(relative, is_directory);
      }
      if (by_exclude == Verdict::None && !it->exclude.empty()) by_exclude = it->exclude.match(relative, is_directory);
      // Set after the folder's own rules are read, so the .gitignore in the repository's root
      // still applies and those above it do not.
      if (it->has_git) repository = &*it;
    }
  }
  if (repository == nullptr) return by_ignore;  // outside a repository git's files do not apply
  // A Keep here also ends the search, so an .ignore file can bring back what .gitignore hides.
  if (by_ignore != Verdict::None) return by_ignore;
  if (by_gitignore != Verdict::None) return by_gitignore;
  if (by_exclude != Verdict::None) return by_exclude;
  if (global_.empty()) return Verdict::None;
  return global_.match(relative_to(absolute, repository->prefix), is_directory);
}

bool IgnoreStack::ignored(const fs::path& root, std::string_view relative, bool is_directory) {
  // Works on a copy, so the folders pushed below do not stay on this stack, which must already
  // hold root's own rules.
  IgnoreStack stack = *this;
  std::string current = root.string();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string absolute = current + "/" + std::string(relative.substr(start, last ? slash : slash - start));
    // Parents are tested first: if build is ignored, so is build/a.o, and a line !a.o inside build
    // cannot bring it back, since that folder's rules are not read.
    if (stack.match(absolute, last ? is_directory : true) == Verdict::Ignore) return true;
    if (last) return false;
    stack.push(read_folder(absolute));
    current = absolute;
    start = slash + 1;
  }
}

}  // namespace corvandel::workspace_search

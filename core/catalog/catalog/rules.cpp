/*
 * Holds the checks that reading, saving, creating and scanning have in common. read_text() loads a
 * file under size and encoding limits, metadata() takes a skill's front matter apart and validates
 * it against the folder name, and regular_path() confirms that a path below a base runs through
 * real folders and no links. metadata() works in stages: normalise the text, cut out the front
 * matter, parse it, then check the fields.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/catalog/catalog/internal.h"

namespace corvandel::catalog {
namespace {

// This limit counts bytes; the two below count code points.
constexpr std::size_t kFrontMatterLimit = 16'384;
constexpr std::size_t kDescriptionLimit = 1'024;
constexpr std::size_t kCompatibilityLimit = 500;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNameRule =
    "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens";

// Leading byte-order marks gone, every CR LF made LF.
std::string prepared(std::string_view text) {
  while (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR directly before an LF and keeps a lone one: "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The front matter after the opening "---\n": up to the first line that is
// exactly "---\n", or a last "---" that ends the text.
std::optional<std::string_view> front_matter(std::string_view rest) {
  // For "name: x\n---\nbody" the second line starts at 8 and matches, so the first 8 bytes are
  // returned, with their newline. The result is a view into rest.
  for (std::size_t line = 0; line < rest.size();) {
    const std::size_t end = rest.find('\n', line);
    if (end == std::string_view::npos) {
      if (rest.substr(line) == "---") return rest.substr(0, line);
      return std::nullopt;
    }
    if (rest.substr(line, end - line) == "---") return rest.substr(0, line);
    line = end + 1;
  }
  return std::nullopt;
}

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // next_code_point moves i forward, so count rises once per code point and not per byte.
  for (std::size_t i = 0; i < text.size(); ++count) util::next_code_point(text, i);
  return count;
}

// Empty text counts as blank, which is how an empty description gets refused.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!util::is_unicode_whitespace(util::next_code_point(text, i))) return false;
  }
  return true;
}

// A trailing slash gives an empty last component, so "a/" is refused too.
bool plain_name(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != ".." && text != ".git";
}

}  // namespace

namespace internal {

bool valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace internal

Result<std::string> read_text(const fs::path& path) {
  auto canonical = util::canonical(path);
  if (!canonical) return fail(std::move(canonical).error().context("Instruction file is unavailable"));
  // Links are already resolved, so O_NOFOLLOW makes the open fail if the last component has become
  // a link since. O_NONBLOCK keeps a FIFO without a writer from blocking the open, so the type
  // check below can refuse it.
  auto fd = util::open_fd(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(std::move(fd).error().context("Instruction file could not be opened"));
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer is about the very file that gets
  // read.
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("Instruction must be a regular file");
  // One byte beyond the limit is enough to tell a file that just fits from one that is too long.
  std::string text = TRY(util::read_up_to(fd->get(), kTextLimit + 1));
  if (text.size() > kTextLimit || text.find('\0') != std::string::npos) {
    return fail("Instruction must be UTF-8 text up to 256 KiB");
  }
  if (!util::is_valid_utf8(text)) {
    const Error cause = Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8");
    return fail(cause.context("Instruction is not UTF-8"));
  }
  return text;
}

Result<SkillMetadata> metadata(std::string_view text, std::string_view folder_name) {
  const std::string normal = prepared(text);
  // The views taken from here on point into normal, which therefore has to live until the fields
  // are read.
  const std::string_view view = normal;
  if (view.substr(0, 4) != "---\n") return fail("Missing YAML frontmatter with name and description");
  const std::optional<std::string_view> yaml = front_matter(view.substr(4));
  if (!yaml) return fail("Unclosed YAML frontmatter");
  if (yaml->size() > kFrontMatterLimit) return fail("Skill metadata is limited to 16 KiB");
  auto fields = internal::read_front_matter(*yaml);
  if (!fields) return fail("Invalid YAML frontmatter");

  using Kind = internal::FrontMatterValue::Kind;
  if (fields->name.kind != Kind::Text) return fail("Skill name must be text");
  if (fields->description.kind != Kind::Text) return fail("Skill description must be text");
  const std::string& name = fields->name.text;
  // The comparison with the folder is exact: "name: lint" in a folder called "Lint" fails.
  if (!internal::valid_skill_name(name) || name != folder_name) return fail(std::string(kNameRule));
  const std::string& description = fields->description.text;
  if (blank(description) || characters(description) > kDescriptionLimit) {
    return fail("Use a description of 1–1024 characters");
  }
  // Missing is accepted, as this key is optional, unlike the two above.
  if (fields->compatibility.kind == Kind::Other) return fail("Compatibility must be text");
  if (characters(fields->compatibility.text) > kCompatibilityLimit) {
    return fail("Compatibility is limited to 500 characters");
  }
  return SkillMetadata{name, description, fields->compatibility.text};
}

Result<fs::path> regular_path(const fs::path& base, const fs::path& relative, CreateFolders create) {
  // An absolute path would replace the base when joined to it below.
  if (relative.empty() || relative.has_root_path()) return fail("Use a regular configuration path");
  for (const fs::path& component : relative) {
    if (!plain_name(component)) return fail("Use a regular configuration path");
  }
  // Links in the base itself are resolved and accepted; those below it are refused.
  fs::path built = TRY(util::canonical(base));
  const auto last = std::prev(relative.end());
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const bool is_last = it == last;
    built /= *it;
    struct stat st {};
    // lstat reports on a link itself, where stat would look through it.
    if (::lstat(built.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(Error::last_os());
      // A missing file is fine, as the caller may be about to create it. A missing folder is made
      // or refused, depending on create.
      if (is_last) break;
      if (create == CreateFolders::No) return fail("Instruction folder is unavailable");
      if (::mkdir(built.c_str(), 0777) != 0) return fail(Error::last_os());
      continue;
    }
    if (S_ISLNK(st.st_mode)) return fail("Linked instruction paths cannot be changed");
    if (!is_last && !S_ISDIR(st.st_mode)) return fail("Instruction parent must be a directory");
    if (is_last && !S_ISREG(st.st_mode)) return fail("Instruction must be a regular file");
  }
  return built;
}

}  // namespace corvandel::catalog

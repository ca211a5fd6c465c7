/*
 * Builds the catalogue of slash commands and skills from a configuration folder and, when there is
 * one, a project's ".claude" folder. For each root, markdown_commands and skills append to one
 * shared vector, and description_of reads the head of each file for a short text. catalog then
 * reverses, removes repeated names and sorts, so the order of appending decides which entry keeps
 * a name. The command handler settles the folders first and leaves the walk through the files to
 * the blocking pool.
 */
#include "src/chat_slash/chat_slash.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/lines.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"
#include "src/shell/blocking.h"
#include "src/shell/command_args.h"

namespace corvandel::chat_slash {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLines = 40;
constexpr std::size_t kMaxDescriptionChars = 160;
// Read are commands/a.md, commands/x/b.md and commands/x/y/c.md; commands/x/y/z is reached with no
// level left and is not entered.
constexpr int kCommandLevelsBelow = 2;

bool is_fence(std::string_view line) { return util::trim_unicode(line) == "---"; }

// The first 40 lines, ending early at the end of the file or at a line
// that is not UTF-8.
std::vector<std::string> head_lines(const fs::path& file) {
  std::vector<std::string> lines;
  auto fd = util::open_regular(file);
  if (!fd) return lines;
  // Whatever stops the reading, the lines read so far count.
  (void)adapters::for_each_stored_line(fd->get(), [&lines](std::string_view line) -> Result<void> {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!util::is_valid_utf8(line)) return fail("not UTF-8");
    lines.emplace_back(line);
    // A failure is how the callback ends the reading. Tested after the line is added, so the
    // fortieth line is kept.
    if (lines.size() == kMaxLines) return fail("enough lines");
    return {};
  });
  return lines;
}

// The first line with text once its leading "#" are gone.
std::string body_line(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  for (auto line = begin; line != end; ++line) {
    std::string_view text = util::trim_unicode(*line);
    // "## Deploy" loses two characters and is then trimmed to "Deploy". For "###" the search gives
    // npos, which min turns into the full length, so the line becomes empty and the next one is
    // tried.
    text.remove_prefix(std::min(text.find_first_not_of('#'), text.size()));
    text = util::trim_unicode(text);
    if (!text.empty()) return std::string(text);
  }
  return {};
}

std::string front_matter_description(std::vector<std::string>::const_iterator begin,
                                     std::vector<std::string>::const_iterator end) {
  constexpr std::string_view kKey = "description:";
  // The key must stand at the very start of the line; an indented "description:" is not found.
  auto line = std::find_if(begin, end, [&](const std::string& candidate) { return candidate.starts_with(kKey); });
  if (line == end) return {};
  std::string_view value = util::trim_unicode(std::string_view(*line).substr(kKey.size()));
  const std::size_t first = value.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  // Strips quotes at both ends: for "Run" in double quotes, first is 1 and the last other
  // character is at 3, so three characters remain. The search from the end cannot fail, as the one
  // from the front found something.
  value = value.substr(first, value.find_last_not_of("\"'") - first + 1);
  return std::string(value);
}

std::string description_from(const std::vector<std::string>& lines) {
  if (lines.empty() || !is_fence(lines.front())) return body_line(lines.begin(), lines.end());
  // Without a closing fence this is the end of the lines, and the description is looked for in all
  // that was read.
  auto closing = std::find_if(lines.begin() + 1, lines.end(), [](const std::string& line) { return is_fence(line); });
  std::string described = front_matter_description(lines.begin() + 1, closing);
  if (!described.empty()) return described;
  // Has to come before the return below, since closing + 1 would step past the end.
  if (closing == lines.end()) return {};
  return body_line(closing + 1, lines.end());
}

void skills(const fs::path& folder, std::vector<SlashEntry>& entries) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return;
  // When increment fails, the iterator becomes the end iterator, so the loop stops and the entries
  // found so far stay.
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    const fs::path skill_file = listing->path() / "SKILL.md";
    std::error_code file_error;
    // Looks one level down only. A plain file in the folder, or a subfolder without SKILL.md, adds
    // nothing.
    if (!fs::is_regular_file(skill_file, file_error)) continue;
    entries.push_back(SlashEntry{util::path_text(listing->path().filename()), description_of(skill_file), "skill"});
  }
}

shell::Outcome<nlohmann::ordered_json> catalog_json(const fs::path& config_folder,
                                                    const std::optional<fs::path>& project) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const SlashEntry& entry : catalog(config_folder, project)) entries.push_back(to_json(entry));
  return entries;
}

}  // namespace

nlohmann::ordered_json to_json(const SlashEntry& entry) {
  return nlohmann::ordered_json{{"name", entry.name}, {"description", entry.description}, {"kind", entry.kind}};
}

std::string description_of(const fs::path& file) {
  const std::string description = description_from(head_lines(file));
  // A longer description is cut at 160 characters, with no mark that something is gone.
  return std::string(util::take_chars(description, kMaxDescriptionChars));
}

void markdown_commands(const fs::path& folder, int levels, std::vector<SlashEntry>& entries) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    const fs::path& path = listing->path();
    std::error_code kind_error;
    if (fs::is_directory(path, kind_error)) {
      // The subfolder does not enter the name: commands/git/push.md is listed as "push".
      if (levels > 0) markdown_commands(path, levels - 1, entries);
      // A folder is not an entry itself, even when its name ends in ".md".
      continue;
    }
    if (path.extension() != ".md" || path.stem().empty()) continue;
    entries.push_back(SlashEntry{util::path_text(path.stem()), description_of(path), "command"});
  }
}

std::vector<SlashEntry> catalog(const fs::path& config_folder, const std::optional<fs::path>& project) {
  std::vector<fs::path> roots{config_folder};
  // Placed after the configuration folder, so that the project's entries are found later and win.
  if (project) roots.push_back(*project / ".claude");
  std::vector<SlashEntry> found;
  for (const fs::path& root : roots) {
    markdown_commands(root / "commands", kCommandLevelsBelow, found);
    skills(root / "skills", found);
  }
  // What was found last wins a name.
  std::reverse(found.begin(), found.end());
  std::set<std::string, std::less<>> names;
  // If both roots have "deploy", the reversed list shows the project's first; its insert succeeds,
  // the other's fails and that entry is erased. Within one root a skill beats a command of the
  // same name, because skills are appended after commands.
  std::erase_if(found, [&names](const SlashEntry& entry) { return !names.insert(entry.name).second; });
  // Orders by the bytes of the name, so "Zed" comes before "alpha".
  std::stable_sort(found.begin(), found.end(),
                   [](const SlashEntry& a, const SlashEntry& b) { return a.name < b.name; });
  return found;
}

void register_chat_slash_command(shell::CommandTable& table, chat_sessions::ProfileFolder profile_folder) {
  shell::add_async(
      table, "chat_slash_catalog",
      shell::params(shell::app(), shell::path_arg("cwd"),
                    shell::optional_arg("claudeProfile", &chat::read_claude_profile)),
      [profile_folder](shell::App& app, std::string cwd,
                       std::optional<chat::ClaudeProfile> profile) -> shell::Outcome<nlohmann::ordered_json> {
        std::optional<fs::path> config_folder;
        if (profile) {
          auto chosen = profile_folder(*profile);
          // A profile that cannot be resolved answers its error here, before any folder is read.
          if (!chosen) return tl::unexpected(std::move(chosen).error());
          config_folder = std::move(*chosen);
        }
        // Reached with no value both when no profile was sent and when the profile names no folder
        // of its own.
        if (!config_folder) config_folder = util::home_dir() / ".claude";
        std::optional<fs::path> project;
        // An empty cwd means no project at all, not the home folder, so only the configuration
        // folder is searched.
        if (!cwd.empty()) project = fs::path(cwd);
        return shell::on_blocking_pool(app, [config = std::move(*config_folder), project = std::move(project)] {
          return catalog_json(config, project);
        });
      });
}

}  // namespace corvandel::chat_slash

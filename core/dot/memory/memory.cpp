/*
 * Keeps short "- key: value" facts in a text file that people may edit as well, and renders such
 * texts into a page of limited size. A write goes from apply to apply_at, which takes the lock,
 * reads through read_locked, merges in apply_lines and stores the result with write_and_rotate. A
 * read takes the same lock, because read_locked may itself write when it puts a backup in place of
 * a missing, emptied or damaged file. Code that already holds the lock must call read_locked and
 * not read_at, which would wait for that same lock.
 */
#include "core/dot/memory/memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"
#include "core/base/util/text.h"
#include "core/base/util/unicode.h"
#include "core/base/util/words.h"
#include "core/dot/memory/internal.h"
#include "core/dot/storage/storage.h"

namespace corvandel::dot::memory {

namespace fs = std::filesystem;
using storage::memory_dir::MemoryFileMode;

namespace {

constexpr std::string_view kPinned = "(pinned)";
constexpr std::string_view kProjectFolder = ".corvandel";

bool has_kind(const Error& error, IoKind kind) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == kind;
}

// Too large or not UTF-8: the file is there but cannot be memory.
Error damaged(std::string message) { return Error::io(IoKind::InvalidData, std::move(message)); }

// `from` must not be empty: find would then match at `start` each time and the loop would not move
// on.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t found; (found = text.find(from, start)) != std::string_view::npos; start = found + from.size()) {
    out.append(text.substr(start, found - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

bool pinned(std::string_view line) { return line.find(kPinned) != std::string_view::npos; }

struct FactLine {
  std::string_view key;
  std::string_view value;
};

// "- key: value" after trimming; the key ends at the first ": ".
std::optional<FactLine> fact_line(std::string_view line) {
  std::string_view trimmed = util::trim_unicode(line);
  if (!trimmed.starts_with("- ")) return std::nullopt;
  std::string_view rest = trimmed.substr(2);
  // Later separators stay in the value: "- editor: vim: fast" gives the key "editor" and the value
  // "vim: fast". A colon with no space after it does not separate.
  size_t separator = rest.find(": ");
  if (separator == std::string_view::npos) return std::nullopt;
  return FactLine{util::trim_unicode(rest.substr(0, separator)), util::trim_unicode(rest.substr(separator + 2))};
}

// The newest backup generation that reads. Missing backups are passed over
// quietly.
struct Restored {
  std::optional<std::string> text;
  std::optional<Error> failure;  // the first backup that exists but does not read
};

Restored newest_backup(const MemoryDirectory& dir, std::string_view name) {
  Restored restored;
  // Generation 1 is the newest. A damaged backup does not end the search; its error only explains
  // a search that finds nothing, so callers look at `text` first.
  for (unsigned generation = 1; generation <= kBackupGenerations; ++generation) {
    auto backup = read_file(dir, backup_name(name, generation));
    if (backup) {
      restored.text = std::move(*backup);
      return restored;
    }
    if (!restored.failure && !has_kind(backup.error(), IoKind::NotFound)) restored.failure = std::move(backup).error();
  }
  return restored;
}

// Why a file that is there cannot be memory.
enum class Damage { TooLarge, NotUtf8 };

std::optional<Damage> damage_of(std::string_view bytes) {
  // The size comes first: read_bytes stops one byte past the limit, which may cut a character in
  // half and make the UTF-8 test misleading.
  if (bytes.size() > kFileSizeLimit) return Damage::TooLarge;
  if (!util::is_valid_utf8(bytes)) return Damage::NotUtf8;
  return std::nullopt;
}

std::string damage_message(Damage damage) {
  return damage == Damage::TooLarge ? "memory exceeds size limit" : "memory is not valid UTF-8";
}

std::string_view damage_word(Damage damage) { return damage == Damage::TooLarge ? kTooLarge : kNotUtf8; }

// At most kFileSizeLimit + 1 bytes of a regular file; `opened` learns which
// file it was.
Result<std::string> read_bytes(const MemoryDirectory& dir, std::string_view name,
                               std::optional<util::FileIdentity>& opened) {
  util::UniqueFd file = TRY(dir.open_file(name, MemoryFileMode::Read));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return fail(Error::last_os());
  opened = util::identity_of(status);
  // The extra byte tells a full file from an oversized one: 65536 bytes pass damage_of, 65537 do
  // not, and nothing beyond needs reading.
  return util::read_regular_prefix(file.get(), kFileSizeLimit + 1);
}

// The user may have written the file by hand: it is kept beside the memory
// under a name that says why, and the user told, before a backup takes its
// place. A file changed since it was read is left for the next read.
Result<bool> set_damaged_aside(const MemoryDirectory& dir, std::string_view name, Damage damage,
                               const std::optional<util::FileIdentity>& seen) {
  const fs::path shown = dir.shown_path() / name;
  auto aside = TRY(util::set_aside_at(dir.descriptor(), name, shown, seen, damage_message(damage), {},
                                      damage_word(damage)));
  if (!aside) return false;
  util::notice(util::set_aside_notice(*aside, "it was restored from its newest backup"));
  return true;
}

Result<std::string> restore_damaged(const MemoryDirectory& dir, std::string_view name, Damage damage,
                                    const std::optional<util::FileIdentity>& seen) {
  Restored restored = newest_backup(dir, name);
  if (!restored.text) return fail(damaged(damage_message(damage)).context("could not recover memory"));
  // False means the file is no longer the one that was read, so the whole read starts again with
  // what is there now.
  if (!TRY(set_damaged_aside(dir, name, damage, seen))) return read_locked(dir, name);
  TRY(dir.write_atomic(name, *restored.text));
  return std::move(*restored.text);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  // No lines still give one line break, since read_locked takes a zero-byte file for one emptied
  // by another tool and would bring a backup back.
  if (lines.empty()) text.push_back('\n');
  return text;
}

// The line a fact is written as, or why it cannot be one.
struct NewLine {
  std::string key;
  std::string line;
  std::optional<NotKeptReason> refused;
};

NewLine new_line(const Fact& fact) {
  NewLine made;
  made.key = util::truncate(canonical_key(fact.key), kKeyLimit);
  // The marker is taken out of a given value, so a value cannot pin its own fact. A space takes
  // its place: "a(pinned)b" becomes "a b", and "(pin(pinned)ned)" does not close up into a new
  // marker.
  std::string value = util::truncate(util::collapse_whitespace(replace_all(fact.value, kPinned, " ")), kValueLimit);
  if (made.key.empty()) {
    made.refused = NotKeptReason::NoKey;
  } else if (value.empty()) {
    made.refused = NotKeptReason::NoValue;
  } else if (made.key.find(':') != std::string::npos) {
    // fact_line would split such a line too early: key "a: b" with value "c" would read back as
    // key "a" and value "b: c". The test is wider than that and refuses "a:b" too.
    made.refused = NotKeptReason::ColonInKey;
  } else {
    made.line = "- " + made.key + ": " + value;
  }
  return made;
}

}  // namespace

std::string backup_name(std::string_view name, unsigned generation) {
  return std::string(name) + ".bak." + std::to_string(generation);
}

Result<MemoryLocation> memory_path(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::io(IoKind::InvalidInput, "invalid memory filename"));
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(Error::os(error.value()));
  return MemoryLocation{TRY(MemoryDirectory::open(folder)), name.string()};
}

Result<MemoryLocation> locate(const MemoryFile& file) {
  if (!file.project) return memory_path(file.path);
  // Made when missing, as the folder of every memory file is.
  std::error_code error;
  fs::create_directories(*file.project, error);
  if (error) return fail(Error::os(error.value()));
  const util::Beneath project = TRY(util::Beneath::open(*file.project));
  util::UniqueFd folder = TRY(util::make_state_folder(project, 0777));
  return MemoryLocation{MemoryDirectory::adopt(std::move(folder)), std::string(kMemoryFileName)};
}

// The lock is on a sibling because each write replaces the memory file, and a lock on the replaced
// file would not stop those who open the new one. flock ties the lock to this one open, so threads
// of one process exclude each other as well.
Result<util::UniqueFd> lock_at(const MemoryDirectory& dir, std::string_view name) {
  util::UniqueFd lock = TRY(dir.open_file(std::string(name) + ".lock", MemoryFileMode::ReadWriteCreate));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return lock;
}

Result<std::string> read_file(const MemoryDirectory& dir, std::string_view name) {
  std::optional<util::FileIdentity> opened;
  std::string text = TRY(read_bytes(dir, name, opened));
  if (auto damage = damage_of(text)) return fail(damaged(damage_message(*damage)));
  return text;
}

Result<std::string> read_locked(const MemoryDirectory& dir, std::string_view name) {
  std::optional<util::FileIdentity> seen;
  auto text = read_bytes(dir, name, seen);
  if (!text) {
    // Only a missing file leads to the backups. After another error, such as denied access, the
    // file may be intact, and a restore could overwrite it.
    if (!has_kind(text.error(), IoKind::NotFound)) return text;
    Restored restored = newest_backup(dir, name);
    if (restored.text) {
      TRY(dir.write_atomic(name, *restored.text));
      return std::move(*restored.text);
    }
    if (restored.failure) {
      return fail(std::move(*restored.failure).context("memory is missing and no valid backup was found"));
    }
    return std::string();
  }
  if (auto damage = damage_of(*text)) return restore_damaged(dir, name, *damage, seen);
  if (!text->empty()) return text;
  // Emptied by another tool: the newest generation is what it held.
  auto backup = read_file(dir, backup_name(name, 1));
  // Older generations are not tried here, in contrast to a missing file: if ".bak.1" is absent,
  // unreadable or empty, the memory counts as empty.
  if (!backup || backup->empty()) return std::string();
  TRY(dir.write_atomic(name, *backup));
  return backup;
}

// The file is written first, so a failed rotation leaves the new text in place, and a failure of
// that first write leaves the backups as they were.
Result<void> write_and_rotate(const MemoryDirectory& dir, std::string_view name, std::string_view text) {
  TRY(dir.write_atomic(name, text));
  // Runs from the oldest down: with seven generations ".bak.6" goes to ".bak.7" first and ".bak.1"
  // to ".bak.2" last, so each backup has moved on before its name is needed. The other order would
  // carry one backup through all the names. Missing generations are skipped.
  for (unsigned generation = kBackupGenerations - 1; generation >= 1; --generation) {
    auto moved = dir.rename_regular(backup_name(name, generation), backup_name(name, generation + 1));
    if (!moved && !has_kind(moved.error(), IoKind::NotFound)) return moved;
  }
  return dir.write_atomic(backup_name(name, 1), text);
}

// "a\r\nb\n" gives "a" and "b", "\n" gives one empty line, and an empty text gives none. A
// carriage return at the very end, with no break after it, stays in its line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Example with a limit of 2: the file holds "- a: 1" and "- b: 2 (pinned)", and the facts c=3 and
// B=4 are given. "c" has no line and there is no room, so it takes the line of "a", which is
// reported in `dropped`. "B" matches "b" regardless of case, and its line becomes "- B: 4
// (pinned)". The result is 2 lines and 2 kept.
Applied apply_lines(std::vector<std::string>& lines, std::size_t line_limit, const std::vector<Fact>& facts) {
  // Which given fact each line holds; none: a line the file had.
  std::vector<std::optional<std::size_t>> source(lines.size());
  std::vector<std::optional<NotKeptReason>> lost(facts.size());
  Applied applied;
  // Must run before the line is overwritten or cut, as it reads the old text. A fact of this write
  // is marked lost and ends in `not_kept`, a fact from the file goes to `dropped`, and a line that
  // is no fact goes unreported.
  const auto give_up = [&](std::size_t at, NotKeptReason reason) {
    if (source[at]) {
      lost[*source[at]] = reason;
    } else if (auto parsed = fact_line(lines[at])) {
      applied.dropped.push_back(NotKept{Fact{std::string(parsed->key), std::string(parsed->value)}, reason});
    }
  };

  for (std::size_t given = 0; given < facts.size(); ++given) {
    NewLine made = new_line(facts[given]);
    if (made.refused) {
      lost[given] = made.refused;
      continue;
    }
    std::string lowered = util::unicode_lower(made.key);
    auto same_key = std::find_if(lines.begin(), lines.end(), [&](const std::string& existing) {
      auto parsed = fact_line(existing);
      return parsed && util::unicode_lower(parsed->key) == lowered;
    });
    if (same_key != lines.end()) {
      const std::size_t at = same_key - lines.begin();
      if (source[at]) lost[*source[at]] = NotKeptReason::Overwritten;
      // A pin outlives the old value. It is added after new_line has cut the value to its limit,
      // so that cut cannot remove it.
      if (pinned(*same_key) && !pinned(made.line)) made.line += " (pinned)";
      *same_key = std::move(made.line);
      source[at] = given;
    } else if (lines.size() < line_limit) {
      lines.push_back(std::move(made.line));
      source.push_back(given);
    } else {
      // The first unpinned fact from the top gives way. Headings, notes and pinned facts stay, and
      // if the file holds nothing else, the new fact is refused.
      auto evicted = std::find_if(lines.begin(), lines.end(), [](const std::string& existing) {
        return fact_line(existing) && !pinned(existing);
      });
      if (evicted == lines.end()) {
        lost[given] = NotKeptReason::Full;
        continue;
      }
      const std::size_t at = evicted - lines.begin();
      give_up(at, NotKeptReason::Full);
      *evicted = std::move(made.line);
      source[at] = given;
    }
  }
  // A file edited by hand may be longer than the limit. With 33 lines and a limit of 30, positions
  // 30 to 32 go through give_up and are then cut, pinned or not.
  for (std::size_t at = line_limit; at < lines.size(); ++at) give_up(at, NotKeptReason::Full);
  if (lines.size() > line_limit) lines.resize(line_limit);

  applied.lines = lines.size();
  for (std::size_t given = 0; given < facts.size(); ++given) {
    if (lost[given]) {
      applied.not_kept.push_back(NotKept{facts[given], *lost[given]});
    } else {
      ++applied.kept;
    }
  }
  return applied;
}

std::string section(std::string_view title, const std::vector<std::string>& lines, std::size_t& budget) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    std::string_view trimmed = util::trim_unicode(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    kept.push_back(util::truncate(trimmed, kIndexLineLimit));
  }
  if (kept.empty()) return {};

  std::string out = "## " + std::string(title) + "\n";
  size_t chars = util::char_count(out);
  size_t added = 0;
  for (; added < kept.size(); ++added) {
    size_t line_chars = util::char_count(kept[added]);
    // The 40 reserved characters cover what may follow the line: its own break, the closing blank
    // line, and the note on the remaining lines, which takes 28 characters plus the digits of its
    // number.
    if (chars + line_chars + kIndexLineReserve > budget) break;
    out += kept[added];
    out += '\n';
    chars += line_chars + 1;
  }
  if (added < kept.size()) out += "(\xE2\x80\xA6 " + std::to_string(kept.size() - added) + " more lines in the file)\n";
  out += '\n';
  // The title and the note are written even when the budget is already spent, so the subtraction
  // stops at zero; an unsigned value would otherwise wrap to a huge budget for the next section.
  budget -= std::min(budget, util::char_count(out));
  return out;
}

fs::path user_path() { return dot::home() / kMemoryFileName; }

namespace {

std::string reason_of(std::string_view why) {
  return why == kTooLarge ? "it is over " + std::to_string(kFileSizeLimit) + " bytes" : "it is not valid UTF-8";
}

void add_copies_in(int folder, const fs::path& shown_folder, std::vector<SetAsideCopy>& copies) {
  static constexpr std::string_view kWhys[] = {kNotUtf8, kTooLarge};
  const auto found = util::set_aside_names_at(folder, kMemoryFileName, kWhys);
  for (std::size_t at = 0; at < found.size() && at < kSetAsideShown; ++at) {
    copies.push_back(SetAsideCopy{shown_folder / found[at].name, reason_of(found[at].why)});
  }
}

}  // namespace

std::vector<SetAsideCopy> set_aside_copies(const std::optional<fs::path>& project) {
  std::vector<SetAsideCopy> copies;
  const fs::path home = dot::home();
  if (auto dir = MemoryDirectory::open(home)) add_copies_in((*dir)->descriptor(), home, copies);
  if (!project) return copies;
  auto below = util::Beneath::open(*project);
  if (!below) return copies;
  if (auto folder = below->open(kProjectFolder, O_RDONLY | O_DIRECTORY)) {
    add_copies_in(folder->get(), *project / kProjectFolder, copies);
  }
  return copies;
}

std::string set_aside_message(const SetAsideCopy& copy) {
  return std::string(kMemoryFileName) + " could not be read (" + copy.reason + "): this file keeps what it held, and " +
         std::string(kMemoryFileName) + " was restored from its newest backup. Copy back what you need, then remove "
         "this file.";
}

MemoryFile project_file(const fs::path& project) {
  return MemoryFile(project / kProjectFolder / kMemoryFileName, project);
}

Result<std::string> read_at(const MemoryDirectory& dir, std::string_view name) {
  util::UniqueFd lock = TRY(lock_at(dir, name));
  return read_locked(dir, name);
}

Result<std::string> read(const MemoryFile& file) {
  MemoryLocation location = TRY(locate(file));
  return read_at(*location.dir, location.name);
}

Result<Applied> apply_at(const MemoryDirectory& dir, std::string_view name, std::size_t line_limit,
                         const std::vector<Fact>& facts) {
  // One lock spans the read, the merge and the write; otherwise a write by another process in
  // between would be lost.
  util::UniqueFd lock = TRY(lock_at(dir, name));
  std::vector<std::string> lines = split_lines(TRY(read_locked(dir, name)));
  Applied applied = apply_lines(lines, line_limit, facts);
  std::string text = join_lines(lines);
  // Checked before the merged text is written, since a larger file would be taken for damaged on
  // the next read. Long lines written by hand count too.
  if (text.size() > kFileSizeLimit) return fail(damaged("memory exceeds size limit"));
  TRY(write_and_rotate(dir, name, text));
  return applied;
}

Result<Applied> apply(const MemoryFile& file, std::size_t line_limit, const std::vector<Fact>& facts) {
  MemoryLocation location = TRY(locate(file));
  return apply_at(*location.dir, location.name, line_limit, facts);
}

std::string render_index(std::string_view user_text, std::string_view project_text,
                         const std::vector<std::string>& recent_tasks) {
  size_t budget = kIndexBudget;
  std::vector<std::string> recent(recent_tasks.begin(),
                                  recent_tasks.begin() + std::min(recent_tasks.size(), kIndexRecentTasks));
  // Measured from the end of the page, so that a short budget costs the
  // user memory its lines first.
  std::string recent_section = section("Recent tasks", recent, budget);
  std::string project_section = section("About this project", split_lines(project_text), budget);
  std::string user_section = section("About the user", split_lines(user_text), budget);
  return user_section + project_section + recent_section;
}

Result<std::string> index(const std::optional<fs::path>& project, const std::vector<std::string>& recent_tasks) {
  // The bare path becomes a MemoryFile without a project through its converting constructor. Each
  // read takes and releases its own lock, so the two texts need not be from the same moment.
  std::string user_text = TRY(read(user_path()));
  std::string project_text = project ? TRY(read(project_file(*project))) : std::string();
  return render_index(user_text, project_text, recent_tasks);
}

std::vector<Fact> facts(std::string_view text) {
  std::vector<Fact> found;
  for (const auto& line : split_lines(text)) {
    if (auto parsed = fact_line(line)) found.push_back(Fact{std::string(parsed->key), std::string(parsed->value)});
  }
  return found;
}

std::string canonical_key(std::string_view key) {
  std::string joined = util::collapse_whitespace(key);
  std::string_view rest = joined;
  // "--  build   tool" becomes "build tool". For a key of dashes alone find_first_not_of returns
  // npos, which the minimum turns into the whole length, leaving an empty key that new_line
  // refuses.
  rest.remove_prefix(std::min(rest.find_first_not_of('-'), rest.size()));
  return std::string(util::trim_unicode(rest));
}

}  // namespace corvandel::dot::memory

namespace corvandel::dot {

Result<memory::Applied> memory_write(const std::optional<std::filesystem::path>& project,
                                     const std::vector<memory::Fact>& facts) {
  const memory::MemoryFile file = project ? memory::project_file(*project) : memory::MemoryFile(memory::user_path());
  const std::size_t limit = project ? memory::kProjectLineLimit : memory::kUserLineLimit;
  return with_context(memory::apply(file, limit, facts), "could not write " + util::path_text(file.path));
}

// `project` must match the write the reason came from, as it chooses which line limit the text
// names.
std::string not_kept_text(memory::NotKeptReason reason, bool project) {
  switch (reason) {
    case memory::NotKeptReason::Full:
      return project ? "the memory is full: " + std::to_string(memory::kProjectLineLimit) + " lines for a project"
                     : "the memory is full: " + std::to_string(memory::kUserLineLimit) + " lines for the user";
    case memory::NotKeptReason::Overwritten: return "a later fact of this write has the same key";
    case memory::NotKeptReason::NoKey: return "the key is empty";
    case memory::NotKeptReason::NoValue: return "the value is empty";
    case memory::NotKeptReason::ColonInKey: return "a key may not hold \":\"";
  }
  return {};
}

}  // namespace corvandel::dot

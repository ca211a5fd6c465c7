/*
 * Saves notes to a size-limited log in the project's state folder or the user's home, and builds
 * recall text from that log and other memory files. A save takes a lock, reads the log's end,
 * appends the entry, writes the log back whole and then mirrors the note into dot's memory. A
 * search collects the non-blank sources in a fixed order, joins them with blank lines and hands
 * the result to injectable. Texts cut to a size limit are trimmed to whole characters, so that the
 * cut itself does not make valid UTF-8 fail the later check.
 */
#include "core/memory/memory_bridge/file_store.h"

#include <unistd.h>

#include <vector>

#include "core/base/host/host.h"
#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/memory/memory.h"
#include "core/dot/storage/storage.h"
#include "core/memory/memory_bridge/filters.h"

namespace corvandel::memory_bridge {

namespace fs = std::filesystem;
using dot::storage::memory_dir::MemoryDirectory;
using dot::storage::memory_dir::MemoryDirectoryHandle;
using dot::storage::memory_dir::MemoryFileMode;

namespace {

constexpr std::string_view kMirrorKey = "bridge note";
constexpr std::size_t kUserMirrorFacts = 30;
constexpr std::size_t kProjectMirrorFacts = 50;
// A UTF-8 character is at most four bytes: at most three continue it.
constexpr std::size_t kMaxContinuationBytes = 3;
constexpr std::string_view kInstructionFiles[] = {"AGENTS.md", "CLAUDE.md", "GEMINI.md"};

// In UTF-8 the bytes that continue a character have 10 as their top two bits.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the character a lead byte starts; 0 for a byte that starts
// none.
std::size_t sequence_length(char lead) {
  // Each mask keeps the marker bits of a lead byte: 0xE2 & 0xF0 is 0xE0, so three bytes. A
  // continuation byte such as 0x82 matches none and gives 0.
  auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}

// Drops a character that the cut at the text's end left incomplete.
void drop_cut_character(std::string& text) {
  std::size_t back = 0;
  while (back < kMaxContinuationBytes && back < text.size() && is_continuation(text[text.size() - 1 - back])) ++back;
  // An empty text, or one of nothing but continuation bytes, has no lead byte to judge and stays
  // as it is.
  if (back == text.size()) return;
  std::size_t lead = text.size() - 1 - back;
  // If the cut left E2 82 of the three bytes E2 82 AC, `back` is 1 and 3 > 2, so both bytes go. A
  // complete character gives 3 > 3 and stays. A byte that starts none has length 0 and also stays,
  // for valid_utf8 to reject.
  if (sequence_length(text[lead]) > back + 1) text.resize(lead);
}

// Skips at most the three bytes a cut can leave of a character; a longer run is malformed and
// remains for the UTF-8 check to refuse.
std::string_view from_char_boundary(std::string_view text) {
  std::size_t skip = 0;
  while (skip < kMaxContinuationBytes && skip < text.size() && is_continuation(text[skip])) ++skip;
  return text.substr(skip);
}

// The file's bytes from `offset` on, `cap` at most.
Result<std::string> read_from(int fd, off_t offset, std::size_t cap) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return fail(Error::last_os());
  return util::read_up_to(fd, cap);
}

Result<off_t> file_size(int fd) {
  // This leaves the position at the end of the file, which is harmless because read_from seeks
  // before it reads.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return fail(Error::last_os());
  return end;
}

Result<std::string> valid_utf8(std::string text) {
  if (!util::is_valid_utf8(text)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

bool not_found(const Error& error) {
  const IoError* io = error.io_error();
  return io && io->kind == IoKind::NotFound;
}

// Without `create` a missing home is an error and is not made, so a search leaves no folders
// behind.
Result<MemoryDirectoryHandle> user_scope(bool create) {
  fs::path home = dot::home();
  // The Corvandel home holds every store and token: only this user enters.
  if (create) {
    TRY_CONTEXT(util::create_private_directories(home), "create " + home.string());
  }
  return MemoryDirectory::open(home);
}

// The project's ".corvandel", made when missing and kept out of git.
Result<MemoryDirectoryHandle> project_scope(const fs::path& project) {
  // The project folder itself must exist; only the state folder in it is made.
  const MemoryDirectoryHandle folder = TRY(MemoryDirectory::open(project));
  MemoryDirectoryHandle scope = TRY(folder->child(util::kProjectStateFolder, true));
  util::ignore_state_folder(scope->descriptor());
  return scope;
}

// The log's newest kNoteLogCap bytes; empty when there is no log yet.
Result<std::string> current_log(const MemoryDirectory& dir) {
  auto file = dir.open_file(kNoteLogName, MemoryFileMode::Read);
  if (!file && not_found(file.error())) return std::string();
  // Any error other than a missing file must stop the save. Treated as an empty log, it would let
  // the write that follows replace all earlier notes with the new one.
  if (!file) return fail(std::move(file).error());
  return read_tail(file->get(), kNoteLogCap);
}

// A source's text for a recall, or nothing when it cannot be read.
std::optional<std::string> recall_source(const MemoryDirectory& dir, std::string_view name, bool newest) {
  auto file = dir.open_file(name, MemoryFileMode::Read);
  if (!file) return std::nullopt;
  // The log grows at its end, so its tail is read; other sources are read from their start.
  auto text = newest ? read_tail(file->get(), kRecallSourceCap) : read_capped(file->get(), kRecallSourceCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void add_part(std::vector<std::string>& parts, std::optional<std::string> part) {
  // Only blankness matters: the scan stops at the first visible character.
  if (part && !util::trim_start_unicode(*part).empty()) parts.push_back(std::move(*part));
}

// Turns a failed read into an absent part, so that one bad source does not fail the whole recall.
std::optional<std::string> text_or_skip(Result<std::string> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

void add_instruction_files(std::vector<std::string>& parts, const MemoryDirectory& project) {
  for (std::string_view name : kInstructionFiles) add_part(parts, recall_source(project, name, false));
  // The folder is only looked up, not created; without it this source is left out.
  auto github = project.child(".github", false);
  if (github) add_part(parts, recall_source(**github, "copilot-instructions.md", false));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

}  // namespace

Result<std::string> read_capped(int fd, std::size_t cap) {
  // The extra byte shows whether the file goes past the cap. A file of exactly `cap` bytes is left
  // whole, so a broken character at its real end is still an error and is not quietly dropped.
  std::string text = TRY(read_from(fd, 0, cap + 1));
  if (text.size() > cap) {
    text.resize(cap);
    drop_cut_character(text);
  }
  return valid_utf8(std::move(text));
}

Result<std::string> read_tail(int fd, std::size_t cap) {
  off_t size = TRY(file_size(fd));
  // With a size of 100 and a cap of 30, reading starts at byte 70; a file within the cap is read
  // from 0.
  off_t start = size > static_cast<off_t>(cap) ? size - static_cast<off_t>(cap) : 0;
  std::string text = TRY(read_from(fd, start, cap));
  // Only a cut can split the first character. In a file read from its start, a leading
  // continuation byte is malformed and must fail the check.
  if (start > 0) text = std::string(from_char_boundary(text));
  return valid_utf8(std::move(text));
}

std::string note_entry(std::string_view title, std::string_view text) {
  std::string heading(title);
  // Line breaks would end the heading early, so "a\nb" becomes "## a b". The blank line after the
  // text keeps the next entry apart.
  for (char& c : heading) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "## " + heading + "\n\n" + std::string(text) + "\n\n";
}

std::string append_capped(std::string log, std::string_view entry) {
  log += entry;
  if (log.size() <= kNoteLogCap) return log;
  // The oldest bytes go first, so the kept log may begin in the middle of an entry, and an entry
  // larger than the cap keeps only its end.
  std::string_view kept = std::string_view(log).substr(log.size() - kNoteLogCap);
  while (!kept.empty() && is_continuation(kept.front())) kept.remove_prefix(1);
  return std::string(kept);
}

Result<void> FileStore::save(std::string_view title, std::string_view text) {
  MemoryDirectoryHandle scope = project_dir_ ? TRY(project_scope(*project_dir_)) : TRY(user_scope(true));
  util::UniqueFd lock = TRY(scope->open_file(kNoteLogLockName, MemoryFileMode::ReadWriteCreate));
  // Held from before the read until the function returns. Two saves that read the same log at once
  // would each write it back without the other's note.
  TRY(host::lock(lock.get(), false));
  // If the old log cannot be read, TRY returns here, before anything is written.
  std::string log = append_capped(TRY(current_log(*scope)), note_entry(title, text));
  TRY(scope->write_atomic(kNoteLogName, log));
  // The mirror serves dot's own recall; the note is saved without it.
  (void)dot::memory::apply_at(*scope, dot::memory::kMemoryFileName,
                              project_dir_ ? kProjectMirrorFacts : kUserMirrorFacts,
                              {dot::memory::Fact{std::string(kMirrorKey), std::string(text)}});
  return {};
}

Result<std::string> FileStore::search(std::string_view query) {
  std::vector<std::string> parts;
  MemoryDirectoryHandle scope;
  if (!project_dir_) {
    add_part(parts, text_or_skip(dot::memory_read(std::nullopt)));
    auto home = user_scope(false);
    if (home) scope = std::move(*home);
  } else {
    // For a project, only a project folder that cannot be opened fails the search. A missing state
    // folder leaves `scope` empty, and the log is then skipped.
    MemoryDirectoryHandle project = TRY(MemoryDirectory::open(*project_dir_));
    auto own = project->child(".corvandel", false);
    if (own) scope = std::move(*own);
    add_part(parts, text_or_skip(dot::memory_read_at(*project_dir_, scope)));
    add_instruction_files(parts, *project);
  }
  // The log's end holds its newest notes.
  if (scope) add_part(parts, recall_source(*scope, kNoteLogName, true));
  // The query has no part in choosing the sources; it is used only in this last step.
  return injectable(joined(parts), query);
}

}  // namespace corvandel::memory_bridge

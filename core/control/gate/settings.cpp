// The gate file, its snapshot, the guard against the program's own edits of
// it during a run, the table of runs in progress, and the text shapers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/beneath.h"
#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/control/gate/gate.h"
#include "core/control/gate/run.h"

namespace corvandel::gate {

namespace {

// Reads, checks, writes and removes a worktree's gate file, and keeps two process-wide objects,
// each behind its own mutex: the table of active runs and the hook that receives reports.
// load_snapshot turns the file into bytes, a digest and either a command or an error. begin_run
// stores that snapshot in the table with the worktree's git baseline, and snapshot_matches can
// later compare the file with it. While a run sits in the table, write_command is refused for its
// folders, so remove_run has to follow a successful begin_run before the gate can be edited again.
constexpr std::string_view kInvalidFile = "Quality gate file must be JSON with a command";
// Counted in code points by one_line, so a line of 200 three-byte characters keeps all 600 bytes.
constexpr size_t kOneLineChars = 200;

// Runs in progress by thread id. Process-wide by design: the front end's
// begin and finish of one turn reach it from different pool threads.
struct RunTable {
  std::mutex lock;
  std::map<std::string, ActiveRun> runs;
};

RunTable& runs() {
  static RunTable table;
  return table;
}

struct NoteHook {
  std::mutex lock;
  GateNote note;
};

NoteHook& note_hook() {
  static NoteHook hook;
  return hook;
}

constexpr std::string_view kGateName = "gate.json";
constexpr std::string_view kTemporaryPrefix = "gate.";

// The file's bytes, or none when it does not exist; never read through a
// link. What a process killed while writing it left beside it goes first.
Result<std::optional<std::string>> read_gate_bytes(const fs::path& workdir) {
  const util::Beneath folder = TRY(util::Beneath::open(workdir));
  // Only the cleanup depends on this open: without the folder it is skipped, and the read below
  // decides what a missing file means.
  if (auto state = folder.open(".corvandel", O_RDONLY | O_DIRECTORY)) {
    util::remove_stale_temporaries_at(state->get(), kTemporaryPrefix);
  }
  auto read = TRY(util::read_file_beneath(folder, kGateFile, util::kSmallFileLimit));
  if (!read) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

// The "command" member of a gate file; other members are ignored.
std::optional<std::string> command_member(std::string_view bytes) {
  auto parsed = util::parse_strict(bytes);
  // Bad JSON and a document that is not an object both end as none, like a missing or non-string
  // member, so load_snapshot has one message for all of them.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

bool same_folder_as_run(const ActiveRun& run, const fs::path& canonical_root) {
  return run.workdir == canonical_root || run.project_root == canonical_root;
}

}  // namespace

Result<void> validate_command(std::string_view command) {
  if (command.empty()) return fail("Enter a quality gate command");
  // The length 3 is explicit because a view built from the bare literal would end at its leading
  // NUL and match nothing.
  if (command.size() > kMaxCommandBytes || command.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return fail("A quality gate command is one local line of at most " + std::to_string(kMaxCommandBytes) + " bytes");
  }
  return {};
}

std::string digest(std::string_view bytes) { return util::sha256_hex(bytes); }

// Fails only when the file cannot be read. A file with an unusable command still yields a
// snapshot, with error set, so the caller keeps its bytes and digest.
Result<GateSnapshot> load_snapshot(const fs::path& workdir) {
  auto read = read_gate_bytes(workdir);
  if (!read) return fail(std::move(read).error().context("could not read the quality gate"));
  GateSnapshot snapshot;
  // A missing file counts as empty bytes, so snapshot_matches sees no difference between no file
  // and an empty one. The has_value check below keeps a missing file from being reported as bad
  // JSON.
  snapshot.bytes = read->value_or(std::string());
  snapshot.digest = digest(snapshot.bytes);
  if (!read->has_value()) return snapshot;
  std::optional<std::string> command = command_member(snapshot.bytes);
  if (!command) {
    snapshot.error = std::string(kInvalidFile);
    return snapshot;
  }
  std::string candidate = trimmed(*command);
  // A blank command means no gate and is not an error here, although write_command refuses to
  // store one.
  if (candidate.empty()) return snapshot;
  if (auto valid = validate_command(candidate); !valid) {
    snapshot.error = valid.error().message();
    return snapshot;
  }
  snapshot.command = std::move(candidate);
  return snapshot;
}

Result<bool> snapshot_matches(const fs::path& workdir, const GateSnapshot& snapshot) {
  auto read = read_gate_bytes(workdir);
  if (!read) return fail(std::move(read).error().context("could not re-read the quality gate"));
  const std::string bytes = read->value_or(std::string());
  return digest(bytes) == snapshot.digest && bytes == snapshot.bytes;
}

// A missing file and a blank command both give the snapshot's untouched default command; only an
// unreadable or invalid file fails.
Result<std::string> read_command(const fs::path& workdir) {
  GateSnapshot snapshot = TRY(load_snapshot(workdir));
  if (snapshot.error) return fail(*snapshot.error);
  return snapshot.command;
}

Result<void> write_command(const fs::path& workdir, std::string_view command) {
  // Comes before the trust record is touched, so an edit refused during a run confirms nothing.
  TRY(refuse_mediated_write(workdir, fs::path(kGateFile)));
  const std::string text = trimmed(command);
  TRY(validate_command(text));
  // The same bytes are digested for confirm and written to the file. trust::confirmed compares
  // digests of whole files, so even a difference in spacing between the two would leave the
  // command unconfirmed.
  const std::string bytes = util::to_compact(nlohmann::ordered_json{{"command", text}});
  // Recorded first: a record that cannot be written leaves the gate file
  // as it was, and a failure is never told for a file that changed.
  const fs::path folder = TRY_CONTEXT(util::canonical(workdir), "worktree is unavailable");
  TRY(trust::confirm(folder, digest(bytes)));
  return with_context(run::replace_gate_file(workdir, bytes), "could not write the quality gate");
}

// Compares path components without touching the disk. Empty and "." components are skipped, so
// "./.corvandel/gate.json" matches, while "sub/.corvandel/gate.json" has three names and does not.
bool is_gate_file(const fs::path& relative) {
  std::vector<std::string> names;
  for (const fs::path& component : relative) {
    const std::string name = util::lossy_utf8(component.native());
    if (name.empty() || name == ".") continue;
    if (component.has_root_directory() || component.has_root_name() || name == "..") return false;
    names.push_back(name);
  }
  return names.size() == 2 && names[0] == ".corvandel" && names[1] == "gate.json";
}

Result<void> refuse_mediated_write(const fs::path& root, const fs::path& relative) {
  if (!is_gate_file(relative)) return {};
  auto canonical_root = util::canonical(root);
  if (!canonical_root) return {};
  // Held for the whole scan, because begin_run and remove_run may change the map from other
  // threads.
  std::lock_guard guard(runs().lock);
  for (const auto& [thread, run] : runs().runs) {
    if (same_folder_as_run(run, *canonical_root)) {
      return fail("The quality gate file cannot be edited while a run is in progress");
    }
  }
  return {};
}

Result<void> begin_run(const std::string& thread_id, const fs::path& project_root, const fs::path& workdir) {
  if (thread_id.empty()) return fail("A gate run needs a thread id");
  ActiveRun run;
  run.thread_id = thread_id;
  // Stored in canonical form because runs are later matched by comparing paths; a path through a
  // link would otherwise not equal the same folder. An unresolvable project root falls back to the
  // worktree below.
  run.workdir = TRY_CONTEXT(util::canonical(workdir), "worktree is unavailable");
  run.project_root = util::canonical(project_root).value_or(run.workdir);
  run.snapshot = TRY(load_snapshot(run.workdir));
  // One repository handle serves the baseline and the fingerprint; either
  // that cannot be read is unknown, not an error.
  if (auto repository = source_control::Repository::open(run.workdir)) {
    run::Observation seen = run::observe(*repository);
    // HEAD and status are kept as a pair: if either could not be read, neither baseline is set.
    // The fingerprint is judged on its own.
    if (seen.head && seen.status) {
      run.baseline_head = std::move(*seen.head);
      run.baseline_status = std::move(*seen.status);
    }
    if (seen.fingerprint) run.baseline_fingerprint = std::move(*seen.fingerprint);
  }
  // Taken only now, so the file reads and git calls above do not hold up other threads. The check
  // and the emplace share this one hold; otherwise two threads starting on the same worktree could
  // both pass the check.
  std::lock_guard guard(runs().lock);
  for (const auto& [thread, active] : runs().runs) {
    // One run per thread id and one per worktree. The project root is not compared, so two
    // worktrees of one project can run side by side.
    if (thread == thread_id || active.workdir == run.workdir) {
      return fail("A quality gate run is already in progress for this worktree");
    }
  }
  run.started = std::chrono::steady_clock::now();
  runs().runs.emplace(thread_id, std::move(run));
  return {};
}

std::optional<ActiveRun> lookup_run(const std::string& thread_id) {
  std::lock_guard guard(runs().lock);
  auto found = runs().runs.find(thread_id);
  if (found == runs().runs.end()) return std::nullopt;
  // Returned as a copy, which stays usable after the lock is released and the run is removed.
  return found->second;
}

void remove_run(const std::string& thread_id) {
  std::lock_guard guard(runs().lock);
  runs().runs.erase(thread_id);
}

// Shapes text into a single trimmed line: " Fix cache\r\nmore" becomes "Fix cache". Text whose
// first line holds nothing printable to keep falls back to the fixed title.
std::string one_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = util::trim_unicode(line);
  std::string kept;
  size_t chars = 0;
  for (size_t i = 0; i < line.size() && chars < kOneLineChars; ++chars) {
    const size_t start = i;
    const char32_t c = util::next_code_point(line, i);
    // The original bytes from start to i are copied, not a re-encoded character. A NUL is dropped
    // but still counts towards the limit.
    if (c != U'\0') kept.append(line.substr(start, i - start));
  }
  return kept.empty() ? std::string("Quality gate") : kept;
}

std::string clip(std::string_view text, size_t limit) {
  std::string_view kept = util::trim_unicode(text);
  if (kept.size() <= limit) return std::string(kept);
  // Keeps the end of the text, then moves forward past UTF-8 continuation bytes so the result
  // never starts inside a character. With "aéb" (4 bytes) and limit 2, start is 2, the second byte
  // of "é", and moves to 3, leaving "b".
  size_t start = kept.size() - limit;
  while (start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) ++start;
  return std::string(kept.substr(start));
}

std::string_view status_name(GateStatus status) {
  switch (status) {
    case GateStatus::Keep: return "keep";
    case GateStatus::Discard: return "discard";
    // Leaves the switch so that the return below also serves a value outside the enum.
    case GateStatus::Crash: break;
  }
  return "crash";
}

void set_gate_note(GateNote note) {
  std::lock_guard guard(note_hook().lock);
  note_hook().note = std::move(note);
}

namespace run {

// Renamed over the file: a reader sees the old bytes or the new ones, never
// a half-written file, and the repository never shows the temporary.
Result<void> replace_gate_file(const fs::path& workdir, std::string_view bytes) {
  const util::Beneath folder = TRY(util::Beneath::open(workdir));
  const util::UniqueFd state = TRY_CONTEXT(util::make_state_folder(folder, 0777), "could not create .corvandel");
  util::remove_stale_temporaries_at(state.get(), kTemporaryPrefix);
  return util::write_file_at(state.get(), kGateName, bytes,
                             {.mode = 0666, .temp_prefix = kTemporaryPrefix, .temp_suffix = ".tmp"});
}

Result<void> remove_gate_file(const fs::path& workdir) {
  const util::Beneath folder = TRY(util::Beneath::open(workdir));
  auto file = folder.open_parent(kGateFile);
  if (!file) {
    const IoError* io = file.error().io_error();
    // A missing folder means there is nothing to remove, which counts as success; other errors are
    // passed on.
    return io != nullptr && io->os_code == ENOENT ? Result<void>() : fail(std::move(file).error());
  }
  struct stat st {};
  if (::fstatat(file->folder.get(), file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // Only a regular file is unlinked; a link or folder under that name stays.
  if (S_ISREG(st.st_mode) && ::unlinkat(file->folder.get(), file->name.c_str(), 0) != 0) {
    return fail(Error::last_os());
  }
  return {};
}

void publish(const GateRow& row) {
  GateNote note;
  {
    std::lock_guard guard(note_hook().lock);
    // The hook is copied under the lock and called after it is released, so a hook that calls
    // set_gate_note does not deadlock and a slow one does not block other threads.
    note = note_hook().note;
  }
  if (!note) return;
  note(GateReport{row.thread_id, row.project_root, row.command, row.commit, row.description, row.log_tail,
                  row.duration_ms, row.status});
}

}  // namespace run
}  // namespace corvandel::gate
